// Simulators live on 127.0.0.1: the wire as a blocking client sees it, the discovery responder,
// and sessions of the client library against simulated units.
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "client/address.hpp"
#include "client/session.hpp"
#include "client/sim.hpp"
#include "client/sim/world.hpp"
#include "client/text.hpp"
#include "sim_support.hpp"
#include "tests/support/run.hpp"
#include "tests/support/sim_units.hpp"

namespace {

namespace asio = boost::asio;
using namespace kavrel::client;
using namespace kavrel::client::sim;
using namespace kavrel::test;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using kavrel::proto::Command;
using kavrel::proto::DeviceType;
using kavrel::proto::Dialect;
using kavrel::proto::InterfaceType;
using kavrel::proto::LinkStatus;
using kavrel::proto::Message;
using kavrel::proto::PacketLoss;
using kavrel::proto::Zone;
using Bytes = std::vector<std::uint8_t>;

// Generous bounds for things that happen within milliseconds; they only keep a broken
// simulator from hanging the suite.
constexpr std::chrono::milliseconds BOUND = 5s;
// How long "no reply" is watched for.
constexpr std::chrono::milliseconds QUIET = 300ms;

// ---- Live simulators on 127.0.0.1

// A simulator on a pool of threads, with blocking test clients beside it.
class Live : public ::testing::Test {
  protected:
    // Every task ends once the simulator is dropped and its peers have closed; a task still
    // running after that is a fault of the simulator.
    ~Live() override {
        // The Raw clients are locals of the test bodies, so their sockets are already closed when
        // the fixture is destroyed and drain() waits only for tasks that should be ending.
        EXPECT_TRUE(sims_.drain(BOUND))
            << "tasks still running after the simulator and its peers are gone";
    }

    // A failed start is recorded but does not end the test, so callers check the size with
    // ASSERT_EQ before they index. The reference points into the fixture; tests copy it through
    // `const auto`, which lets them use the addresses after sims_.drop().
    const std::vector<SimUnitInfo>& start(const std::vector<SimUnitConfig>& configs,
                                          SimOptions options = fast_options()) {
        EXPECT_TRUE(sims_.start(configs, std::move(options))) << sims_.error();
        return sims_.units();
    }

    // Runs the coroutine `f` on the pool and waits for it.
    template <typename F>
    void run(F f) {
        // Because this blocks until the coroutine is finished, the test lambdas may capture locals
        // of the test body by reference.
        run_on(sims_.pool().get_executor(), std::move(f));
    }

    SimUnits sims_{4};
};

// A blocking client whose every wait is bounded.
class Raw {
  public:
    // A failed connect is recorded and not thrown, so the test body goes on and its later reads
    // come back empty.
    explicit Raw(const Endpoint& at) : socket_(io_) {
        boost::system::error_code ec;
        socket_.connect(at, ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    // The text is hex pairs such as "51 00 00 00 00". asio::write repeats until the whole buffer
    // is written or an error occurs, so a test controls exactly which bytes go into one call.
    void send(std::string_view text) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes(text)), ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    // Exactly `n` bytes, or what arrived before the bound ran out.
    Bytes read(std::size_t n, std::chrono::milliseconds bound = BOUND) {
        Bytes got;
        // The deadline covers the whole read, not each chunk: a peer that trickles single bytes
        // cannot stretch the wait beyond `bound`.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // What is left is cut to whole milliseconds, so less than one millisecond counts as
            // expired. Waiting in poll first keeps the recv below from blocking without a limit.
            if (left.count() <= 0 || !readable(left))
                break;
            std::array<std::uint8_t, 512> buf{};
            // Asking for no more than is still missing leaves later bytes in the socket, where the
            // next read(), quiet() or closed() finds them. With n = 7 and 5 bytes already here, at
            // most 2 are taken.
            const auto r = ::recv(socket_.native_handle(), buf.data(),
                                  std::min(buf.size(), n - got.size()), 0);
            // Zero means the peer closed and a negative value means an error; both end the read
            // with the bytes collected so far.
            if (r <= 0)
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + r);
        }
        return got;
    }

    // A short read gives a shorter string, so a missing byte shows up in the failed comparison
    // together with what did arrive.
    std::string read_hex(std::size_t n) { return hex(read(n)); }

    // True when nothing arrives for `time` and the connection stays open.
    bool quiet(std::chrono::milliseconds time = QUIET) { return !readable(time); }

    // True when the peer closes the connection within the bound, sending nothing more.
    bool closed() {
        // The end of the stream also makes a socket readable, so the wait ends as soon as the peer
        // closes. Only recv returning 0 counts as a close: a further byte gives 1 and a reset
        // gives -1, and both make this false.
        if (!readable(BOUND))
            return false;
        std::uint8_t b = 0;
        return ::recv(socket_.native_handle(), &b, 1, 0) == 0;
    }

  private:
    bool readable(std::chrono::milliseconds time) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        // A positive result means data, end of stream or a socket error, so a caller must still
        // look at what recv returns. A time-out gives 0 and a failed poll gives -1; both read as
        // not readable.
        return ::poll(&p, 1, int(time.count())) > 0;
    }

    // Declared before the socket, which is constructed from it and must be destroyed first. It is
    // never run, since every call here is synchronous.
    asio::io_context io_;
    tcp::socket socket_;
};

// Checks that the two bytes after 7A follow the dialect of the unit, for example 02 01 for V2_1,
// while V1 answers 01 01.
TEST_F(Live, HandshakeByDialect) {
    struct Row {
        Dialect dialect;
        const char* reply;
    };
    const Row rows[] = {
        {Dialect::V1, "7A 01 01 01 06"},   {Dialect::V2_0, "7A 02 00 01 06"},
        {Dialect::V2_1, "7A 02 01 01 06"}, {Dialect::V3_0, "7A 03 00 01 06"},
        {Dialect::V4_0, "7A 04 00 01 06"},
    };
    std::vector<SimUnitConfig> configs;
    // One simulator holds a unit for each row, and units come back in the order of their configs,
    // so index i means the same dialect in both lists.
    for (const auto& row : rows)
        configs.push_back(unit(DeviceType::Rx, row.dialect));
    const auto units = start(configs);
    ASSERT_EQ(units.size(), std::size(rows));
    for (std::size_t i = 0; i < units.size(); ++i) {
        Raw raw(units[i].addr);
        // Only the first byte of a handshake request counts.
        raw.send("79 AA BB CC DD");
        EXPECT_EQ(raw.read_hex(5), rows[i].reply) << debug(rows[i].dialect);
    }
}

// The first write is 12 bytes: a status request, a TPC request and 2 bytes of another. The stream
// must be cut by count alone, with the remainder kept across the later writes of 2 and 6 bytes.
TEST_F(Live, RequestsAreCutFromTheStreamInFives) {
    // Unit 0: a transmitter followed by unit 1, so it reports itself linked.
    const auto units = start({unit(DeviceType::Tx), unit(DeviceType::Rp)});
    ASSERT_EQ(units.size(), 2u);
    Raw raw(units[0].addr);
    // Two requests and the start of a third in one write.
    raw.send("00 00 00 00 00 51 00 00 00 00 51 00");
    // Five bytes of status record, then the two of the TPC reply, in the order of the requests.
    // The third byte is 06 here and 05 for the transmitter without a follower in the reboot test.
    EXPECT_EQ(raw.read_hex(7), "01 95 06 58 30 53 05");
    EXPECT_TRUE(raw.quiet());
    raw.send("00 00");
    EXPECT_TRUE(raw.quiet());
    raw.send("00 79 00 00 00 00");  // ends the third; then a handshake after other requests
    // The first 00 completes the pending five bytes and gives 53 05; the other five form the
    // handshake. Its reply equals the V4_0 row above, the dialect unit() uses when none is given.
    EXPECT_EQ(raw.read_hex(7), "53 05 7A 04 00 01 06");
}

TEST_F(Live, UnknownAndUnsupportedRequestsGetNoReply) {
    const auto units = start({unit(DeviceType::Tx, Dialect::V1)});
    ASSERT_EQ(units.size(), 1u);
    Raw raw(units[0].addr);
    const char* silent[] = {"42 00 00 00 00", "19 00 00 00 00", "1A 00 00 00 00", "2F 01 00 00 00",
                            "95 00 00 00 00"};
    for (const auto* r : silent) {
        // The requests go out one at a time, each followed by its own quiet period, so that a
        // failure names the request that was answered.
        raw.send(r);
        EXPECT_TRUE(raw.quiet()) << r;
    }
    // The connection is still served; a V1 status record has no extension byte.
    raw.send("00 00 00 00 00");
    EXPECT_EQ(raw.read_hex(4), "01 95 05 58");
}

TEST_F(Live, RebootRepliesThenCloses) {
    const auto units = start({unit(DeviceType::Tx)});
    ASSERT_EQ(units.size(), 1u);
    Raw raw(units[0].addr);
    // A second connection to the same unit, opened before the reboot, shows whether the restart
    // reaches beyond the connection that asked for it.
    Raw other(units[0].addr);
    // What follows the reboot in the same write is dropped with the connection.
    raw.send("99 00 00 00 00 51 00 00 00 00");
    EXPECT_EQ(raw.read_hex(5), "01 95 05 58 30");
    // If the TPC request behind the reboot were served, its 53 would be readable here and closed()
    // would return false.
    EXPECT_TRUE(raw.closed());
    // Only that one connection restarts.
    other.send("51 00 00 00 00");
    EXPECT_EQ(other.read_hex(2), "53 05");
}

TEST_F(Live, AutomaticSignalReports) {
    // Unit 1 is a repeater linked to unit 0; with jitter 2 it hears 38 + 2 = 40 (0x28).
    const auto units = start({unit(DeviceType::Tx), unit(DeviceType::Rp)});
    ASSERT_EQ(units.size(), 2u);
    Raw raw(units[1].addr);
    EXPECT_TRUE(raw.quiet(100ms));  // nothing before it is asked for
    raw.send("17 01 00 00 00");
    EXPECT_EQ(raw.read_hex(3), "18 28 00");  // the reply
    EXPECT_EQ(raw.read_hex(3), "18 28 00");  // the timer's reports
    EXPECT_EQ(raw.read_hex(3), "18 28 00");
    // Switched off: a reply, then the TPC reply behind it, then nothing more.
    raw.send("17 00 00 00 00 51 00 00 00 00");
    std::string seen;
    // Reports already sent before the switch-off may still be queued ahead of the TPC reply, so
    // their number is not known. Each 18 is read with its two remaining bytes; the first other
    // byte begins the TPC reply. The cap of 100 ends the loop if the reports never stop.
    for (int i = 0; i < 100 && seen != "53 05"; ++i) {
        const auto head = raw.read(1);
        // An empty read means nothing came within the bound or the peer closed, and head[0] below
        // needs one byte.
        ASSERT_EQ(head.size(), 1u);
        if (head[0] == 0x18) {
            EXPECT_EQ(raw.read_hex(2), "28 00");
        } else {
            seen = hex(head) + " " + raw.read_hex(1);
        }
    }
    EXPECT_EQ(seen, "53 05");
    EXPECT_TRUE(raw.quiet());
}

TEST_F(Live, PushesReachEveryConnectionOfTheirUnit) {
    const auto units = start({unit(DeviceType::Tx), unit(DeviceType::Rx), unit(DeviceType::Rx)});
    ASSERT_EQ(units.size(), 3u);
    Raw tx(units[0].addr);
    Raw rx_a(units[1].addr);
    Raw rx_b(units[1].addr);
    // Two connections to unit 1 and one to unit 2 cover both a push fanned out within a unit and a
    // push to several units.
    Raw rx2(units[2].addr);
    // Each connection has subscribed to the pushes once it answers.
    for (auto* r : {&tx, &rx_a, &rx_b, &rx2}) {
        r->send("3B 00 00 00 00");
        // Waiting for this answer is what orders the test: without it the change below could be
        // pushed before a connection had subscribed, and that connection would miss it.
        EXPECT_EQ(r->read_hex(7), "3D 02 4B 41 56 00 01");
    }
    // 0x2C is 44, and each of the four connections must read it back behind a 2D.
    tx.send("38 2C 00 00 00");
    EXPECT_EQ(tx.read_hex(2), "2D 2C");
    EXPECT_EQ(rx_a.read_hex(2), "2D 2C");
    EXPECT_EQ(rx_b.read_hex(2), "2D 2C");
    EXPECT_EQ(rx2.read_hex(2), "2D 2C");
    // The connection that sent the change gets 2D 2C once; a second copy, as reply and as push,
    // would fail here.
    EXPECT_TRUE(tx.quiet());
}

// A start without units is a success with an empty list, not an error.
TEST_F(Live, EmptyListStartsNothing) {
    const auto units = start({});
    EXPECT_TRUE(sims_.started());
    EXPECT_TRUE(units.empty());
}

TEST_F(Live, AddressInUseFailsTheStart) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, and the acceptor keeps it occupied until the end of
    // the test.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto second = unit(DeviceType::Rx);
    second.addr = taken.local_endpoint();
    // Calls the simulator directly because the fixture's start() would record the expected failure
    // as a test failure. The first unit could be bound on its own, yet one address in use must
    // fail the start as a whole.
    auto sim = Simulator::start(sims_.pool().get_executor(),
                                std::vector{unit(DeviceType::Tx), second}, fast_options());
    ASSERT_FALSE(sim.has_value());
    EXPECT_EQ(sim.error(), std::errc::address_in_use);
}

TEST_F(Live, GivenPortsAreUsed) {
    // Find a free port, free it, and ask for it.
    std::uint16_t port = 0;
    {
        // The inner scope destroys the acceptor and so releases the port; while it was held, the
        // start below would fail as in the test above.
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = probe.local_endpoint().port();
    }
    auto config = unit(DeviceType::Tx);
    config.addr = Endpoint(asio::ip::address_v4::loopback(), port);
    const auto units = start({config});
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].addr, config.addr);
    // The helpers count differently: unit 0 has mac(1) but wifi_mac(0).
    EXPECT_EQ(units[0].mac, mac(1));
    EXPECT_EQ(units[0].wifi_mac, wifi_mac(0));
    EXPECT_EQ(units[0].device_type, DeviceType::Tx);
    // Neither a discovery nor a web address was configured, so the unit reports none.
    EXPECT_FALSE(units[0].discovery.has_value());
    EXPECT_FALSE(units[0].web.has_value());
}

TEST_F(Live, WifiModuleAddressIsReported) {
    auto config = unit(DeviceType::Tx);
    // Port 0 asks for any free port, so the unit must report the port really bound and not the
    // configured 0.
    config.web = Endpoint(asio::ip::address_v4::loopback(), 0);
    const auto units = start({config});
    ASSERT_EQ(units.size(), 1u);
    ASSERT_TRUE(units[0].web.has_value());
    EXPECT_EQ(units[0].web->address(), config.web->address());
    EXPECT_NE(units[0].web->port(), 0);
    EXPECT_NE(units[0].web->port(), units[0].addr.port());
}

TEST_F(Live, DropRefusesNewConnectionsAndKeepsOpenOnes) {
    const auto units = start({unit(DeviceType::Tx)});
    ASSERT_EQ(units.size(), 1u);
    Raw open(units[0].addr);
    open.send("51 00 00 00 00");
    // The reply proves that the simulator has accepted this connection and serves it. Without that
    // it might still be waiting in the listener's queue when the listener closes.
    ASSERT_EQ(open.read_hex(2), "53 05");

    sims_.drop();
    // The listener closes on its own strand, soon after the drop.
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + BOUND;
    // Until the listener is closed a connect may still succeed, so the probe is repeated every 10
    // ms with a new socket. Only connection_refused ends the loop early; any other outcome is
    // tried again until the deadline.
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        asio::io_context io;
        tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect(units[0].addr, ec);
        refused = ec == asio::error::connection_refused;
        if (!refused)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);

    // Served after the drop, so an open connection does not depend on the simulator object. It
    // ends when `open` is destroyed, and then the fixture's drain can succeed.
    open.send("51 00 00 00 00");
    EXPECT_EQ(open.read_hex(2), "53 05");
}

// Sends `payload` from a fresh socket on 127.0.0.1 and returns what comes back, and from where.
std::pair<Bytes, udp::endpoint> ask(const udp::endpoint& to, const Bytes& payload,
                                    std::chrono::milliseconds bound) {
    asio::io_context io;
    // A new socket on a port of its own for each query means that a late answer to an earlier
    // query cannot be taken for the answer to this one.
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.send_to(asio::buffer(payload), to);
    pollfd p{socket.native_handle(), POLLIN, 0};
    // On a time-out both the bytes and the sender are empty, which is how the caller recognises
    // silence.
    if (::poll(&p, 1, int(bound.count())) <= 0)
        return {};
    std::array<std::uint8_t, 256> buf{};
    udp::endpoint from;
    const auto n = socket.receive_from(asio::buffer(buf), from);
    return {Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(n)), from};
}

// Only the second unit is given a discovery address, so the first must report none. The rows then
// show that a query is recognised by its first four bytes: more bytes are accepted, fewer or
// different ones get no answer.
TEST_F(Live, DiscoveryResponder) {
    auto first = unit(DeviceType::Tx);
    auto second = unit(DeviceType::Rx);
    second.discovery = udp::endpoint(asio::ip::address_v4::loopback(), 0);
    const auto units = start({first, second});
    ASSERT_EQ(units.size(), 2u);
    EXPECT_FALSE(units[0].discovery.has_value());
    ASSERT_TRUE(units[1].discovery.has_value());
    const auto at = *units[1].discovery;
    EXPECT_NE(at.port(), 0);

    const std::string answer =
        "00 00 00 F7 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 80 A3 5A 00 02";
    struct Row {
        const char* name;
        Bytes query;
        bool answered;
    };
    Bytes long_query = bytes("00 00 00 F6");
    // Fills the 4 query bytes up to 200 with 0xEE, so the datagram still starts as a valid query.
    long_query.resize(200, 0xEE);
    const Row rows[] = {
        {"query", bytes("00 00 00 F6"), true},
        {"query with more bytes", bytes("00 00 00 F6 01 02 03"), true},
        {"query longer than the buffer", long_query, true},
        {"three bytes", bytes("00 00 00"), false},
        {"an answer", bytes("00 00 00 F7"), false},
        {"other bytes", bytes("01 00 00 F6"), false},
    };
    for (const auto& row : rows) {
        // A row that expects an answer returns as soon as it arrives and may take up to BOUND. A
        // silent row always waits the full QUIET, about 900 ms for the three of them.
        const auto [reply, from] = ask(at, row.query, row.answered ? BOUND : QUIET);
        if (row.answered) {
            EXPECT_EQ(hex(reply), answer) << row.name;
            // The answer must come from the address that was asked, not from another socket of the
            // unit.
            EXPECT_EQ(from, at) << row.name;
        } else {
            EXPECT_TRUE(reply.empty()) << row.name << ": " << hex(reply);
        }
    }
}

// ---- Sessions against simulated units

SessionOptions session_options(std::chrono::milliseconds reply_timeout = 2000ms) {
    SessionOptions o;
    o.reply_timeout = reply_timeout;
    // Without polling, a change that shows up in a session's state although the test requested
    // nothing must have come as a push. Clearing the idle limit as well leaves the reply time-out
    // as the one limit set here.
    o.poll_interval.reset();
    o.idle_timeout.reset();
    return o;
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds time) {
    // The timer runs on the executor of the calling coroutine and suspends it, so no pool thread
    // is blocked as it would be by sleep_for.
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits until `done()` holds, at most BOUND.
template <typename Pred>
asio::awaitable<bool> co_eventually(Pred done) {
    // The predicate is tested before the first sleep, so a condition that already holds costs no
    // wait. It may be called many times and between suspensions, so it must cope with being
    // repeated, and whatever it captures by reference must outlive the wait.
    const auto deadline = std::chrono::steady_clock::now() + BOUND;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        co_await timer_sleep(5ms);
    }
    co_return true;
}

// The ASSERT macros of GoogleTest leave with a plain `return`, which a coroutine may not contain;
// this one uses `co_return` and therefore fits only coroutines without a result. A condition with
// a comma outside parentheses would be split into two macro arguments.
#define CO_ASSERT_TRUE(cond)                         \
    if (!(cond)) {                                   \
        ADD_FAILURE() << "assertion failed: " #cond; \
        co_return;                                   \
    }

// The three units every session test runs against: 0 a transmitter, 1 a receiver on Dante
// hearing a repeater at base 16, 2 a repeater on AES3; both follow unit 0.
std::vector<SimUnitConfig> trio(Dialect d) {
    // The channels 36 and 40 given to the followers differ from the transmitter's on purpose:
    // linked units report its channel, 149 at the start, and expected_start() relies on that.
    auto tx = unit(DeviceType::Tx, d);
    auto rx = unit(DeviceType::Rx, d);
    rx.interface = InterfaceType::Dante;
    rx.channel = 36;
    rx.rp_signal = 16;
    auto rp = unit(DeviceType::Rp, d);
    rp.interface = InterfaceType::Aes;
    rp.channel = 40;
    rp.rp_signal = 41;
    return {tx, rx, rp};
}

// What a session knows after refreshing unit `index` of the trio as it starts (jitter 2).
DeviceState expected_start(std::size_t index, Dialect d) {
    using kavrel::proto::Battery;
    using kavrel::proto::BatteryLevel;
    using kavrel::proto::Delay;
    // Wraps a value that exists only from dialect `since` on. For V2_0 the mute and zone fields
    // are filled, while the attenuator (V2_1), auto reboot (V4_0) and temperature (V3_0) stay
    // empty.
    const auto from = [d](Dialect since, auto value) {
        return d >= since ? std::optional(value) : std::nullopt;
    };
    // Starts as the transmitter's status; the cases below replace what differs for a follower.
    // Channel, link and the fields that depend on the dialect are common to all three units.
    kavrel::proto::Status status{
        .channel = 149,
        .device_type = DeviceType::Tx,
        .link = LinkStatus::Linked,
        .dravel = false,
        .interface = InterfaceType::Analog,
        .interface_connected = true,
        .battery = Battery{BatteryLevel::of_percent(88), false},
        .mute = from(Dialect::V2_0, false),
        .zone = from(Dialect::V2_0, Zone::of(Zone::EuropeUnlicensed)),
        .rx_attenuator = from(Dialect::V2_1, false),
        .auto_reboot = from(Dialect::V4_0, false),
        .delay = std::nullopt,
    };
    DeviceState s;
    // The transmitter and both followers hold the same link address, that of unit 0.
    s.link_mac = link_mac(1);
    switch (index) {
        case 0:
            // Delay and signal stay empty for the transmitter, and so must they in the session
            // after a refresh.
            s.tpc = 5;
            s.temperature = from(Dialect::V3_0, std::int16_t(1500));
            break;
        case 1:
            status.device_type = DeviceType::Rx;
            status.interface = InterfaceType::Dante;
            status.battery = Battery{BatteryLevel::of_percent(64), true};
            status.delay = Delay{0, false};
            // The delay appears twice, inside the status and as a value of its own, so a test that
            // changes it must adjust both.
            s.delay = Delay{0, false};
            s.temperature = from(Dialect::V3_0, std::int16_t(1500));
            // Both values include the jitter: 38 + 2 = 40 from the transmitter and 16 + 2 = 18
            // from the repeater.
            s.signal = SignalPair{{40, PacketLoss::None}, {18, PacketLoss::None}};
            break;
        default:
            status.device_type = DeviceType::Rp;
            status.interface = InterfaceType::Aes;
            status.battery = Battery{BatteryLevel::external_power(), false};
            status.delay = Delay{0, false};
            s.delay = Delay{0, false};
            s.tpc = 5;
            s.temperature = from(Dialect::V3_0, std::int16_t(900));
            // The second value is 0 although trio() gives this unit an rp_signal of 41: a repeater
            // does not report it.
            s.signal = SignalPair{{52, PacketLoss::None}, {0, PacketLoss::None}};
            break;
    }
    s.status = status;
    return s;
}

void expect_state(const DeviceState& got, const DeviceState& want, const std::string& what) {
    // Guards the dereference below. ASSERT leaves only this function, so the calling coroutine
    // carries on after a failure. `want` must have its status set, as expected_start() does.
    ASSERT_TRUE(got.status.has_value()) << what;
    // Compared as text so that a failure prints both records field by field.
    EXPECT_EQ(debug(*got.status), debug(*want.status)) << what;
    EXPECT_EQ(got.tpc, want.tpc) << what;
    EXPECT_EQ(got.temperature, want.temperature) << what;
    EXPECT_EQ(got.delay, want.delay) << what;
    EXPECT_EQ(got.signal, want.signal) << what;
    EXPECT_EQ(got.link_mac, want.link_mac) << what;
}

// The parameter is the plain enum value and is converted to a Dialect by each test. Every TEST_P
// gets a fresh fixture, and so fresh simulated units, for each dialect.
class SimSessions : public Live, public ::testing::WithParamInterface<Dialect::Value> {};

asio::awaitable<std::optional<Session>> open(const Endpoint& at, SessionOptions options) {
    // A failure is recorded here and returned as an empty optional, so callers only need to stop.
    auto s = co_await Session::connect(at, options);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    if (!s)
        co_return std::nullopt;
    // Moves the session out of the result object, whose lifetime ends with this coroutine.
    co_return std::move(*s);
}

TEST_P(SimSessions, RefreshGivesTheStartingState) {
    const Dialect d = GetParam();
    const auto units = start(trio(d));
    ASSERT_EQ(units.size(), 3u);
    run([&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < units.size(); ++i) {
            auto s = co_await open(units[i].addr, session_options());
            CO_ASSERT_TRUE(s.has_value());
            // Checked before the refresh: the session must know the dialect from connecting alone.
            EXPECT_EQ(s->dialect(), d);
            auto state = co_await s->refresh();
            CO_ASSERT_TRUE(state.has_value());
            expect_state(*state, expected_start(i, d), fmt::format("unit {}", i));
        }
    });
}

TEST_P(SimSessions, CommandsChangeTheStateAndPushesFollow) {
    const Dialect d = GetParam();
    const auto units = start(trio(d));
    ASSERT_EQ(units.size(), 3u);
    run([&]() -> asio::awaitable<void> {
        auto tx = co_await open(units[0].addr, session_options());
        auto rx = co_await open(units[1].addr, session_options());
        auto rp = co_await open(units[2].addr, session_options());
        CO_ASSERT_TRUE(tx && rx && rp);
        // The refresh fills state().status, which the predicates below dereference without a
        // check.
        CO_ASSERT_TRUE(co_await rx->refresh());
        CO_ASSERT_TRUE(co_await rp->refresh());

        // The transmitter's channel change reaches both followers' sessions unasked.
        auto reply = co_await tx->send(Command::SetChannel{44});
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, std::optional<Message>(Message::Channel{44}));
        // The pushes travel on other connections than the reply, so they may arrive after it and
        // have to be waited for.
        EXPECT_TRUE(co_await co_eventually([&] { return rx->state().status->channel == 44; }));
        EXPECT_TRUE(co_await co_eventually([&] { return rp->state().status->channel == 44; }));

        CO_ASSERT_TRUE(co_await tx->send(Command::SetTpc{-3}));
        CO_ASSERT_TRUE(co_await rx->send(Command::SetDelay{200'000}));
        // A delay of 200'000 is limited to 144'000, and setting it also makes it active. The extra
        // parentheses keep the commas of the braces away from the macro.
        EXPECT_EQ(rx->state().delay, (kavrel::proto::Delay{144'000, true}));
        CO_ASSERT_TRUE(co_await rx->send(Command::SetDelayActive{false}));
        // Switching the delay off keeps the amount; only the flag changes.
        EXPECT_EQ(rx->state().delay, (kavrel::proto::Delay{144'000, false}));
        // Commands the dialect lacks would be refused by the session and stop the test, so each is
        // sent only from the dialect that introduces it.
        if (d >= Dialect::V2_0) {
            CO_ASSERT_TRUE(co_await rx->send(Command::Mute{true}));
            CO_ASSERT_TRUE(co_await rx->send(Command::SetZone{Zone::of(Zone::Usa)}));
        }
        if (d >= Dialect::V2_1)
            CO_ASSERT_TRUE(co_await rx->send(Command::SetRxAttenuator{true}));
        if (d >= Dialect::V4_0)
            CO_ASSERT_TRUE(co_await rx->send(Command::SetAutoReboot{true}));

        // New sessions see what the old ones set: the state lives in the unit.
        auto tx2 = co_await open(units[0].addr, session_options());
        auto rx2 = co_await open(units[1].addr, session_options());
        CO_ASSERT_TRUE(tx2 && rx2);
        auto tx_state = co_await tx2->refresh();
        auto rx_state = co_await rx2->refresh();
        CO_ASSERT_TRUE(tx_state && rx_state);

        // The expectation is the starting state plus exactly the changes made above, so an
        // unintended change to any other field fails as well.
        auto want_tx = expected_start(0, d);
        want_tx.status->channel = 44;
        want_tx.tpc = -3;
        expect_state(*tx_state, want_tx, "transmitter");

        auto want_rx = expected_start(1, d);
        want_rx.status->channel = 44;
        want_rx.status->delay = kavrel::proto::Delay{144'000, false};
        want_rx.delay = kavrel::proto::Delay{144'000, false};
        if (d >= Dialect::V2_0) {
            want_rx.status->mute = true;
            want_rx.status->zone = Zone::of(Zone::Usa);
        }
        if (d >= Dialect::V2_1)
            want_rx.status->rx_attenuator = true;
        if (d >= Dialect::V4_0)
            want_rx.status->auto_reboot = true;
        expect_state(*rx_state, want_rx, "receiver");
    });
}

TEST_P(SimSessions, LinkingThroughSessionsAndUnlinking) {
    const Dialect d = GetParam();
    auto configs = trio(d);
    // With both followers unlinked, the only way for the receiver to get a link is the procedure
    // below.
    configs[1].link = SimLink::unlinked();
    configs[2].link = SimLink::unlinked();
    // 100 is neither the receiver's own channel 36 nor the usual 149, so finding it in the
    // receiver later proves that it was taken over through the new link.
    configs[0].channel = 100;
    const auto units = start(configs);
    ASSERT_EQ(units.size(), 3u);
    run([&]() -> asio::awaitable<void> {
        auto tx = co_await open(units[0].addr, session_options());
        auto rx = co_await open(units[1].addr, session_options());
        CO_ASSERT_TRUE(tx && rx);
        CO_ASSERT_TRUE(co_await tx->refresh());
        CO_ASSERT_TRUE(co_await rx->refresh());
        EXPECT_EQ(rx->state().status->link, LinkStatus::NoLink);
        EXPECT_EQ(rx->state().link_mac, kavrel::proto::LinkMac{});

        // Both sides have to be in linking mode, each switched by its own session, before the link
        // can form.
        auto reply = co_await tx->send(Command::ToggleLinking{});
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, std::optional<Message>(Message::LinkStatus{LinkStatus::Linking}));
        reply = co_await rx->send(Command::ToggleLinking{});
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, std::optional<Message>(Message::LinkStatus{LinkStatus::Linking}));

        // The link comes unasked, once the link delay has passed.
        EXPECT_TRUE(
            co_await co_eventually([&] { return rx->state().status->link == LinkStatus::Linked; }));
        CO_ASSERT_TRUE(co_await rx->send(Command::GetLinkMac{}));
        EXPECT_EQ(rx->state().link_mac, link_mac(1));
        auto state = co_await rx->refresh();
        CO_ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->status->channel, 100);
        // The same values as in expected_start(): once linked this way, the receiver hears what it
        // would have heard if configured as linked.
        EXPECT_EQ(state->signal, (SignalPair{{40, PacketLoss::None}, {18, PacketLoss::None}}));

        reply = co_await tx->send(Command::ToggleLinking{});
        CO_ASSERT_TRUE(reply.has_value());
        // Leaving linking mode reports Linked because the receiver now follows this transmitter.
        EXPECT_EQ(*reply, std::optional<Message>(Message::LinkStatus{LinkStatus::Linked}));

        reply = co_await rx->send(Command::Unlink{});
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, std::optional<Message>(Message::LinkStatus{LinkStatus::NoLink}));
        EXPECT_EQ(rx->state().status->link, LinkStatus::NoLink);
        // The session clears the address on the reply to the unlink, before it asks again. The
        // request below then confirms that the unit has forgotten it too.
        EXPECT_EQ(rx->state().link_mac, kavrel::proto::LinkMac{});
        CO_ASSERT_TRUE(co_await rx->send(Command::GetLinkMac{}));
        EXPECT_EQ(rx->state().link_mac, kavrel::proto::LinkMac{});

        // With no follower left, the transmitter leaves linking mode unlinked.
        CO_ASSERT_TRUE(co_await tx->send(Command::ToggleLinking{}));
        reply = co_await tx->send(Command::ToggleLinking{});
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, std::optional<Message>(Message::LinkStatus{LinkStatus::NoLink}));
    });
}

TEST_P(SimSessions, CommandsTheDialectLacksAreRefusedOnBothSides) {
    const Dialect d = GetParam();
    // `needs` is the first dialect that has the command, and `reply_code` is the byte send_raw
    // waits for. Reading and setting the same property share one code.
    struct Row {
        Command command;
        Dialect needs;
        std::uint8_t reply_code;
    };
    const Row rows[] = {
        {Command::GetMute{}, Dialect::V2_0, 0x1C},
        {Command::Mute{true}, Dialect::V2_0, 0x1C},
        {Command::SetZone{Zone::of(Zone::Usa)}, Dialect::V2_0, 0x30},
        {Command::GetRxAttenuator{}, Dialect::V2_1, 0x6D},
        {Command::SetRxAttenuator{true}, Dialect::V2_1, 0x6D},
        {Command::GetAutoReboot{}, Dialect::V4_0, 0x9C},
        {Command::SetAutoReboot{true}, Dialect::V4_0, 0x9C},
    };
    const auto units = start(trio(d));
    ASSERT_EQ(units.size(), 3u);
    run([&]() -> asio::awaitable<void> {
        // A short reply time-out for the requests that get no reply; another session with the
        // usual one reads the state.
        auto rx = co_await open(units[1].addr, session_options(300ms));
        auto reader = co_await open(units[1].addr, session_options());
        CO_ASSERT_TRUE(rx && reader);
        auto before = co_await reader->refresh();
        CO_ASSERT_TRUE(before.has_value());
        // Subscribed before the first request so that anything the unit sends during the loop is
        // kept for the check after it.
        auto events = rx->subscribe();
        for (const auto& row : rows) {
            // V1 goes through all seven rows, V2_0 through four, V2_1 and V3_0 through the last
            // two, and V4_0 through none.
            if (d >= row.needs)
                continue;
            // First half of the check: the session refuses by itself and names both the dialect
            // needed and the one it has.
            auto refused = co_await rx->send(row.command);
            CO_ASSERT_TRUE(!refused.has_value());
            const auto* unsupported = refused.error().get<Error::Unsupported>();
            CO_ASSERT_TRUE(unsupported != nullptr);
            EXPECT_EQ(unsupported->needs, row.needs) << debug(row.command);
            EXPECT_EQ(unsupported->has, d) << debug(row.command);

            // Sent anyway, the unit stays silent and changes nothing.
            const auto bytes = row.command.encode();
            std::vector<std::uint8_t> expect{row.reply_code};
            // Second half: send_raw takes encoded bytes and so gets past the session's check. The
            // unit's silence appears as a time-out, which costs the 300 ms set above for each row.
            auto raw = co_await rx->send_raw(bytes, std::move(expect));
            CO_ASSERT_TRUE(!raw.has_value());
            EXPECT_TRUE(raw.error().is<Error::Timeout>()) << debug(row.command);
        }
        // Not even a reply the session could not frame arrived.
        while (auto e = events.try_receive()) {
            CO_ASSERT_TRUE(e->has_value());
            EXPECT_TRUE((*e)->get<Event::Closed>() == nullptr);
            if (const auto* u = (*e)->get<Event::Unrecognised>())
                ADD_FAILURE() << "unit answered " << hex(u->value);
            if (const auto* m = (*e)->get<Event::Message>())
                ADD_FAILURE() << "unit answered " << debug(m->value);
        }
        // With V4_0 every row is skipped and nothing was sent, so there is no change to look for.
        if (d < Dialect::V4_0) {
            auto after = co_await reader->refresh();
            CO_ASSERT_TRUE(after.has_value());
            EXPECT_EQ(debug(*after->status), debug(*before->status));
        }
    });
}

TEST_P(SimSessions, RebootAndDravelToggleCloseTheConnection) {
    const Dialect d = GetParam();
    const auto units = start(trio(d));
    ASSERT_EQ(units.size(), 3u);
    run([&]() -> asio::awaitable<void> {
        // Both elements are wrapped in Command because the members of an initializer list must
        // share one type. The toggle is sent once, so Dravel mode ends up on.
        for (const Command command :
             {Command(Command::Reboot{}), Command(Command::ToggleDravel{})}) {
            auto s = co_await open(units[1].addr, session_options());
            CO_ASSERT_TRUE(s.has_value());
            // Subscribed before the command is sent, since the connection may close right after
            // the reply.
            auto events = s->subscribe();
            auto reply = co_await s->send(command);
            CO_ASSERT_TRUE(reply.has_value());
            // The outer check covers a failed request, this one a request that succeeded without a
            // reply message.
            CO_ASSERT_TRUE(reply->has_value());
            EXPECT_NE((*reply)->get<Message::Ready>(), nullptr) << debug(command);
            bool closed = false;
            // Each call takes events out of the queue for good, so `closed` lies outside the
            // predicate and stays set once the event has been seen.
            EXPECT_TRUE(co_await co_eventually([&] {
                while (auto e = events.try_receive()) {
                    if (*e && (*e)->get<Event::Closed>())
                        closed = true;
                }
                return closed;
            })) << debug(command);
        }
        // The unit kept its state across the restart, Dravel mode included.
        auto s = co_await open(units[1].addr, session_options());
        CO_ASSERT_TRUE(s.has_value());
        auto state = co_await s->refresh();
        CO_ASSERT_TRUE(state.has_value());
        // expected_start() has this flag off, so finding it on in a new session shows that the
        // toggle took effect and outlived the closed connection.
        EXPECT_TRUE(state->status->dravel);
    });
}

// GoogleTest accepts only letters, digits and underscores in these names and they must be unique,
// so the text debug() gives for a dialect has to keep to that.
INSTANTIATE_TEST_SUITE_P(EveryDialect, SimSessions,
                         ::testing::Values(Dialect::V1, Dialect::V2_0, Dialect::V2_1, Dialect::V3_0,
                                           Dialect::V4_0),
                         [](const auto& info) { return debug(Dialect(info.param)); });

TEST_F(Live, StartFromACoroutineAndDropThere) {
    run([]() -> asio::awaitable<void> {
        std::vector configs{unit(DeviceType::Tx), unit(DeviceType::Rx)};
        // With the default options, made inside the co_await expression.
        auto sim = co_await Simulator::start(std::move(configs));
        CO_ASSERT_TRUE(sim.has_value());
        CO_ASSERT_TRUE(sim->units().size() == 2u);
        auto s = co_await open(sim->units()[1].addr, session_options());
        CO_ASSERT_TRUE(s.has_value());
        auto state = co_await s->refresh();
        CO_ASSERT_TRUE(state.has_value());
        // The receiver holds the link address of the transmitter started beside it, so the default
        // options give a linked pair too.
        EXPECT_EQ(state->link_mac, link_mac(1));
    });
}

}  // namespace
