// A short-lived thread with a stack of a chosen size, for work that must not run on the main
// thread's stack.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace kavrel::gui {

inline constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// Runs `work` on a new thread named `name` with a stack of `stack_bytes` and waits for it to
// end. What `work` throws is thrown here again. The error is the system's text when the thread
// could not be created.
std::expected<void, std::string> run_on_thread(const std::string& name, std::size_t stack_bytes,
                                               std::function<void()> work);

}  // namespace kavrel::gui
