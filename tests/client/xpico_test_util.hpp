// Helpers of the Wi-Fi module client tests: a client for the test server, and the log lines of
// the client that the tests capture.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/log.hpp"
#include "client/xpico.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run.hpp"

namespace kavrel::test::xpico_client {

namespace asio = boost::asio;
using client::Error;
using client::Result;
using client::xpico::XpicoClient;
using kavrel::test::LogCapture;
using kavrel::test::run;
using namespace std::chrono_literals;

inline constexpr std::string_view PASSWORD = "s3cret-web-pass";
inline constexpr std::string_view FORM = "application/x-www-form-urlencoded";
inline constexpr std::string_view PROBE_BODY = "optionalGroupList=Device";

inline XpicoClient client_for(const HttpTestServer& server,
                              client::xpico::XpicoOptions options = {}) {
    return XpicoClient::with_credentials(asio::ip::make_address("127.0.0.1"), server.port(),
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

// The client's lines down to trace, and warnings of everything else.
inline log::Filter xpico_filter() {
    return log::Filter(spdlog::level::warn).set("kavrel_client::xpico", spdlog::level::trace);
}
// Lines as "level text".
inline const std::string LEVEL_AND_TEXT = "%l %v";

}  // namespace kavrel::test::xpico_client

namespace kavrel::test {

// `times` copies of `piece`, one after the other.
inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

}  // namespace kavrel::test
