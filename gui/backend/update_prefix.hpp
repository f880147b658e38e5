// The prefix our update layer puts in front of the arguments with which it runs the app for its
// own install, update and removal hooks. The process entry treats such a start as the app; the
// start hook reads what follows the prefix.
#pragma once

#include <string_view>

namespace kavrel::gui {

inline constexpr std::string_view UPDATE_HOOK_PREFIX = "--kavrel-update-";

}  // namespace kavrel::gui
