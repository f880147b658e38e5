// The simulator's world, request by request: link targets, the starting state, decoding,
// jitter and signal, and one request at a time against a world.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/sim.hpp"
#include "client/sim/world.hpp"
#include "sim_support.hpp"

namespace {

using namespace kavrel::client;
using namespace kavrel::client::sim;
using namespace kavrel::test;
using namespace std::chrono_literals;
using kavrel::proto::Command;
// Binds the static decode function to a short name, so the tests can write decode(r) as though it
// were a free function. This works because Command::decode has a single overload; a second one
// would leave auto nothing definite to deduce.
constexpr auto decode = &Command::decode;
using kavrel::proto::DeviceType;
using kavrel::proto::Dialect;
using kavrel::proto::InterfaceType;
using kavrel::proto::LinkStatus;
using kavrel::proto::Message;
using kavrel::proto::PacketLoss;
using kavrel::proto::Zone;

// Turns hex text into the fixed five-byte request that decode and handle take. Text with fewer
// than five bytes is filled up with zeros, and bytes past the fifth are dropped without an error,
// so a row that is too long would not show up as a failure here.
std::array<std::uint8_t, 5> request(std::string_view text) {
    const auto b = bytes(text);
    std::array<std::uint8_t, 5> r{};
    for (std::size_t i = 0; i < r.size() && i < b.size(); ++i)
        r[i] = b[i];
    return r;
}

// ---- Link targets and the world as it starts

TEST(SimLink, Target) {
    // Here count is the length of the unit list and first_tx the index of its first transmitter,
    // empty when there is none. An empty expected value means that the unit ends up following
    // nobody.
    struct Row {
        const char* name;
        DeviceType type;
        SimLink link;
        std::size_t count;
        std::optional<std::size_t> first_tx;
        std::optional<std::size_t> expected;
    };
    // With a count of 3 the valid indices are 0 to 2, so to(3) is the nearest value outside the
    // list. The two transmitter rows use links that would resolve for a receiver, to 1 and to 0,
    // which shows that the unit's own kind overrides its link setting.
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
        // The target is worked out from this one config, the count and first_tx. The function is
        // not given the other units, so it can check that an index is in range but not what kind
        // of unit sits there.
        auto config = unit(row.type, Dialect::V4_0, row.link);
        EXPECT_EQ(SimLink::target(config, row.count, row.first_tx), row.expected) << row.name;
    }
}

// One starting world and what a single unit in it should look like: index picks the unit out of
// configs, and the remaining fields are its expected state. An empty link_mac stands for a unit
// that holds no partner's MAC.
struct StartRow {
    const char* name;
    std::vector<SimUnitConfig> configs;
    std::size_t index;
    LinkStatus link;
    kavrel::proto::LinkMac link_mac;
    std::uint8_t channel;
};

// Takes the config by value and returns the changed copy, so calls can be nested inside the tables
// below without named variables.
SimUnitConfig with_channel(SimUnitConfig c, std::uint8_t channel) {
    c.channel = channel;
    return c;
}

TEST(World, StartingLinks) {
    const auto rx = [](SimLink link, std::uint8_t ch) {
        return with_channel(unit(DeviceType::Rx, Dialect::V4_0, link), ch);
    };
    const auto tx = [](std::uint8_t ch) { return with_channel(unit(DeviceType::Tx), ch); };
    // The units get different channels (149, 36, 40) so that the expected value tells where a
    // channel came from. In "follower of a receiver", unit 2 asks for 40 but ends on 36, the
    // channel of unit 1, and holds MAC 2. Being followed makes a transmitter Linked, though its
    // link_mac stays empty; a receiver that is followed stays NoLink.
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

// Builds a world with one transmitter, one repeater and receivers, then checks which starting
// values depend on a unit's position, which on its kind, and which are the same throughout.
TEST(World, StartingValuesByIndexAndKind) {
    // Nine units, so that the lists of starting values wrap around.
    std::vector<SimUnitConfig> configs{unit(DeviceType::Tx)};
    // Index 4 becomes a repeater, so its row can show the kind overriding the position: external
    // power and 900, where the other units have a percentage and 1500.
    for (int i = 1; i < 9; ++i)
        configs.push_back(unit(i == 4 ? DeviceType::Rp : DeviceType::Rx));
    // The repeater signal comes from the config and not from a list. Unit 2 is given 41 and the
    // check at the end expects it back, while unit 1, left as it was, stays at 0.
    configs[2].rp_signal = 41;
    const auto world = World::build(configs);

    struct Row {
        std::size_t index;
        kavrel::proto::Battery battery;
        std::int16_t temperature;
        std::uint8_t tx_signal;
    };
    using kavrel::proto::BatteryLevel;
    // The two lists wrap at different places. The signal values repeat after six units, so index 6
    // has 44 again like index 0, while the battery values repeat after eight, so index 8 is back
    // at 88 percent. A world of eight units or fewer would not reach the second wrap.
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
        // From here on the expected values do not come from the row: they hold for all nine units
        // whatever their position or kind.
        EXPECT_EQ(u.tpc, 5);
        EXPECT_EQ(u.status.mute, false);
        EXPECT_EQ(u.status.zone, Zone::of(Zone::EuropeUnlicensed));
        EXPECT_EQ(u.status.rx_attenuator, false);
        EXPECT_EQ(u.status.auto_reboot, false);
        // The delay in the status starts out empty, while the unit's own delay below is 0 and off.
        // Keep the two apart: a GetDelay request to a fresh unit is still expected to answer 0 and
        // off.
        EXPECT_EQ(u.status.delay, std::nullopt);
        EXPECT_FALSE(u.status.dravel);
        EXPECT_EQ(u.delay, 0u);
        EXPECT_FALSE(u.delay_active);
    }
    EXPECT_EQ(world->units[2].rp_signal, 41);
    EXPECT_EQ(world->units[1].rp_signal, 0);
}

// One transmitter and one receiver with the default link and no channel set. The receiver follows
// unit 0, which makes both Linked, and the receiver holds MAC 1 because the last byte of a MAC is
// the unit's index plus one.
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

// The first two handshake bytes follow the dialect and the last two are 1 and 6 for all five. V1
// answers 1, 1 where one might expect 1, 0, so the bytes cannot be derived from the dialect's name
// alone.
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

// The last byte is the index plus one, cut to eight bits. Index 254 gives 0xFF; index 255 gives
// 256, which wraps to 0x00 without a carry into the byte before it. Unit and wifi MACs share that
// last byte and differ in their fixed prefix.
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
    // An empty expected value means that the bytes decode to no command at all.
    struct Row {
        const char* bytes;
        std::optional<Command> expected;
    };
    // Multi-byte values are little-endian: 80 32 02 00 is 0x00023280, or 144000. Decoding applies
    // no upper limit, so 0x80000000 comes through whole and capping is left to handle. Flags are
    // true for a nonzero byte (7F as well as 01), the TPC byte is signed (FD is 253 - 256 = -3),
    // and a zone code without a name is kept as other_code. Opcode 95 picks its toggle by the
    // second byte, where 1 and 2 are known and 0 and 3 are refused.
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
        // The presence check above does not stop the test when it fails, so both sides are tested
        // again before they are dereferenced. Otherwise one wrong row would read an empty
        // optional.
        if (got && row.expected) {
            EXPECT_EQ(debug(*got), debug(*row.expected)) << row.bytes;
        }
    }
}

// Checks encode and decode against each other, so it would miss a mistake made the same way in
// both; the fixed bytes in the test above cover that. The TPC of -128 is the lowest value a signed
// byte holds and must survive the trip through an unsigned one.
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
        // This has to be an ASSERT, since the next line dereferences the result.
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
    // For 1999ms the part within the second is 999, and 999 modulo 5 is 4. Times before the epoch
    // must give 0: for -3ms a plain remainder in C++ would be -3, which does not fit the unsigned
    // result.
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

// Feeds a unit's two base levels and a jitter into Unit::signal. A reading needs a Linked unit
// that is not a transmitter, and the repeater reading also needs a receiver. In the remaining
// cases the reading is the default S{}.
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
    // A reading is base plus jitter, capped at 55: 54 + 3 gives 55, not 57. Loss turns Medium when
    // the base is weak and the jitter is 0, so 16 + 0 is Medium but 16 + 1 is None. A base of 0
    // means nothing is heard and gets no jitter added: in the first row the repeater reading stays
    // S{} although the jitter is 4.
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
        // The unit is filled in by hand instead of through World::build, which allows combinations
        // that a built world would not start with, such as a linked transmitter with a repeater
        // base.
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
        // Replaces the whole world, so a test may call build once per row and start afresh. The
        // push channel, its receiver and the auto signal flag belong to the fixture and carry over
        // from one world to the next within a test.
        world_ =
            World::build(std::vector{unit(DeviceType::Tx, dialect), unit(DeviceType::Rx, dialect),
                                     unit(DeviceType::Rp, dialect)});
    }
    void build(std::vector<SimUnitConfig> configs) { world_ = World::build(configs); }

    // Passes one request to handle for the unit at index and returns its outcome. The default
    // jitter of 2 matches fixed_clock, so a base of 38 reads as 40 unless a test passes another
    // value.
    Outcome send(std::size_t index, std::string_view text, std::uint8_t jitter = 2) {
        const auto r = request(text);
        return handle(*world_, index, r, push_, auto_signal_, jitter);
    }

    // Drains what has been pushed since the last call, so calling it and ignoring the result
    // clears the way for a later count. An empty outer value ends the loop; an item that is there
    // but holds no push is skipped, so the result counts real pushes.
    std::vector<Push> pushes() {
        std::vector<Push> got;
        while (auto item = pushes_.try_receive()) {
            if (*item)
                got.push_back(**item);
        }
        return got;
    }

    // The reference points into the current world and dangles after the next build.
    Unit& at(std::size_t i) { return world_->units.at(i); }

    std::shared_ptr<World> world_;
    PushSender push_ = Broadcast<Push>::make(PUSH_CAPACITY);
    // Must stay declared after push_, because members are initialised in order of declaration and
    // this one subscribes to it. Subscribing here, before a test sends anything, lets the receiver
    // see the pushes from the first request on.
    Broadcast<Push>::Receiver pushes_ = push_.subscribe();
    // Lives outside the world, as it belongs to a connection and not to a unit; handle changes it
    // in place.
    bool auto_signal_ = false;
};

// Joins the printed replies with a semicolon after each, so one comparison covers their number,
// order and content. No replies give an empty string.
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
    // Sent to the receiver, unit 1. Mute and zone requests are answered from V2_0 on, the
    // attenuator from V2_1 and auto reboot in V4_0 but not yet in V3_0. The last two rows show
    // that other requests, such as GetReady and SetChannel, pass even in V1.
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
        // A refused request must also leave the unit as it was; a missing reply alone would not
        // show that a set request had no effect.
        if (!row.answered) {
            EXPECT_EQ(at(1).reported_status(), before) << debug(row.dialect) << " " << row.request;
        }
    }
}

// Sends the rows in order to one world without rebuilding it, so a row sees what earlier rows
// changed: "mute read" relies on "mute", and "repeater has it" on "repeater sets TPC". Moving or
// removing a row can break those after it.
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
    // Set by hand because the table below is built in full before the first request is sent.
    // Reading the unit's status there would give its starting values, not those in force when the
    // delay rows run.
    rx_set.mute = true;
    rx_set.zone = Zone::of(Zone::Canada);
    rx_set.rx_attenuator = true;
    rx_set.auto_reboot = true;
    const auto with_delay = [&](Delay d) {
        auto s = rx_set;
        s.delay = d;
        return s;
    };

    // 40 0D 03 00 is 200000, which is capped to 144000. Setting a nonzero delay also switches it
    // on, switching it off keeps the 144000, and setting zero switches it off. SetDelay answers
    // with a full Ready, SetDelayActive with just the delay. The reboot row can use unit 2's
    // starting status because the rows before it change nothing there but its TPC, which is not
    // part of that status.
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
        // The Outcome here just wraps the expected replies for printing; its two flags are not
        // compared and are checked separately below.
        EXPECT_EQ(replies_text(out), replies_text(Outcome{row.replies, false, false})) << row.name;
        EXPECT_EQ(out.restart, row.restart) << row.name;
        EXPECT_FALSE(out.linking) << row.name;
    }
    EXPECT_EQ(at(1).delay, 0u);
    EXPECT_FALSE(at(1).delay_active);
    // A unit that sends a request gets its answer as a reply. None of these rows may cause a push.
    EXPECT_TRUE(pushes().empty());
}

TEST_F(Handle, DravelToggleRestartsAndKeepsTheState) {
    build();
    auto out = send(1, "95 01 00 00 00");
    ASSERT_EQ(out.replies.size(), 1u);
    // get returns null when the reply is of another kind, so this has to stop the test before the
    // pointer is used.
    ASSERT_NE(out.replies[0].get<Message::Ready>(), nullptr);
    EXPECT_TRUE(out.replies[0].get<Message::Ready>()->value.dravel);
    // The handler does not restart anything itself; it asks its caller to. The toggled flag is
    // therefore already in the world, and the second request finds it set and flips it back.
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
    // A follower without a link answers with an all-zero MAC. A transmitter differs here: it
    // answers with its own.
    EXPECT_EQ(replies_text(send(1, "3B 00 00 00 00")), debug(Message(Message::LinkMac{{}})) + ";");
}

TEST_F(Handle, AutoSignalFlagIsTheConnections) {
    build();
    // Switching the flag either way is answered at once with a reading. The base is 38, so a
    // jitter of 0 gives 38 here and a jitter of 4 gives 42 below.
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
    // Throws away anything pushed so far, so that the count below covers the channel change alone.
    pushes();

    const auto out = send(0, "38 2C 00 00 00");
    EXPECT_EQ(replies_text(out), debug(Message(Message::Channel{44})) + ";");
    const auto got = pushes();
    // Pushes go to units 1 and 5, in index order. Unit 0 asked for the change and gets a reply
    // instead, and unit 2 is passed over because it is in linking mode.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 1u);
    EXPECT_EQ(got[0].second, Message(Message::Channel{44}));
    EXPECT_EQ(got[1].first, 5u);
    EXPECT_EQ(got[1].second, Message(Message::Channel{44}));
    // Unit 2 keeps 149, and units 3 and 4 keep 36, since unit 4 took the channel of unit 3 when
    // the world was built.
    const std::uint8_t channels[] = {44, 44, 149, 36, 36, 44};
    for (std::size_t i = 0; i < std::size(channels); ++i)
        EXPECT_EQ(at(i).status.channel, channels[i]) << i;

    // A follower's own change stays its own.
    send(1, "38 30 00 00 00");
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(at(0).status.channel, 44);
}

TEST_F(Handle, LinkingModeAndResolution) {
    // Channel 100 and the zone set below both differ from what the other units start with, so
    // finding them on unit 1 later proves that they came from the transmitter. Nobody follows unit
    // 0 yet, hence its NoLink.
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

    // Entering linking mode links nobody by itself. The test calls this step directly, standing in
    // for the caller that acts on the linking flag.
    resolve_links(*world_, push_);
    EXPECT_EQ(at(1).status.link, LinkStatus::Linked);
    EXPECT_EQ(at(1).link_mac, link_mac(1));
    EXPECT_EQ(at(1).status.channel, 100);
    EXPECT_EQ(at(1).status.zone, Zone::of(Zone::Usa));
    EXPECT_EQ(at(2).status.link, LinkStatus::NoLink);   // was not in linking mode
    EXPECT_EQ(at(0).status.link, LinkStatus::Linking);  // stays until switched off
    const auto got = pushes();
    // One push, for the receiver that became linked. The transmitter's status did not change, so
    // nothing is announced for it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Push{1, Message::LinkStatus{LinkStatus::Linked}}));

    // The same request leaves the mode again. The transmitter's status is then worked out afresh:
    // unit 1 now holds its MAC, so it becomes Linked although it was NoLink before entering.
    out = send(0, "95 02 00 00 00");
    EXPECT_FALSE(out.linking);
    EXPECT_EQ(replies_text(out), debug(Message(Message::LinkStatus{LinkStatus::Linked})) + ";");

    // Once its follower has unlinked, a transmitter leaving linking mode is not linked.
    send(1, "37 00 00 00 00");
    send(0, "95 02 00 00 00");
    out = send(0, "95 02 00 00 00");
    EXPECT_EQ(replies_text(out), debug(Message(Message::LinkStatus{LinkStatus::NoLink})) + ";");
}

// A receiver that gives up linking falls back on the partner it had. Its link MAC outlives linking
// mode, and whether there is one decides between Linked and NoLink.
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
    // The fixture's receiver outlives each rebuild, so this one check covers both rows.
    EXPECT_TRUE(pushes().empty());
}

TEST_F(Handle, TransmitterLeavingLinkingModeCountsUnlinkedFollowersToo) {
    build();
    // The receiver goes into linking mode (and so is not Linked) but keeps the link MAC.
    send(1, "95 02 00 00 00");
    // With the repeater unlinked, the receiver is the one follower left, and its status is
    // Linking. The Linked result below can therefore only come from comparing link MACs, not from
    // looking for units that are Linked.
    send(2, "37 00 00 00 00");
    send(0, "95 02 00 00 00");
    const auto out = send(0, "95 02 00 00 00");
    EXPECT_EQ(replies_text(out), debug(Message(Message::LinkStatus{LinkStatus::Linked})) + ";");
}

TEST_F(Handle, TheFirstTransmitterInLinkingModeWins) {
    build(std::vector{unit(DeviceType::Rx, Dialect::V4_0, SimLink::unlinked()),
                      with_channel(unit(DeviceType::Tx), 36), unit(DeviceType::Tx)});
    // Unit 2 enters linking mode before unit 1, yet unit 1 must win: the first transmitter is the
    // one with the lowest index, not the one that asked first. MAC 2 and channel 36 both identify
    // unit 1.
    send(2, "95 02 00 00 00");
    send(1, "95 02 00 00 00");
    send(0, "95 02 00 00 00");
    resolve_links(*world_, push_);
    EXPECT_EQ(at(0).link_mac, link_mac(2));
    EXPECT_EQ(at(0).status.channel, 36);
}

}  // namespace
