/*
 * Tests how a connection context turns a target typed by the user into an address, a session with
 * a unit or an HTTP client for its Wi-Fi module, and how the errors on that path read. Two
 * coroutines, one for a bare target and one for a simulator, flatten the result of a connection to
 * one string, which run hands to the plain test body for comparison. The contexts share one set of
 * credentials and ports, so the cases differ in the target and the forced dialect. Connections
 * that are meant to be tried go to loopback.
 */
#include "cli/ctx.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/error.hpp"
#include "client/sim.hpp"
#include "unit_support.hpp"

namespace kavrel::cli {
namespace {

namespace asio = boost::asio;
using test::run;
using namespace std::chrono_literals;

// What a connection attempt came to: "connected" or the error's text.
asio::awaitable<std::string> connect_outcome(Ctx ctx, std::string target) {
    // Context and target are taken by value, so they live in the coroutine frame and last across
    // the suspension here.
    auto session = co_await ctx.connect(target);
    std::string outcome = session ? "connected" : session.error().to_string();
    co_return outcome;
}

// Without an argument the dialect stays open and the firmware decides it; a given one is forced on
// the session.
Ctx context(std::optional<proto::Dialect> dialect = std::nullopt) {
    return Ctx{.xpico_user = "admin",
               .xpico_password = "pw",
               .http_port = 8080,
               .dialect = dialect,
               .spread = {}};
}

// A client error's text already ends with its own cause's (an I/O or protocol error's), so the
// cause is said once.
TEST(ErrorChain, JoinsContextsOuterFirstThenTheCauseOnce) {
    // The wording of the refusal belongs to the platform, so the expected text is built from the
    // same error code.
    const auto refused = std::make_error_code(std::errc::connection_refused);
    // Each context goes in front of the text already there, so the one added last reads first.
    const auto error = Error(client::Error::io(refused))
                           .context("connecting to 10.0.0.5:10001")
                           .context("in 10.0.0.5");
    EXPECT_EQ(
        error.to_string(),
        fmt::format("in 10.0.0.5: connecting to 10.0.0.5:10001: I/O error: {}", refused.message()));
    EXPECT_EQ(Error(client::Error(client::Error::Proto{proto::ProtoError::bad_handshake(0x11)}))
                  .context("connecting to 10.0.0.5:10001")
                  .to_string(),
              "connecting to 10.0.0.5:10001: protocol error: unexpected HMI version reply id 0x11 "
              "(expected 0x7A)");
    EXPECT_EQ(Error("plain").to_string(), "plain");
    EXPECT_EQ(Error(client::Error::timeout("waiting")).context("outer").to_string(),
              "outer: timed out waiting");
    // An error that wraps a client error has a cause to offer, while one made from bare text gives
    // a null pointer.
    ASSERT_NE(Error(client::Error::other("x")).cause(), nullptr);
    EXPECT_EQ(Error("x").cause(), nullptr);
}

TEST(Ctx, SessionOptionsOfEveryConnection) {
    const auto options = context(proto::Dialect::V3_0).session_options();
    EXPECT_EQ(options.connect_timeout, 5s);
    EXPECT_EQ(options.reply_timeout, 3s);
    EXPECT_EQ(options.poll_interval, 5s);
    // With 5 s between polls, the idle limit spans three poll intervals.
    EXPECT_EQ(options.idle_timeout, 15s);
    EXPECT_EQ(options.dialect, proto::Dialect::V3_0);
    EXPECT_FALSE(context().session_options().dialect);
}

TEST(Ctx, RefusesTextThatIsNoUnitAddress) {
    // The target is quoted back with quotes, backslashes and line ends escaped, and spaces around
    // it are refused rather than trimmed. Brackets need a port: "[::1]" fails here, while
    // "[::1]:7" is read in the next test.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "\"\" is not an IP address (or IP:PORT)"},
        {" 10.0.0.5", "\" 10.0.0.5\" is not an IP address (or IP:PORT)"},
        {"10.0.0.5 ", "\"10.0.0.5 \" is not an IP address (or IP:PORT)"},
        {"[::1]", "\"[::1]\" is not an IP address (or IP:PORT)"},
        {"unit.local", "\"unit.local\" is not an IP address (or IP:PORT)"},
        {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\" is not an IP address (or IP:PORT)"},
        // Addresses where no unit can ever be: 0.0.0.0 would reach this computer.
        {"0.0.0.0",
         "\"0.0.0.0\" is no unit's address: it stands for any address, and a "
         "connection to it reaches this computer"},
        {"255.255.255.255:10001",
         "\"255.255.255.255:10001\" is no unit's address: it is the "
         "broadcast address"},
        {"ff02::1", "\"ff02::1\" is no unit's address: it is a multicast address"},
        {"10.0.0.5:0", "\"10.0.0.5:0\" is no unit's address: port 0 cannot be connected to"},
    };
    const auto ctx = context();
    for (const auto& [target, message] : rows) {
        // Both ways in must give the same bare message, without the "connecting to ..." prefix of
        // a connection that was tried and failed.
        EXPECT_EQ(run(connect_outcome(ctx, target)), message);
        const auto client = ctx.xpico(target);
        // Ends the test on success, because the next line reads an error that a success does not
        // hold.
        ASSERT_FALSE(client) << target;
        EXPECT_EQ(client.error().to_string(), message);
    }
}

TEST(Ctx, ReadsUnitAddresses) {
    // A missing port becomes 10001. A bare IPv6 address is taken whole, colons and all, and comes
    // back in brackets so that the port can be told apart.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"10.0.0.5", "10.0.0.5:10001"},
        {"10.0.0.5:7", "10.0.0.5:7"},
        {"::1", "[::1]:10001"},
        {"[::1]:7", "[::1]:7"},
    };
    for (const auto& [target, addr] : rows) {
        const auto parsed = unit_addr(target);
        ASSERT_TRUE(parsed) << target;
        EXPECT_EQ(client::to_string(*parsed), addr);
    }
}

TEST(Ctx, WrapsAFailedConnectionInItsAddress) {
    const auto port = test::refusing_port();
    const auto refused = std::make_error_code(std::errc::connection_refused);
    EXPECT_EQ(run(connect_outcome(context(), fmt::format("127.0.0.1:{}", port))),
              fmt::format("connecting to 127.0.0.1:{}: I/O error: {}", port, refused.message()));
}

// Connects to a simulated transmitter and reports what the session says.
asio::awaitable<std::string> connect_to_sim(Ctx ctx, proto::Dialect speaks) {
    std::vector<client::sim::SimUnitConfig> configs(1);
    configs.front().dialect = speaks;
    // Held in this frame to the end, so the unit is still there while the session connects; locals
    // are destroyed in reverse order, the session before the simulator.
    auto sim = co_await client::sim::Simulator::start(std::move(configs));
    std::string outcome;
    if (!sim) {
        outcome = "sim failed: " + sim.error().message();
        co_return outcome;
    }
    // The config names no port, so it is read from the started unit. Left out of the target, it
    // would become 10001.
    const auto port = sim->units().front().addr.port();
    const auto target = fmt::format("127.0.0.1:{}", port);
    auto session = co_await ctx.connect(target);
    if (!session) {
        outcome = "connect failed: " + session.error().to_string();
    } else {
        // The "true" says that the session's address has the port that was dialled, so a unit
        // speaking 4.0 gives "true 4.0".
        outcome = fmt::format("{} {}", session->addr().port() == port, session->dialect());
    }
    co_return outcome;
}

TEST(Ctx, ConnectsWithTheDialectOfTheFirmwareOrTheForcedOne) {
    EXPECT_EQ(run(connect_to_sim(context(), proto::Dialect::V4_0)), "true 4.0");
    EXPECT_EQ(run(connect_to_sim(context(), proto::Dialect::V2_1)), "true 2.1");
    // A forced dialect wins over the unit's own: 2.0 against a 4.0 simulator makes a 2.0 session.
    EXPECT_EQ(run(connect_to_sim(context(proto::Dialect::V2_0), proto::Dialect::V4_0)), "true 2.0");
}

TEST(Ctx, MakesModuleClientsOnTheHttpPort) {
    const auto ctx = context();
    // The target's port, 10002, is dropped: the URL and the host header carry http_port, 8080.
    const auto client = ctx.xpico("127.0.0.1:10002");
    ASSERT_TRUE(client) << client.error().to_string();
    EXPECT_EQ(client->base_url(), "http://127.0.0.1:8080");
    EXPECT_EQ(client->host_header(), "127.0.0.1:8080");
    EXPECT_EQ(client->user(), "admin");
    const auto v6 = ctx.xpico("::1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->base_url(), "http://[::1]:8080");
}

}  // namespace
}  // namespace kavrel::cli
