// The desktop app's own window, page and command table, whose searches go only to a host on
// 127.0.0.1 that answers each with N answers from addresses of its own in 127.100.0.0/16: what
// `bench/app.py --find` drives. The app's executable has no such seam, and its search goes to the
// network.
//
//   bench_app_find N      (started by WebKitWebDriver; see bench/app.py)
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "bench/find_responder.hpp"
#include "gui/backend/command_table.hpp"
#include "gui/backend/manager.hpp"
#include "gui/backend/update/updater.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/app_log.hpp"

int main(int argc, char** argv) {
    using namespace kavrel::gui;
    const int n = argc > 1 ? std::atoi(argv[1]) : 0;
    if (n <= 0) {
        std::fprintf(stderr, "usage: bench_app_find N (the answers to each search, 1 or more)\n");
        return 2;
    }
    install_app_logging();
    kavrel::bench::FindResponder responder(n);
    auto app = App::build(build_context(embedded_assets()), [&](const AppHandle& handle) {
        ManagerOptions options;
        options.discover = [target = responder.endpoint()](kavrel::client::DiscoveryOptions o) {
            o.targets = {target};
            o.port = 0;
            return kavrel::client::discovery::discover(std::move(o));
        };
        auto manager = std::make_shared<Manager>(handle, std::move(options));
        return command_table(
            {.manager = std::move(manager), .updater = update::Updater::create(handle)});
    });
    if (!app) {
        std::fprintf(stderr, "error while starting the app: %s\n", app.error().c_str());
        return 101;
    }
    return (*app)->run();
}
