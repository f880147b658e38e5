// One logger per target name ("kavrel_client::session", "kavrel::wire", ...), all writing to
// one shared set of sinks, each at the level the filter gives its target.
//
// A filter reads "level,target=level,...": a bare level sets the default, a directive sets the
// level of a target and every target below it ("kavrel" covers "kavrel::wire"); the longest
// matching directive wins. Levels: trace, debug, info, warn, error, off.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace kavrel::log {

class Filter {
  public:
    Filter() = default;
    explicit Filter(spdlog::level::level_enum default_level) : default_(default_level) {}

    // Nothing when the text is not a valid filter.
    static std::optional<Filter> parse(std::string_view text);

    Filter& set(std::string target, spdlog::level::level_enum level);
    spdlog::level::level_enum level_for(std::string_view target) const;

  private:
    spdlog::level::level_enum default_ = spdlog::level::warn;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> directives_;
};

// The environment variable that replaces the built-in filter when it is set and valid.
inline constexpr const char* FILTER_ENV = "KAVREL_LOG";

// `builtin`, or the filter in KAVREL_LOG when that is set and valid.
Filter effective_filter(const Filter& builtin);

// The logger of a target; made on first use at the current filter's level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Applies a filter to every logger, present and future.
void set_filter(const Filter& filter);

// Replaces the sinks every logger writes to (standard error until then).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace kavrel::log
