#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
#include "client/text.hpp"

namespace {

namespace asio = boost::asio;
using namespace kavrel::client;
using namespace kavrel::client::sim;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using kavrel::proto::Command;
constexpr auto decode = &Command::decode;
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

Bytes bytes(std::string_view text) {
    auto b = parse_hex(text);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(Bytes{});
}

std::array<std::uint8_t, 5> request(std::string_view text) {
    const auto b = bytes(text);
    std::array<std::uint8_t, 5> r{};
    for (std::size_t i = 0; i < r.size() && i < b.size(); ++i)
        r[i] = b[i];
    return r;
}

// The jitter read off this clock is 2.
const auto FIXED_CLOCK = [] { return std::chrono::system_clock::time_point(1002ms); };

SimOptions fast_options() {
    SimOptions o;
    o.link_delay = 30ms;
    o.restart_delay = 20ms;
    o.report_interval = 40ms;
    o.wall_clock = FIXED_CLOCK;
    return o;
}

SimUnitConfig unit(DeviceType type, Dialect dialect = Dialect::V4_0,
                   SimLink link = SimLink::first_tx()) {
    SimUnitConfig c;
    c.device_type = type;
    c.dialect = dialect;
    c.link = link;
    return c;
}

Mac mac(std::uint8_t nn) {
    return {0x02, 0x4B, 0x41, 0x56, 0x00, nn};
}

kavrel::proto::LinkMac link_mac(std::uint8_t nn) {
    return {mac(nn)};
}

// ---- Link targets and the world as it starts

TEST(SimLink, Target) {
    struct Row {
        const char* name;
        DeviceType type;
        SimLink link;
        std::size_t count;
        std::optional<std::size_t> first_tx;
        std::optional<std::size_t> expected;
    };
    const Row rows[] = {
        {"first tx", DeviceType::Rx, SimLink::first_tx(), 3, 0, 0},
        {"first tx later in list", DeviceType::Rp, SimLink::first_tx(), 3, 2, 2},
        {"first tx without any", DeviceType::Rx, SimLink::first_tx(), 3, std::nullopt,
         std::nullopt},
        {"to index", DeviceType::Rx, SimLink::to(2), 3, 0, 2},
        {"to a receiver is taken as is", DeviceType::Rx, SimLink::to(1), 3, 0, 1},
        {"to outside the list", DeviceType::Rx, SimLink::to(3), 3, 0, std::nullopt},
        {"unlinked", DeviceType::Rx, SimLink::unlinked(), 3, 0, std::nullopt},
        {"a transmitter follows nobody", DeviceType::Tx, SimLink::to(1), 3, 0, std::nullopt},
        {"nor the first transmitter", DeviceType::Tx, SimLink::first_tx(), 3, 0, std::nullopt},
    };
    for (const auto& row : rows) {
        auto config = unit(row.type, Dialect::V4_0, row.link);
        EXPECT_EQ(SimLink::target(config, row.count, row.first_tx), row.expected) << row.name;
    }
}

struct StartRow {
    const char* name;
    std::vector<SimUnitConfig> configs;
    std::size_t index;
    LinkStatus link;
    kavrel::proto::LinkMac link_mac;
    std::uint8_t channel;
};

SimUnitConfig with_channel(SimUnitConfig c, std::uint8_t channel) {
    c.channel = channel;
    return c;
}

TEST(World, StartingLinks) {
    const auto rx = [](SimLink link, std::uint8_t ch) {
        return with_channel(unit(DeviceType::Rx, Dialect::V4_0, link), ch);
    };
    const auto tx = [](std::uint8_t ch) { return with_channel(unit(DeviceType::Tx), ch); };
    const StartRow rows[] = {
        {"first tx without a transmitter",
         {rx(SimLink::first_tx(), 36)},
         0,
         LinkStatus::NoLink,
         {},
         36},
        {"to outside the list", {tx(149), rx(SimLink::to(5), 36)}, 1, LinkStatus::NoLink, {}, 36},
        {"transmitter with a link of its own",
         {with_channel(unit(DeviceType::Tx, Dialect::V4_0, SimLink::to(1)), 149),
          rx(SimLink::unlinked(), 36)},
         0,
         LinkStatus::NoLink,
         {},
         149},
        {"followed transmitter",
         {tx(149), rx(SimLink::first_tx(), 36)},
         0,
         LinkStatus::Linked,
         {},
         149},
        {"follower takes the transmitter's channel",
         {tx(149), rx(SimLink::first_tx(), 36), rx(SimLink::first_tx(), 40)},
         2,
         LinkStatus::Linked,
         link_mac(1),
         149},
        {"follower of a receiver",
         {tx(149), rx(SimLink::unlinked(), 36), rx(SimLink::to(1), 40)},
         2,
         LinkStatus::Linked,
         link_mac(2),
         36},
        {"the receiver followed keeps its own link",
         {tx(149), rx(SimLink::unlinked(), 36), rx(SimLink::to(1), 40)},
         1,
         LinkStatus::NoLink,
         {},
         36},
        {"transmitter followed by no one",
         {tx(149), rx(SimLink::unlinked(), 36)},
         0,
         LinkStatus::NoLink,
         {},
         149},
    };
    for (const auto& row : rows) {
        auto world = World::build(row.configs);
        const auto& u = world->units.at(row.index);
        EXPECT_EQ(u.status.link, row.link) << row.name;
        EXPECT_EQ(u.link_mac, row.link_mac) << row.name;
        EXPECT_EQ(u.status.channel, row.channel) << row.name;
    }
}

TEST(World, StartingValuesByIndexAndKind) {
    // Nine units, so that the lists of starting values wrap around.
    std::vector<SimUnitConfig> configs{unit(DeviceType::Tx)};
    for (int i = 1; i < 9; ++i)
        configs.push_back(unit(i == 4 ? DeviceType::Rp : DeviceType::Rx));
    configs[2].rp_signal = 41;
    const auto world = World::build(configs);

    struct Row {
        std::size_t index;
        kavrel::proto::Battery battery;
        std::int16_t temperature;
        std::uint8_t tx_signal;
    };
    using kavrel::proto::BatteryLevel;
    const Row rows[] = {
        {0, {BatteryLevel::of_percent(88), false}, 1500, 44},
        {1, {BatteryLevel::of_percent(64), true}, 1500, 38},
        {2, {BatteryLevel::of_percent(41), false}, 1500, 50},
        {3, {BatteryLevel::of_percent(77), false}, 1500, 16},
        {4, {BatteryLevel::external_power(), false}, 900, 47},
        {5, {BatteryLevel::of_percent(14), false}, 1500, 29},
        {6, {BatteryLevel::of_percent(58), false}, 1500, 44},
        {7, {BatteryLevel::of_percent(35), true}, 1500, 38},
        {8, {BatteryLevel::of_percent(88), false}, 1500, 50},
    };
    for (const auto& row : rows) {
        const auto& u = world->units[row.index];
        EXPECT_EQ(u.status.battery, row.battery) << row.index;
        EXPECT_EQ(u.temperature, row.temperature) << row.index;
        EXPECT_EQ(u.tx_signal, row.tx_signal) << row.index;
        EXPECT_EQ(u.mac, mac(std::uint8_t(row.index + 1))) << row.index;
        EXPECT_EQ(u.tpc, 5);
        EXPECT_EQ(u.status.mute, false);
        EXPECT_EQ(u.status.zone, Zone::of(Zone::EuropeUnlicensed));
        EXPECT_EQ(u.status.rx_attenuator, false);
        EXPECT_EQ(u.status.auto_reboot, false);
        EXPECT_EQ(u.status.delay, std::nullopt);
        EXPECT_FALSE(u.status.dravel);
        EXPECT_EQ(u.delay, 0u);
        EXPECT_FALSE(u.delay_active);
    }
    EXPECT_EQ(world->units[2].rp_signal, 41);
    EXPECT_EQ(world->units[1].rp_signal, 0);
}

TEST(World, CommandLineDefault) {
    const auto world = World::build(std::vector{unit(DeviceType::Tx), unit(DeviceType::Rx)});
    const auto& tx = world->units[0];
    const auto& rx = world->units[1];
    EXPECT_EQ(tx.status.link, LinkStatus::Linked);
    EXPECT_EQ(tx.status.channel, 149);
    EXPECT_EQ(tx.status.battery.level, kavrel::proto::BatteryLevel::of_percent(88));
    EXPECT_EQ(rx.status.link, LinkStatus::Linked);
    EXPECT_EQ(rx.link_mac, link_mac(1));
    EXPECT_EQ(rx.status.battery,
              (kavrel::proto::Battery{kavrel::proto::BatteryLevel::of_percent(64), true}));
    EXPECT_EQ(rx.temperature, 1500);
    EXPECT_EQ(rx.tx_signal, 38);
}

TEST(World, HandshakeByDialect) {
    struct Row {
        Dialect dialect;
        std::array<std::uint8_t, 4> handshake;
    };
    const Row rows[] = {
        {Dialect::V1, {1, 1, 1, 6}},   {Dialect::V2_0, {2, 0, 1, 6}}, {Dialect::V2_1, {2, 1, 1, 6}},
        {Dialect::V3_0, {3, 0, 1, 6}}, {Dialect::V4_0, {4, 0, 1, 6}},
    };
    for (const auto& row : rows) {
        const auto world = World::build(std::vector{unit(DeviceType::Rx, row.dialect)});
        EXPECT_EQ(world->units[0].handshake, row.handshake) << debug(row.dialect);
        EXPECT_EQ(world->units[0].dialect, row.dialect);
    }
}

TEST(World, Macs) {
    struct Row {
        std::size_t index;
        Mac unit;
        Mac wifi;
    };
    const Row rows[] = {
        {0, {0x02, 0x4B, 0x41, 0x56, 0x00, 0x01}, {0x00, 0x80, 0xA3, 0x5A, 0x00, 0x01}},
        {1, {0x02, 0x4B, 0x41, 0x56, 0x00, 0x02}, {0x00, 0x80, 0xA3, 0x5A, 0x00, 0x02}},
        {254, {0x02, 0x4B, 0x41, 0x56, 0x00, 0xFF}, {0x00, 0x80, 0xA3, 0x5A, 0x00, 0xFF}},
        {255, {0x02, 0x4B, 0x41, 0x56, 0x00, 0x00}, {0x00, 0x80, 0xA3, 0x5A, 0x00, 0x00}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(unit_mac(row.index), row.unit) << row.index;
        EXPECT_EQ(wifi_mac(row.index), row.wifi) << row.index;
    }
}

// ---- Requests, jitter and signal

TEST(Decode, EveryRequest) {
    struct Row {
        const char* bytes;
        std::optional<Command> expected;
    };
    const Row rows[] = {
        {"00 00 00 00 00", Command::GetReady{}},
        {"02 00 00 00 00", Command::GetBattery{}},
        {"10 00 00 00 00", Command::GetDelay{}},
        {"16 00 00 00 00", Command::GetSignal{}},
        {"3B 00 00 00 00", Command::GetLinkMac{}},
        {"51 00 00 00 00", Command::GetTpc{}},
        {"19 00 00 00 00", Command::GetMute{}},
        {"2E 00 00 00 00", Command::GetZone{}},
        {"6B 00 00 00 00", Command::GetRxAttenuator{}},
        {"9A 00 00 00 00", Command::GetAutoReboot{}},
        {"0E 01 00 00 00", Command::SetDelayActive{true}},
        {"0E 00 00 00 00", Command::SetDelayActive{false}},
        {"0E 7F 00 00 00", Command::SetDelayActive{true}},
        {"11 80 32 02 00", Command::SetDelay{144000}},
        {"11 00 00 00 80", Command::SetDelay{0x8000'0000u}},
        {"17 01 00 00 00", Command::SetAutoSignal{true}},
        {"1A 00 00 00 00", Command::Mute{true}},
        {"1B 00 00 00 00", Command::Mute{false}},
        {"2F 01 00 00 00", Command::SetZone{Zone::of(Zone::Usa)}},
        {"2F 04 00 00 00", Command::SetZone{Zone::of(Zone::EuropeLicensed)}},
        {"2F 09 00 00 00", Command::SetZone{Zone::other_code(9)}},
        {"38 2C 00 00 00", Command::SetChannel{44}},
        {"52 FD 00 00 00", Command::SetTpc{-3}},
        {"6C 01 00 00 00", Command::SetRxAttenuator{true}},
        {"9B 01 00 00 00", Command::SetAutoReboot{true}},
        {"56 00 00 00 00", Command::Identify{}},
        {"37 00 00 00 00", Command::Unlink{}},
        {"99 00 00 00 00", Command::Reboot{}},
        {"95 01 00 00 00", Command::ToggleDravel{}},
        {"95 02 00 00 00", Command::ToggleLinking{}},
        {"95 03 00 00 00", std::nullopt},
        {"95 00 00 00 00", std::nullopt},
        {"79 00 00 00 00", std::nullopt},  // the handshake is answered before decoding
        {"42 00 00 00 00", std::nullopt},
        {"FF FF FF FF FF", std::nullopt},
        // Bytes a command does not use are ignored.
        {"02 11 22 33 44", Command::GetBattery{}},
    };
    for (const auto& row : rows) {
        const auto r = request(row.bytes);
        const auto got = decode(r);
        EXPECT_EQ(got.has_value(), row.expected.has_value()) << row.bytes;
        if (got && row.expected) {
            EXPECT_EQ(debug(*got), debug(*row.expected)) << row.bytes;
        }
    }
}

TEST(Decode, EveryCommandRoundTrips) {
    const Command commands[] = {
        Command::GetReady{},
        Command::GetBattery{},
        Command::GetDelay{},
        Command::GetSignal{},
        Command::GetLinkMac{},
        Command::GetTpc{},
        Command::GetMute{},
        Command::GetZone{},
        Command::GetRxAttenuator{},
        Command::GetAutoReboot{},
        Command::SetDelayActive{true},
        Command::SetDelay{48000},
        Command::SetAutoSignal{true},
        Command::Mute{true},
        Command::Mute{false},
        Command::SetZone{Zone::of(Zone::Canada)},
        Command::SetChannel{149},
        Command::SetTpc{-128},
        Command::SetRxAttenuator{true},
        Command::SetAutoReboot{false},
        Command::Identify{},
        Command::Unlink{},
        Command::ToggleLinking{},
        Command::ToggleDravel{},
        Command::Reboot{},
    };
    for (const auto& c : commands) {
        const auto encoded = c.encode();
        const auto decoded = decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << debug(c);
        EXPECT_EQ(*decoded, c) << debug(c);
    }
}

TEST(Jitter, MillisecondsWithinTheSecondModuloFive) {
    using std::chrono::system_clock;
    struct Row {
        system_clock::time_point at;
        std::uint8_t expected;
    };
    const Row rows[] = {
        {system_clock::time_point(0ms), 0},           {system_clock::time_point(1002ms), 2},
        {system_clock::time_point(1999ms), 4},        {system_clock::time_point(5005ms), 0},
        {system_clock::time_point(123'456'789ms), 4}, {system_clock::time_point(-3ms), 0},
        {system_clock::time_point(-2000ms), 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(jitter(row.at), row.expected)
            << std::chrono::duration_cast<std::chrono::milliseconds>(row.at.time_since_epoch())
                   .count();
    }
}

TEST(UnitSignal, ReadingsByKindLinkAndJitter) {
    struct Row {
        const char* name;
        DeviceType type;
        LinkStatus link;
        std::uint8_t tx_base;
        std::uint8_t rp_base;
        std::uint8_t jitter;
        kavrel::proto::Signal tx;
        kavrel::proto::Signal rp;
    };
    using S = kavrel::proto::Signal;
    const Row rows[] = {
        {"strong base", DeviceType::Rx, LinkStatus::Linked, 44, 0, 4, S{48, PacketLoss::None}, S{}},
        {"strong base, no jitter", DeviceType::Rx, LinkStatus::Linked, 44, 0, 0,
         S{44, PacketLoss::None}, S{}},
        {"weak base, no jitter", DeviceType::Rx, LinkStatus::Linked, 16, 0, 0,
         S{16, PacketLoss::Medium}, S{}},
        {"weak base with jitter", DeviceType::Rx, LinkStatus::Linked, 16, 0, 1,
         S{17, PacketLoss::None}, S{}},
        {"weak base with most jitter", DeviceType::Rx, LinkStatus::Linked, 16, 0, 4,
         S{20, PacketLoss::None}, S{}},
        {"level capped", DeviceType::Rx, LinkStatus::Linked, 54, 0, 3, S{55, PacketLoss::None},
         S{}},
        {"receiver hears the repeater", DeviceType::Rx, LinkStatus::Linked, 38, 41, 2,
         S{40, PacketLoss::None}, S{43, PacketLoss::None}},
        {"weak repeater, no jitter", DeviceType::Rx, LinkStatus::Linked, 38, 10, 0,
         S{38, PacketLoss::None}, S{10, PacketLoss::Medium}},
        {"repeater hears no repeater", DeviceType::Rp, LinkStatus::Linked, 50, 41, 2,
         S{52, PacketLoss::None}, S{}},
        {"transmitter hears nothing", DeviceType::Tx, LinkStatus::Linked, 44, 41, 2, S{}, S{}},
        {"not linked", DeviceType::Rx, LinkStatus::NoLink, 44, 41, 2, S{}, S{}},
        {"linking", DeviceType::Rx, LinkStatus::Linking, 44, 41, 2, S{}, S{}},
        {"no base", DeviceType::Rx, LinkStatus::Linked, 0, 0, 0, S{}, S{}},
    };
    for (const auto& row : rows) {
        Unit u;
        u.status.device_type = row.type;
        u.status.link = row.link;
        u.tx_signal = row.tx_base;
        u.rp_signal = row.rp_base;
        const auto report = u.signal(row.jitter);
        EXPECT_EQ(report.tx, row.tx) << row.name;
        EXPECT_EQ(report.rp, row.rp) << row.name;
    }
}

// ---- One request at a time against a world

class Handle : public ::testing::Test {
  protected:
    // Unit 0 a transmitter, 1 a receiver, 2 a repeater, all following unit 0.
    void build(Dialect dialect = Dialect::V4_0) {
        world_ =
            World::build(std::vector{unit(DeviceType::Tx, dialect), unit(DeviceType::Rx, dialect),
                                     unit(DeviceType::Rp, dialect)});
    }
    void build(std::vector<SimUnitConfig> configs) { world_ = World::build(configs); }

    Outcome send(std::size_t index, std::string_view text, std::uint8_t jitter = 2) {
        const auto r = request(text);
        return handle(*world_, index, r, push_, auto_signal_, jitter);
    }

    std::vector<Push> pushes() {
        std::vector<Push> got;
        while (auto item = pushes_.try_receive()) {
            if (*item)
                got.push_back(**item);
        }
        return got;
    }

    Unit& at(std::size_t i) { return world_->units.at(i); }

    std::shared_ptr<World> world_;
    PushSender push_ = Broadcast<Push>::make(PUSH_CAPACITY);
    Broadcast<Push>::Receiver pushes_ = push_.subscribe();
    bool auto_signal_ = false;
};

std::string replies_text(const Outcome& o) {
    std::string s;
    for (const auto& m : o.replies)
        s += debug(m) + ";";
    return s;
}

TEST_F(Handle, DialectGate) {
    struct Row {
        Dialect dialect;
        const char* request;
        bool answered;
    };
    const Row rows[] = {
        {Dialect::V1, "19 00 00 00 00", false},    // GetMute
        {Dialect::V1, "1A 00 00 00 00", false},    // Mute
        {Dialect::V1, "2E 00 00 00 00", false},    // GetZone
        {Dialect::V1, "2F 01 00 00 00", false},    // SetZone
        {Dialect::V2_0, "19 00 00 00 00", true},   // GetMute
        {Dialect::V2_0, "2F 01 00 00 00", true},   // SetZone
        {Dialect::V2_0, "6B 00 00 00 00", false},  // GetRxAttenuator
        {Dialect::V2_0, "6C 01 00 00 00", false},  // SetRxAttenuator
        {Dialect::V2_1, "6C 01 00 00 00", true},
        {Dialect::V3_0, "9B 01 00 00 00", false},  // SetAutoReboot
        {Dialect::V3_0, "9A 00 00 00 00", false},  // GetAutoReboot
        {Dialect::V4_0, "9B 01 00 00 00", true},
        {Dialect::V1, "00 00 00 00 00", true},  // everything else: every dialect
        {Dialect::V1, "38 24 00 00 00", true},
    };
    for (const auto& row : rows) {
        build(row.dialect);
        const auto before = at(1).reported_status();
        const auto out = send(1, row.request);
        EXPECT_EQ(!out.replies.empty(), row.answered) << debug(row.dialect) << " " << row.request;
        if (!row.answered) {
            EXPECT_EQ(at(1).reported_status(), before) << debug(row.dialect) << " " << row.request;
        }
    }
}

TEST_F(Handle, RepliesAndEffects) {
    using kavrel::proto::Delay;
    struct Row {
        const char* name;
        std::size_t index;
        const char* request;
        std::vector<Message> replies;
        bool restart;
    };
    build();
    const auto status_of = [this](std::size_t i) { return at(i).reported_status(); };
    // The receiver as the rows before the delay rows leave it.
    auto rx_set = status_of(1);
    rx_set.mute = true;
    rx_set.zone = Zone::of(Zone::Canada);
    rx_set.rx_attenuator = true;
    rx_set.auto_reboot = true;
    const auto with_delay = [&](Delay d) {
        auto s = rx_set;
        s.delay = d;
        return s;
    };

    const Row rows[] = {
        {"ready", 0, "00 00 00 00 00", {Message::Ready{status_of(0)}}, false},
        {"battery",
         2,
         "02 00 00 00 00",
         {Message::Battery{{kavrel::proto::BatteryLevel::external_power(), false}, 900}},
         false},
        {"delay", 1, "10 00 00 00 00", {Message::Delay{{0, false}}}, false},
        {"signal",
         1,
         "16 00 00 00 00",
         {Message::Signal{{40, PacketLoss::None}, {0, PacketLoss::None}}},
         false},
        {"transmitter's own MAC", 0, "3B 00 00 00 00", {Message::LinkMac{link_mac(1)}}, false},
        {"receiver's partner MAC", 1, "3B 00 00 00 00", {Message::LinkMac{link_mac(1)}}, false},
        {"receiver has no TPC", 1, "51 00 00 00 00", {}, false},
        {"receiver ignores a TPC", 1, "52 03 00 00 00", {}, false},
        {"repeater TPC", 2, "51 00 00 00 00", {Message::Tpc{5}}, false},
        {"repeater sets TPC", 2, "52 FD 00 00 00", {Message::Tpc{-3}}, false},
        {"repeater has it", 2, "51 00 00 00 00", {Message::Tpc{-3}}, false},
        {"mute", 1, "1A 00 00 00 00", {Message::Mute{true}}, false},
        {"mute read", 1, "19 00 00 00 00", {Message::Mute{true}}, false},
        {"zone", 1, "2F 02 00 00 00", {Message::Zone{Zone::of(Zone::Canada)}}, false},
        {"zone read", 1, "2E 00 00 00 00", {Message::Zone{Zone::of(Zone::Canada)}}, false},
        {"attenuator", 1, "6C 01 00 00 00", {Message::RxAttenuator{true}}, false},
        {"attenuator read", 1, "6B 00 00 00 00", {Message::RxAttenuator{true}}, false},
        {"auto reboot", 1, "9B 01 00 00 00", {Message::AutoReboot{true}}, false},
        {"auto reboot read", 1, "9A 00 00 00 00", {Message::AutoReboot{true}}, false},
        {"delay capped and on",
         1,
         "11 40 0D 03 00",
         {Message::Ready{with_delay(Delay{144000, true})}},
         false},
        {"delay switched off", 1, "0E 00 00 00 00", {Message::Delay{{144000, false}}}, false},
        {"delay of zero is off",
         1,
         "11 00 00 00 00",
         {Message::Ready{with_delay(Delay{0, false})}},
         false},
        {"identify has no reply", 0, "56 00 00 00 00", {}, false},
        {"unknown opcode", 0, "42 00 00 00 00", {}, false},
        {"unknown switch", 0, "95 07 00 00 00", {}, false},
        {"transmitter keeps its link",
         0,
         "37 00 00 00 00",
         {Message::LinkStatus{LinkStatus::Linked}},
         false},
        {"reboot", 2, "99 00 00 00 00", {Message::Ready{status_of(2)}}, true},
    };
    for (const auto& row : rows) {
        const auto out = send(row.index, row.request);
        EXPECT_EQ(replies_text(out), replies_text(Outcome{row.replies, false, false})) << row.name;
        EXPECT_EQ(out.restart, row.restart) << row.name;
        EXPECT_FALSE(out.linking) << row.name;
    }
    EXPECT_EQ(at(1).delay, 0u);
    EXPECT_FALSE(at(1).delay_active);
    EXPECT_TRUE(pushes().empty());
}

TEST_F(Handle, DravelToggleRestartsAndKeepsTheState) {
    build();
    auto out = send(1, "95 01 00 00 00");
    ASSERT_EQ(out.replies.size(), 1u);
    ASSERT_NE(out.replies[0].get<Message::Ready>(), nullptr);
    EXPECT_TRUE(out.replies[0].get<Message::Ready>()->value.dravel);
    EXPECT_TRUE(out.restart);
    EXPECT_TRUE(at(1).status.dravel);
    out = send(1, "95 01 00 00 00");
    EXPECT_FALSE(at(1).status.dravel);
}

TEST_F(Handle, UnlinkDropsAFollowersLink) {
    build();
    const auto out = send(1, "37 00 00 00 00");
    EXPECT_EQ(replies_text(out), debug(Message(Message::LinkStatus{LinkStatus::NoLink})) + ";");
    EXPECT_EQ(at(1).status.link, LinkStatus::NoLink);
    EXPECT_TRUE(at(1).link_mac.is_zero());
    EXPECT_EQ(replies_text(send(1, "3B 00 00 00 00")), debug(Message(Message::LinkMac{{}})) + ";");
}

TEST_F(Handle, AutoSignalFlagIsTheConnections) {
    build();
    auto out = send(1, "17 01 00 00 00", 0);
    EXPECT_TRUE(auto_signal_);
    EXPECT_EQ(replies_text(out), debug(Message(Message::Signal{{38, PacketLoss::None}, {}})) + ";");
    out = send(1, "17 00 00 00 00", 4);
    EXPECT_FALSE(auto_signal_);
    EXPECT_EQ(replies_text(out), debug(Message(Message::Signal{{42, PacketLoss::None}, {}})) + ";");
}

TEST_F(Handle, ChannelChangeCarriesOverToFollowers) {
    // 0 TX, 1 RX following it, 2 RX following it but in linking mode, 3 TX, 4 RX following 3,
    // 5 RP following 0.
    build(std::vector{unit(DeviceType::Tx), unit(DeviceType::Rx), unit(DeviceType::Rx),
                      with_channel(unit(DeviceType::Tx), 36),
                      unit(DeviceType::Rx, Dialect::V4_0, SimLink::to(3)), unit(DeviceType::Rp)});
    EXPECT_TRUE(send(2, "95 02 00 00 00").linking);
    pushes();

    const auto out = send(0, "38 2C 00 00 00");
    EXPECT_EQ(replies_text(out), debug(Message(Message::Channel{44})) + ";");
    const auto got = pushes();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 1u);
    EXPECT_EQ(got[0].second, Message(Message::Channel{44}));
    EXPECT_EQ(got[1].first, 5u);
    EXPECT_EQ(got[1].second, Message(Message::Channel{44}));
    const std::uint8_t channels[] = {44, 44, 149, 36, 36, 44};
    for (std::size_t i = 0; i < std::size(channels); ++i)
        EXPECT_EQ(at(i).status.channel, channels[i]) << i;

    // A follower's own change stays its own.
    send(1, "38 30 00 00 00");
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(at(0).status.channel, 44);
}

TEST_F(Handle, LinkingModeAndResolution) {
    build(std::vector{with_channel(unit(DeviceType::Tx), 100),
                      unit(DeviceType::Rx, Dialect::V4_0, SimLink::unlinked()),
                      unit(DeviceType::Rp, Dialect::V4_0, SimLink::unlinked())});
    send(0, "2F 01 00 00 00");  // the transmitter's zone goes to whoever links to it
    EXPECT_EQ(at(0).status.link, LinkStatus::NoLink);

    auto out = send(0, "95 02 00 00 00");
    EXPECT_TRUE(out.linking);
    EXPECT_EQ(replies_text(out), debug(Message(Message::LinkStatus{LinkStatus::Linking})) + ";");
    out = send(1, "95 02 00 00 00");
    EXPECT_TRUE(out.linking);
    EXPECT_EQ(at(1).status.link, LinkStatus::Linking);

    resolve_links(*world_, push_);
    EXPECT_EQ(at(1).status.link, LinkStatus::Linked);
    EXPECT_EQ(at(1).link_mac, link_mac(1));
    EXPECT_EQ(at(1).status.channel, 100);
    EXPECT_EQ(at(1).status.zone, Zone::of(Zone::Usa));
    EXPECT_EQ(at(2).status.link, LinkStatus::NoLink);   // was not in linking mode
    EXPECT_EQ(at(0).status.link, LinkStatus::Linking);  // stays until switched off
    const auto got = pushes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Push{1, Message::LinkStatus{LinkStatus::Linked}}));

    out = send(0, "95 02 00 00 00");
    EXPECT_FALSE(out.linking);
    EXPECT_EQ(replies_text(out), debug(Message(Message::LinkStatus{LinkStatus::Linked})) + ";");

    // Once its follower has unlinked, a transmitter leaving linking mode is not linked.
    send(1, "37 00 00 00 00");
    send(0, "95 02 00 00 00");
    out = send(0, "95 02 00 00 00");
    EXPECT_EQ(replies_text(out), debug(Message(Message::LinkStatus{LinkStatus::NoLink})) + ";");
}

TEST_F(Handle, LeavingLinkingModeBeforeAnyTransmitter) {
    struct Row {
        const char* name;
        SimLink link;
        LinkStatus after;
    };
    const Row rows[] = {
        {"had a partner", SimLink::first_tx(), LinkStatus::Linked},
        {"had none", SimLink::unlinked(), LinkStatus::NoLink},
    };
    for (const auto& row : rows) {
        build(std::vector{unit(DeviceType::Tx), unit(DeviceType::Rx, Dialect::V4_0, row.link)});
        send(1, "95 02 00 00 00");
        resolve_links(*world_, push_);  // no transmitter in linking mode: nothing happens
        EXPECT_EQ(at(1).status.link, LinkStatus::Linking) << row.name;
        const auto out = send(1, "95 02 00 00 00");
        EXPECT_EQ(at(1).status.link, row.after) << row.name;
        EXPECT_EQ(replies_text(out), debug(Message(Message::LinkStatus{row.after})) + ";")
            << row.name;
    }
    EXPECT_TRUE(pushes().empty());
}

TEST_F(Handle, TransmitterLeavingLinkingModeCountsUnlinkedFollowersToo) {
    build();
    // The receiver goes into linking mode (and so is not Linked) but keeps the link MAC.
    send(1, "95 02 00 00 00");
    send(2, "37 00 00 00 00");
    send(0, "95 02 00 00 00");
    const auto out = send(0, "95 02 00 00 00");
    EXPECT_EQ(replies_text(out), debug(Message(Message::LinkStatus{LinkStatus::Linked})) + ";");
}

TEST_F(Handle, TheFirstTransmitterInLinkingModeWins) {
    build(std::vector{unit(DeviceType::Rx, Dialect::V4_0, SimLink::unlinked()),
                      with_channel(unit(DeviceType::Tx), 36), unit(DeviceType::Tx)});
    send(2, "95 02 00 00 00");
    send(1, "95 02 00 00 00");
    send(0, "95 02 00 00 00");
    resolve_links(*world_, push_);
    EXPECT_EQ(at(0).link_mac, link_mac(2));
    EXPECT_EQ(at(0).status.channel, 36);
}

// ---- Live simulators on 127.0.0.1

// A simulator on a pool of threads, with blocking test clients beside it.
class Live : public ::testing::Test {
  protected:
    // Every task ends once the simulator is dropped and its peers have closed; a task still
    // running after that is a fault of the simulator.
    ~Live() override {
        sim_.reset();
        auto joined = std::async(std::launch::async, [this] { pool_.join(); });
        if (joined.wait_for(BOUND) != std::future_status::ready) {
            ADD_FAILURE() << "tasks still running after the simulator and its peers are gone";
            pool_.stop();
        }
        joined.wait();
    }

    const std::vector<SimUnitInfo>& start(const std::vector<SimUnitConfig>& configs,
                                          SimOptions options = fast_options()) {
        auto sim = Simulator::start(pool_.get_executor(), configs, std::move(options));
        EXPECT_TRUE(sim.has_value()) << (sim ? "" : sim.error().message());
        if (sim)
            sim_.emplace(std::move(*sim));
        static const std::vector<SimUnitInfo> none;
        return sim_ ? sim_->units() : none;
    }

    // Runs the coroutine `f` on the pool and waits for it.
    template <typename F>
    void run(F f) {
        asio::co_spawn(pool_, std::move(f), asio::use_future).get();
    }

    asio::thread_pool pool_{4};
    std::optional<Simulator> sim_;
};

// A blocking client whose every wait is bounded.
class Raw {
  public:
    explicit Raw(const Endpoint& at) : socket_(io_) {
        boost::system::error_code ec;
        socket_.connect(at, ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    void send(std::string_view text) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes(text)), ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    // Exactly `n` bytes, or what arrived before the bound ran out.
    Bytes read(std::size_t n, std::chrono::milliseconds bound = BOUND) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readable(left))
                break;
            std::array<std::uint8_t, 512> buf{};
            const auto r = ::recv(socket_.native_handle(), buf.data(),
                                  std::min(buf.size(), n - got.size()), 0);
            if (r <= 0)
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + r);
        }
        return got;
    }

    std::string read_hex(std::size_t n) { return hex(read(n)); }

    // True when nothing arrives for `time` and the connection stays open.
    bool quiet(std::chrono::milliseconds time = QUIET) { return !readable(time); }

    // True when the peer closes the connection within the bound, sending nothing more.
    bool closed() {
        if (!readable(BOUND))
            return false;
        std::uint8_t b = 0;
        return ::recv(socket_.native_handle(), &b, 1, 0) == 0;
    }

  private:
    bool readable(std::chrono::milliseconds time) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, int(time.count())) > 0;
    }

    asio::io_context io_;
    tcp::socket socket_;
};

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

TEST_F(Live, RequestsAreCutFromTheStreamInFives) {
    // Unit 0: a transmitter followed by unit 1, so it reports itself linked.
    const auto units = start({unit(DeviceType::Tx), unit(DeviceType::Rp)});
    ASSERT_EQ(units.size(), 2u);
    Raw raw(units[0].addr);
    // Two requests and the start of a third in one write.
    raw.send("00 00 00 00 00 51 00 00 00 00 51 00");
    EXPECT_EQ(raw.read_hex(7), "01 95 06 58 30 53 05");
    EXPECT_TRUE(raw.quiet());
    raw.send("00 00");
    EXPECT_TRUE(raw.quiet());
    raw.send("00 79 00 00 00 00");  // ends the third; then a handshake after other requests
    EXPECT_EQ(raw.read_hex(7), "53 05 7A 04 00 01 06");
}

TEST_F(Live, UnknownAndUnsupportedRequestsGetNoReply) {
    const auto units = start({unit(DeviceType::Tx, Dialect::V1)});
    ASSERT_EQ(units.size(), 1u);
    Raw raw(units[0].addr);
    const char* silent[] = {"42 00 00 00 00", "19 00 00 00 00", "1A 00 00 00 00", "2F 01 00 00 00",
                            "95 00 00 00 00"};
    for (const auto* r : silent) {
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
    Raw other(units[0].addr);
    // What follows the reboot in the same write is dropped with the connection.
    raw.send("99 00 00 00 00 51 00 00 00 00");
    EXPECT_EQ(raw.read_hex(5), "01 95 05 58 30");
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
    for (int i = 0; i < 100 && seen != "53 05"; ++i) {
        const auto head = raw.read(1);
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
    Raw rx2(units[2].addr);
    // Each connection has subscribed to the pushes once it answers.
    for (auto* r : {&tx, &rx_a, &rx_b, &rx2}) {
        r->send("3B 00 00 00 00");
        EXPECT_EQ(r->read_hex(7), "3D 02 4B 41 56 00 01");
    }
    tx.send("38 2C 00 00 00");
    EXPECT_EQ(tx.read_hex(2), "2D 2C");
    EXPECT_EQ(rx_a.read_hex(2), "2D 2C");
    EXPECT_EQ(rx_b.read_hex(2), "2D 2C");
    EXPECT_EQ(rx2.read_hex(2), "2D 2C");
    EXPECT_TRUE(tx.quiet());
}

TEST_F(Live, EmptyListStartsNothing) {
    const auto units = start({});
    EXPECT_TRUE(sim_.has_value());
    EXPECT_TRUE(units.empty());
}

TEST_F(Live, AddressInUseFailsTheStart) {
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto second = unit(DeviceType::Rx);
    second.addr = taken.local_endpoint();
    auto sim = Simulator::start(pool_.get_executor(), std::vector{unit(DeviceType::Tx), second},
                                fast_options());
    ASSERT_FALSE(sim.has_value());
    EXPECT_EQ(sim.error(), std::errc::address_in_use);
}

TEST_F(Live, GivenPortsAreUsed) {
    // Find a free port, free it, and ask for it.
    std::uint16_t port = 0;
    {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = probe.local_endpoint().port();
    }
    auto config = unit(DeviceType::Tx);
    config.addr = Endpoint(asio::ip::address_v4::loopback(), port);
    const auto units = start({config});
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].addr, config.addr);
    EXPECT_EQ(units[0].mac, mac(1));
    EXPECT_EQ(units[0].wifi_mac, wifi_mac(0));
    EXPECT_EQ(units[0].device_type, DeviceType::Tx);
    EXPECT_FALSE(units[0].discovery.has_value());
    EXPECT_FALSE(units[0].web.has_value());
}

TEST_F(Live, WifiModuleAddressIsReported) {
    auto config = unit(DeviceType::Tx);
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
    ASSERT_EQ(open.read_hex(2), "53 05");

    sim_.reset();
    // The listener closes on its own strand, soon after the drop.
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + BOUND;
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

    open.send("51 00 00 00 00");
    EXPECT_EQ(open.read_hex(2), "53 05");
}

// Sends `payload` from a fresh socket on 127.0.0.1 and returns what comes back, and from where.
std::pair<Bytes, udp::endpoint> ask(const udp::endpoint& to, const Bytes& payload,
                                    std::chrono::milliseconds bound) {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.send_to(asio::buffer(payload), to);
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, int(bound.count())) <= 0)
        return {};
    std::array<std::uint8_t, 256> buf{};
    udp::endpoint from;
    const auto n = socket.receive_from(asio::buffer(buf), from);
    return {Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(n)), from};
}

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
        const auto [reply, from] = ask(at, row.query, row.answered ? BOUND : QUIET);
        if (row.answered) {
            EXPECT_EQ(hex(reply), answer) << row.name;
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
    o.poll_interval.reset();
    o.idle_timeout.reset();
    return o;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits until `done()` holds, at most BOUND.
template <typename Pred>
asio::awaitable<bool> eventually(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + BOUND;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        co_await sleep_for(5ms);
    }
    co_return true;
}

#define CO_ASSERT_TRUE(cond)                         \
    if (!(cond)) {                                   \
        ADD_FAILURE() << "assertion failed: " #cond; \
        co_return;                                   \
    }

// The three units every session test runs against: 0 a transmitter, 1 a receiver on Dante
// hearing a repeater at base 16, 2 a repeater on AES3; both follow unit 0.
std::vector<SimUnitConfig> trio(Dialect d) {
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
    const auto from = [d](Dialect since, auto value) {
        return d >= since ? std::optional(value) : std::nullopt;
    };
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
    s.link_mac = link_mac(1);
    switch (index) {
        case 0:
            s.tpc = 5;
            s.temperature = from(Dialect::V3_0, std::int16_t(1500));
            break;
        case 1:
            status.device_type = DeviceType::Rx;
            status.interface = InterfaceType::Dante;
            status.battery = Battery{BatteryLevel::of_percent(64), true};
            status.delay = Delay{0, false};
            s.delay = Delay{0, false};
            s.temperature = from(Dialect::V3_0, std::int16_t(1500));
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
            s.signal = SignalPair{{52, PacketLoss::None}, {0, PacketLoss::None}};
            break;
    }
    s.status = status;
    return s;
}

void expect_state(const DeviceState& got, const DeviceState& want, const std::string& what) {
    ASSERT_TRUE(got.status.has_value()) << what;
    EXPECT_EQ(debug(*got.status), debug(*want.status)) << what;
    EXPECT_EQ(got.tpc, want.tpc) << what;
    EXPECT_EQ(got.temperature, want.temperature) << what;
    EXPECT_EQ(got.delay, want.delay) << what;
    EXPECT_EQ(got.signal, want.signal) << what;
    EXPECT_EQ(got.link_mac, want.link_mac) << what;
}

class SimSessions : public Live, public ::testing::WithParamInterface<Dialect::Value> {};

asio::awaitable<std::optional<Session>> open(const Endpoint& at, SessionOptions options) {
    auto s = co_await Session::connect(at, options);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    if (!s)
        co_return std::nullopt;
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
        CO_ASSERT_TRUE(co_await rx->refresh());
        CO_ASSERT_TRUE(co_await rp->refresh());

        // The transmitter's channel change reaches both followers' sessions unasked.
        auto reply = co_await tx->send(Command::SetChannel{44});
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, std::optional<Message>(Message::Channel{44}));
        EXPECT_TRUE(co_await eventually([&] { return rx->state().status->channel == 44; }));
        EXPECT_TRUE(co_await eventually([&] { return rp->state().status->channel == 44; }));

        CO_ASSERT_TRUE(co_await tx->send(Command::SetTpc{-3}));
        CO_ASSERT_TRUE(co_await rx->send(Command::SetDelay{200'000}));
        EXPECT_EQ(rx->state().delay, (kavrel::proto::Delay{144'000, true}));
        CO_ASSERT_TRUE(co_await rx->send(Command::SetDelayActive{false}));
        EXPECT_EQ(rx->state().delay, (kavrel::proto::Delay{144'000, false}));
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
    configs[1].link = SimLink::unlinked();
    configs[2].link = SimLink::unlinked();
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

        auto reply = co_await tx->send(Command::ToggleLinking{});
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, std::optional<Message>(Message::LinkStatus{LinkStatus::Linking}));
        reply = co_await rx->send(Command::ToggleLinking{});
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, std::optional<Message>(Message::LinkStatus{LinkStatus::Linking}));

        // The link comes unasked, once the link delay has passed.
        EXPECT_TRUE(
            co_await eventually([&] { return rx->state().status->link == LinkStatus::Linked; }));
        CO_ASSERT_TRUE(co_await rx->send(Command::GetLinkMac{}));
        EXPECT_EQ(rx->state().link_mac, link_mac(1));
        auto state = co_await rx->refresh();
        CO_ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->status->channel, 100);
        EXPECT_EQ(state->signal, (SignalPair{{40, PacketLoss::None}, {18, PacketLoss::None}}));

        reply = co_await tx->send(Command::ToggleLinking{});
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, std::optional<Message>(Message::LinkStatus{LinkStatus::Linked}));

        reply = co_await rx->send(Command::Unlink{});
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, std::optional<Message>(Message::LinkStatus{LinkStatus::NoLink}));
        EXPECT_EQ(rx->state().status->link, LinkStatus::NoLink);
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
        auto events = rx->subscribe();
        for (const auto& row : rows) {
            if (d >= row.needs)
                continue;
            auto refused = co_await rx->send(row.command);
            CO_ASSERT_TRUE(!refused.has_value());
            const auto* unsupported = refused.error().get<Error::Unsupported>();
            CO_ASSERT_TRUE(unsupported != nullptr);
            EXPECT_EQ(unsupported->needs, row.needs) << debug(row.command);
            EXPECT_EQ(unsupported->has, d) << debug(row.command);

            // Sent anyway, the unit stays silent and changes nothing.
            const auto bytes = row.command.encode();
            std::vector<std::uint8_t> expect{row.reply_code};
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
        for (const Command command :
             {Command(Command::Reboot{}), Command(Command::ToggleDravel{})}) {
            auto s = co_await open(units[1].addr, session_options());
            CO_ASSERT_TRUE(s.has_value());
            auto events = s->subscribe();
            auto reply = co_await s->send(command);
            CO_ASSERT_TRUE(reply.has_value());
            CO_ASSERT_TRUE(reply->has_value());
            EXPECT_NE((*reply)->get<Message::Ready>(), nullptr) << debug(command);
            bool closed = false;
            EXPECT_TRUE(co_await eventually([&] {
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
        EXPECT_TRUE(state->status->dravel);
    });
}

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
        EXPECT_EQ(state->link_mac, link_mac(1));
    });
}

}  // namespace
