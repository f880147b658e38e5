/*
 * Checks device discovery from its pure helpers up to whole runs over UDP on loopback addresses.
 * The helpers are called directly with hand-built replies and interface lists. Whole runs go
 * through run_discovery, which drives one discovery to its end, while Responder threads stand in
 * for the modules and count the queries they get. Two last tests use the simulator as the peer and
 * a port that is already taken.
 */
#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "client/discovery.hpp"
#include "client/sim.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace kavrel::client;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The size must be at least 4, because byte 3 is written, and the offset must not exceed the size,
// or the unsigned subtraction wraps. With size 9 and offset 4, five of the six MAC bytes are
// copied.
Bytes answer_with_mac_at(std::size_t size, std::size_t offset) {
    Bytes b(size, 0);
    // This byte marks the datagram as an answer: the test that sends 0xF6 in this place expects no
    // device from it.
    b[3] = 0xF7;
    const Bytes mac{0x00, 0x80, 0xA3, 0x12, 0x34, 0x56};
    // A MAC that runs past the end keeps only what fits.
    std::copy_n(mac.begin(), std::min(mac.size(), size - offset), b.begin() + offset);
    return b;
}

TEST(Discovery, FindMac) {
    // Each of the last six bytes holds its own index, so the expected MAC of 24 to 29 shows
    // exactly which positions were read.
    Bytes plain30(30, 0);
    for (std::size_t i = 24; i < 30; ++i)
        plain30[i] = std::uint8_t(i);
    struct Case {
        const char* name;
        Bytes answer;
        std::optional<Mac> mac;
    };
    // The two cases at offset 4 sit on either side of the limit: a MAC there needs bytes 4 to 9,
    // so 9 bytes are one short and 10 just suffice. In the 40-byte case bytes 24 to 29 are zero,
    // so reading the fixed place first would give a different MAC.
    const Case cases[] = {
        {"prefix at 24 of 30", answer_with_mac_at(30, 24), Mac{0x00, 0x80, 0xA3, 0x12, 0x34, 0x56}},
        {"prefix at 4 of 9: no whole window", answer_with_mac_at(9, 4), std::nullopt},
        {"prefix at 4 of 10", answer_with_mac_at(10, 4), Mac{0x00, 0x80, 0xA3, 0x12, 0x34, 0x56}},
        {"scan wins over the fixed place", answer_with_mac_at(40, 10),
         Mac{0x00, 0x80, 0xA3, 0x12, 0x34, 0x56}},
        {"no prefix: bytes 24 to 29", plain30, Mac{24, 25, 26, 27, 28, 29}},
        {"no prefix, too short for the fixed place", Bytes(29, 0), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discovery::find_mac(c.answer), c.mac) << c.name;
}

TEST(Discovery, MacString) {
    auto d = DiscoveredDevice::from_reply(udp::endpoint(asio::ip::make_address("10.0.0.5"), 1),
                                          answer_with_mac_at(30, 24));
    EXPECT_EQ(d.mac_string(), "00:80:A3:12:34:56");
    EXPECT_EQ(d.ip.to_string(), "10.0.0.5");
    // A missing MAC must come out as no string at all, not as an empty one.
    d.mac.reset();
    EXPECT_EQ(d.mac_string(), std::nullopt);
}

TEST(Discovery, BroadcastTargetsFromInterfaces) {
    using discovery::InterfaceAddr;
    auto v4 = [](const char* s) { return asio::ip::make_address_v4(s); };
    const std::vector<InterfaceAddr> interfaces{
        {v4("127.0.0.1"), v4("255.0.0.0"), std::nullopt},               // loopback: nothing
        {v4("10.1.2.3"), v4("255.255.255.0"), v4("10.1.2.255")},        // its broadcast
        {v4("10.1.2.4"), v4("255.255.255.0"), v4("10.1.2.255")},        // same subnet: once
        {v4("172.16.5.9"), v4("255.255.0.0"), std::nullopt},            // address | ~mask
        {v4("192.0.2.7"), v4("255.255.255.0"), v4("255.255.255.255")},  // already listed
    };
    std::vector<std::string> got;
    for (const auto& t : discovery::broadcast_targets(interfaces)) {
        got.push_back(t.address().to_string() + ":" + std::to_string(t.port()));
    }
    // Comparing whole vectors fixes the order too: the limited broadcast comes first, then the
    // subnets in interface order.
    EXPECT_EQ(got, (std::vector<std::string>{"255.255.255.255:30718", "10.1.2.255:30718",
                                             "172.16.255.255:30718"}));
}

// A module stand-in on a loopback address: answers every query with the given datagrams, each
// from its own socket (so from its own port).
class Responder {
  public:
    // The list of answers must not be empty, since socket 0 also receives the queries. Port 0 lets
    // the system pick a free port, which endpoint() then reports.
    Responder(const char* ip, std::vector<Bytes> answers) : answers_(std::move(answers)) {
        for (std::size_t i = 0; i < answers_.size(); ++i) {
            sockets_.emplace_back(io_, udp::endpoint(asio::ip::make_address(ip), 0));
        }
        // A blocking receive would never look at stop_ again once the queries end, and the join in
        // the destructor would hang.
        sockets_[0].non_blocking(true);
        // Started last, when the sockets are bound and the vector no longer grows, because the
        // thread uses both without a lock.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread must be joined before the members go, since it still uses the sockets until it
    // sees the flag.
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    udp::endpoint endpoint() const { return sockets_[0].local_endpoint(); }
    int queries() const { return queries_; }

  private:
    void serve() {
        std::array<std::uint8_t, 64> buf{};
        while (!stop_) {
            udp::endpoint from;
            boost::system::error_code ec;
            // The error code overload is needed because an empty socket is the normal case here
            // and must not throw.
            const auto n = sockets_[0].receive_from(asio::buffer(buf), from, 0, ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (ec || n != 4)
                continue;
            // Counted before the answers go out, so a caller that has an answer also finds its
            // query in the count.
            ++queries_;
            for (std::size_t i = 0; i < answers_.size(); ++i) {
                // Answer i leaves through socket i, so two answers to one query share an address
                // but differ in port.
                sockets_[i].send_to(asio::buffer(answers_[i]), from, 0, ec);
            }
        }
    }

    // Never run, as the sockets are used only synchronously. It is declared before them so that it
    // is destroyed after them.
    asio::io_context io_;
    std::vector<Bytes> answers_;
    std::vector<udp::socket> sockets_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> queries_ = 0;
    std::thread thread_;
};

Result<std::vector<DiscoveredDevice>> run_discovery(DiscoveryOptions options) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, discovery::discover(std::move(options)), asio::use_future);
    // Returns once the coroutine has ended and no work is left on the context, so the future is
    // ready by the next line.
    io.run();
    return fut.get();
}

TEST(Discovery, QueriesOnlyTheTargetsAndOrdersByAddress) {
    Responder far("127.0.0.20", {answer_with_mac_at(30, 24)});
    Responder near("127.0.0.3", {answer_with_mac_at(30, 24)});
    auto devices = run_discovery({.targets = {far.endpoint(), near.endpoint()},
                                  .timeout = 350ms,
                                  .resend_interval = 100ms,
                                  .port = 0});
    ASSERT_TRUE(devices) << devices.error().message();
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].ip.to_string(), "127.0.0.3");
    EXPECT_EQ((*devices)[1].ip.to_string(), "127.0.0.20");
    EXPECT_EQ((*devices)[0].mac_string(), "00:80:A3:12:34:56");
    // One sweep at once and one per resend interval until the time is up.
    EXPECT_GE(near.queries(), 3);
    // Sweeps at 0, 100, 200 and 300 ms make four within the 350 ms, and the bounds leave one
    // either way.
    EXPECT_LE(near.queries(), 5);
}

TEST(Discovery, KeepsTheFirstAnswerPerAddressAndIgnoresNonAnswers) {
    Bytes second = answer_with_mac_at(30, 24);
    // Byte 5 lies outside the MAC at 24 to 29, so both answers decode alike and only the stored
    // reply tells which one was kept.
    second[5] = 0xEE;
    Responder twice("127.0.0.5", {answer_with_mac_at(30, 24), second});
    Responder query_echo("127.0.0.6", {Bytes{0x00, 0x00, 0x00, 0xF6}});
    // The resend interval is longer than the timeout, so each target is queried just once and no
    // second round of answers mixes in.
    auto devices = run_discovery({.targets = {twice.endpoint(), query_echo.endpoint()},
                                  .timeout = 200ms,
                                  .resend_interval = 1s,
                                  .port = 0});
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].ip.to_string(), "127.0.0.5");
    EXPECT_EQ((*devices)[0].reply, answer_with_mac_at(30, 24));
}

TEST(Discovery, KeepsNoMoreAddressesThanAsked) {
    std::vector<std::unique_ptr<Responder>> units;
    std::vector<udp::endpoint> targets;
    for (int i = 0; i < 8; ++i) {
        const auto ip = fmt::format("127.0.0.{}", 40 + i);
        // Held by pointer because a Responder's thread captures its this pointer, so the object
        // must stay where it was built.
        units.push_back(std::make_unique<Responder>(
            ip.c_str(), std::vector<Bytes>{answer_with_mac_at(30, 24)}));
        targets.push_back(units.back()->endpoint());
    }
    // A limit of 0 is a successful run with no devices, and a limit of 20 is no error when only
    // eight units answer.
    struct Row {
        std::size_t most;
        std::size_t kept;
    };
    // clang-format off
    const Row rows[] = {{0, 0}, {1, 1}, {3, 3}, {8, 8}, {20, 8}};
    // clang-format on
    for (const auto& row : rows) {
        auto devices = run_discovery({.targets = targets,
                                      .timeout = 500ms,
                                      .resend_interval = 100ms,
                                      .port = 0,
                                      .most = row.most});
        ASSERT_TRUE(devices) << devices.error().message();
        EXPECT_EQ(devices->size(), row.kept) << row.most;
    }
}

TEST(Discovery, ZeroTimeoutSendsNothing) {
    Responder unit("127.0.0.7", {answer_with_mac_at(30, 24)});
    auto devices =
        run_discovery({.targets = {unit.endpoint()}, .timeout = 0ms, .port = std::uint16_t(0)});
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());
    // Gives the responder's thread, which looks every 2 ms, time to count a stray query; without
    // the wait a zero would prove little.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(unit.queries(), 0);
}

TEST(Discovery, FindsASimulatedUnitAndDecodesItsModuleMac) {
    asio::io_context io;
    sim::SimUnitConfig config;
    // The port is chosen at start, so the target below is read back from the started unit and not
    // from this config.
    config.discovery = udp::endpoint(asio::ip::make_address("127.0.0.9"), 0);
    auto started = sim::Simulator::start(io.get_executor(), std::vector{config});
    ASSERT_TRUE(started) << started.error().message();
    const auto& unit = started->units()[0];
    ASSERT_TRUE(unit.discovery);

    auto fut = asio::co_spawn(
        io,
        discovery::discover(
            {.targets = {*unit.discovery}, .timeout = 300ms, .resend_interval = 1s, .port = 0}),
        asio::use_future);
    // The simulator's listeners keep the context busy, so run it only until the answer is in.
    for (int i = 0; i < 100 && fut.wait_for(0s) != std::future_status::ready; ++i) {
        io.run_for(50ms);
    }
    auto devices = fut.get();
    ASSERT_TRUE(devices) << devices.error().message();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].ip.to_string(), "127.0.0.9");
    EXPECT_EQ((*devices)[0].mac, unit.wifi_mac);
    EXPECT_EQ((*devices)[0].reply.size(), 30u);
}

TEST(Discovery, FallsBackToAnEphemeralPortWhenTheDiscoveryPortIsTaken) {
    asio::io_context io;
    udp::socket holder(io);
    holder.open(udp::v4());
    boost::system::error_code ec;
    holder.bind(udp::endpoint(asio::ip::address_v4::any(), discovery::PORT), ec);
    // Another process may hold the port already, and then the test cannot set up its own conflict.
    if (ec)
        GTEST_SKIP() << "port " << discovery::PORT << " is in use here: " << ec.message();
    // No port is asked for here, so the fixed one is tried first. The holder must stay open until
    // this returns, or there is nothing to fall back from.
    auto socket = discovery::bind_socket(io.get_executor(), std::nullopt);
    ASSERT_TRUE(socket) << socket.error().message();
    EXPECT_NE(socket->local_endpoint().port(), discovery::PORT);
}

}  // namespace
