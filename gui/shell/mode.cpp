/*
 * Tests for no arguments first, so that front() is never called on an empty span.
 */
#include "gui/shell/mode.hpp"

#include "gui/backend/update/start_rules.hpp"

namespace kavrel::gui {

bool app_mode(std::span<const std::string> kept) {
    return kept.empty() || (kept.size() == 1 && kept.front() == "--demo") ||
           update::is_update_hook(kept.front());
}

}  // namespace kavrel::gui
