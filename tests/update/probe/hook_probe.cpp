// Stands in for the kavrel executable: runs the start hook, then says in which mode the process
// would go on. The mode is chosen as the process entry chooses it. What the test sets:
//   KAVREL_PROBE_EXECUTABLE  the managed executable this process stands for
//   KAVREL_PROBE_KEY         the update key, 64 hex digits
//   KAVREL_PROBE_VERSION     the running version
//   KAVREL_PROBE_EXIT_WAIT   how long the apply hook waits for the app to end, in ms
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/backend/update/feed.hpp"
#include "gui/backend/update/start_hook.hpp"

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kavrel::gui::update;
    const std::vector<std::string> args(argv, argv + argc);
    auto options = UpdateOptions::defaults();
    if (*env("KAVREL_PROBE_EXECUTABLE") != '\0') {
        options.executable = env("KAVREL_PROBE_EXECUTABLE");
    }
    options.key = parse_public_key(env("KAVREL_PROBE_KEY"));
    if (*env("KAVREL_PROBE_VERSION") != '\0') {
        options.version = env("KAVREL_PROBE_VERSION");
    }
    if (*env("KAVREL_PROBE_EXIT_WAIT") != '\0') {
        options.exit_wait = std::chrono::milliseconds(std::atoi(env("KAVREL_PROBE_EXIT_WAIT")));
    }
    const bool app_mode =
        args.size() == 1 || (args.size() == 2 && args[1] == "--demo") || is_update_hook(args[1]);
    if (const auto status = run_start_hook(options, app_mode, args)) {
        return *status;
    }
    std::printf("probe goes on: %s\n", app_mode ? "app" : "command line");
    return 0;
}
