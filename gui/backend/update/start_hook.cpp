#include "gui/backend/update/start_hook.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <fmt/std.h>

#include "client/text.hpp"
#include "gui/backend/update/download.hpp"
#include "gui/backend/update/files.hpp"

namespace kavrel::gui::update {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int USAGE = 2;

// What it says can quote a release's version and the update layer's errors, which come from the
// feed's server: written out as the command line writes a unit's text, never as bytes a
// terminal acts on.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "kavrel: {}\n",
               client::printable_lines(fmt::format(format, std::forward<Args>(args)...)));
}

// Whether process `pid` has ended within `limit`.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    auto left = [&] {
        return static_cast<int>(std::max<long long>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
    };
    // Through syscall(): glibc 2.36's <sys/pidfd.h> cannot be used from C++.
    Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd) {
        pollfd ended{fd.get(), POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&ended, 1, left())) < 0 && errno == EINTR) {
        }
        return ready > 0;
    }
    if (errno == ESRCH) {
        return true;
    }
    // A kernel without process descriptors: ask now and then.
    while (!(::kill(pid, 0) != 0 && errno == ESRCH)) {
        if (left() == 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int install(const UpdateOptions& options, std::span<const std::string> rest) {
    if (rest.size() > 1) {
        say("usage: kavrel {} [FOLDER]", INSTALL_HOOK);
        return USAGE;
    }
    const auto folder = rest.empty() ? default_install_folder() : fs::path(rest.front());
    if (!folder) {
        say("the home folder is unknown; name the folder to install into: kavrel {} FOLDER",
            INSTALL_HOOK);
        return USAGE;
    }
    const auto installed = install_copy(options.executable, fs::absolute(*folder));
    if (!installed) {
        say("cannot install: {}", installed.error());
        return 1;
    }
    fmt::print("kavrel {} is installed as {}; it updates itself from {}\n", options.version,
               installed->executable.string(), redact_location(options.feed));
    return 0;
}

// Runs after the app that arranged it has exited: installs the release and starts the app again,
// the new one or, when anything fails, the one that was there.
int apply_after_exit(const UpdateOptions& options, std::span<const std::string> rest) {
    int pid = 0;
    const auto pid_text = rest.empty() ? std::string_view() : std::string_view(rest[0]);
    const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (rest.size() != 3 || parsed.ec != std::errc() ||
        parsed.ptr != pid_text.data() + pid_text.size() || pid <= 0 || !parse_version(rest[1]) ||
        !fs::path(rest[2]).is_absolute()) {
        say("usage: kavrel {} PID VERSION EXECUTABLE", APPLY_HOOK);
        return USAGE;
    }
    const auto& version = rest[1];
    const fs::path executable(rest[2]);
    if (!wait_for_exit(pid, options.exit_wait)) {
        say("the app did not end; the update to {} waits for its next start", version);
        return 1;
    }
    const auto managed = find_install(executable);
    if (!managed) {
        say("cannot install the update to {}: {}", version, managed.error());
        say("{}", relaunch(executable, {}));
        return 1;
    }
    say("installing the update to {}", version);
    const auto waiting = read_pending(managed->updates());
    if (!waiting || waiting->version != version) {
        say("the download of {} is no longer there", version);
    } else if (auto applied = apply_release(*managed, *waiting, options.key); !applied) {
        say("cannot install the update to {}: {}", version, applied.error());
    }
    say("{}", relaunch(managed->executable, {}));
    return 1;
}

// In app mode: a downloaded newer release is installed before anything of this copy runs.
std::optional<int> apply_at_start(const UpdateOptions& options, std::span<const std::string> args) {
    const auto manager = UpdateManager::open(options);
    if (!manager) {
        return std::nullopt;
    }
    const auto waiting = manager->pending();
    if (!waiting) {
        return std::nullopt;
    }
    say("installing the update to {}", waiting->version);
    if (auto applied = apply_release(manager->install(), *waiting, options.key); !applied) {
        say("cannot install the update to {}: {}", waiting->version, applied.error());
        return std::nullopt;
    }
    say("{}", relaunch(manager->install().executable, args.subspan(args.empty() ? 0 : 1)));
    return std::nullopt;
}

}  // namespace

std::optional<int> run_start_hook(bool apply_downloaded, std::span<const std::string> args) {
    return run_start_hook(UpdateOptions::defaults(), apply_downloaded, args);
}

std::optional<int> run_start_hook(const UpdateOptions& options, bool apply_downloaded,
                                  std::span<const std::string> args) {
    // The launcher's own arguments ("-psn_...") do not count, as for the choice of mode.
    const auto kept = launch_arguments(args.subspan(args.empty() ? 0 : 1));
    if (!kept.empty() && is_update_hook(kept.front())) {
        const std::span<const std::string> rest(kept.begin() + 1, kept.end());
        if (kept.front() == INSTALL_HOOK) {
            return install(options, rest);
        }
        if (kept.front() == APPLY_HOOK) {
            return apply_after_exit(options, rest);
        }
        // Not one of ours (an older or newer layer's, say): the app opens as it would without.
    }
    if (apply_downloaded) {
        return apply_at_start(options, args);
    }
    return std::nullopt;
}

}  // namespace kavrel::gui::update
