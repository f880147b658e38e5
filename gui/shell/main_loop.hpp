// Work handed to the window's thread from any thread.
#pragma once

#include <functional>

namespace kavrel::gui {

// Runs `work` on the thread that runs the window's event loop: at once when called there,
// otherwise when the loop next turns. Work still queued when the loop has ended runs when the
// app drains it at exit.
void on_main_loop(std::function<void()> work);

}  // namespace kavrel::gui
