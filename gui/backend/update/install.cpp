/*
 * Installs kavrel into a folder of its own, swaps the executable for a downloaded release and
 * starts processes. install_copy() and apply_release() both build the new executable under a
 * staging name in the same folder and then rename it into place, so the final name never shows a
 * partial file. find_install() decides by the marker whether a folder may be updated, and
 * install_copy() ends with that same test. relaunch() gives up the current process, while
 * start_process() leaves it running.
 */
#include "gui/backend/update/install.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "gui/backend/update/download.hpp"
#include "gui/backend/update/files.hpp"

extern char** environ;

namespace kavrel::gui::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EXECUTABLE_NAME = "kavrel";
constexpr std::string_view MARKER_TEXT =
    "This copy of kavrel was installed through its own install step and updates itself.\n";

// Beside the executable, so the rename that puts it in place never crosses file systems.
fs::path staging(const Install& install) {
    // For an executable named "kavrel" this is ".kavrel.new".
    return install.folder() / fmt::format(".{}.new", install.executable.filename().string());
}

// The executable as previous(): a second name for the same file where the file system allows
// it, else a copy.
std::expected<void, std::string> keep_previous(const Install& install) {
    // Built under a further name first, so an earlier previous() stays until its successor is
    // complete.
    auto temporary = install.previous();
    temporary += ".new";
    ::unlink(temporary.c_str());
    // A second name is enough because the update later renames a new file over the executable and
    // does not write into it, so the old contents live on under this name.
    if (::link(install.executable.c_str(), temporary.c_str()) != 0) {
        if (auto copied = copy_file_hashed(install.executable, temporary, 0755); !copied) {
            return std::unexpected(copied.error());
        }
    }
    if (::rename(temporary.c_str(), install.previous().c_str()) != 0) {
        auto why = system_error("rename", temporary);
        ::unlink(temporary.c_str());
        return std::unexpected(why);
    }
    return {};
}

// The pointers lead into texts, which must outlive the result and stay unchanged while it is in
// use. The null at the end is how exec and spawn find the end of the list.
std::vector<char*> argv_of(std::vector<std::string>& texts) {
    std::vector<char*> argv;
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

fs::path Install::previous() const {
    auto path = executable;
    path += ".previous";
    return path;
}

std::expected<Install, std::string> find_install(const fs::path& executable) {
    std::error_code ec;
    // Resolving links first means that a start through a link in another folder still finds the
    // marker beside the real file.
    const auto resolved = fs::canonical(executable, ec);
    if (ec) {
        return std::unexpected(fmt::format("{} cannot be found: {}", executable, ec.message()));
    }
    const Install install{resolved};
    // The status is that of the entry itself, so a symbolic link in the marker's place does not
    // count, and neither does a missing one.
    if (!fs::is_regular_file(fs::symlink_status(install.folder() / MANAGED_MARKER, ec))) {
        return std::unexpected(
            fmt::format("{} was not installed through its install step", resolved));
    }
    // An update creates and renames entries in the folder, so the folder's permission decides, not
    // that of the executable.
    if (::access(install.folder().c_str(), W_OK) != 0) {
        return std::unexpected(system_error("write to", install.folder()));
    }
    return install;
}

std::optional<fs::path> default_install_folder() {
    const char* home = std::getenv("HOME");
    // A relative HOME would make the folder depend on the current directory, so it is treated like
    // an unset one.
    if (home == nullptr || home[0] != '/') {
        return std::nullopt;
    }
    return fs::path(home) / ".local" / "lib" / "kavrel";
}

std::expected<Install, std::string> install_copy(const fs::path& source, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(fmt::format("cannot create {}: {}", folder, ec.message()));
    }
    // The folder has to exist before it can be resolved, hence the order. target is not used until
    // ec has been tested.
    const Install target{fs::canonical(folder, ec) / EXECUTABLE_NAME};
    if (ec) {
        return std::unexpected(fmt::format("cannot find {}: {}", folder, ec.message()));
    }
    // Installing a managed copy again over itself only renews the marker.
    if (!fs::equivalent(source, target.executable, ec)) {
        // A first install comes here too: with no executable in place yet, the comparison gives
        // false.
        const auto temporary = staging(target);
        ::unlink(temporary.c_str());
        if (auto copied = copy_file_hashed(source, temporary, 0755); !copied) {
            return std::unexpected(copied.error());
        }
        // The rename also works while the old executable is running: that process keeps its file,
        // and the next start gets the new one.
        if (::rename(temporary.c_str(), target.executable.c_str()) != 0) {
            auto why = system_error("rename", temporary);
            ::unlink(temporary.c_str());
            return std::unexpected(why);
        }
        sync_folder(target.folder());
    }
    // The marker follows the executable, so a failed copy into a new folder does not leave it
    // marked as managed.
    if (auto marked = write_file_atomically(target.folder() / MANAGED_MARKER, MARKER_TEXT, 0644);
        !marked) {
        return std::unexpected(marked.error());
    }
    fs::create_directories(target.updates(), ec);
    if (ec) {
        return std::unexpected(fmt::format("cannot create {}: {}", target.updates(), ec.message()));
    }
    return find_install(target.executable);
}

std::expected<void, std::string> apply_release(const Install& install, const Release& release,
                                               const std::optional<PublicKey>& key) {
    const auto temporary = staging(install);
    ::unlink(temporary.c_str());
    const auto copied =
        copy_file_hashed(release_file(install.updates(), release.version), temporary, 0755);
    if (!copied) {
        return std::unexpected(copied.error());
    }
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(why));
    };
    // The size and checksum are those of the staged copy, the very file that is renamed into place
    // below, so a change to the download after copying has no effect.
    if (auto checked = check_release(release, copied->size, copied->sha256, key); !checked) {
        drop_pending(install.updates());
        return fail(checked.error());
    }
    // Has to come before the rename below, after which the executable's name leads to the new
    // release.
    if (auto kept = keep_previous(install); !kept) {
        return fail(kept.error());
    }
    if (::rename(temporary.c_str(), install.executable.c_str()) != 0) {
        return fail(system_error("rename", temporary));
    }
    sync_folder(install.folder());
    // The waiting release is dropped only once its executable is in place; an interruption before
    // this point leaves the update to be applied again.
    drop_pending(install.updates());
    return {};
}

std::string relaunch(const fs::path& executable, std::span<const std::string> args) {
    // By convention the first argument is the program's own path, so args begins at the second.
    std::vector<std::string> texts{executable.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    auto argv = argv_of(texts);
    ::execv(executable.c_str(), argv.data());
    // execv() does not return on success, so reaching this line means errno holds its failure.
    return system_error("start", executable);
}

std::expected<void, std::string> start_process(const fs::path& program,
                                               std::span<const std::string> args) {
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    auto argv = argv_of(texts);

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    // Signals this process ignores or blocks are none of the new one's business.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The signal settings above take effect only with their flags set. The new session detaches
    // the process from this one's terminal.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Closes descriptors from 3 upward in the new process only; this process keeps its own open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    const int failed =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn() returns the error number and need not set errno, so system_error() would not
    // do here.
    if (failed != 0) {
        return std::unexpected(
            fmt::format("cannot start {}: {}", program,
                        std::error_code(failed, std::system_category()).message()));
    }
    // Success means the process was started; nothing waits for it or learns how it ends.
    return {};
}

}  // namespace kavrel::gui::update
