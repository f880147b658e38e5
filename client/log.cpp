#include "client/log.hpp"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/beast/core/string.hpp>

#include "client/text.hpp"

namespace kavrel::log {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

struct LevelName {
    std::string_view name;
    spdlog::level::level_enum level;
};

constexpr LevelName LEVELS[] = {
    {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
    {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    for (const auto& l : LEVELS) {
        if (boost::beast::iequals(text, l.name)) {
            return l.level;
        }
    }
    return std::nullopt;
}

// A target is a module path ("kavrel_client::session"); any other character means a typo, such
// as ';' for ',', and the whole text is then no filter.
bool valid_target(std::string_view target) {
    if (target.empty()) {
        return false;
    }
    for (const char c : target) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// `target` itself or a module below it: "kavrel" covers "kavrel::wire" but not "kavrel_client".
bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) {
        return false;
    }
    const auto rest = target.substr(directive.size());
    return rest.empty() || rest.starts_with("::");
}

// The level in five columns, as the lines of every other tool of ours show it.
class LevelColumn : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        // In the order of spdlog's levels: trace, debug, info, warn, err, critical, off.
        static constexpr std::array<std::string_view, 7> NAMES = {
            "TRACE", "DEBUG", " INFO", " WARN", "ERROR", " CRIT", "     "};
        const auto text = NAMES.at(static_cast<std::size_t>(msg.level));
        dest.append(text.data(), text.data() + text.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelColumn>();
    }
};

// The message with every character a terminal acts on written out, as the command line's own
// output is: a message may quote a unit or a module, and the log is read on a terminal. The
// colours around the level are the sink's and stay.
class Message : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const auto text =
            client::printable_lines(std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(text.data(), text.data() + text.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<Message>();
    }
};

// The loggers live here rather than in spdlog's global registry, so that nothing else in the
// process (or a test) can drop or reconfigure them behind our back. The registry is never
// destroyed: threads may still log while static objects are torn down at exit.
class Registry {
  public:
    static Registry& instance() {
        static auto* registry = new Registry();
        return *registry;
    }

    std::shared_ptr<spdlog::logger> get(std::string_view target) {
        {
            std::shared_lock lock(mutex_);
            if (const auto it = loggers_.find(target); it != loggers_.end()) {
                return it->second;
            }
        }
        std::unique_lock lock(mutex_);
        if (const auto it = loggers_.find(target); it != loggers_.end()) {
            return it->second;
        }
        auto logger = std::make_shared<spdlog::logger>(std::string(target), sink_);
        logger->set_level(filter_.level_for(target));
        loggers_.emplace(std::string(target), logger);
        return logger;
    }

    void set_filter(const Filter& filter) {
        std::unique_lock lock(mutex_);
        filter_ = filter;
        for (const auto& [target, logger] : loggers_) {
            logger->set_level(filter_.level_for(target));
        }
    }

    void set_sinks(std::vector<spdlog::sink_ptr> sinks) { sink_->set_sinks(std::move(sinks)); }

  private:
    // Until the program installs its own sinks, lines go to standard error as it would write
    // them, a unit's text in a message written out as there.
    Registry() : sink_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        sink_->add_sink(line_sink(stderr, false, Columns::WithTarget));
    }

    std::shared_mutex mutex_;
    Filter filter_;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink_;
};

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    bool any = false;
    while (true) {
        const auto comma = text.find(',');
        const auto item = trim(text.substr(0, comma));
        if (!item.empty()) {
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                const auto level = parse_level(item);
                if (!level) {
                    return std::nullopt;
                }
                filter.default_ = *level;
            } else {
                const auto target = item.substr(0, eq);
                const auto level = parse_level(item.substr(eq + 1));
                if (!valid_target(target) || !level) {
                    return std::nullopt;
                }
                filter.set(std::string(target), *level);
            }
            any = true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    // Blank text says nothing; taking it for a filter would silently replace the built-in one.
    if (!any) {
        return std::nullopt;
    }
    return filter;
}

Filter& Filter::set(std::string target, spdlog::level::level_enum level) {
    if (target.empty()) {
        default_ = level;
        return *this;
    }
    for (auto& [t, l] : directives_) {
        if (t == target) {
            l = level;
            return *this;
        }
    }
    directives_.emplace_back(std::move(target), level);
    return *this;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    const std::pair<std::string, spdlog::level::level_enum>* best = nullptr;
    for (const auto& d : directives_) {
        if (covers(d.first, target) && (best == nullptr || d.first.size() > best->first.size())) {
            best = &d;
        }
    }
    return best != nullptr ? best->second : default_;
}

Filter effective_filter(const Filter& builtin) {
    const char* text = std::getenv(FILTER_ENV);
    if (text == nullptr) {
        return builtin;
    }
    return Filter::parse(text).value_or(builtin);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    return Registry::instance().get(target);
}

const std::shared_ptr<spdlog::logger>& get(Target target) {
    static const auto loggers = [] {
        std::array<std::shared_ptr<spdlog::logger>, TARGET_NAMES.size()> all;
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i] = get(TARGET_NAMES[i]);
        }
        return all;
    }();
    return loggers[target];
}

void set_filter(const Filter& filter) {
    Registry::instance().set_filter(filter);
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    Registry::instance().set_sinks(std::move(sinks));
}

bool colour_wanted(const char* no_color) {
    return no_color == nullptr || *no_color == '\0';
}

spdlog::sink_ptr line_sink(std::FILE* out, bool colour, Columns columns) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        out, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelColumn>('*').add_flag<Message>('V').set_pattern(
        columns == Columns::WithTarget ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %V"
                                       : "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %V");
    sink->set_formatter(std::move(formatter));
    return sink;
}

}  // namespace kavrel::log
