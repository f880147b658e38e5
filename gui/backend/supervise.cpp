// The loop waits on three things at once: the session's state, its events and a tick. None of
// them may lose what it delivered because another was ready first (a "linked" report, the
// closing event, a state change), so no wait is ever cancelled to make room for another: each
// stays outstanding until it completes, what it brought is kept, and the loop takes from what
// is kept. When several are ready the loop takes one, chosen at random among them, and the
// others stay for the next pass.
#include "gui/backend/supervise.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <random>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/log.hpp"
#include "gui/backend/tasks.hpp"

namespace kavrel::gui {

namespace {

namespace asio = boost::asio;
using client::BroadcastError;
using client::Event;
using client::Session;
using Clock = std::chrono::steady_clock;
using proto::Command;
using proto::DeviceType;
using proto::LinkStatus;
using proto::Message;

// A linked receiver or repeater: the units whose signal the page charts.
bool signal_wanted(const client::DeviceState& state) {
    return state.status && state.status->device_type != DeviceType::Tx &&
           state.status->link == LinkStatus::Linked;
}

// Sends one command from a task of its own; nobody waits for it, and its outcome is dropped.
void request(const AppHandle& app, std::shared_ptr<const Session> session, Command command) {
    auto send = [](std::shared_ptr<const Session> s, Command c) -> asio::awaitable<void> {
        auto sending = s->send(c);
        (void)co_await std::move(sending);
    };
    auto what = fmt::format("{}: request", client::to_string(session->addr()));
    spawn_detached(app.executor(), send(std::move(session), command), std::move(what));
}

// What the loop's three waits bring.
struct StateNews {
    bool closed = false;
};
struct EventNews {
    std::expected<Event, BroadcastError> event;
};
struct TickNews {};
using News = std::variant<StateNews, EventNews, TickNews>;
constexpr std::size_t SOURCES = std::variant_size_v<News>;

// Where the loop's three waits leave what they brought, and where the loop waits for it. The
// waits complete on the loop's own strand, so the loop resumes right there, without another
// trip through the runtime. Each wait is started again only once the loop has taken what it
// brought, so each source has at most one result here.
class Inbox : public std::enable_shared_from_this<Inbox> {
    using Woken = std::expected<void, client::RecvError>;

  public:
    void put(News news) {
        std::optional<client::detail::Parked<Woken>> loop;
        {
            std::lock_guard lock(mutex_);
            ready_[news.index()] = std::move(news);
            loop = waiter_.take();
        }
        if (loop) {
            asio::dispatch(loop->executor,
                           client::detail::Completion<Woken>{std::move(loop->handler), Woken()});
        }
    }

    // One of what is ready; when several are, the one looked at first is chosen at random and
    // the others stay for the next call.
    std::optional<News> take(std::minstd_rand& random) {
        std::lock_guard lock(mutex_);
        const auto first = std::uniform_int_distribution<std::size_t>(0, SOURCES - 1)(random);
        for (std::size_t i = 0; i < SOURCES; ++i) {
            auto& slot = ready_[(first + i) % SOURCES];
            if (slot) {
                std::optional<News> taken(std::move(*slot));
                slot.reset();
                return taken;
            }
        }
        return std::nullopt;
    }

    // Completes once something is ready.
    auto async_wait() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(Woken)>(
            [self = shared_from_this()](auto handler) {
                std::unique_lock lock(self->mutex_);
                if (std::ranges::any_of(self->ready_,
                                        [](const auto& s) { return s.has_value(); })) {
                    lock.unlock();
                    client::detail::complete_later(
                        client::detail::park_handler<Woken>(std::move(handler)), Woken());
                    return;
                }
                self->waiter_.park(client::detail::park_handler<Woken>(std::move(handler)), self,
                                   self->mutex_, std::unexpected(client::RecvError::Cancelled));
            },
            asio::use_awaitable);
    }

  private:
    std::mutex mutex_;
    std::array<std::optional<News>, SOURCES> ready_;
    client::detail::Waiter<Woken> waiter_;
};

// The three waits of one session loop.
class Sources {
  public:
    Sources(const asio::any_io_executor& executor, const Session& session, Clock::duration tick)
        : executor_(strand_of(executor)),
          state_(session.watch_state()),
          events_(session.subscribe()),
          tick_(executor_),
          period_(tick) {}

    // The first tick is due at once.
    void start() {
        next_tick_ = Clock::now();
        watch_state();
        receive_event();
        arm_tick();
    }

    // The next thing one of the sources brought.
    asio::awaitable<News> next() {
        for (;;) {
            if (auto news = inbox_->take(random_)) {
                co_return std::move(*news);
            }
            co_await inbox_->async_wait();
        }
    }

    void watch_state() {
        state_.async_changed(asio::bind_executor(
            executor_, [inbox = inbox_](std::expected<void, client::RecvError> changed) {
                inbox->put(StateNews{.closed = !changed});
            }));
    }

    void receive_event() {
        events_.async_receive(asio::bind_executor(
            executor_, [inbox = inbox_](std::expected<Event, BroadcastError> event) {
                inbox->put(EventNews{std::move(event)});
            }));
    }

    // Ticks missed while the loop was busy come at once, one after another.
    void arm_tick() {
        tick_.expires_at(next_tick_);
        next_tick_ += period_;
        tick_.async_wait(
            asio::bind_executor(executor_, [inbox = inbox_](boost::system::error_code ec) {
                if (!ec) {
                    inbox->put(TickNews{});
                }
            }));
    }

  private:
    // The waits complete on the loop's strand, but not through the task's own executor: what
    // they bring is only kept, and the loop, aborted or not, is resumed through its own.
    static asio::any_io_executor strand_of(const asio::any_io_executor& executor) {
        const auto* task = executor.target<client::AbortableExecutor>();
        return task ? task->strand() : executor;
    }

    asio::any_io_executor executor_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    client::Watch<client::DeviceState>::Receiver state_;
    client::Broadcast<Event>::Receiver events_;
    asio::steady_timer tick_;
    Clock::duration period_;
    Clock::time_point next_tick_{};
    std::minstd_rand random_{std::random_device{}()};
};

// One attempt: connect, follow the session until it ends, and show the unit offline again.
asio::awaitable<void> attempt(const AppHandle& app, const std::shared_ptr<Unit>& unit,
                              const std::shared_ptr<const ManagerOptions>& options) {
    unit->set_meta(change::AttemptStarted{});
    Manager::emit(unit);

    // The connection belongs to the runtime, not to this task: commands may still hold it when
    // the unit is removed.
    auto connecting = elsewhere(app.executor(), Session::connect(unit->addr(), options->session));
    auto connected = co_await std::move(connecting);
    if (!connected) {
        unit->set_meta(change::ConnectionFailed{connected.error().message()});
        Manager::emit(unit);
        co_return;
    }
    auto session = std::make_shared<const Session>(std::move(*connected));
    unit->set_session(session);
    unit->set_meta(change::Connected{});

    auto running = run_session(app, unit, session, options);
    auto reason = co_await std::move(running);

    unit->set_session(nullptr);
    unit->set_meta(change::SessionEnded{std::move(reason)});
    session.reset();
    Manager::emit(unit);
}

}  // namespace

asio::awaitable<void> supervise(AppHandle app, std::shared_ptr<Unit> unit,
                                std::shared_ptr<const ManagerOptions> options) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        std::optional<std::string> thrown;
        try {
            auto once = attempt(app, unit, options);
            co_await std::move(once);
        } catch (...) {
            thrown = thrown_text(std::current_exception());
        }
        if (thrown) {
            // The unit shows offline with the fault, and the next attempt comes as after any
            // other failure: a supervision that ended here would leave the unit on the page for
            // good, never reconnected.
            log::get(log::MANAGER)->error("{}: supervision failed: {}", unit->address(), *thrown);
            unit->set_session(nullptr);
            unit->set_meta(change::ConnectionFailed{fmt::format("internal error: {}", *thrown)});
            try {
                Manager::emit(unit);
            } catch (...) {
                log::get(log::MANAGER)
                    ->error("{}: could not show the failure: {}", unit->address(),
                            thrown_text(std::current_exception()));
            }
        }
        pause.expires_after(options->retry_wait);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<std::string> run_session(AppHandle app, std::shared_ptr<Unit> unit,
                                         std::shared_ptr<const Session> session,
                                         std::shared_ptr<const ManagerOptions> options) {
    // Both made before the refresh, so that nothing it brings is missed.
    Sources sources(co_await asio::this_coro::executor, *session, options->tick);

    auto refreshing = session->refresh();
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) {
        co_return refreshed.error().message();
    }

    if (!unit->demo() && !unit->meta().name) {
        spawn_detached(app.executor(), fetch_name(unit, options),
                       fmt::format("{}: name fetch", unit->id()));
    }
    // What the page last saw of the state: a message that leaves the state as it was (the
    // battery reply to an idle poll, mostly) changes nothing worth an event.
    auto shown = session->state();
    Manager::emit(unit);

    bool auto_sent = false;
    auto last_signal = Clock::now();
    sources.start();
    for (;;) {
        const bool wanted = signal_wanted(session->state());
        if (!wanted) {
            auto_sent = false;
        } else if (!auto_sent) {
            auto_sent = true;
            request(app, session, Command::SetAutoSignal{true});
        }

        auto next = sources.next();
        auto news = co_await std::move(next);
        if (const auto* state = std::get_if<StateNews>(&news)) {
            if (state->closed) {
                co_return std::string("connection closed");
            }
            if (auto now = session->state(); now != shown) {
                shown = std::move(now);
                Manager::emit(unit);
            }
            sources.watch_state();
        } else if (const auto* received = std::get_if<EventNews>(&news)) {
            if (!received->event) {
                // A receiver left behind skips what it missed. The session keeps a sender while
                // it exists, so the broadcast closing means its connection task is gone.
                if (received->event.error().kind != BroadcastError::Lagged) {
                    co_return std::string("connection closed");
                }
            } else if (const auto* closed = received->event->get<Event::Closed>()) {
                co_return closed->value;
            } else if (const auto* message = received->event->get<Event::Message>()) {
                if (const auto* link = message->value.get<Message::LinkStatus>();
                    link && link->value == LinkStatus::Linked) {
                    request(app, session, Command::GetLinkMac{});
                } else if (message->value.get<Message::Signal>()) {
                    last_signal = Clock::now();
                }
            }
            sources.receive_event();
        } else {
            if (wanted && Clock::now() - last_signal > options->tick) {
                request(app, session, Command::GetSignal{});
            }
            sources.arm_tick();
        }
    }
}

asio::awaitable<void> fetch_name(std::shared_ptr<Unit> unit,
                                 std::shared_ptr<const ManagerOptions> options) {
    const auto client = unit->xpico();
    if (!client) {
        co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor, options->name_timeout);
    // Built before the co_await: GCC 12 destroys temporaries of the awaited expression twice.
    // The limit winning cancels the read, and the group waits for that.
    auto race = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, client->config(), asio::deferred),
        limit.async_wait(asio::deferred));
    auto [order, thrown, config, timer_error] = co_await std::move(race).async_wait(
        asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0) {
        log::get(log::MANAGER)
            ->debug("{}: no name from the Wi-Fi module: deadline has elapsed", unit->address());
        co_return;
    }
    if (thrown) {
        log::get(log::MANAGER)
            ->debug("{}: no name from the Wi-Fi module: {}", unit->address(), thrown_text(thrown));
        co_return;
    }
    if (!config) {
        log::get(log::MANAGER)
            ->debug("{}: no name from the Wi-Fi module: {}", unit->address(),
                    log::Debug{config.error()});
        co_return;
    }
    unit->set_meta(change::Named{std::move(config->name)});
    Manager::emit(unit);
}

}  // namespace kavrel::gui
