// Routes the log lines into a list for one test, as "target level text" unless told another
// pattern, and puts standard error and the default filter back afterwards.
//
//     LogCapture log(log::Filter(spdlog::level::warn).set("kavrel::wire", spdlog::level::trace));
//     ... run the test ...
//     EXPECT_TRUE(log.has("kavrel::wire trace 127.0.0.1:4000 -> 1A 00 00 00 00"));
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "client/log.hpp"

namespace kavrel::test {

// Keeps the lines written to it. The test reads them while the runtime's threads still log:
// both go through the sink's own lock.
class KeptLinesSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        text_.append(line.data(), line.size());
    }
    void flush_() override {}

  private:
    std::string text_;
};

class LogCapture {
  public:
    // Without a filter, the one in force stays (a test may set its own afterwards).
    explicit LogCapture(std::optional<log::Filter> filter = std::nullopt,
                        const std::string& pattern = "%n %l %v")
        : sink_(std::make_shared<KeptLinesSink>()) {
        sink_->set_pattern(pattern);
        log::set_sinks({sink_});
        if (filter) {
            log::set_filter(*filter);
        }
    }
    ~LogCapture() {
        log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
        log::set_filter(log::Filter());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far.
    std::string text() { return sink_->text(); }
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }
    // Whether one of the lines is `line`.
    bool has(const std::string& line) {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Whether some line holds `part`.
    bool mentions(std::string_view part) {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // The requests written to one unit, as hex ("1A 00 00 00 00"), from the wire's trace lines.
    std::vector<std::string> sent_to(const std::string& addr) {
        const auto mark = fmt::format("kavrel::wire trace {} -> ", addr);
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.starts_with(mark)) {
                out.push_back(line.substr(mark.size()));
            }
        }
        return out;
    }

  private:
    std::shared_ptr<KeptLinesSink> sink_;
};

}  // namespace kavrel::test
