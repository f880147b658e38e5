// The app's per-user folders, after the XDG base directory rules: a variable that is unset,
// empty or not an absolute path counts as missing, and the folder below HOME stands in.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kavrel::gui {

// Reads one environment variable; nothing when it is unset. Tests pass their own.
using Environment = std::function<const char*(const char* name)>;

// The process's own environment.
const char* process_environment(const char* name);

// The folder for the app's log files ("update.log"): $XDG_STATE_HOME/kavrel, else
// ~/.local/state/kavrel; nothing when neither can be worked out.
std::optional<std::filesystem::path> log_folder(const Environment& env = process_environment);

// The folder for what the page keeps (its local storage): $XDG_DATA_HOME/kavrel, else
// ~/.local/share/kavrel.
std::optional<std::filesystem::path> data_folder(const Environment& env = process_environment);

// The folder for what may be thrown away: $XDG_CACHE_HOME/kavrel, else ~/.cache/kavrel.
std::optional<std::filesystem::path> cache_folder(const Environment& env = process_environment);

// The log, data and cache folders as the app finds them at start: each made, or tightened, so
// that only its owner may read it, and checked for writing. A folder the app cannot use is logged
// as a warning, once, with what the user can do about it.
struct AppFolders {
    std::optional<std::filesystem::path> log;
    // Where the page's storage lives (the web view's data); nothing when it cannot be kept, and
    // then `storage_lost` says why, in words for the user.
    std::optional<std::filesystem::path> web_data;
    std::optional<std::string> storage_lost;
    // Where the web view keeps what it may throw away: the cache folder's "webview", else a
    // folder inside the web view's data, which is as private; nothing when neither is there.
    std::optional<std::filesystem::path> web_cache;
};
AppFolders prepare_app_folders(const Environment& env = process_environment);

}  // namespace kavrel::gui
