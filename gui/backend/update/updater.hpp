// The app's updater. It keeps a managed copy up to date through the update manager, publishes
// what it is doing as an UpdateView (the event "update" after every change, and the answer of
// update_status and update_check), and writes each noteworthy step to the log (target
// kavrel::update) and to update.log in the app's log folder.
//
//     auto updater = Updater::create(app);
//     if (updater->managed()) {
//         boost::asio::co_spawn(boost::asio::make_strand(app.executor()), Updater::start(updater),
//                               boost::asio::detached);
//     }
//     updater->view();                      // the page's three commands
//     co_await update_check(updater);
//     co_await update_restart(updater);
//
// A copy that is not managed never checks, downloads or restarts, and its view says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gui/backend/app_handle.hpp"
#include "gui/backend/update/manager.hpp"

namespace kavrel::gui::update {

enum class UpdatePhase { Idle, Checking, Downloading, Ready, Current, Failed };

// "idle", "checking", "downloading", "ready", "current", "failed".
std::string_view phase_name(UpdatePhase phase);

struct UpdateView {
    std::string version;
    bool managed = false;
    UpdatePhase phase = UpdatePhase::Idle;
    std::int16_t percent = 0;
    std::optional<std::string> target;  // the release being downloaded
    std::optional<std::string> ready;   // the downloaded release that waits
    // A waiting release is applied by a restart or at the next start, never when the app exits.
    bool applies_on_exit = false;
    std::optional<std::string> error;  // the last failure, until the next check begins

    // {"version", "managed", "phase", "percent", "target", "ready", "appliesOnExit", "error"}
    Json to_json() const;

    friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

struct UpdaterOptions {
    UpdateOptions manager = UpdateOptions::defaults();  // the update manager's own
    std::chrono::milliseconds first_check{5'000};       // after start
    std::chrono::milliseconds interval{14'400'000};     // from the end of one check to the next
};

class Updater {
  public:
    // The updater of this copy; managed when the update manager can be opened.
    static std::shared_ptr<Updater> create(AppHandle app, UpdaterOptions options = {});

    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The background task: a check after `first_check`, then one `interval` after each check
    // has ended. Ends only when its executor stops.
    static boost::asio::awaitable<void> start(std::shared_ptr<Updater> updater);

    bool managed() const { return manager_.has_value(); }
    const AppHandle& app() const { return app_; }

    // One check and, when the feed offers a newer release, its download. Blocks for all of it;
    // does nothing while another check or a restart runs.
    void check_and_download();

    // Records a failure: log line, view and event.
    void fail(std::string_view context, std::string_view error);

    // Applies one change to the view and sends the new view to the page.
    void update(const std::function<void(UpdateView&)>& change);

    UpdateView view() const;

    // Arranges that the waiting release is applied once the app has exited and the app started
    // again; on success the app is to end (update_restart ends it once the page has its
    // answer). A check that runs is stopped first, and none starts while this waits for it.
    // Blocks until then.
    std::expected<void, std::string> restart();

    // One line to the log and to update.log.
    void log(std::string_view message);

  private:
    struct State {
        UpdateView view;
        std::optional<Release> pending;
        bool restarting = false;
        int restarts_waiting = 0;     // restarts waiting for a check to end
        std::stop_source check_stop;  // stops the check that runs
    };

    Updater(AppHandle app, UpdaterOptions options);

    // Like update(), but emits only when `change` says it changed something.
    void update_if(const std::function<bool(UpdateView&)>& change);
    void download(const Release& release, std::stop_token stop);

    AppHandle app_;
    std::optional<std::filesystem::path> log_path_;
    std::optional<UpdateManager> manager_;
    std::mutex busy_;
    mutable std::mutex state_mutex_;
    State state_;
    UpdaterOptions options_;
};

// The page's commands besides update_status, which is Updater::view: one check, then the view.
boost::asio::awaitable<std::expected<UpdateView, std::string>> update_check(
    std::shared_ptr<Updater> u);
// null, and then the app ends.
boost::asio::awaitable<std::expected<EndsApp, std::string>> update_restart(
    std::shared_ptr<Updater> u);

// The time stamp of an update.log line, in UTC: "2025-06-01 14:03:07Z". A time before 1970
// counts as 1970-01-01 00:00:00Z.
std::string update_log_stamp(std::chrono::system_clock::time_point now);

}  // namespace kavrel::gui::update
