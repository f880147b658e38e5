// What the back end asks of the window it runs in: deliver an event to the page, name the
// per-user log folder, end the application, and run work on the app's threads.
//
//     auto host = std::make_shared<MyWindowHost>();           // the shell, or a test's recorder
//     AppHandle app(host, runtime.executor(), blocking.get_executor());
//     if (auto sent = app.emit("unit", view); !sent) { ... sent.error() ... }
//
// A handle is a small value: copy it into every task that needs it. Every member may be called
// from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "gui/backend/json_read.hpp"

namespace kavrel::gui {

// The window side of the handle. The shell implements it over its window; tests implement it
// with a recorder. Every member may be called from any thread.
class AppHost {
  public:
    virtual ~AppHost() = default;
    // Hands an event to the page; the text says why it could not be delivered.
    virtual std::expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;
    // The per-user folder for the app's own log files, when there is one.
    virtual std::optional<std::filesystem::path> log_dir() const = 0;
    // Ends the application with this status once the window's loop can stop.
    virtual void exit(int status) = 0;
};

class AppHandle {
  public:
    // `executor` runs the back end's tasks (several threads); `blocking` runs work that blocks a
    // thread (downloads, file writes) so that it never holds up a task.
    AppHandle(std::shared_ptr<AppHost> host, boost::asio::any_io_executor executor,
              boost::asio::any_io_executor blocking)
        : host_(std::move(host)), executor_(std::move(executor)), blocking_(std::move(blocking)) {}

    std::expected<void, std::string> emit(std::string_view event, const Json& payload) const {
        return host_->emit(event, payload);
    }
    std::optional<std::filesystem::path> log_dir() const { return host_->log_dir(); }
    void exit(int status) const { host_->exit(status); }

    const boost::asio::any_io_executor& executor() const { return executor_; }
    const boost::asio::any_io_executor& blocking() const { return blocking_; }

  private:
    std::shared_ptr<AppHost> host_;
    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor blocking_;
};

// A command's success after which the app ends with status 0. The command table answers the
// page (null) first and only then ends the app, so that the call is answered rather than cut
// off with the window.
struct EndsApp {
    AppHandle app;
};

}  // namespace kavrel::gui
