/*
 * Works out where the app keeps its logs, data and cache, and makes those folders ready. Each
 * location comes from its XDG variable or else from HOME, read through the caller's Environment
 * function. prepare_app_folders passes the locations to unusable, which prepares the folders and
 * turns the first failure into advice for the user. An unusable log or cache folder is only
 * logged, while a lost data folder also fills storage_lost.
 */
#include "gui/shell/paths.hpp"

#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "client/log.hpp"
#include "gui/backend/private_folder.hpp"

namespace kavrel::gui {

namespace {

// Unset, empty and relative values all count as absent; a relative one would depend on the
// process's working directory.
std::optional<std::filesystem::path> absolute_from(const Environment& env, const char* name) {
    const char* value = env(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

// With XDG_STATE_HOME=/s the log folder is /s/kavrel; without a usable value there and with
// HOME=/home/u it is /home/u/.local/state/kavrel. Nothing is created here.
std::optional<std::filesystem::path> user_folder(const Environment& env, const char* variable,
                                                 const char* below_home) {
    if (auto base = absolute_from(env, variable)) {
        return *base / "kavrel";
    }
    if (auto home = absolute_from(env, "HOME")) {
        return *home / below_home / "kavrel";
    }
    return std::nullopt;
}

// What the user can do about a folder the app cannot use.
std::string what_to_do(const std::filesystem::path& folder, const FolderProblem& problem) {
    switch (problem.kind) {
        case FolderProblem::Kind::not_a_folder:
            return fmt::format(
                "{} is a file, not a folder. Move that file away, then restart Kavrel.",
                folder.string());
        case FolderProblem::Kind::cannot_make:
            return fmt::format(
                "Kavrel cannot make the folder {} ({}). Make sure you can write in {}, then "
                "restart Kavrel.",
                folder.string(), problem.why, folder.parent_path().string());
        case FolderProblem::Kind::dangling_link:
        case FolderProblem::Kind::link_loop: {
            const auto link =
                problem.kind == FolderProblem::Kind::dangling_link
                    ? fmt::format(
                          "{} is a link to {}, which does not exist. Make that folder, or "
                          "remove the link",
                          problem.link.string(), problem.leads_to.string())
                    : fmt::format(
                          "{} is a link that leads round in a loop of links, or through "
                          "more than can be followed. Make it lead to a folder, or remove "
                          "it",
                          problem.link.string());
            // The link may be another path than the folder itself; the message then names the
            // folder first, so that the user can see what the link holds up.
            return fmt::format(
                "{}{}, then restart Kavrel.",
                problem.link == folder
                    ? std::string()
                    : fmt::format("Kavrel cannot make the folder {}: ", folder.string()),
                link);
        }
        // prepare turns cannot_close into success, so by way of unusable only cannot_write gets
        // here.
        case FolderProblem::Kind::cannot_write:
        case FolderProblem::Kind::cannot_close:
            break;
    }
    return fmt::format(
        "Kavrel cannot write in the folder {} ({}). Make it writable for you, then restart Kavrel.",
        folder.string(), problem.why);
}

// The folder ready for use; a folder others may still read is usable, and only logged.
std::expected<void, FolderProblem> prepare(const std::filesystem::path& folder) {
    auto ready = prepare_private_folder(folder);
    if (!ready && ready.error().kind == FolderProblem::Kind::cannot_close) {
        log::get(log::APP)->warn("others may still read {}: its mode cannot be changed ({})",
                                 folder.string(), ready.error().why);
        return {};
    }
    return ready;
}

// Each folder made ready in turn (one may hold the next); for the first that cannot be, what the
// user can do about it.
std::optional<std::string> unusable(std::initializer_list<std::filesystem::path> folders) {
    for (const auto& folder : folders) {
        // Stops at the first failure and leaves the later folders untouched.
        if (auto ready = prepare(folder); !ready) {
            return what_to_do(folder, ready.error());
        }
    }
    return std::nullopt;
}

// Opens both storage_lost messages; the reason and the remedy follow it.
constexpr std::string_view STORAGE_LOST =
    "Saved setups, remembered units and settings will be lost when Kavrel closes.";

}  // namespace

// The pointer belongs to the environment and a later setenv may invalidate it; absolute_from
// copies the text into a path at once.
const char* process_environment(const char* name) {
    return std::getenv(name);
}

std::optional<std::filesystem::path> log_folder(const Environment& env) {
    return user_folder(env, "XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> data_folder(const Environment& env) {
    return user_folder(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> cache_folder(const Environment& env) {
    return user_folder(env, "XDG_CACHE_HOME", ".cache");
}

// On return exactly one of storage_lost and web_data is set.
AppFolders prepare_app_folders(const Environment& env) {
    AppFolders folders;
    // folders.log stays empty in two cases: no location is known, which passes without a log line,
    // or the folder is unusable, which is logged.
    if (const auto log = log_folder(env)) {
        if (const auto why = unusable({*log})) {
            log::get(log::APP)->warn("Kavrel cannot keep its log files. {}", *why);
        } else {
            folders.log = log;
        }
    }
    const auto data = data_folder(env);
    if (!data) {
        folders.storage_lost = fmt::format(
            "{} Neither XDG_DATA_HOME nor HOME names a folder to keep them in: set HOME, then "
            "restart Kavrel.",
            STORAGE_LOST);
    } else if (const auto why = unusable({*data, *data / "webview"})) {
        // The web view keeps the page's storage in a folder of its own inside the data folder.
        folders.storage_lost = fmt::format("{} {}", STORAGE_LOST, *why);
    }
    // A missing data location has already set storage_lost, so the else branch may dereference
    // data.
    if (folders.storage_lost) {
        log::get(log::APP)->warn("{}", *folders.storage_lost);
    } else {
        folders.web_data = *data / "webview";
    }
    if (const auto cache = cache_folder(env)) {
        // What the web view caches of the page may tell what was on it: as private as its data.
        if (const auto why = unusable({*cache, *cache / "webview"})) {
            log::get(log::APP)->warn("Kavrel cannot keep its cache. {}", *why);
        } else {
            folders.web_cache = *cache / "webview";
        }
    }
    // Reached when the cache location is unknown or unusable: with the data in /d/kavrel the cache
    // goes to /d/kavrel/webview/cache. When the data folder is lost too, web_cache stays empty.
    if (!folders.web_cache && folders.web_data) {
        folders.web_cache = *folders.web_data / "cache";
    }
    return folders;
}

}  // namespace kavrel::gui
