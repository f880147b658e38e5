// The choice at process start between the desktop app and the command line.
//
//     const std::vector<std::string> args(argv + 1, argv + argc);
//     if (gui::app_mode(args)) { ... open the window ... } else { ... the command line ... }
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kavrel::gui {

// False for the process serial number argument ("-psn_...") that the macOS launcher adds; the
// mode choice ignores it, whatever its length beyond the prefix.
bool keep_argument(std::string_view argument);

// `args` are the process's arguments after the program path, unfiltered. The app opens with no
// arguments, with exactly "--demo", or when the first argument starts with the update hook
// prefix; everything else is a command line.
bool app_mode(std::span<const std::string> args);

}  // namespace kavrel::gui
