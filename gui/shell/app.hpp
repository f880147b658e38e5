// The desktop app: one window with the page, the bridge between the page and the command
// table, and the threads the back end runs on.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "gui/backend/app_handle.hpp"
#include "gui/backend/responder.hpp"
#include "gui/shell/context.hpp"

namespace kavrel::gui {

// Runs once on the window's thread, after the window has opened and before the page's first
// call reaches the command table; creates the app's services and gives the command table over
// them.
using SetupHook = std::function<Dispatcher(const AppHandle& app)>;

class App {
  public:
    // Opens the display and builds the window; the error names what failed. Allows automation
    // only when a WebDriver started the process (WEBKIT_INSPECTOR_SERVER is set).
    static std::expected<std::unique_ptr<App>, std::string> build(AppContext context,
                                                                  SetupHook setup);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // Shows the window, runs the setup hook and then the event loop on this thread until the
    // app ends; the exit status (0 when the window is closed).
    int run();

  private:
    struct Impl;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::gui
