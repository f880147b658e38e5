#include "gui/shell/app_log.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "client/log.hpp"

namespace kavrel::gui {

namespace {

// The level in five columns, as the command line writes it.
class LevelColumn : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        static constexpr std::array<std::string_view, 7> NAMES = {
            "TRACE", "DEBUG", " INFO", " WARN", "ERROR", " CRIT", "     "};
        const auto text = NAMES.at(static_cast<std::size_t>(msg.level));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelColumn>();
    }
};

}  // namespace

bool colour_wanted(const char* no_color) {
    return no_color == nullptr || *no_color == '\0';
}

spdlog::sink_ptr app_log_sink(std::FILE* out, bool colour) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        out, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelColumn>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    return sink;
}

void install_app_logging() {
    log::set_filter(log::effective_filter(log::Filter(spdlog::level::warn)));
    log::set_sinks({app_log_sink(stdout, colour_wanted(std::getenv("NO_COLOR")))});
}

}  // namespace kavrel::gui
