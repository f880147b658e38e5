// The window side of the app handle: events to the page, the log folder, the app's end.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "gui/backend/app_handle.hpp"

namespace kavrel::gui {

class WindowHost : public AppHost {
  public:
    // `quit` ends the event loop with a status; it is called on the window's thread.
    WindowHost(std::optional<std::filesystem::path> log_dir, std::function<void(int)> quit);

    // Any thread. The event is queued in order and handed to the page on the window's thread,
    // as a function argument, never as script text.
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override;
    std::optional<std::filesystem::path> log_dir() const override;
    void exit(int status) override;

    // Window's thread: the view that receives the events from now on.
    void attach(WebKitWebView* view);
    // Window's thread: the window is going; events are refused from now on.
    void close();

  private:
    void deliver_pending();

    const std::optional<std::filesystem::path> log_dir_;
    const std::function<void(int)> quit_;
    std::mutex mutex_;
    std::vector<std::string> pending_;
    bool scheduled_ = false;
    bool closed_ = false;
    WebKitWebView* view_ = nullptr;  // window's thread only
};

}  // namespace kavrel::gui
