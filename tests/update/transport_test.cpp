#include "gui/backend/update/transport.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/cli/env_guard.hpp"
#include "tls_server.hpp"
#include "update_support.hpp"

namespace {

using namespace kavrel::gui;
using namespace kavrel::gui::update;
using namespace kavrel::test;

TEST(Locations, OnlyHttpsOrPlainHttpToLoopback) {
    struct Row {
        std::string location;
        std::string result;  // the location as libcurl gets it, or the error
    };
    const std::string neither = " is neither https nor plain http to a loopback address";
    // clang-format off
    const Row rows[] = {
        {"https://updates.example/updates", "https://updates.example/updates"},
        {"HTTPS://Updates.Example/updates", "https://Updates.Example/updates"},
        {"https://203.0.113.5:8443/updates", "https://203.0.113.5:8443/updates"},
        {"http://127.0.0.1:8080/updates", "http://127.0.0.1:8080/updates"},
        {"http://127.3.2.1/updates", "http://127.3.2.1/updates"},
        {"http://[::1]:8080/updates", "http://[::1]:8080/updates"},
        {"http://updates.example/updates", "\"http://updates.example/updates\"" + neither},
        {"http://localhost:8080/updates", "\"http://localhost:8080/updates\"" + neither},
        {"http://10.0.0.1/updates", "\"http://10.0.0.1/updates\"" + neither},
        {"http://128.0.0.1/updates", "\"http://128.0.0.1/updates\"" + neither},
        {"http://[::ffff:127.0.0.1]/updates", "\"http://[::ffff:127.0.0.1]/updates\"" + neither},
        {"ftp://127.0.0.1/updates", "\"ftp://127.0.0.1/updates\"" + neither},
        {"file:///etc/passwd", "\"file:///etc/passwd\"" + neither},
        {"http://user:secret@updates.example/u?token=secret", "\"http://updates.example/u\"" + neither},
        {"", "\"\" is not a valid location: Bad scheme"},
        {"updates.example/updates", "\"updates.example/updates\" is not a valid location: Bad scheme"},
        {std::string("https://h/\0x", 12), "\"https://h/\\0x\" is not a valid location: it holds a NUL byte"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto checked = check_location(row.location);
        EXPECT_EQ(checked ? *checked : checked.error(), row.result) << row.location;
    }
}

TEST(Locations, ReleasesResolveAgainstTheFeed) {
    struct Row {
        std::string base;
        std::string reference;
        std::string resolved;
    };
    // clang-format off
    const Row rows[] = {
        {"https://h.example/updates", "kavrel-0.2.0", "https://h.example/kavrel-0.2.0"},
        {"https://h.example/feeds/updates", "kavrel-0.2.0", "https://h.example/feeds/kavrel-0.2.0"},
        {"https://h.example/feeds/updates", "/files/kavrel", "https://h.example/files/kavrel"},
        {"https://h.example/feeds/updates", "../kavrel", "https://h.example/kavrel"},
        {"https://h.example/updates?token=t", "kavrel-0.2.0", "https://h.example/kavrel-0.2.0"},
        {"https://h.example/updates", "https://mirror.example/k", "https://mirror.example/k"},
        {"http://127.0.0.1:81/updates", "kavrel-0.2.0", "http://127.0.0.1:81/kavrel-0.2.0"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto resolved = resolve_location(row.base, row.reference);
        EXPECT_EQ(resolved ? *resolved : resolved.error(), row.resolved) << row.reference;
    }
}

TEST(Fetch, AnswersAndRedirectsOnLoopback) {
    UpdateServer server;
    server.serve("/body", Answer::reply(200, "the body"));
    server.serve("/error", Answer::reply(500, "an error page"));
    server.serve("/missing", Answer::reply(404, "not here"));
    server.serve("/relative", Answer::reply(302, "moved", {{"Location", "/body"}}));
    server.serve("/absolute", Answer::reply(301, "", {{"Location", server.url("/body")}}));
    server.serve("/chain", Answer::reply(307, "", {{"Location", "/relative"}}));
    server.serve("/loop", Answer::reply(302, "", {{"Location", "/loop"}}));
    server.serve("/nowhere", Answer::reply(301, ""));
    const auto by_name = fmt::format("http://localhost:{}/body", server.port());
    server.serve("/by-name", Answer::reply(302, "", {{"Location", by_name}}));
    server.serve("/truncated", Answer::raw("HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\nshort"));
    server.serve("/stalled",
                 Answer::stall("HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\nfirst bytes"));
    server.serve("/silent", Answer::silent());
    struct Row {
        std::string path;
        std::string result;  // "body: ..." or the error
    };
    // clang-format off
    const Row rows[] = {
        {"/body", "body: the body"},
        {"/error", "the server answered HTTP 500"},
        {"/missing", "the server answered HTTP 404"},
        {"/relative", "body: the body"},
        {"/absolute", "body: the body"},
        {"/chain", "body: the body"},
        {"/loop", "more than 5 redirects"},
        {"/nowhere", "the server answered HTTP 301 without a location"},
        {"/by-name", "refused a redirect: \"" + by_name + "\" is neither https nor plain http to a loopback address"},
        {"/truncated", "transfer closed with 95 bytes remaining to read"},
        {"/stalled", "the server sent nothing for 1 s"},
        {"/silent", "the server sent nothing for 1 s"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto body = fetch_text(server.url(row.path), 1024, quick());
        EXPECT_EQ(body ? "body: " + *body : body.error(), row.result) << row.path;
    }
    EXPECT_EQ(server.requests("/loop"), 6u);
    EXPECT_EQ(server.requests("/body"), 4u);  // never the one by name
}

// A server that drips a byte now and then is never silent for long; the transfer's deadline
// ends it, redirects counted in, and so does a stop asked for from another thread.
TEST(Fetch, ADripEndsAtTheDeadlineOrWhenStopped) {
    UpdateServer server;
    const std::string head = "HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\n";
    server.serve("/drip", Answer::drip(head + std::string(1000, 'd'), 200ms));
    server.serve("/to-drip", Answer::reply(302, "", {{"Location", "/drip"}}));
    auto options = quick();
    // Only the deadline ends it: the stall limit counts a body's bytes, not a head's.
    options.stall_timeout = 60s;
    options.deadline = 1500ms;
    for (const char* path : {"/drip", "/to-drip"}) {
        const auto began = std::chrono::steady_clock::now();
        const auto body = fetch_text(server.url(path), 4096, options);
        EXPECT_EQ(body ? *body : body.error(), "the transfer did not end within 1.5 s") << path;
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << path;
    }
    const auto before = server.requests("/drip");

    std::stop_source stop;
    options.deadline = 60s;
    options.stop = stop.get_token();
    std::thread stopper([&] {
        const auto until = std::chrono::steady_clock::now() + BOUND;
        while (server.requests("/drip") == before && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        stop.request_stop();
    });
    const auto began = std::chrono::steady_clock::now();
    const auto body = fetch_text(server.url("/drip"), 4096, options);
    stopper.join();
    EXPECT_EQ(body ? *body : body.error(), "the transfer was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(Fetch, AnswersLargerThanTheLimitAreRefused) {
    UpdateServer server;
    server.serve("/eleven", Answer::reply(200, "eleven byte"));
    EXPECT_EQ(fetch_text(server.url("/eleven"), 11, quick()), "eleven byte");
    const auto body = fetch_text(server.url("/eleven"), 10, quick());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "the answer is larger than 10 bytes");
}

TEST(Fetch, ASinkErrorEndsTheTransferWithItsText) {
    UpdateServer server;
    server.serve("/body", Answer::reply(200, std::string(100'000, 'x')));
    std::size_t calls = 0;
    const auto done = fetch(
        server.url("/body"),
        [&](std::string_view) -> std::expected<void, std::string> {
            ++calls;
            return std::unexpected("disk full");
        },
        quick());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "disk full");
    EXPECT_EQ(calls, 1u);
}

TEST(Fetch, NothingListeningIsAnError) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    const auto body = fetch_text(fmt::format("http://127.0.0.1:{}/updates", port), 10, quick());
    ASSERT_FALSE(body);
    EXPECT_NE(body.error().find("Couldn't connect to server"), std::string::npos) << body.error();
}

TEST(Fetch, AProxyFromTheEnvironmentNeverCarriesLoopbackTraffic) {
    UpdateServer server;
    server.serve("/body", Answer::reply(200, "direct"));
    UpdateServer proxy;  // answers 404 to everything it is asked
    const auto env = env_with({{"http_proxy", proxy.url("")},
                               {"HTTP_PROXY", proxy.url("")},
                               {"no_proxy", std::nullopt},
                               {"NO_PROXY", std::nullopt}});
    EXPECT_EQ(fetch_text(server.url("/body"), 100, quick()), "direct");
    EXPECT_EQ(proxy.requests(server.url("/body")), 0u);
}

TEST(Https, ChecksTheCertificate) {
    TlsTestServer server("feed over TLS");
    TempFolder temp;
    const auto location = fmt::format("https://127.0.0.1:{}/updates", server.port());
    // A handshake takes a while under the sanitizers.
    auto options = quick();
    options.stall_timeout = 10s;

    // The system's authorities do not know the test's certificate.
    const auto refused = fetch_text(location, 100, options);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
    EXPECT_EQ(server.requests(), 0u);

    auto trusting = options;
    trusting.ca_file = temp.path() / "ca.pem";
    write_text(*trusting.ca_file, server.certificate_pem());
    EXPECT_EQ(fetch_text(location, 100, trusting), "feed over TLS");
    EXPECT_EQ(server.requests(), 1u);
}

}  // namespace
