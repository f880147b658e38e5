/*
 * Drives this copy's self-update: a check asks the update manager for a release, downloads it and
 * keeps it as pending until a restart arranges its installation. The coroutines only wait; the
 * blocking work goes through on_blocking to another executor. busy_ is held for the whole of a
 * check with its download, or while a restart is arranged, whereas state_mutex_ guards the view,
 * the pending release and the restart flags for moments. Where both are needed busy_ comes first,
 * and state_mutex_ is never held while waiting for it. After construction, view changes pass
 * through update_if, which emits once the lock is released.
 */
#include "gui/backend/update/updater.hpp"

#include <fcntl.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/log.hpp"
#include "gui/backend/private_folder.hpp"
#include "gui/backend/update/builtin.hpp"
#include "gui/backend/update/files.hpp"

namespace kavrel::gui::update {

namespace asio = boost::asio;

namespace {

constexpr std::array PHASE_NAMES = {
    std::pair{UpdatePhase::Idle, std::string_view("idle")},
    std::pair{UpdatePhase::Checking, std::string_view("checking")},
    std::pair{UpdatePhase::Downloading, std::string_view("downloading")},
    std::pair{UpdatePhase::Ready, std::string_view("ready")},
    std::pair{UpdatePhase::Current, std::string_view("current")},
    std::pair{UpdatePhase::Failed, std::string_view("failed")},
};

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Runs `work` on a blocking thread and waits for it there without holding up this task. What
// it throws comes back as the failure's text.
//
// GCC 12 destroys some temporaries of an expression that holds a co_await twice, so the
// awaitables here are made in statements of their own and only then awaited.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> on_blocking(
    asio::any_io_executor blocking, F work) {
    using Result = std::invoke_result_t<F>;
    // The co_await has to stay inside the try: an exception thrown by `work` on the other executor
    // is rethrown there. Only std::exception is turned into text; anything else passes on to the
    // caller.
    try {
        auto done = asio::co_spawn(
            blocking, [work = std::move(work)]() -> asio::awaitable<Result> { co_return work(); },
            asio::use_awaitable);
        co_return co_await std::move(done);
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

// Carries a download's percents to a thread of their own, so that sending views to the page
// never slows the download. Every percent sent is handled before the relay's end.
class ProgressRelay {
  public:
    // `handle` runs on the relay's thread with mutex_ released, so send() waits at most for a
    // queue operation, never for `handle` itself.
    explicit ProgressRelay(std::function<void(std::int16_t)> handle)
        : thread_([this, handle = std::move(handle)] {
              while (const auto percent = next()) {
                  handle(*percent);
              }
          }) {}
    // The thread captured `this`, so the relay must keep its address.
    ProgressRelay(const ProgressRelay&) = delete;
    ProgressRelay& operator=(const ProgressRelay&) = delete;
    ~ProgressRelay() {
        {
            // closed_ changes under the mutex because next() tests it there; otherwise the
            // notification could fall between that test and the sleep, and the join below would
            // hang.
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
        // Blocks until the queue is drained. A std::thread destroyed while still joinable would
        // terminate the process.
        thread_.join();
    }

    void send(std::int16_t percent) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(percent);
        }
        ready_.notify_one();
    }

  private:
    std::optional<std::int16_t> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // Tests the queue and not closed_, so closing drops nothing: with 40 and 41 queued at the
        // close, the next calls give 40, then 41, then nullopt, which ends the thread's loop.
        if (queue_.empty()) {
            return std::nullopt;
        }
        const auto percent = queue_.front();
        queue_.pop_front();
        return percent;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::int16_t> queue_;
    bool closed_ = false;
    std::thread thread_;  // last: it starts once everything above is ready
};

}  // namespace

std::string_view phase_name(UpdatePhase phase) {
    for (const auto& [p, name] : PHASE_NAMES) {
        if (p == phase) {
            return name;
        }
    }
    // Reached only by a value outside the table, so a new phase needs an entry there or it shows
    // as idle.
    return "idle";
}

Json UpdateView::to_json() const {
    Json json = Json::object();
    json["version"] = version;
    json["managed"] = managed;
    json["phase"] = phase_name(phase);
    json["percent"] = percent;
    json["target"] = optional_text(target);
    json["ready"] = optional_text(ready);
    json["appliesOnExit"] = applies_on_exit;
    json["error"] = optional_text(error);
    return json;
}

std::string update_log_stamp(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Rounds down to whole seconds, then clamps: 1.9 s after the epoch becomes 1, and half a
    // second before it becomes -1 and then 0.
    const auto since_1970 =
        std::max<seconds::rep>(0, floor<seconds>(now.time_since_epoch()).count());
    const sys_seconds stamp{seconds(since_1970)};
    // Splits the stamp into a day and the time within it: 90061 s is day 1 with 3661 s left, which
    // prints as "1970-01-02 01:01:01Z".
    const auto day = floor<days>(stamp);
    const year_month_day date(day);
    const hh_mm_ss time(stamp - day);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::shared_ptr<Updater> Updater::create(AppHandle app, UpdaterOptions options) {
    // std::make_shared could not reach the private constructor, hence the plain new.
    return std::shared_ptr<Updater>(new Updater(std::move(app), std::move(options)));
}

Updater::Updater(AppHandle app, UpdaterOptions options)
    : app_(std::move(app)), options_(std::move(options)) {
    const auto feed = options_.manager.feed;
    // No manager: this copy was not installed through the install step. Only a debug line says
    // why, as for most copies (a build tree, a system-wide install) it is the normal case.
    if (auto manager = UpdateManager::open(options_.manager)) {
        manager_.emplace(std::move(*manager));
    } else {
        log::get(log::UPDATE)->debug("this copy does not update itself: {}", manager.error());
    }
    if (const auto folder = app_.log_dir()) {
        log_path_ = *folder / "update.log";
    }
    // Written without state_mutex_, as no other thread can have this object during construction.
    auto& view = state_.view;
    view.version = manager_ ? manager_->current_version() : std::string(APP_VERSION);
    view.managed = manager_.has_value();
    if (manager_) {
        // A release the manager already holds as pending is offered as Ready at once, before the
        // first check has run.
        state_.pending = manager_->pending();
    }
    if (state_.pending) {
        view.phase = UpdatePhase::Ready;
        view.ready = state_.pending->version;
    }
    if (manager_) {
        // The feed's address may carry a token; only its harmless parts are written down.
        log(fmt::format("Kavrel {} started; feed {}", view.version, redact_location(feed)));
    }
}

asio::awaitable<void> Updater::start(std::shared_ptr<Updater> updater) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(updater->options_.first_check);
    for (;;) {
        // as_tuple delivers a failed or cancelled wait as a value instead of an exception; either
        // one ends the loop for good.
        const auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (waited) {
            co_return;
        }
        // Its outcome shows in the view; a failure of the thread itself changes nothing here.
        auto check = on_blocking(updater->app_.blocking(), [updater] {
            updater->check_and_download();
            // The value is not read; it gives on_blocking a non-void result to put into its
            // expected.
            return true;
        });
        co_await std::move(check);
        // Armed only after the check has ended, so a long download moves the next check back: with
        // the default of 14,400,000 ms it comes four hours after that download ends.
        timer.expires_after(updater->options_.interval);
    }
}

void Updater::check_and_download() {
    if (!manager_) {
        return;
    }
    // Skips instead of queueing when a check or restart holds the lock. It stays held through
    // download(), so a restart cannot use the manager in the middle of one.
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) {
        return;
    }
    std::stop_token stop;
    {
        std::lock_guard lock(state_mutex_);
        // busy_ can be free while a restart is about to take it. Testing the flags and renewing
        // the stop source under one lock means a restart either stops this check or is seen here.
        if (state_.restarting || state_.restarts_waiting > 0) {
            return;
        }
        // A stop source stays stopped once asked, so each check needs a new one; otherwise every
        // check after a failed restart would begin already stopped.
        state_.check_stop = std::stop_source();
        stop = state_.check_stop.get_token();
    }
    update([](UpdateView& v) {
        v.phase = UpdatePhase::Checking;
        v.error.reset();
    });
    const auto answer = manager_->check(stop);
    if (!answer) {
        fail("Update check failed", answer.error());
        return;
    }
    if (!*answer) {
        // Nothing newer was offered, but a release downloaded earlier may still wait, and then the
        // phase must stay Ready.
        update(
            [](UpdateView& v) { v.phase = v.ready ? UpdatePhase::Ready : UpdatePhase::Current; });
        return;
    }
    const auto& release = **answer;
    bool waiting = false;
    {
        std::lock_guard lock(state_mutex_);
        // The same version is not downloaded twice. A different one is, and takes the pending
        // place once its download succeeds.
        waiting = state_.pending && state_.pending->version == release.version;
    }
    if (waiting) {
        update([](UpdateView& v) { v.phase = UpdatePhase::Ready; });
        return;
    }
    download(release, stop);
}

void Updater::download(const Release& release, std::stop_token stop) {
    const auto& target = release.version;
    update([&](UpdateView& v) {
        v.phase = UpdatePhase::Downloading;
        v.percent = 0;
        v.target = target;
    });
    log(fmt::format("Downloading {}", target));
    std::expected<void, std::string> done;
    {
        // The relay's scope ends before the result is handled: its destructor joins the thread, so
        // no late percent can overwrite the final 100 or be emitted after Ready.
        ProgressRelay relay([this](std::int16_t percent) {
            // Repeated percents send no event: 5, 5, 6 emits for the first 5 and for 6.
            update_if(
                [percent](UpdateView& v) { return std::exchange(v.percent, percent) != percent; });
        });
        done = manager_->download(
            release, [&](std::int16_t percent) { relay.send(percent); }, std::move(stop));
    }
    if (!done) {
        update([](UpdateView& v) { v.target.reset(); });
        fail(fmt::format("Download of {} failed", target), done.error());
        return;
    }
    {
        // Stored before the view turns Ready, so a page that answers that event with a restart
        // finds the release.
        std::lock_guard lock(state_mutex_);
        state_.pending = release;
    }
    update([&](UpdateView& v) {
        v.phase = UpdatePhase::Ready;
        v.percent = 100;
        v.target.reset();
        v.ready = target;
    });
    log(fmt::format("{} downloaded; ready to install", target));
}

void Updater::fail(std::string_view context, std::string_view error) {
    log(fmt::format("{}: {}", context, error));
    update([&](UpdateView& v) {
        // A failed check or download does not take away a release that already waits: the phase
        // returns to Ready, with the error beside it.
        v.phase = v.ready ? UpdatePhase::Ready : UpdatePhase::Failed;
        v.error = std::string(error);
    });
}

void Updater::update(const std::function<void(UpdateView&)>& change) {
    update_if([&](UpdateView& v) {
        change(v);
        return true;
    });
}

void Updater::update_if(const std::function<bool(UpdateView&)>& change) {
    Json payload;
    {
        std::lock_guard lock(state_mutex_);
        // `change` runs under state_mutex_, which is not recursive, so it must not call view(),
        // update() or anything else that locks it.
        if (!change(state_.view)) {
            return;
        }
        payload = state_.view.to_json();
    }
    // The page may be gone or not yet there; the next change brings it the whole view again.
    (void)app_.emit("update", payload);
}

UpdateView Updater::view() const {
    std::lock_guard lock(state_mutex_);
    return state_.view;
}

std::expected<void, std::string> Updater::restart() {
    if (!manager_) {
        return std::unexpected("This copy wasn't installed, so it can't update itself.");
    }
    Release release;
    {
        std::lock_guard lock(state_mutex_);
        if (state_.restarting) {
            // A repeated call after a success reports success again without arranging anything
            // twice.
            return {};
        }
        if (!state_.pending) {
            return std::unexpected("No update has finished downloading yet.");
        }
        // Copied before the wait below, so the restart goes into the release that was pending at
        // the time of the call.
        release = *state_.pending;
        // A check that runs now would hold the restart for as long as its server likes: it is
        // stopped, and none starts until the restart is arranged or has failed.
        ++state_.restarts_waiting;
        state_.check_stop.request_stop();
    }
    // Waits for a running check to end. state_mutex_ must be free here, since that check needs it
    // to publish its last view.
    std::unique_lock busy(busy_);
    auto arranged = manager_->arrange_restart(release);
    {
        std::lock_guard lock(state_mutex_);
        // A count and not a flag: when two restarts wait and the first fails, 2 drops to 1 and
        // checks stay barred for the second.
        --state_.restarts_waiting;
        // Once true it stays true, even if a second waiting restart fails. It is set before busy_
        // is released, so the next check to get that lock sees it.
        state_.restarting = state_.restarting || arranged.has_value();
    }
    busy.unlock();
    if (!arranged) {
        log(fmt::format("Restart into {} failed: {}", release.version, arranged.error()));
        return std::unexpected(arranged.error());
    }
    log(fmt::format("Restarting into {}", release.version));
    return {};
}

void Updater::log(std::string_view message) {
    log::get(log::UPDATE)->info("{}", message);
    if (!log_path_) {
        return;
    }
    // Made again, readable only by the user, should it have gone since the start.
    make_private_folder(log_path_->parent_path());
    // Opened anew for each line and in append mode, so every write lands at the file's current
    // end. If it cannot be opened, the line is still in the log written above.
    Fd fd(::open(log_path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        return;
    }
    const auto line =
        fmt::format("{}  {}\n", update_log_stamp(std::chrono::system_clock::now()), message);
    (void)write_all(fd.get(), line, *log_path_);
}

asio::awaitable<std::expected<UpdateView, std::string>> update_check(std::shared_ptr<Updater> u) {
    auto check = on_blocking(u->app().blocking(), [u] {
        u->check_and_download();
        // Returned even when the check was skipped or failed; a failed check shows in the view's
        // error, while this command's own error carries only what was thrown.
        return u->view();
    });
    co_return co_await std::move(check);
}

asio::awaitable<std::expected<EndsApp, std::string>> update_restart(std::shared_ptr<Updater> u) {
    auto restart = on_blocking(u->app().blocking(), [u] { return u->restart(); });
    const auto done = co_await std::move(restart);
    // Two layers of failure: the outer one is an exception caught by on_blocking, the inner one is
    // restart() refusing or failing. Either keeps the app running.
    if (!done) {
        co_return std::unexpected(done.error());
    }
    if (!*done) {
        co_return std::unexpected(done->error());
    }
    co_return EndsApp{u->app()};
}

}  // namespace kavrel::gui::update
