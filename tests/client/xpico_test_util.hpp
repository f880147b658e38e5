// Helpers of the Wi-Fi module client tests: running one operation, a client for the test
// server, and a capture of the client's log lines.
#pragma once

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client/log.hpp"
#include "client/xpico.hpp"
#include "http_test_server.hpp"

namespace kavrel::test::xpico_client {

namespace asio = boost::asio;
using client::Error;
using client::Result;
using client::xpico::XpicoClient;
using namespace std::chrono_literals;

inline constexpr std::string_view PASSWORD = "s3cret-web-pass";
inline constexpr std::string_view FORM = "application/x-www-form-urlencoded";
inline constexpr std::string_view PROBE_BODY = "optionalGroupList=Device";

// Runs one operation to its end on an io_context of its own; one that is not done within
// `bound` aborts the test run.
template <typename T>
T run(asio::awaitable<T> operation, std::chrono::seconds bound = 60s) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
        if (e) {
            std::rethrow_exception(e);
        }
        result.emplace(std::move(value));
    });
    io.run_for(bound);
    if (!result) {
        ADD_FAILURE() << "the operation did not finish";
        std::abort();
    }
    return std::move(*result);
}

inline XpicoClient client_for(const HttpTestServer& server,
                              client::xpico::XpicoOptions options = {}) {
    return *XpicoClient::with_credentials(asio::ip::make_address("127.0.0.1"), server.port(),
                                          "admin", std::string(PASSWORD), options);
}

inline std::string form() {
    return std::string(FORM);
}

inline std::string message(const Error& e) {
    return e.message();
}

template <typename T>
std::string outcome(const Result<T>& result) {
    return result ? "ok" : result.error().message();
}

inline std::vector<std::string> targets(const HttpTestServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
        out.push_back(r.method + " " + r.target);
    }
    return out;
}

// Routes the client's log lines into a text for one test and puts standard error and the
// default filter back afterwards.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %v");
        kavrel::log::set_sinks({sink_});
        kavrel::log::set_filter(kavrel::log::Filter(spdlog::level::warn)
                                    .set("kavrel_client::xpico", spdlog::level::trace));
    }
    ~LogCapture() {
        kavrel::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
        kavrel::log::set_filter(kavrel::log::Filter());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        sink_->flush();
        return out_.str();
    }
    bool has(const std::string& line) { return text().find(line + "\n") != std::string::npos; }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace kavrel::test::xpico_client
