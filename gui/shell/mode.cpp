#include "gui/shell/mode.hpp"

#include <vector>

#include "gui/backend/update_prefix.hpp"

namespace kavrel::gui {

bool keep_argument(std::string_view argument) {
    return !argument.starts_with("-psn_");
}

bool app_mode(std::span<const std::string> args) {
    std::vector<std::string_view> kept;
    for (const auto& argument : args) {
        if (keep_argument(argument)) {
            kept.push_back(argument);
        }
    }
    return kept.empty() || (kept.size() == 1 && kept.front() == "--demo") ||
           kept.front().starts_with(UPDATE_HOOK_PREFIX);
}

}  // namespace kavrel::gui
