// The process entry: the one executable is the desktop app and the command-line tool.
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/entry.hpp"
#include "gui/backend/start_hook.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/app_log.hpp"
#include "gui/shell/context.hpp"
#include "gui/shell/mode.hpp"
#include "gui/shell/thread.hpp"

namespace {

using namespace kavrel;

// The app's failures at start end the process with this status.
constexpr int FATAL = 101;

// Creates the app's services and gives the command table over them. `args` is the process's
// whole argument list, the program path and the launcher's arguments included.
gui::Dispatcher setup_app(const gui::AppHandle& /*app*/, std::span<const std::string> /*args*/) {
    // The back end's Manager and Updater, the update task and the demo at launch join here;
    // until then every call of the page is answered "Command {} not found".
    return [](std::string_view, gui::Json, gui::Responder) { return false; };
}

int run_app(std::span<const std::string> args) {
    gui::install_app_logging();

    std::optional<gui::AppContext> context;
    try {
        const auto started = gui::run_on_thread("kavrel-context", gui::CONTEXT_STACK_BYTES, [&] {
            context = gui::build_context(gui::embedded_assets());
        });
        if (!started) {
            fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", started.error());
            return FATAL;
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "building the application context failed: {}\n", e.what());
        return FATAL;
    }

    const std::vector<std::string> all(args.begin(), args.end());
    auto app = gui::App::build(std::move(*context), [all](const gui::AppHandle& handle) {
        return setup_app(handle, all);
    });
    if (!app) {
        fmt::print(stderr, "error while starting Kavrel: {}\n", app.error());
        return FATAL;
    }
    return (*app)->run();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const auto after_program = std::span<const std::string>(args).subspan(args.empty() ? 0 : 1);
    const bool app_mode = gui::app_mode(after_program);

    // In both modes, before anything else: the update layer's own hook arguments, and in app
    // mode a release downloaded earlier, which is installed and started in place of this one.
    if (const auto status = gui::run_start_hook(app_mode, args)) {
        return *status;
    }

    // The command line and the start hook read every argument afresh, the ones the mode choice
    // drops included.
    if (!app_mode) {
        return cli::main(args);
    }
    return run_app(args);
}
