// The update manager of a managed copy: the one face of the update layer the Updater and the
// start hook use. It checks the feed, downloads and checks a newer release, remembers the one
// that waits, and arranges that it is applied once the app has exited.
//
//     auto manager = UpdateManager::open(UpdateOptions::defaults());   // fails: not managed
//     auto newer = manager->check();                  // the newer release, or none
//     manager->download(**newer, [](std::int16_t percent) { ... });
//     manager->arrange_restart(*manager->pending());  // then end the app
//
// Every operation blocks its thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "gui/backend/update/feed.hpp"
#include "gui/backend/update/install.hpp"
#include "gui/backend/update/start_rules.hpp"
#include "gui/backend/update/transport.hpp"

namespace kavrel::gui::update {

struct UpdateOptions {
    std::string feed;                  // where the feed is read
    std::filesystem::path executable;  // the running copy
    std::string version;               // the running copy's version
    std::optional<PublicKey> key;      // releases are signed with it; none refuses them all
    TransportOptions transport;
    std::size_t feed_limit = 1 << 20;
    // Applies a release once the app has exited and starts the app again (run with the
    // hook argument that asks for it), and the process whose end it waits for.
    std::filesystem::path helper;
    pid_t app_pid = 0;
    // How long that helper waits for the app to end before it gives up.
    std::chrono::milliseconds exit_wait{60'000};

    // The feed of feed_location(), this process's executable and version, the built-in key.
    static UpdateOptions defaults();
};

class UpdateManager {
  public:
    // Fails when the running copy is not a managed one.
    static std::expected<UpdateManager, std::string> open(UpdateOptions options);

    const std::string& current_version() const { return options_.version; }
    const Install& install() const { return install_; }

    // The downloaded release that waits to be applied, when it is newer than the running copy.
    std::optional<Release> pending() const;

    // The newest release of the feed when it is newer than the running copy; none when the feed
    // lists nothing newer (or nothing at all). A stop asked for through `stop` ends it early.
    std::expected<std::optional<Release>, std::string> check(std::stop_token stop = {}) const;

    // Downloads and checks the release; it then waits to be applied.
    std::expected<void, std::string> download(
        const Release& release, const std::function<void(std::int16_t percent)>& progress,
        std::stop_token stop = {}) const;

    // Starts the helper that applies `release` once this app has exited and starts the app again.
    std::expected<void, std::string> arrange_restart(const Release& release) const;

  private:
    UpdateManager(UpdateOptions options, Install install)
        : options_(std::move(options)), install_(std::move(install)) {}

    UpdateOptions options_;
    Install install_;
};

}  // namespace kavrel::gui::update
