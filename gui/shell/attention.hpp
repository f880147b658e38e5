// The window channel's one request, read and answered away from the window module, which knows
// no JSON:
//
//     ["requestAttention","critical"]   -> raise the urgency mark, [true,null]
//     ["requestAttention",null]         -> clear it, [true,null]
//     ["requestAttention","loud"]       -> unchanged, [false,"unknown kind of attention: \"loud\""]
#pragma once

#include <string_view>

#include "gui/shell/window.hpp"

namespace kavrel::gui {

// What the window does for the page's message, and the JSON text that answers it. Anything
// that is not such a request (too long, too deep, no JSON) leaves the mark as it is and is
// refused in the reader's words, quoting at most an excerpt of what the page sent.
WindowAnswer answer_window_request(std::string_view message);

}  // namespace kavrel::gui
