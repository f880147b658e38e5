// The process entry: the one executable is the desktop app and the command-line tool.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "cli/entry.hpp"
#include "client/log.hpp"
#include "gui/backend/command_table.hpp"
#include "gui/backend/manager.hpp"
#include "gui/backend/update/start_hook.hpp"
#include "gui/backend/update/start_rules.hpp"
#include "gui/backend/update/updater.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/app_log.hpp"
#include "gui/shell/context.hpp"
#include "gui/shell/mode.hpp"
#include "gui/shell/thread.hpp"

namespace {

using namespace kavrel;

// The app's failures at start end the process with this status.
constexpr int FATAL = 101;

// The demo's units appear on the page through the manager's events; a demo that cannot start
// leaves the app running without it.
boost::asio::awaitable<void> start_demo_at_launch(std::shared_ptr<gui::Manager> manager) {
    auto starting = manager->start_demo();
    if (auto started = co_await std::move(starting); !started) {
        log::get(log::APP)->warn("{}", started.error());
    }
}

// Creates the app's services and gives the command table over them. `kept` are the arguments
// of the choice of mode, without the launcher's.
gui::Dispatcher setup_app(const gui::AppHandle& app, std::span<const std::string> kept) {
    auto manager = std::make_shared<gui::Manager>(app);
    auto updater = gui::update::Updater::create(app);
    // Each task on a strand of its own: the loop has several threads, and a task's timer must
    // not complete on one of them while the task runs on another.
    namespace asio = boost::asio;
    // Only a copy installed through our install step updates itself.
    if (updater->managed()) {
        asio::co_spawn(asio::make_strand(app.executor()), gui::update::Updater::start(updater),
                       asio::detached);
    }
    if (std::ranges::find(kept, "--demo") != kept.end()) {
        asio::co_spawn(asio::make_strand(app.executor()), start_demo_at_launch(manager),
                       asio::detached);
    }
    return gui::command_table({.manager = std::move(manager), .updater = std::move(updater)});
}

int run_app(std::span<const std::string> kept) {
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

    const std::vector<std::string> arguments(kept.begin(), kept.end());
    auto app = gui::App::build(std::move(*context), [arguments](const gui::AppHandle& handle) {
        return setup_app(handle, arguments);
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
    const auto kept = gui::update::launch_arguments(
        std::span<const std::string>(args).subspan(args.empty() ? 0 : 1));
    const bool app_mode = gui::app_mode(kept);

    // In both modes, before anything else: the update layer's own hook arguments, and in app
    // mode a release downloaded earlier, which is installed and started in place of this one.
    if (const auto status = gui::update::run_start_hook(app_mode, args)) {
        return *status;
    }

    // The command line reads every argument afresh, the ones the choice of mode drops included.
    if (!app_mode) {
        return cli::main(args);
    }
    return run_app(kept);
}
