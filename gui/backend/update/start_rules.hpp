// The rules of a process start that the choice of mode (gui/shell/mode.cpp), the update layer's
// start hook and the process entry share: which arguments are the launcher's, and which are the
// update layer's own.
//
//     const auto kept = launch_arguments(std::span(args).subspan(1));   // without "-psn_..."
//     if (!kept.empty() && is_update_hook(kept.front())) { ... the start hook's work ... }
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::gui::update {

// The arguments with which the update layer runs kavrel for its own work. A first argument that
// begins with the prefix opens the app (not the command line) and is the start hook's to handle.
inline constexpr std::string_view UPDATE_HOOK_PREFIX = "--kavrel-update-";
// --kavrel-update-install [FOLDER]: the install step.
inline constexpr std::string_view INSTALL_HOOK = "--kavrel-update-install";
// --kavrel-update-apply PID VERSION EXECUTABLE: waits for process PID to end, applies the
// downloaded release VERSION to the managed EXECUTABLE and starts the app again.
inline constexpr std::string_view APPLY_HOOK = "--kavrel-update-apply";

// False for the process serial number argument ("-psn_...") that the macOS launcher adds; a
// start ignores it, whatever its length beyond the prefix.
inline bool keep_argument(std::string_view argument) {
    return !argument.starts_with("-psn_");
}

// The arguments after the program path that keep_argument keeps, in their order: what the choice
// of mode, the start hook and the app's "--demo" read.
inline std::vector<std::string> launch_arguments(std::span<const std::string> after_program) {
    std::vector<std::string> kept;
    for (const auto& argument : after_program) {
        if (keep_argument(argument)) {
            kept.push_back(argument);
        }
    }
    return kept;
}

// Whether the argument is one of the update layer's hook arguments.
inline bool is_update_hook(std::string_view argument) {
    return argument.starts_with(UPDATE_HOOK_PREFIX);
}

}  // namespace kavrel::gui::update
