// kavrel discover and kavrel status, run as processes against simulated units: discovery
// responders and Wi-Fi modules of units simulated in this process, reached only on loopback
// through --target and --http-port.
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "cli/command_line.hpp"
#include "client/sim.hpp"
#include "tests/support/process.hpp"
#include "unit_support.hpp"

namespace kavrel::test {
namespace {

namespace asio = boost::asio;
using client::Endpoint;
using client::sim::SimLink;
using client::sim::SimUnitConfig;
using proto::DeviceType;
using proto::Dialect;

// The port every Wi-Fi module of a test listens on, each on its unit's own address.
constexpr std::uint16_t WEB_PORT = 18080;

struct UnitSpec {
    DeviceType type;
    std::string name;
    SimLink link = SimLink::first_tx();
    Dialect dialect = Dialect::V4_0;
    bool web = true;  // a simulated Wi-Fi module
};

// Unit i on an address of its own (own_loopback(i)), with a Wi-Fi module on WEB_PORT, a
// discovery responder, and its control port on `control_port` (0: any).
std::vector<SimUnitConfig> configs(const std::vector<UnitSpec>& specs,
                                   std::uint16_t control_port = 0) {
    std::vector<SimUnitConfig> out;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto ip = own_loopback(static_cast<unsigned>(i));
        SimUnitConfig c;
        c.link = specs[i].link;
        c.name = specs[i].name;
        c.addr = Endpoint(ip, control_port);
        c.discovery = client::sim::UdpEndpoint(ip, 0);
        if (specs[i].web) {
            c.web = Endpoint(ip, WEB_PORT);
        }
        c.device_type = specs[i].type;
        c.dialect = specs[i].dialect;
        out.push_back(c);
    }
    return out;
}

// ---- discover

// A UDP port on 127.0.0.1 that nothing listens on.
std::string silent_target() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return fmt::format("127.0.0.1:{}", socket.local_endpoint().port());
}

void expect_run(const Args& args, const std::string& out) {
    const auto f = kavrel(args);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(f.out, out) << describe(args, f);
    EXPECT_EQ(without_port_warning(f.err), "") << describe(args, f);
}

TEST(Discover, ListsTheUnitsThatAnswerInAddressOrder) {
    // Unit 10 is given first and has the larger last byte: the list goes by address.
    SimInProcess sim(configs({{DeviceType::Tx, "a"}, {DeviceType::Rx, "b"}}));
    ASSERT_EQ(sim.error(), "");
    const auto second = sim.unit(1).discovery->address().to_string();
    const auto first = sim.unit(0).discovery->address().to_string();
    DiscoveryLock lock;
    expect_run({"discover", "--time", "1.5", "--target", sim.discovery(1), "--target",
                sim.discovery(0), "--target", sim.discovery(1)},
               fmt::format("{:<16} 00:80:A3:5A:00:01\n{:<16} 00:80:A3:5A:00:02\n", first, second));
}

TEST(Discover, AnAnswerWithoutAMacLeavesTheColumnEmpty) {
    // The answer is its four bytes alone; a longer address is written whole.
    Responder bare(own_loopback(0), {0x00, 0x00, 0x00, 0xF7});
    Responder wide(own_loopback(1),
                   {0x00, 0x00, 0x00, 0xF7, 0x00, 0x80, 0xA3, 0x01, 0x02, 0x03, 0x04});
    DiscoveryLock lock;
    expect_run({"discover", "--time", "1", "--target", bare.target(), "--target", wide.target()},
               fmt::format("{:<16} \n{:<16} 00:80:A3:01:02:03\n", own_loopback(0).to_string(),
                           own_loopback(1).to_string()));
}

TEST(Discover, NobodyAnsweringIsNoFailure) {
    const std::string none =
        "No units answered. Is this computer on the same network as the units?\n";
    DiscoveryLock lock;
    // The module-side options play no part.
    expect_run({"--http-port", "1", "--dialect", "1", "discover", "--time", "0.5", "--target",
                silent_target()},
               none);
    // Nothing is even sent when there is no time to listen.
    expect_run({"discover", "--time", "0", "--target", silent_target()}, none);
    // A bare address is queried on the discovery port, where nobody answers here.
    expect_run({"discover", "--time", "0.3", "--target", own_loopback(5).to_string()}, none);
}

// Every command that takes a discovery target, from the command line's definition.
std::vector<Args> commands_with_query_targets() {
    std::vector<Args> found;
    const auto walk = [&](const auto& self, const cli::parser::CommandDef& command,
                          const Args& path) -> void {
        for (const auto& arg : command.args) {
            if (arg.long_name == "target" && arg.id == "query_targets") {
                found.push_back(path);
            }
        }
        for (const auto& sub : command.subcommands) {
            Args below = path;
            below.push_back(sub.name);
            self(self, sub, below);
        }
    };
    walk(walk, cli::cli_command(), {});
    return found;
}

TEST(Discover, RefusesTargetsThatAreNoAddressBeforeSendingAnything) {
    struct Row {
        Args targets;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{"unit.local"}, "\"unit.local\" is not an IP address"},
        {{" 127.0.0.1"}, "\" 127.0.0.1\" is not an IP address"},
        {{"127.0.0.1 "}, "\"127.0.0.1 \" is not an IP address"},
        {{"[::1]"}, "\"[::1]\" is not an IP address"},
        {{""}, "\"\" is not an IP address"},
        {{"127.0.0.1:9", "first\tbad", "second bad"}, "\"first\\tbad\" is not an IP address"},
        // Addresses no unit can have: the query would reach none.
        {{"0.0.0.0"},
         "\"0.0.0.0\" is no unit's address: it stands for any address, and a connection to it "
         "reaches this computer"},
        {{"::"},
         "\"::\" is no unit's address: it stands for any address, and a connection to it "
         "reaches this computer"},
        {{"0.1.2.3"},
         "\"0.1.2.3\" is no unit's address: addresses 0.x.x.x stand for this network and are "
         "never a host's"},
        {{"240.0.0.1"},
         "\"240.0.0.1\" is no unit's address: addresses from 240.0.0.0 on are reserved and are "
         "never a host's"},
        {{"255.255.255.254:30718"},
         "\"255.255.255.254:30718\" is no unit's address: addresses from 240.0.0.0 on are "
         "reserved and are never a host's"},
        {{"224.0.0.1"}, "\"224.0.0.1\" is no unit's address: it is a multicast address"},
        {{"127.0.0.1:0"}, "\"127.0.0.1:0\" is no unit's address: port 0 cannot be connected to"},
        {{"255.255.255.255:0"},
         "\"255.255.255.255:0\" is no unit's address: port 0 cannot be connected to"},
        // The query socket is IPv4: no query could go to these.
        {{"::1"}, "\"::1\" cannot be queried: the discovery query goes out over IPv4 only"},
        {{"127.0.0.1:30718", "[::1]:30718"},
         "\"[::1]:30718\" cannot be queried: the discovery query goes out over IPv4 only"},
        {{"[fe80::1%1]:30718"},
         "\"[fe80::1%1]:30718\" cannot be queried: the discovery query goes out over IPv4 only"},
        {{"[::ffff:127.0.0.5]:30718"},
         "\"[::ffff:127.0.0.5]:30718\" cannot be queried: the discovery query goes out over IPv4 "
         "only; write it as 127.0.0.5:30718"},
        {{"::ffff:127.0.0.5"},
         "\"::ffff:127.0.0.5\" cannot be queried: the discovery query goes out over IPv4 only; "
         "write it as 127.0.0.5"},
    };
    const auto commands = commands_with_query_targets();
    EXPECT_EQ(commands, (std::vector<Args>{{"discover"}, {"status"}}));
    for (const auto& command : commands) {
        for (const auto& row : rows) {
            // A long listening time: a refused target must end the command before it starts.
            Args args = command;
            args.insert(args.end(), {"--time", "100"});
            for (const auto& target : row.targets) {
                args.push_back("--target");
                args.push_back(target);
            }
            expect_failure(args, row.message);
        }
    }
    // The broadcast address stays a target (nothing is sent without time to listen).
    DiscoveryLock lock;
    expect_run({"discover", "--time", "0", "--target", "255.255.255.255"},
               "No units answered. Is this computer on the same network as the units?\n");
}

// ---- status

// Accepts TCP connections and never answers; counts them.
class SilentServer {
  public:
    explicit SilentServer(Endpoint at) : acceptor_(io_, at) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer() {
        io_.stop();
        thread_.join();
    }

    std::string addr() const { return client::to_string(acceptor_.local_endpoint()); }
    int accepted() const { return accepted_; }

  private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) {
                return;
            }
            ++accepted_;
            held_.push_back(std::move(s));
            accept();
        });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<asio::ip::tcp::socket> held_;
    std::atomic<int> accepted_ = 0;
    std::thread thread_;
};

// What status prints for the simulator's RX: {0} the address, {1} the name part, {2} the
// battery.
const std::string RX_BLOCK =
    "RX  {0}{1}\n"
    "    firmware     HMI 4.0 · KAVREL 1.6 (protocol 4.0)\n"
    "    link         linked · to TX 02:4B:41:56:00:01\n"
    "    channel      149 · zone Europe (unlicensed)\n"
    "    interface    Analog\n"
    "    battery      {2} · temperature normal (raw 1500)\n"
    "    audio        mute off · delay 0.00 ms (0 samples) [off] · RX attenuator off\n"
    "    options      Dravel off · auto reboot off\n"
    "    signal       N/55 from TX · N/55 via RP\n"
    "\n";

std::string rx_block(const std::string& addr, const std::string& name, const std::string& battery) {
    return fmt::format(fmt::runtime(RX_BLOCK), addr, name_part(name), battery);
}

TEST(Status, ReadsEveryUnitAtOnceAndPrintsThemInInputOrderWithTheSystem) {
    SimInProcess sim(configs({{DeviceType::Tx, "Stage left"},
                              {DeviceType::Rx, "Front fill"},
                              {DeviceType::Rx, ""},
                              {DeviceType::Rp, "Tower", SimLink::unlinked()}}));
    ASSERT_EQ(sim.error(), "");
    const Args args{
        "--http-port", std::to_string(WEB_PORT), "status", sim.addr(2), sim.addr(0), sim.addr(1),
        sim.addr(3)};
    const auto f = kavrel(args);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(f.err, "") << describe(args, f);
    EXPECT_EQ(
        steady(f.out),
        rx_block(sim.addr(2), "", "41%") + tx_block(sim.addr(0), "Stage left", "linked") +
            rx_block(sim.addr(1), "Front fill", "64% (charging)") +
            fmt::format(
                "RP  {3}  \"Tower\"\n"
                "    firmware     HMI 4.0 · KAVREL 1.6 (protocol 4.0)\n"
                "    link         not linked\n"
                "    channel      149 · zone Europe (unlicensed)\n"
                "    power (TPC)  5\n"
                "    interface    Analog\n"
                "    battery      external power · temperature normal (raw 900)\n"
                "    audio        mute off · delay 0.00 ms (0 samples) [off] · RX attenuator off\n"
                "    options      Dravel off · auto reboot off\n"
                "\n"
                "System\n"
                "  TX {0} \"Stage left\" · channel 149\n"
                "     ├ RX {2} · signal N/55\n"
                "     └ RX {1} \"Front fill\" · signal N/55\n"
                "  RP {3} \"Tower\": not linked\n"
                "\n",
                sim.addr(0), sim.addr(1), sim.addr(2), sim.addr(3)))
        << describe(args, f);
}

TEST(Status, ANameIsReadOnlyWhenAskedAndOnlyWithinItsLimit) {
    // The module accepts the connection and never answers.
    SilentServer module(Endpoint(own_loopback(0), WEB_PORT));
    SimInProcess sim(configs({{.type = DeviceType::Tx, .name = "x", .web = false}}));
    ASSERT_EQ(sim.error(), "");
    const auto port = std::to_string(WEB_PORT);
    for (const auto& args :
         std::vector<Args>{{"--http-port", port, "status", "--no-names", sim.addr(0)},
                           {"--http-port", port, "status", sim.addr(0)}}) {
        const auto f = kavrel(args);
        EXPECT_EQ(f.status, 0) << describe(args, f);
        EXPECT_EQ(f.out, tx_block(sim.addr(0))) << describe(args, f);
        EXPECT_EQ(f.err, "") << describe(args, f);
        // Asked only without --no-names.
        EXPECT_EQ(module.accepted(), args.size() == 5 ? 0 : 1) << describe(args, f);
    }
}

TEST(Status, AUnitThatFailsHasItsLineInItsPlace) {
    SimInProcess sim(configs({{.type = DeviceType::Tx, .name = "Stage left"}}));
    ASSERT_EQ(sim.error(), "");
    const auto gone = fmt::format("127.0.0.1:{}", refusing_port());
    const auto refused = std::make_error_code(std::errc::connection_refused).message();
    // One that answers only TCP: its handshake never comes.
    SilentServer mute(Endpoint(asio::ip::address_v4::loopback(), 0));
    const Args args{"--http-port", std::to_string(WEB_PORT), "status", gone, sim.addr(0),
                    mute.addr()};
    const auto f = kavrel(args);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(f.err, "") << describe(args, f);
    EXPECT_EQ(
        f.out,
        fmt::format("{}: I/O error: {}\n\n", gone, refused) + tx_block(sim.addr(0), "Stage left") +
            fmt::format("{0}: timed out waiting for {0} to send its version\n\n", mute.addr()))
        << describe(args, f);

    // Every unit failing is still a success of the command.
    const Args none{"status", gone};
    const auto g = kavrel(none);
    EXPECT_EQ(g.status, 0) << describe(none, g);
    EXPECT_EQ(g.out, fmt::format("{}: I/O error: {}\n\n", gone, refused)) << describe(none, g);
}

TEST(Status, TheSameUnitTwiceIsReadTwice) {
    SimInProcess sim(configs({{.type = DeviceType::Tx, .name = "Stage left"},
                              {.type = DeviceType::Rx, .name = "Front fill"}}));
    ASSERT_EQ(sim.error(), "");
    const Args args{"--http-port", std::to_string(WEB_PORT), "status", sim.addr(1), sim.addr(1)};
    const auto f = kavrel(args);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    const auto block = rx_block(sim.addr(1), "Front fill", "64% (charging)");
    const auto line =
        fmt::format("  RX {} \"Front fill\": linked to a TX not listed here (02:4B:41:56:00:01)\n",
                    sim.addr(1));
    EXPECT_EQ(steady(f.out), block + block + "System\n" + line + line + "\n") << describe(args, f);
}

TEST(Status, AnOldUnitShowsWhatItsDialectReports) {
    SimProcess sim({"tx"}, {"--protocol", "1"});
    const Args args{"status", "--no-names", sim.addr(0)};
    const auto f = kavrel(args);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(f.err, "") << describe(args, f);
    EXPECT_EQ(f.out, fmt::format("TX  {}\n"
                                 "    firmware     HMI 1.1 · KAVREL 1.6 (protocol 1)\n"
                                 "    link         not linked · own MAC 02:4B:41:56:00:01\n"
                                 "    channel      149\n"
                                 "    power (TPC)  5\n"
                                 "    interface    Analog\n"
                                 "    battery      88%\n"
                                 "    audio        mute n/a\n"
                                 "    options      Dravel off\n"
                                 "\n",
                                 sim.addr(0)))
        << describe(args, f);
}

TEST(Status, RefusesAnyTextThatIsNoAddressBeforeContactingAUnit) {
    SilentServer unit(Endpoint(asio::ip::address_v4::loopback(), 0));
    const auto good = unit.addr();
    struct Row {
        Args targets;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{"unit.local", good}, "\"unit.local\" is not an IP address (or IP:PORT)"},
        {{good, " 127.0.0.1", good}, "\" 127.0.0.1\" is not an IP address (or IP:PORT)"},
        {{good, "a\"b", "c"}, "\"a\\\"b\" is not an IP address (or IP:PORT)"},
    };
    for (const auto& row : rows) {
        Args args{"status"};
        args.insert(args.end(), row.targets.begin(), row.targets.end());
        expect_failure(args, row.message);
    }
    EXPECT_EQ(unit.accepted(), 0);
}

// The parser takes "[a,b]" for a list of values, so this text never reaches the command as typed.
TEST(Status, RefusesAnIpv6AddressInBracketsWithoutAPort) {
    expect_failure({"status", "--no-names", "[::1]"},
                   "\"[::1]\" is not an IP address (or IP:PORT)");
    expect_failure({"status", "--no-names", "[127.0.0.1:1,127.0.0.1:2]"},
                   "\"[127.0.0.1:1,127.0.0.1:2]\" is not an IP address (or IP:PORT)");
}

TEST(Status, WithoutAddressesItReadsTheUnitsThatAnswerDiscovery) {
    // Discovered units are reached on the control port, each on an address of its own.
    SimInProcess sim(configs({{.type = DeviceType::Tx, .name = "Stage left"},
                              {.type = DeviceType::Rx, .name = "Front fill"}},
                             client::CONTROL_PORT));
    ASSERT_EQ(sim.error(), "");
    const auto port = std::to_string(WEB_PORT);
    DiscoveryLock lock;
    const Args args{"--http-port",    port,       "status",        "--time", "1", "--target",
                    sim.discovery(1), "--target", sim.discovery(0)};
    const auto f = kavrel(args);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(without_port_warning(f.err), "") << describe(args, f);
    const auto tx = own_loopback(0).to_string() + ":10001";
    const auto rx = own_loopback(1).to_string() + ":10001";
    EXPECT_EQ(steady(f.out), tx_block(tx, "Stage left", "linked") +
                                 rx_block(rx, "Front fill", "64% (charging)") +
                                 fmt::format("System\n"
                                             "  TX {0} \"Stage left\" · channel 149\n"
                                             "     └ RX {1} \"Front fill\" · signal N/55\n"
                                             "\n",
                                             tx, rx))
        << describe(args, f);

    // Addresses given: no discovery, so its options are not even read.
    const Args given{"status", "--no-names", "--target", "unit.local", "--time", "100", tx};
    const auto g = kavrel(given);
    EXPECT_EQ(g.status, 0) << describe(given, g);
    EXPECT_TRUE(g.out.starts_with("TX  " + tx + "\n")) << describe(given, g);
}

TEST(Status, FailsWhenDiscoveryFindsNothingOrCannotRun) {
    DiscoveryLock lock;
    const Args args{"status", "--time", "0.3", "--target", silent_target()};
    const auto f = kavrel(args);
    EXPECT_EQ(f.status, 1) << describe(args, f);
    EXPECT_EQ(f.out, "") << describe(args, f);
    EXPECT_EQ(without_port_warning(f.err),
              "error: no units found (pass addresses to skip discovery)\n")
        << describe(args, f);
    expect_failure({"status", "--target", "127.0.0.1:9", "--target", "unit.local"},
                   "\"unit.local\" is not an IP address");
}

}  // namespace
}  // namespace kavrel::test
