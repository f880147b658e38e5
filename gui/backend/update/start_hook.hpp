// The update layer's work at process start, before either mode starts:
//
//     int main(int argc, char** argv) {
//         const std::vector<std::string> args(argv, argv + argc);
//         const bool app_mode = ...;   // a first argument starting with UPDATE_HOOK_PREFIX counts
//         if (const auto status = kavrel::gui::update::run_start_hook(app_mode, args)) {
//             return *status;
//         }
//         ...
//
// With one of the update layer's hook arguments first, the hook does that work and tells the
// status to end the process with. Otherwise, when `apply_downloaded` is set and this managed copy
// has downloaded a newer release, the hook installs it and starts it in place of this process
// with the same arguments. Messages go to standard error, as nothing else is set up yet.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/backend/update/manager.hpp"
#include "gui/backend/update/start_rules.hpp"

namespace kavrel::gui::update {

// `args`: the whole argument list, the program path first. Nothing: the process goes on.
std::optional<int> run_start_hook(bool apply_downloaded, std::span<const std::string> args);
std::optional<int> run_start_hook(const UpdateOptions& options, bool apply_downloaded,
                                  std::span<const std::string> args);

}  // namespace kavrel::gui::update
