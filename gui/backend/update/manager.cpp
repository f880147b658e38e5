/*
 * Ties feed, download and install together for one managed copy. open() admits only an executable
 * that find_install() accepts, and the other methods rely on the install it found. The usual path
 * is check(), download() with the release it gave, then arrange_restart(), which hands over to a
 * helper process. The methods keep nothing in the object between calls; what has been downloaded
 * is read from the update folder each time.
 */
#include "gui/backend/update/manager.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "gui/backend/update/builtin.hpp"
#include "gui/backend/update/download.hpp"

namespace kavrel::gui::update {

namespace fs = std::filesystem;

UpdateOptions UpdateOptions::defaults() {
    UpdateOptions options;
    options.feed = feed_location();
    std::error_code ec;
    // A failure is not reported here; it leaves the path empty, and open() then finds no install.
    options.executable = fs::read_symlink("/proc/self/exe", ec);
    options.version = std::string(APP_VERSION);
    // Text that is not a valid key leaves this without a value.
    options.key = parse_public_key(BUILTIN_UPDATE_KEY);
    options.helper = options.executable;
    options.app_pid = ::getpid();
    return options;
}

std::expected<UpdateManager, std::string> UpdateManager::open(UpdateOptions options) {
    auto install = find_install(options.executable);
    if (!install) {
        return std::unexpected(std::move(install.error()));
    }
    return UpdateManager(std::move(options), std::move(*install));
}

std::optional<Release> UpdateManager::pending() const {
    auto waiting = read_pending(install_.updates());
    // A waiting release that is not newer than the running version, such as one already applied,
    // is not offered.
    if (!waiting || !is_newer(waiting->version, options_.version)) {
        return std::nullopt;
    }
    return waiting;
}

std::expected<std::optional<Release>, std::string> UpdateManager::check(
    std::stop_token stop) const {
    auto transport = options_.transport;
    // The stop token goes into a copy, so the stored options stay as they are and each call can be
    // stopped on its own.
    transport.stop = std::move(stop);
    const auto body = fetch_text(options_.feed, options_.feed_limit, transport);
    if (!body) {
        return std::unexpected(body.error());
    }
    const auto releases = parse_feed(*body);
    if (!releases) {
        return std::unexpected(releases.error());
    }
    auto best = newest(*releases);
    // An empty value means the feed was read and offers nothing newer; an error means it could not
    // be read or understood.
    if (!best || !is_newer(best->version, options_.version)) {
        return std::nullopt;
    }
    return best;
}

std::expected<void, std::string> UpdateManager::download(
    const Release& release, const std::function<void(std::int16_t percent)>& progress,
    std::stop_token stop) const {
    // The release's url may be relative, so it is resolved against the feed's location first.
    const auto location = resolve_location(options_.feed, release.url);
    if (!location) {
        return std::unexpected(location.error());
    }
    auto transport = options_.transport;
    transport.stop = std::move(stop);
    return download_release(install_.updates(), release, *location, options_.key, transport,
                            progress);
}

std::expected<void, std::string> UpdateManager::arrange_restart(const Release& release) const {
    // A check may have downloaded a newer release since this one was chosen, and that download
    // replaced its file.
    const auto waiting = read_pending(install_.updates());
    if (!waiting || waiting->version != release.version) {
        return std::unexpected(fmt::format(
            "the download of {} is no longer there; check for updates again", release.version));
    }
    // The helper gets the hook name, this process's id, the version and the installed path, in
    // that order.
    const std::vector<std::string> args{std::string(APPLY_HOOK), std::to_string(options_.app_pid),
                                        release.version, install_.executable.string()};
    return start_process(options_.helper, args);
}

}  // namespace kavrel::gui::update
