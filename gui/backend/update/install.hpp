// A managed copy of kavrel: the executable in a folder of the user's own, put there by the
// install step, beside the marker that step leaves and the update folder:
//
//     ~/.local/lib/kavrel/kavrel              the executable (link it into ~/.local/bin)
//     ~/.local/lib/kavrel/.kavrel-managed     the marker
//     ~/.local/lib/kavrel/kavrel.previous     the executable the last update replaced
//     ~/.local/lib/kavrel/updates/            downloads and the release that waits
//
// Anything else (a build tree, a system-wide install, a folder the user cannot write) is not
// managed and never updates itself.
//
//     auto install = find_install("/proc/self/exe");      // or why this copy is not managed
//     if (install) { auto applied = apply_release(*install, *read_pending(install->updates()),
//     key); }
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/backend/update/feed.hpp"

namespace kavrel::gui::update {

inline constexpr std::string_view MANAGED_MARKER = ".kavrel-managed";

struct Install {
    std::filesystem::path executable;  // without symbolic links

    std::filesystem::path folder() const { return executable.parent_path(); }
    std::filesystem::path updates() const { return folder() / "updates"; }
    std::filesystem::path previous() const;
};

// The managed install the executable belongs to, or why it is not one.
std::expected<Install, std::string> find_install(const std::filesystem::path& executable);

// ~/.local/lib/kavrel; nothing when the home folder is unknown.
std::optional<std::filesystem::path> default_install_folder();

// The install step: copies `source` into `folder` as its executable "kavrel", replacing an
// earlier one, and marks the folder as a managed install.
std::expected<Install, std::string> install_copy(const std::filesystem::path& source,
                                                 const std::filesystem::path& folder);

// Replaces the installed executable with the waiting release, after checking the release's file
// once more as it is copied; keeps the replaced executable as previous(). A release that fails
// the checks is deleted. Whatever fails leaves the installed executable as it was.
std::expected<void, std::string> apply_release(const Install& install, const Release& release,
                                               const std::optional<PublicKey>& key);

// Replaces this process with `executable` run with `args` (the program path not included).
// Returns only when that fails, with the reason.
std::string relaunch(const std::filesystem::path& executable, std::span<const std::string> args);

// Starts `program` with `args` in a session of its own, with no descriptor of this process but
// the standard streams, so it outlives this process and holds none of its sockets.
std::expected<void, std::string> start_process(const std::filesystem::path& program,
                                               std::span<const std::string> args);

}  // namespace kavrel::gui::update
