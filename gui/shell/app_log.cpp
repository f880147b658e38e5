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

void install_app_logging() {
    log::set_filter(log::effective_filter(log::Filter(spdlog::level::warn)));
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = no_color == nullptr || *no_color == '\0';
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelColumn>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    log::set_sinks({std::move(sink)});
}

}  // namespace kavrel::gui
