// One logger per target name ("kavrel_client::session", "kavrel::wire", ...; the system's own
// targets are listed in `Target`), all writing to one shared set of sinks, each at the level the
// filter gives its target. The lines themselves come from line_sink.
//
// A filter reads "level,target=level,...": a bare level sets the default, a directive sets the
// level of a target and every target below it ("kavrel" covers "kavrel::wire"); the longest
// matching directive wins. Levels: trace, debug, info, warn, error, off.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace kavrel::log {

// Every target the system logs under, with its name in TARGET_NAMES.
enum Target : std::uint8_t {
    CLI,
    SESSION,
    LINK,
    DISCOVERY,
    XPICO,
    WIFI,
    SIM,
    SIM_WEB,
    WIRE,
    MANAGER,
    UPDATE,
    APP,
};

// clang-format off
inline constexpr std::array<std::string_view, APP + 1> TARGET_NAMES = {
    "kavrel_cli",
    "kavrel_client::session",
    "kavrel_client::link",
    "kavrel_client::discovery",
    "kavrel_client::xpico",
    "kavrel_client::wifi",
    "kavrel_client::sim",
    "kavrel_client::simweb",
    "kavrel::wire",
    "kavrel::manager",
    "kavrel::update",
    "kavrel",
};
// clang-format on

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

// The logger of one of the system's own targets, looked up once.
const std::shared_ptr<spdlog::logger>& get(Target target);

// Applies a filter to every logger, present and future.
void set_filter(const Filter& filter);

// Replaces the sinks every logger writes to (standard error until then).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// Whether lines are coloured for this value of NO_COLOR (null: unset).
bool colour_wanted(const char* no_color);

// Whether a line names its target between the level and the message.
enum class Columns : std::uint8_t { WithoutTarget, WithTarget };

// The sink that writes the system's log lines to `out`, the command line's and the app's alike:
// "2026-01-02T03:04:05.123456Z  WARN kavrel::manager: message", the UTC time to the microsecond,
// the level in five columns (coloured when `colour`), the target when asked for, the message.
spdlog::sink_ptr line_sink(std::FILE* out, bool colour, Columns columns);

// Arguments that cost work to turn into text, made into text only when a logger writes the line:
// `logger->debug("{}", log::Debug{message})` pays nothing while debug lines are off.

// A value as its `debug` function (found beside its type) writes it.
template <class T>
struct Debug {
    const T& value;
};
template <class T>
Debug(const T&) -> Debug<T>;

// What a function returns, called only when the line is written.
template <class F>
struct Lazy {
    F make;
};
template <class F>
Lazy(F) -> Lazy<F>;

namespace detail {
template <class T>
std::string debug_text(const T& value) {
    return debug(value);
}
}  // namespace detail

}  // namespace kavrel::log

template <class T>
struct fmt::formatter<kavrel::log::Debug<T>> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const kavrel::log::Debug<T>& d, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(kavrel::log::detail::debug_text(d.value),
                                                        ctx);
    }
};

template <class F>
struct fmt::formatter<kavrel::log::Lazy<F>>
    : fmt::formatter<std::remove_cvref_t<std::invoke_result_t<const F&>>> {
    template <class Context>
    auto format(const kavrel::log::Lazy<F>& lazy, Context& ctx) const {
        return fmt::formatter<std::remove_cvref_t<std::invoke_result_t<const F&>>>::format(
            lazy.make(), ctx);
    }
};
