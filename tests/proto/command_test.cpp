/*
 * Pins the five-byte request form of the commands in both directions, along with their reply
 * codes, oldest dialect, debug text and equality. Most tests walk the shared table from rows(), so
 * one row added there is checked for encoding, decoding, replies, dialect and name at once.
 * Requests that do not map one to one onto a command, such as those with stray argument bytes or
 * unknown opcodes, have their own list in DecodeOtherBytes, because encoding the result would not
 * give the same bytes back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "proto/command.hpp"

namespace kavrel::proto {
namespace {

using Request = std::array<std::uint8_t, 5>;
using C = Command;

struct Row {
    Command command;
    // The opcode comes first and the argument starts at byte 1, filled up with zeros. Delays go
    // out low byte first: 48000 is 0xBB80 and becomes 80 BB 00 00, and 144000 is 0x23280 and
    // becomes 80 32 02 00. A negative SetTpc argument is two's complement, so -3 is FD and -128 is
    // 80.
    Request bytes;
    // Compared in order, so SetZone needs 0x30 before 0x2F. Empty where the command lists no
    // reply, as for Identify.
    std::vector<std::uint8_t> replies;
    Dialect::Value min_dialect;
    // Expected debug text, also shown as the trace of a failing row. The part before the first
    // bracket must be the command's name.
    const char* debug;
};

// One row per command as the unit sees it, then the argument edge cases.
const std::vector<Row>& rows() {
    // Built on the first call and shared by the tests, which only read it. Row order does not
    // matter to them, but each row must survive a full round trip, so a request whose command
    // encodes to different bytes does not belong here.
    static const std::vector<Row> table = {
        {C::GetReady{}, {0x00, 0x00, 0x00, 0x00, 0x00}, {0x01}, Dialect::V1, "GetReady"},
        {C::GetBattery{}, {0x02, 0x00, 0x00, 0x00, 0x00}, {0x03}, Dialect::V1, "GetBattery"},
        {C::GetDelay{}, {0x10, 0x00, 0x00, 0x00, 0x00}, {0x12}, Dialect::V1, "GetDelay"},
        {C::GetSignal{}, {0x16, 0x00, 0x00, 0x00, 0x00}, {0x18}, Dialect::V1, "GetSignal"},
        {C::GetLinkMac{}, {0x3B, 0x00, 0x00, 0x00, 0x00}, {0x3D}, Dialect::V1, "GetLinkMac"},
        {C::GetTpc{}, {0x51, 0x00, 0x00, 0x00, 0x00}, {0x53}, Dialect::V1, "GetTpc"},
        {C::GetMute{}, {0x19, 0x00, 0x00, 0x00, 0x00}, {0x1C}, Dialect::V2_0, "GetMute"},
        {C::GetZone{}, {0x2E, 0x00, 0x00, 0x00, 0x00}, {0x30, 0x2F}, Dialect::V2_0, "GetZone"},
        {C::GetRxAttenuator{},
         {0x6B, 0x00, 0x00, 0x00, 0x00},
         {0x6D},
         Dialect::V2_1,
         "GetRxAttenuator"},
        {C::GetAutoReboot{},
         {0x9A, 0x00, 0x00, 0x00, 0x00},
         {0x9C},
         Dialect::V4_0,
         "GetAutoReboot"},
        {C::SetDelayActive{true},
         {0x0E, 0x01, 0x00, 0x00, 0x00},
         {0x01, 0x12},
         Dialect::V1,
         "SetDelayActive(true)"},
        {C::SetDelay{48'000},
         {0x11, 0x80, 0xBB, 0x00, 0x00},
         {0x01},
         Dialect::V1,
         "SetDelay(48000)"},
        {C::SetAutoSignal{true},
         {0x17, 0x01, 0x00, 0x00, 0x00},
         {0x18},
         Dialect::V1,
         "SetAutoSignal(true)"},
        {C::Mute{true}, {0x1A, 0x00, 0x00, 0x00, 0x00}, {0x1C}, Dialect::V2_0, "Mute(true)"},
        {C::SetZone{Zone::of(Zone::Usa)},
         {0x2F, 0x01, 0x00, 0x00, 0x00},
         {0x30, 0x2F},
         Dialect::V2_0,
         "SetZone(Usa)"},
        {C::SetChannel{149},
         {0x38, 0x95, 0x00, 0x00, 0x00},
         {0x2D},
         Dialect::V1,
         "SetChannel(149)"},
        {C::SetTpc{-3}, {0x52, 0xFD, 0x00, 0x00, 0x00}, {0x53}, Dialect::V1, "SetTpc(-3)"},
        {C::SetRxAttenuator{true},
         {0x6C, 0x01, 0x00, 0x00, 0x00},
         {0x6D},
         Dialect::V2_1,
         "SetRxAttenuator(true)"},
        {C::SetAutoReboot{true},
         {0x9B, 0x01, 0x00, 0x00, 0x00},
         {0x9C},
         Dialect::V4_0,
         "SetAutoReboot(true)"},
        {C::Identify{}, {0x56, 0x00, 0x00, 0x00, 0x00}, {}, Dialect::V1, "Identify"},
        {C::Unlink{}, {0x37, 0x00, 0x00, 0x00, 0x00}, {0x09}, Dialect::V1, "Unlink"},
        {C::ToggleLinking{}, {0x95, 0x02, 0x00, 0x00, 0x00}, {0x09}, Dialect::V1, "ToggleLinking"},
        {C::ToggleDravel{}, {0x95, 0x01, 0x00, 0x00, 0x00}, {0x01}, Dialect::V1, "ToggleDravel"},
        {C::Reboot{}, {0x99, 0x00, 0x00, 0x00, 0x00}, {0x01}, Dialect::V1, "Reboot"},

        {C::SetDelayActive{false},
         {0x0E, 0x00, 0x00, 0x00, 0x00},
         {0x01, 0x12},
         Dialect::V1,
         "SetDelayActive(false)"},
        {C::SetDelay{0}, {0x11, 0x00, 0x00, 0x00, 0x00}, {0x01}, Dialect::V1, "SetDelay(0)"},
        {C::SetDelay{144'000},
         {0x11, 0x80, 0x32, 0x02, 0x00},
         {0x01},
         Dialect::V1,
         "SetDelay(144000)"},
        // Bit 31 is written as given, not masked like the delay word.
        {C::SetDelay{0x8000'0001},
         {0x11, 0x01, 0x00, 0x00, 0x80},
         {0x01},
         Dialect::V1,
         "SetDelay(2147483649)"},
        {C::SetDelay{0xFFFF'FFFF},
         {0x11, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x01},
         Dialect::V1,
         "SetDelay(4294967295)"},
        {C::SetAutoSignal{false},
         {0x17, 0x00, 0x00, 0x00, 0x00},
         {0x18},
         Dialect::V1,
         "SetAutoSignal(false)"},
        {C::Mute{false}, {0x1B, 0x00, 0x00, 0x00, 0x00}, {0x1C}, Dialect::V2_0, "Mute(false)"},
        {C::SetZone{Zone::of(Zone::None)},
         {0x2F, 0x00, 0x00, 0x00, 0x00},
         {0x30, 0x2F},
         Dialect::V2_0,
         "SetZone(None)"},
        {C::SetZone{Zone::of(Zone::Canada)},
         {0x2F, 0x02, 0x00, 0x00, 0x00},
         {0x30, 0x2F},
         Dialect::V2_0,
         "SetZone(Canada)"},
        {C::SetZone{Zone::of(Zone::EuropeUnlicensed)},
         {0x2F, 0x03, 0x00, 0x00, 0x00},
         {0x30, 0x2F},
         Dialect::V2_0,
         "SetZone(EuropeUnlicensed)"},
        {C::SetZone{Zone::of(Zone::EuropeLicensed)},
         {0x2F, 0x04, 0x00, 0x00, 0x00},
         {0x30, 0x2F},
         Dialect::V2_0,
         "SetZone(EuropeLicensed)"},
        {C::SetZone{Zone::other_code(9)},
         {0x2F, 0x09, 0x00, 0x00, 0x00},
         {0x30, 0x2F},
         Dialect::V2_0,
         "SetZone(Other(9))"},
        {C::SetChannel{36}, {0x38, 0x24, 0x00, 0x00, 0x00}, {0x2D}, Dialect::V1, "SetChannel(36)"},
        {C::SetChannel{255},
         {0x38, 0xFF, 0x00, 0x00, 0x00},
         {0x2D},
         Dialect::V1,
         "SetChannel(255)"},
        {C::SetTpc{10}, {0x52, 0x0A, 0x00, 0x00, 0x00}, {0x53}, Dialect::V1, "SetTpc(10)"},
        {C::SetTpc{0}, {0x52, 0x00, 0x00, 0x00, 0x00}, {0x53}, Dialect::V1, "SetTpc(0)"},
        {C::SetTpc{-128}, {0x52, 0x80, 0x00, 0x00, 0x00}, {0x53}, Dialect::V1, "SetTpc(-128)"},
        {C::SetRxAttenuator{false},
         {0x6C, 0x00, 0x00, 0x00, 0x00},
         {0x6D},
         Dialect::V2_1,
         "SetRxAttenuator(false)"},
        {C::SetAutoReboot{false},
         {0x9B, 0x00, 0x00, 0x00, 0x00},
         {0x9C},
         Dialect::V4_0,
         "SetAutoReboot(false)"},
    };
    return table;
}

TEST(Command, TableCoversEveryCommand) {
    // Holds variant indices, so the edge-case rows of one command count once: the five SetDelay
    // rows add a single entry.
    std::set<std::size_t> seen;
    for (const auto& r : rows())
        seen.insert(r.command.value.index());
    // Fails when a command joins the variant without a row in the table.
    EXPECT_EQ(seen.size(), std::variant_size_v<Command::Variant>);
    // The fixed count also catches a command dropped from the variant together with its rows,
    // which the comparison above would let through.
    EXPECT_EQ(seen.size(), 24u);
}

TEST(Command, Encode) {
    for (const auto& r : rows()) {
        SCOPED_TRACE(r.debug);
        // Mute puts its argument in the opcode, 0x1A for true and 0x1B for false, and leaves the
        // argument bytes zero; the two toggles share 0x95 and differ in byte 1.
        EXPECT_EQ(r.command.encode(), r.bytes);
    }
}

// The same rows read back: each request decodes to its command and encodes to its bytes again.
TEST(Command, Decode) {
    for (const auto& r : rows()) {
        SCOPED_TRACE(r.debug);
        const auto decoded = Command::decode(r.bytes);
        // The lines below dereference the result, so a row that does not decode must end the test
        // here.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, r.command);
        // A second check that does not lean on the equality operator: an argument cut short on the
        // way in, such as SetDelay without bit 31, would show in the bytes.
        EXPECT_EQ(decoded->encode(), r.bytes);
    }
}

TEST(Command, DecodeOtherBytes) {
    struct Other {
        Request bytes;
        std::optional<Command> command;
    };
    const Other others[] = {
        // Argument bytes a command does not use are ignored.
        {{0x02, 0x11, 0x22, 0x33, 0x44}, C::GetBattery{}},
        {{0x1A, 0x01, 0x00, 0x00, 0x00}, C::Mute{true}},
        {{0x38, 0x24, 0xFF, 0xFF, 0xFF}, C::SetChannel{36}},
        // Any non-zero byte switches on.
        {{0x0E, 0x7F, 0x00, 0x00, 0x00}, C::SetDelayActive{true}},
        {{0x6C, 0xFF, 0x00, 0x00, 0x00}, C::SetRxAttenuator{true}},
        // The two switches behind one opcode, and neither.
        {{0x95, 0x02, 0x07, 0x00, 0x00}, C::ToggleLinking{}},
        {{0x95, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
        {{0x95, 0x03, 0x00, 0x00, 0x00}, std::nullopt},
        // Reply codes and the handshake are no requests.
        {{0x01, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
        {{0x79, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(o.command ? debug(*o.command) : "none");
        const auto decoded = Command::decode(o.bytes);
        // Both sides must agree before the values are compared; after this, a decoded value means
        // the expected one is there to dereference too.
        ASSERT_EQ(decoded.has_value(), o.command.has_value());
        if (decoded) {
            EXPECT_EQ(*decoded, *o.command);
        }
    }
}

TEST(Command, ReplyCodes) {
    for (const auto& r : rows()) {
        SCOPED_TRACE(r.debug);
        const auto codes = r.command.reply_codes();
        // Copied into a vector so that length, order and codes are compared in one step, with an
        // empty result for Identify.
        EXPECT_EQ(std::vector<std::uint8_t>(codes.begin(), codes.end()), r.replies);
    }
}

TEST(Command, MinDialect) {
    for (const auto& r : rows()) {
        SCOPED_TRACE(r.debug);
        EXPECT_EQ(Dialect::Value(r.command.min_dialect()), r.min_dialect);
    }
}

TEST(Command, DebugAndName) {
    for (const auto& r : rows()) {
        SCOPED_TRACE(r.debug);
        EXPECT_EQ(debug(r.command), r.debug);
        const std::string text = r.debug;
        // Without a bracket find gives npos and substr keeps the whole text, so GetReady stays as
        // it is. SetZone(Other(9)) is cut at the first bracket and gives SetZone.
        EXPECT_EQ(r.command.name(), text.substr(0, text.find('(')));
    }
}

TEST(Command, Equality) {
    struct Pair {
        Command a;
        Command b;
        bool equal;
    };
    // Covers equal and different arguments of one command, and different commands with the same
    // argument: SetDelayActive and SetAutoSignal both hold true and still differ. A zone made by
    // other_code(9) must equal the one made by from_code(9).
    const Pair pairs[] = {
        {C::GetReady{}, C::GetReady{}, true},
        {C::GetReady{}, C::GetBattery{}, false},
        {C::ToggleLinking{}, C::ToggleDravel{}, false},
        {C::Mute{true}, C::Mute{true}, true},
        {C::Mute{true}, C::Mute{false}, false},
        {C::SetDelayActive{true}, C::SetAutoSignal{true}, false},
        {C::SetDelay{48'000}, C::SetDelay{48'000}, true},
        {C::SetDelay{48'000}, C::SetDelay{48'001}, false},
        {C::SetZone{Zone::other_code(9)}, C::SetZone{Zone::from_code(9)}, true},
        {C::SetZone{Zone::of(Zone::Usa)}, C::SetZone{Zone::of(Zone::Canada)}, false},
        {C::SetTpc{-3}, C::SetTpc{-3}, true},
        {C::SetTpc{-3}, C::SetTpc{3}, false},
        {C::SetChannel{36}, C::SetChannel{40}, false},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(debug(p.a) + " vs " + debug(p.b));
        EXPECT_EQ(p.a == p.b, p.equal);
        // Both operand orders are tried, so a comparison that is not symmetric fails.
        EXPECT_EQ(p.b == p.a, p.equal);
    }
}

}  // namespace
}  // namespace kavrel::proto
