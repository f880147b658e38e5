/*
 * Sets the log filter and a single standard output sink, handing warn to the filter lookup as the
 * fallback level.
 */
#include "gui/shell/app_log.hpp"

#include <cstdio>
#include <cstdlib>

#include "client/log.hpp"

namespace kavrel::gui {

void install_app_logging() {
    log::set_filter(log::effective_filter(log::Filter(spdlog::level::warn)));
    log::set_sinks({log::line_sink(stdout, log::colour_wanted(std::getenv("NO_COLOR")),
                                   log::Columns::WithTarget)});
}

}  // namespace kavrel::gui
