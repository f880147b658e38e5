// The app's log lines: to standard output, each with its time, level, target and message;
// coloured unless NO_COLOR is set to something. The filter is "warn", or KAVREL_LOG when that
// holds a valid filter.
#pragma once

#include <cstdio>

#include <spdlog/sinks/sink.h>

namespace kavrel::gui {

void install_app_logging();

// The parts, for a test: whether lines are coloured for this value of NO_COLOR (null: unset),
// and the sink that writes the lines to `out`.
bool colour_wanted(const char* no_color);
spdlog::sink_ptr app_log_sink(std::FILE* out, bool colour);

}  // namespace kavrel::gui
