// The app's log lines: to standard output, each with its time, level, target and message;
// coloured unless NO_COLOR is set to something. The filter is "warn", or KAVREL_LOG when that
// holds a valid filter.
#pragma once

namespace kavrel::gui {

void install_app_logging();

}  // namespace kavrel::gui
