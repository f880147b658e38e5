// The choice at process start between the desktop app and the command line.
//
//     const std::vector<std::string> args(argv + 1, argv + argc);
//     if (gui::app_mode(update::launch_arguments(args))) { ... open the window ... }
//     else { ... the command line ... }
#pragma once

#include <span>
#include <string>

namespace kavrel::gui {

// `kept` are the process's arguments after the program path without the launcher's
// (update::launch_arguments). The app opens with no arguments, with exactly "--demo", or when
// the first argument starts with the update hook prefix; everything else is a command line.
bool app_mode(std::span<const std::string> kept);

}  // namespace kavrel::gui
