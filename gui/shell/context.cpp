/*
 * Builds the app's context over the caller's asset table, which must outlive it because only a
 * span is kept, and forms page addresses.
 */
#include "gui/shell/context.hpp"

#include <fmt/format.h>

#include "kavrel/version.hpp"

namespace kavrel::gui {

AppContext build_context(std::span<const Asset> assets) {
    return AppContext{
        .identity = {.version = kavrel::VERSION},
        .window = {},
        .policy = CONTENT_SECURITY_POLICY,
        .window_icon_size = 32,
        .assets = assets,
    };
}

std::string page_address(std::string_view file) {
    return fmt::format("{}/{}", APP_ORIGIN, file);
}

}  // namespace kavrel::gui
