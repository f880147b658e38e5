/*
 * Checks the message and status formats of kavrel::proto in both directions, mostly from tables of
 * rows. A row pairs a dialect and a value with the expected bytes, and a test loops over the
 * table, calls encode or parse and compares. Bytes that work both ways sit in the round-trip
 * tables; where one direction drops or fills in something, the row goes into a parse-only or
 * encode-only table. Two exhaustive loops then check that whatever parses survives encoding, and
 * the remaining tests pin the errors for short frames and the exact texts. Tables are built anew
 * on each call, so rows never depend on one another.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/error.hpp"
#include "proto/message.hpp"
#include "tests/proto/dialects.hpp"

namespace kavrel::proto {
namespace {

// Shorthand for a battery with a percentage level. External power and unknown are separate kinds
// of level, so rows that need them build the Battery by hand.
constexpr Battery percent(std::uint8_t p, bool charging = false) {
    return Battery{BatteryLevel::of_percent(p), charging};
}

// Gives each byte as two uppercase digits and a space, so {0x03, 0xE4} becomes "03 E4 " and an
// empty frame an empty string. Comparing these strings instead of the byte vectors makes a failed
// expectation print readable frames. Because of the trailing space, the traces below append "in "
// without a space of their own.
std::string hex(const Bytes& b) {
    std::string out;
    for (auto byte : b)
        out += fmt::format("{:02X} ", byte);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Messages other than the status record

struct MessageRow {
    // Part of the row because one message can have different bytes per dialect: a battery frame
    // takes two bytes up to V2_1 and four from V3_0 on.
    Dialect dialect;
    Message message;
    Bytes bytes;
};

// Rows that hold alike in every dialect.
void for_every_dialect(std::vector<MessageRow>& rows, const Message& m, const Bytes& b) {
    for (const auto d : ALL_DIALECTS)
        rows.push_back({d, m, b});
}

// Encoding gives exactly these bytes and parsing them gives the message back.
std::vector<MessageRow> round_trip_rows() {
    std::vector<MessageRow> rows;
    // These dialects end the frame after the battery byte, so the temperature has to be nullopt
    // for the parsed message to compare equal. Bit 7 of that byte is the charging flag and the low
    // seven bits are the level: 0xE4 is 0x80 + 0x64, charging at 100 percent. The value 0x65, one
    // above 100, means external power.
    for (const auto d : {Dialect::V1, Dialect::V2_0, Dialect::V2_1}) {
        rows.push_back({d, Message::Battery{percent(100, true), std::nullopt}, {0x03, 0xE4}});
        rows.push_back({d, Message::Battery{percent(0), std::nullopt}, {0x03, 0x00}});
        rows.push_back({d,
                        Message::Battery{{BatteryLevel::external_power(), false}, std::nullopt},
                        {0x03, 0x65}});
    }
    // From V3_0 on a signed 16-bit temperature follows, low byte first: -240 is 0xFF10 and goes
    // out as 10 FF, while 0x1234 goes out as 34 12.
    for (const auto d : {Dialect::V3_0, Dialect::V4_0}) {
        rows.push_back({d, Message::Battery{percent(100, true), -240}, {0x03, 0xE4, 0x10, 0xFF}});
        rows.push_back({d, Message::Battery{percent(85), 0x1234}, {0x03, 0x55, 0x34, 0x12}});
        // 0xE6 is the charging flag plus 0x66, the code for an unknown level. Unlike external
        // power, an unknown level keeps its charging flag.
        rows.push_back(
            {d, Message::Battery{{BatteryLevel::unknown(), true}, 0}, {0x03, 0xE6, 0x00, 0x00}});
        // The lowest 16-bit value, 0x8000, shows that the two bytes are read as signed; an
        // unsigned reading would give 32768.
        rows.push_back({d, Message::Battery{percent(1), -32768}, {0x03, 0x01, 0x00, 0x80}});
    }
    // Link codes start at 1: no link, linked, linking. Code 0 also parses as no link but is never
    // what encoding writes for it, so it belongs in parse_rows.
    for_every_dialect(rows, Message::LinkStatus{LinkStatus::NoLink}, {0x09, 0x01});
    for_every_dialect(rows, Message::LinkStatus{LinkStatus::Linked}, {0x09, 0x02});
    for_every_dialect(rows, Message::LinkStatus{LinkStatus::Linking}, {0x09, 0x03});
    // The delay is a 32-bit word, low byte first, with the active flag in bit 31 and the sample
    // count in the 31 bits below. 48'000 is 0xBB80, so the active word is 0x8000BB80 and the frame
    // carries 80 BB 00 80.
    for_every_dialect(rows, Message::Delay{{48'000, true}}, {0x12, 0x80, 0xBB, 0x00, 0x80});
    for_every_dialect(rows, Message::Delay{{144'000, false}}, {0x12, 0x80, 0x32, 0x02, 0x00});
    for_every_dialect(rows, Message::Delay{{0, false}}, {0x12, 0x00, 0x00, 0x00, 0x00});
    // The largest count that fits in 31 bits. With the active flag set every bit of the word is
    // one, so a count that spills into the flag or loses its top bit would show here.
    for_every_dialect(rows, Message::Delay{{0x7FFF'FFFF, true}}, {0x12, 0xFF, 0xFF, 0xFF, 0xFF});
    // One byte for tx, then one for rp: the level in the low six bits and the packet loss in the
    // top two. Medium is code 2, so level 42 (0x2A) becomes 0x80 + 0x2A = 0xAA. High is code 1,
    // which makes level 55 (0x37) in the next row 0x77.
    for_every_dialect(rows, Message::Signal{{42, PacketLoss::Medium}, {0, PacketLoss::None}},
                      {0x18, 0xAA, 0x00});
    for_every_dialect(rows, Message::Signal{{55, PacketLoss::High}, {5, PacketLoss::Medium}},
                      {0x18, 0x77, 0x85});
    for_every_dialect(rows, Message::Mute{true}, {0x1C, 0x01});
    for_every_dialect(rows, Message::Mute{false}, {0x1C, 0x00});
    for_every_dialect(rows, Message::Channel{36}, {0x2D, 0x24});
    for_every_dialect(rows, Message::Channel{255}, {0x2D, 0xFF});
    // The zone message gives the code a whole byte, so even 200 (0xC8) survives. The status record
    // has only three or four bits for it, and its rows expect larger codes to be cut.
    for_every_dialect(rows, Message::Zone{Zone::of(Zone::None)}, {0x30, 0x00});
    for_every_dialect(rows, Message::Zone{Zone::of(Zone::Usa)}, {0x30, 0x01});
    for_every_dialect(rows, Message::Zone{Zone::of(Zone::EuropeLicensed)}, {0x30, 0x04});
    for_every_dialect(rows, Message::Zone{Zone::other_code(7)}, {0x30, 0x07});
    for_every_dialect(rows, Message::Zone{Zone::other_code(200)}, {0x30, 0xC8});
    // The address bytes travel in array order, without the byte swap that the temperature and the
    // delay get.
    for_every_dialect(rows, Message::LinkMac{{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}},
                      {0x3D, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    for_every_dialect(rows, Message::LinkMac{LinkMac{}}, {0x3D, 0, 0, 0, 0, 0, 0});
    for_every_dialect(rows, Message::Tpc{0}, {0x53, 0x00});
    for_every_dialect(rows, Message::Tpc{-3}, {0x53, 0xFD});
    // The one exception to two's complement in this byte: 0x80 means +128, not -128. Its
    // neighbours read as usual, 0x7F as 127 and 0x81 as -127, so the range is -127 to 128 and does
    // not fit a signed byte.
    for_every_dialect(rows, Message::Tpc{128}, {0x53, 0x80});
    for_every_dialect(rows, Message::Tpc{127}, {0x53, 0x7F});
    for_every_dialect(rows, Message::Tpc{-127}, {0x53, 0x81});
    for_every_dialect(rows, Message::Tpc{-1}, {0x53, 0xFF});
    for_every_dialect(rows, Message::RxAttenuator{true}, {0x6D, 0x01});
    for_every_dialect(rows, Message::RxAttenuator{false}, {0x6D, 0x00});
    for_every_dialect(rows, Message::InterfaceConnected{true}, {0x8D, 0x01});
    for_every_dialect(rows, Message::InterfaceConnected{false}, {0x8D, 0x00});
    for_every_dialect(rows, Message::AutoReboot{true}, {0x9C, 0x01});
    for_every_dialect(rows, Message::AutoReboot{false}, {0x9C, 0x00});
    // A type without a message of its own is kept as raw bytes, with the type byte included as the
    // first element. That is why encoding can return the frame unchanged and code() can still name
    // it.
    for_every_dialect(rows, Message::Other{{0x3F, 0x12, 0x34}}, {0x3F, 0x12, 0x34});
    for_every_dialect(rows, Message::Other{{0xFF}}, {0xFF});
    for_every_dialect(rows, Message::Other{{0x00, 0x00, 0x00, 0x00, 0x00}},
                      {0x00, 0x00, 0x00, 0x00, 0x00});
    for_every_dialect(rows, Message::Other{{0x2F, 0x01}}, {0x2F, 0x01});
    return rows;
}

TEST(Message, EncodesAndParsesEveryVariant) {
    for (const auto& row : round_trip_rows()) {
        // The trace is attached to every failure in this pass of the loop and tells which row
        // broke. The gtest class needs its full name because plain Message is the protocol type in
        // this namespace.
        SCOPED_TRACE(::testing::Message()
                     << debug(row.message) << " in " << to_string(row.dialect));
        EXPECT_EQ(hex(row.message.encode(row.dialect)), hex(row.bytes));
        const auto parsed = Message::parse(row.bytes, row.dialect);
        // This has to be an ASSERT: the next lines dereference the result, which is only valid
        // when it holds a value. It also leaves the test, so rows after a frame that fails to
        // parse are not run.
        ASSERT_TRUE(parsed.has_value()) << debug(parsed.error());
        EXPECT_EQ(*parsed, row.message) << debug(*parsed);
        // The code must match the first byte on the wire, also for raw frames, where it comes out
        // of the stored bytes.
        EXPECT_EQ(parsed->code(), row.bytes[0]);
    }
}

// Parsing is lenient: bits and bytes a message does not use are ignored.
std::vector<MessageRow> parse_rows() {
    std::vector<MessageRow> rows;
    rows.push_back(
        {Dialect::V2_1, Message::Battery{percent(100, true), std::nullopt}, {0x03, 0xE4}});
    rows.push_back(
        {Dialect::V3_0, Message::Battery{percent(100, true), -240}, {0x03, 0xE4, 0x10, 0xFF}});
    // Bit 7 says charging, but external power never charges.
    rows.push_back({Dialect::V2_0,
                    Message::Battery{{BatteryLevel::external_power(), false}, std::nullopt},
                    {0x03, 0xE5}});
    // The temperature bytes of a newer unit are ignored below 3.0.
    rows.push_back({Dialect::V2_1,
                    Message::Battery{percent(100, true), std::nullopt},
                    {0x03, 0xE4, 0x10, 0xFF}});
    for (const auto d : ALL_DIALECTS) {
        // Only the low two bits hold the link code. 0xFE ends in binary 10, which is 2 and so
        // linked, and the code 0 counts as no link.
        rows.push_back({d, Message::LinkStatus{LinkStatus::NoLink}, {0x09, 0x00}});
        rows.push_back({d, Message::LinkStatus{LinkStatus::Linked}, {0x09, 0xFE}});
        // Levels go up to 55. The byte 0x38 holds 56 and is cut to 55, but 0x3F holds 63, with all
        // six level bits set, and gives level 0 instead of the maximum.
        rows.push_back({d,
                        Message::Signal{{55, PacketLoss::None}, {0, PacketLoss::None}},
                        {0x18, 0x38, 0x3F}});
        // 0xC5 has loss code 3, which reads as no loss, beside level 5. 0x45 has loss code 1,
        // high, with the same level.
        rows.push_back(
            {d, Message::Signal{{5, PacketLoss::None}, {5, PacketLoss::High}}, {0x18, 0xC5, 0x45}});
        rows.push_back({d, Message::Mute{true}, {0x1C, 0x05}});
        rows.push_back({d, Message::RxAttenuator{true}, {0x6D, 0xFF}});
        // Any nonzero byte is true, not just bit 0: 0x80 here and 0x02 in the next row both have
        // bit 0 clear. A parser that masked with 0x01 would return false for them.
        rows.push_back({d, Message::InterfaceConnected{true}, {0x8D, 0x80}});
        rows.push_back({d, Message::AutoReboot{true}, {0x9C, 0x02}});
        rows.push_back({d, Message::Channel{36}, {0x2D, 0x24, 0x99, 0x98}});
        rows.push_back({d, Message::Delay{{1, false}}, {0x12, 0x01, 0x00, 0x00, 0x00, 0xEE}});
        // Code 5 has no named zone in these tables, so it is kept as a number instead of being
        // refused.
        rows.push_back({d, Message::Zone{Zone::other_code(5)}, {0x30, 0x05}});
        rows.push_back({d, Message::Tpc{-128 + 1}, {0x53, 0x81, 0x00}});
        // 3F frames are 3 bytes on the wire, but any frame of an unknown type is kept whole.
        rows.push_back({d, Message::Other{{0x3F}}, {0x3F}});
        rows.push_back(
            {d, Message::Other{{0x7A, 0x02, 0x01, 0x01, 0x05}}, {0x7A, 0x02, 0x01, 0x01, 0x05}});
    }
    // Parsing does not ask whether the dialect knows the message.
    rows.push_back({Dialect::V1, Message::Mute{true}, {0x1C, 0x01}});
    rows.push_back({Dialect::V1, Message::Zone{Zone::of(Zone::Canada)}, {0x30, 0x02}});
    rows.push_back({Dialect::V3_0, Message::AutoReboot{false}, {0x9C, 0x00}});
    return rows;
}

// There is no encoding step because many of these frames would not come back unchanged: 09 FE
// parses as linked, and linked is written as 09 02.
TEST(Message, ParsesLeniently) {
    for (const auto& row : parse_rows()) {
        SCOPED_TRACE(::testing::Message() << hex(row.bytes) << "in " << to_string(row.dialect));
        const auto parsed = Message::parse(row.bytes, row.dialect);
        ASSERT_TRUE(parsed.has_value()) << debug(parsed.error());
        EXPECT_EQ(*parsed, row.message) << debug(*parsed);
    }
}

// Encoding writes what the dialect's frame holds, whatever the value says.
std::vector<MessageRow> encode_rows() {
    // Each row loses or fills in something, so none could be a round trip. Below V3_0 the
    // temperature is dropped; from V3_0 on a missing one is written as zero. Percent 150 goes out
    // as 100 (0x64), and signal levels 60 and 200 go out as 55, the second as 0x77 with the loss
    // bits for high. A delay of 0xFFFF'FFFF loses bit 31, which belongs to the active flag, and
    // ends in 0x7F. An Other without bytes gives an empty frame.
    return {
        {Dialect::V2_1, Message::Battery{percent(100, true), -240}, {0x03, 0xE4}},
        {Dialect::V3_0,
         Message::Battery{percent(100, true), std::nullopt},
         {0x03, 0xE4, 0x00, 0x00}},
        {Dialect::V4_0, Message::Battery{percent(150), 7}, {0x03, 0x64, 0x07, 0x00}},
        {Dialect::V1, Message::Mute{true}, {0x1C, 0x01}},
        {Dialect::V1, Message::Zone{Zone::other_code(9)}, {0x30, 0x09}},
        {Dialect::V2_0, Message::AutoReboot{true}, {0x9C, 0x01}},
        {Dialect::V2_1,
         Message::Signal{{60, PacketLoss::None}, {200, PacketLoss::High}},
         {0x18, 0x37, 0x77}},
        {Dialect::V2_1, Message::Delay{{0xFFFF'FFFF, false}}, {0x12, 0xFF, 0xFF, 0xFF, 0x7F}},
        {Dialect::V2_1, Message::Other{{}}, {}},
    };
}

TEST(Message, EncodesWhatTheDialectCarries) {
    for (const auto& row : encode_rows()) {
        SCOPED_TRACE(::testing::Message()
                     << debug(row.message) << " in " << to_string(row.dialect));
        // Encoding has no error path in these tests: a message the dialect does not carry, such as
        // AutoReboot in V2_0, is still written, and values out of range are cut to fit.
        EXPECT_EQ(hex(row.message.encode(row.dialect)), hex(row.bytes));
    }
}

// No dialect here, because code() takes none: a message has the same type byte in every dialect.
struct CodeRow {
    Message message;
    std::uint8_t code;
};

TEST(Message, Code) {
    // Default-built messages do for most rows, since the code depends on the kind of message and
    // not on its content. Other is the exception: it takes the code from its first byte and falls
    // back to 0x00 when it holds none, so code 0x00 does not prove that a byte is there.
    const CodeRow rows[] = {
        {Message::Ready{Status{}}, 0x01},
        {Message::Battery{}, 0x03},
        {Message::LinkStatus{LinkStatus::Linked}, 0x09},
        {Message::Delay{}, 0x12},
        {Message::Signal{}, 0x18},
        {Message::Mute{true}, 0x1C},
        {Message::Channel{36}, 0x2D},
        {Message::Zone{}, 0x30},
        {Message::LinkMac{}, 0x3D},
        {Message::Tpc{-3}, 0x53},
        {Message::RxAttenuator{false}, 0x6D},
        {Message::InterfaceConnected{true}, 0x8D},
        {Message::AutoReboot{true}, 0x9C},
        {Message::Other{{0x3F, 0x12, 0x34}}, 0x3F},
        {Message::Other{{0x2F}}, 0x2F},
        {Message::Other{{}}, 0x00},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.message.code(), row.code) << debug(row.message);
}

// ---------------------------------------------------------------------------------------------
// Status records

struct StatusRow {
    // Shown by SCOPED_TRACE when the row fails; it plays no part in the comparison.
    const char* name;
    Dialect dialect;
    Bytes bytes;
    Status status;
};

// Common starting point for the status rows. Fields left out keep their defaults, here an analog
// interface that counts as connected, no dravel, and empty optionals for the extension values and
// the delay. As a V1 record it is 01 24 01 55: type, channel 36, flags with link code 1, battery
// 85. Changing it changes the expected value of many rows at once.
const Status UNLINKED_RX{.channel = 36,
                         .device_type = DeviceType::Rx,
                         .link = LinkStatus::NoLink,
                         .battery = percent(85)};

// Takes the record by value, so the shared constant stays untouched. It sets the link too, because
// only a linked device carries a delay word.
Status with_delay(Status s, Delay d) {
    s.link = LinkStatus::Linked;
    s.delay = d;
    return s;
}

// Both ways: parsing gives the record, encoding gives the bytes.
std::vector<StatusRow> status_rows() {
    const Delay one_second{48'000, true};
    // A record is type, channel, flags and battery, then an extension byte from V2_0 on, then four
    // delay bytes if the device is linked and not a transmitter. In the flags, bits 0-1 are the
    // link, bit 2 transmitter, bit 3 repeater, bit 4 dravel, bits 5-6 the interface and bit 7
    // Dante connected. So 0xCA is 0x80 + 0x40 + 0x08 + 0x02: a connected Dante repeater that is
    // linked. In the extension byte, bits 0-2 are mute, attenuator and auto reboot, and the zone
    // starts at bit 4: 0x47 is zone 4 with all three on.
    std::vector<StatusRow> rows = {
        {"V1 unlinked receiver", Dialect::V1, {0x01, 0x24, 0x01, 0x55}, UNLINKED_RX},
        {"V1 linked receiver",
         Dialect::V1,
         {0x01, 0x24, 0x02, 0x55, 0x80, 0xBB, 0x00, 0x80},
         with_delay(UNLINKED_RX, one_second)},
        {"V1 linked transmitter",
         Dialect::V1,
         {0x01, 0x24, 0x06, 0x55},
         Status{.channel = 36,
                .device_type = DeviceType::Tx,
                .link = LinkStatus::Linked,
                .battery = percent(85)}},
        {"V1 linked repeater, delay off",
         Dialect::V1,
         {0x01, 0x95, 0x0A, 0x65, 0x00, 0x00, 0x00, 0x00},
         Status{.channel = 149,
                .device_type = DeviceType::Rp,
                .link = LinkStatus::Linked,
                .battery = {BatteryLevel::external_power(), false},
                .delay = Delay{0, false}}},
        {"V2_0 unlinked receiver, muted, Canada",
         Dialect::V2_0,
         {0x01, 0x24, 0x01, 0x55, 0x21},
         Status{
             .channel = 36, .battery = percent(85), .mute = true, .zone = Zone::of(Zone::Canada)}},
        {"V2_0 linked receiver",
         Dialect::V2_0,
         {0x01, 0x24, 0x02, 0x55, 0x10, 0x80, 0xBB, 0x00, 0x80},
         Status{.channel = 36,
                .link = LinkStatus::Linked,
                .battery = percent(85),
                .mute = false,
                .zone = Zone::of(Zone::Usa),
                .delay = one_second}},
        {"V2_0 zone in four bits",
         Dialect::V2_0,
         {0x01, 0x24, 0x01, 0x55, 0xF1},
         Status{.channel = 36, .battery = percent(85), .mute = true, .zone = Zone::other_code(15)}},
        {"V2_1 attenuator, linking, Dravel, AES3",
         Dialect::V2_1,
         {0x01, 0x2C, 0x33, 0xE4, 0x13},
         Status{.channel = 44,
                .link = LinkStatus::Linking,
                .dravel = true,
                .interface = InterfaceType::Aes,
                .battery = percent(100, true),
                .mute = true,
                .zone = Zone::of(Zone::Usa),
                .rx_attenuator = true}},
        {"V2_1 zone in three bits",
         Dialect::V2_1,
         {0x01, 0x24, 0x01, 0x55, 0x70},
         Status{.channel = 36,
                .battery = percent(85),
                .mute = false,
                .zone = Zone::other_code(7),
                .rx_attenuator = false}},
        {"V3_0 linked repeater on Dante, connected",
         Dialect::V3_0,
         {0x01, 0x64, 0xCA, 0x32, 0x30, 0x00, 0x00, 0x00, 0x80},
         Status{.channel = 100,
                .device_type = DeviceType::Rp,
                .link = LinkStatus::Linked,
                .interface = InterfaceType::Dante,
                .interface_connected = true,
                .battery = percent(50),
                .mute = false,
                .zone = Zone::of(Zone::EuropeUnlicensed),
                .rx_attenuator = false,
                .delay = Delay{0, true}}},
        {"V3_0 transmitter on Dante, not connected",
         Dialect::V3_0,
         {0x01, 0x24, 0x45, 0x55, 0x00},
         Status{.channel = 36,
                .device_type = DeviceType::Tx,
                .link = LinkStatus::NoLink,
                .interface = InterfaceType::Dante,
                .interface_connected = false,
                .battery = percent(85),
                .mute = false,
                .zone = Zone::of(Zone::None),
                .rx_attenuator = false}},
        {"V4_0 linked receiver, everything on",
         Dialect::V4_0,
         {0x01, 0x24, 0x02, 0x55, 0x47, 0x80, 0x32, 0x02, 0x80},
         Status{.channel = 36,
                .link = LinkStatus::Linked,
                .battery = percent(85),
                .mute = true,
                .zone = Zone::of(Zone::EuropeLicensed),
                .rx_attenuator = true,
                .auto_reboot = true,
                .delay = Delay{144'000, true}}},
        {"V4_0 linked transmitter",
         Dialect::V4_0,
         {0x01, 0x24, 0x06, 0x55, 0x00},
         Status{.channel = 36,
                .device_type = DeviceType::Tx,
                .link = LinkStatus::Linked,
                .battery = percent(85),
                .mute = false,
                .zone = Zone::of(Zone::None),
                .rx_attenuator = false,
                .auto_reboot = false}},
        {"V4_0 unknown interface, battery unknown",
         Dialect::V4_0,
         {0x01, 0x24, 0x61, 0xE6, 0x04},
         Status{.channel = 36,
                .interface = InterfaceType::Unknown,
                .battery = {BatteryLevel::unknown(), true},
                .mute = false,
                .zone = Zone::of(Zone::None),
                .rx_attenuator = false,
                .auto_reboot = true}},
    };
    return rows;
}

TEST(Status, ParsesAndEncodesInEveryDialect) {
    for (const auto& row : status_rows()) {
        SCOPED_TRACE(row.name);
        const auto parsed = Status::parse(row.bytes, row.dialect);
        ASSERT_TRUE(parsed.has_value()) << debug(parsed.error());
        // Equality covers the optionals too: a value the dialect has no bit for must be nullopt,
        // not false. That is why V2_0 rows leave rx_attenuator unset and V2_1 rows set it to
        // false.
        EXPECT_EQ(*parsed, row.status) << debug(*parsed);
        EXPECT_EQ(hex(row.status.encode(row.dialect)), hex(row.bytes));

        // The same record travels as the message Ready.
        const Message ready = Message::Ready{row.status};
        // The type byte 0x01 is already part of the record, so wrapping the status in a message
        // must add nothing in front.
        EXPECT_EQ(ready.encode(row.dialect), row.bytes);
        const auto message = Message::parse(row.bytes, row.dialect);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(*message, ready);
    }
}

struct StatusParseRow {
    const char* name;
    Dialect dialect;
    Bytes bytes;
    Status status;
};

// These records hold bits or bytes that parsing drops or corrects, so encoding would not return
// them. In the first row the flags 0x3E have both device bits set, 0x04 and 0x08, and the
// transmitter wins. The record is therefore complete at five bytes although the link code says
// linked. In V2_1 the extension byte 0xF1 gives zone 7, since only bits 4-6 count, where V2_0
// reads 15 from the same byte.
std::vector<StatusParseRow> status_parse_rows() {
    return {
        {"transmitter bit wins over repeater bit; a transmitter has no delay",
         Dialect::V4_0,
         {0x01, 0x24, 0x3E, 0x55, 0x00},
         Status{.channel = 36,
                .device_type = DeviceType::Tx,
                .link = LinkStatus::Linked,
                .dravel = true,
                .interface = InterfaceType::Aes,
                .battery = percent(85),
                .mute = false,
                .zone = Zone::of(Zone::None),
                .rx_attenuator = false,
                .auto_reboot = false}},
        {"analog is connected whatever bit 7 says",
         Dialect::V1,
         {0x01, 0x24, 0x81, 0x55},
         UNLINKED_RX},
        {"link code 0 is no link", Dialect::V1, {0x01, 0x24, 0x00, 0x55}, UNLINKED_RX},
        {"V1 has no extension byte", Dialect::V1, {0x01, 0x24, 0x01, 0x55, 0xFF}, UNLINKED_RX},
        {"V2_0 knows neither attenuator nor auto reboot",
         Dialect::V2_0,
         {0x01, 0x24, 0x01, 0x55, 0x06},
         Status{
             .channel = 36, .battery = percent(85), .mute = false, .zone = Zone::of(Zone::None)}},
        {"V2_1 ignores bit 7 of the extension byte",
         Dialect::V2_1,
         {0x01, 0x24, 0x01, 0x55, 0xF1},
         Status{.channel = 36,
                .battery = percent(85),
                .mute = true,
                .zone = Zone::other_code(7),
                .rx_attenuator = false}},
        {"V3_0 knows no auto reboot",
         Dialect::V3_0,
         {0x01, 0x24, 0x01, 0x55, 0x04},
         Status{.channel = 36,
                .battery = percent(85),
                .mute = false,
                .zone = Zone::of(Zone::None),
                .rx_attenuator = false}},
        {"external power never charges",
         Dialect::V1,
         {0x01, 0x24, 0x01, 0xE5},
         Status{.channel = 36, .battery = {BatteryLevel::external_power(), false}}},
        {"bytes after the record are ignored",
         Dialect::V2_0,
         {0x01, 0x24, 0x01, 0x55, 0x00, 0x99, 0x98},
         Status{
             .channel = 36, .battery = percent(85), .mute = false, .zone = Zone::of(Zone::None)}},
        {"delay word with its top bit",
         Dialect::V1,
         {0x01, 0x24, 0x02, 0x55, 0xFF, 0xFF, 0xFF, 0xFF},
         with_delay(UNLINKED_RX, Delay{0x7FFF'FFFF, true})},
    };
}

TEST(Status, ParsesLeniently) {
    for (const auto& row : status_parse_rows()) {
        SCOPED_TRACE(row.name);
        // Status::parse is called directly here, while the short-frame test below goes through
        // Message::parse as well.
        const auto parsed = Status::parse(row.bytes, row.dialect);
        ASSERT_TRUE(parsed.has_value()) << debug(parsed.error());
        EXPECT_EQ(*parsed, row.status) << debug(*parsed);
    }
}

struct StatusEncodeRow {
    const char* name;
    Dialect dialect;
    Status status;
    Bytes bytes;
};

// Holds records that parsing would not return for the same bytes: values the dialect has no room
// for, or combinations that the record cannot express.
std::vector<StatusEncodeRow> status_encode_rows() {
    // Bit 7 is written only for Dante, so an analog interface marked as not connected gives the
    // same bytes as a connected one and would parse back as connected.
    Status analog_unplugged = UNLINKED_RX;
    analog_unplugged.interface_connected = false;
    // One record with every extension value set, encoded for several dialects. Canada is zone 2,
    // so V4_0 writes 0x20 + 1 + 2 + 4 = 0x27. V3_0 has no auto reboot bit and writes 0x23, V2_0
    // lacks the attenuator too and writes 0x21, and V1 writes no extension byte at all.
    Status extras = UNLINKED_RX;
    extras.mute = true;
    extras.zone = Zone::of(Zone::Canada);
    extras.rx_attenuator = true;
    extras.auto_reboot = true;
    // The device type decides whether there is a delay word, not the optional: this record has a
    // delay and is linked, yet ends after the extension byte.
    Status tx_with_delay = UNLINKED_RX;
    tx_with_delay.device_type = DeviceType::Tx;
    tx_with_delay.link = LinkStatus::Linked;
    tx_with_delay.delay = Delay{48'000, true};
    // Code 9 is binary 1001. Four bits keep it, giving 0x90 in V2_0, but three bits leave 001, so
    // from V2_1 on it goes out as 0x10 and would be read back as zone 1.
    Status zone9 = UNLINKED_RX;
    zone9.zone = Zone::other_code(9);
    // With all bits set, a code that is not masked would spill over bit 7 in the dialects with
    // three zone bits: V4_0 must give 0x70, V2_0 0xF0.
    Status zone_big = UNLINKED_RX;
    zone_big.zone = Zone::other_code(0xFF);
    // A linked receiver must always send the delay word, because the parser expects it from the
    // flags alone. Without a value it is four zero bytes, which read back as an inactive delay of
    // 0 and not as nullopt.
    Status linked_no_delay = UNLINKED_RX;
    linked_no_delay.link = LinkStatus::Linked;
    // The connected flag keeps its default of true, so the flags become 0x01 + 0x40 + 0x80 = 0xC1.
    Status dante = UNLINKED_RX;
    dante.interface = InterfaceType::Dante;
    return {
        {"bit 7 is only for Dante", Dialect::V1, analog_unplugged, {0x01, 0x24, 0x01, 0x55}},
        {"Dante connected sets bit 7", Dialect::V1, dante, {0x01, 0x24, 0xC1, 0x55}},
        {"V1 has no extension byte", Dialect::V1, extras, {0x01, 0x24, 0x01, 0x55}},
        {"V2_0 leaves out attenuator and auto reboot",
         Dialect::V2_0,
         extras,
         {0x01, 0x24, 0x01, 0x55, 0x21}},
        {"V3_0 leaves out auto reboot", Dialect::V3_0, extras, {0x01, 0x24, 0x01, 0x55, 0x23}},
        {"V4_0 writes everything", Dialect::V4_0, extras, {0x01, 0x24, 0x01, 0x55, 0x27}},
        {"absent values write zero bits",
         Dialect::V4_0,
         UNLINKED_RX,
         {0x01, 0x24, 0x01, 0x55, 0x00}},
        {"a transmitter carries no delay word",
         Dialect::V2_1,
         tx_with_delay,
         {0x01, 0x24, 0x06, 0x55, 0x00}},
        {"a linked receiver without a delay writes a zero word",
         Dialect::V2_1,
         linked_no_delay,
         {0x01, 0x24, 0x02, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"zone code 9 has three bits from V2_1 on",
         Dialect::V2_1,
         zone9,
         {0x01, 0x24, 0x01, 0x55, 0x10}},
        {"zone code 9 has four bits in V2_0", Dialect::V2_0, zone9, {0x01, 0x24, 0x01, 0x55, 0x90}},
        {"zone code FF keeps four bits in V2_0",
         Dialect::V2_0,
         zone_big,
         {0x01, 0x24, 0x01, 0x55, 0xF0}},
        {"zone code FF keeps three bits in V4_0",
         Dialect::V4_0,
         zone_big,
         {0x01, 0x24, 0x01, 0x55, 0x70}},
    };
}

TEST(Status, EncodesWhatTheDialectCarries) {
    for (const auto& row : status_encode_rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hex(row.status.encode(row.dialect)), hex(row.bytes));
    }
}

// Every flags and extension byte with the notable battery bytes, in every dialect: what was
// parsed encodes to bytes that parse to the same record.
TEST(Status, EveryParsedRecordSurvivesEncoding) {
    // Chosen around the edges of the level codes: 0, 85 and 100 percent, external power (0x65),
    // unknown (0x66) and the highest seven-bit value, then bytes with the charging flag, among
    // them external power that claims to charge (0xE5).
    const std::uint8_t batteries[] = {0x00, 0x55, 0x64, 0x65, 0x66, 0x7F, 0x80, 0xE4, 0xE5, 0xFF};
    for (const auto d : ALL_DIALECTS) {
        for (int flags = 0; flags <= 0xFF; ++flags) {
            for (int ext = 0; ext <= 0xFF; ++ext) {
                for (const auto battery : batteries) {
                    // Nine bytes are enough for the longest record, so no combination can fail as
                    // too short. With an extension byte the delay word is 22 33 44 C5, which is
                    // active because 0xC5 has its top bit set. In V1 the delay starts one byte
                    // earlier, at ext, and the last byte is ignored.
                    const Bytes record{0x01,
                                       0x24,
                                       static_cast<std::uint8_t>(flags),
                                       battery,
                                       static_cast<std::uint8_t>(ext),
                                       0x22,
                                       0x33,
                                       0x44,
                                       0xC5};
                    const auto parsed = Status::parse(record, d);
                    ASSERT_TRUE(parsed.has_value());
                    const auto again = Status::parse(parsed->encode(d), d);
                    ASSERT_TRUE(again.has_value());
                    // Records are compared, not bytes, since the first parse may already have
                    // normalised the input: link code 0 comes back as 1. ASSERT stops at the first
                    // mismatch; with 655,360 records per dialect a broken rule could otherwise
                    // flood the output.
                    ASSERT_EQ(*again, *parsed) << to_string(d) << " " << hex(record);
                }
            }
        }
    }
}

// Every two-byte frame, in every dialect, for the messages that are two bytes long.
TEST(Message, EveryParsedShortMessageSurvivesEncoding) {
    for (const auto d : ALL_DIALECTS) {
        for (int first = 0; first <= 0xFF; ++first) {
            for (int second = 0; second <= 0xFF; ++second) {
                const Bytes frame{static_cast<std::uint8_t>(first),
                                  static_cast<std::uint8_t>(second)};
                const auto parsed = Message::parse(frame, d);
                // Frames that need more than two bytes, such as type 0x12 with its five, fail here
                // and are skipped. Unknown types do parse, as Other, and take part in the check.
                if (!parsed)
                    continue;
                const auto again = Message::parse(parsed->encode(d), d);
                ASSERT_TRUE(again.has_value()) << to_string(d) << " " << hex(frame);
                ASSERT_EQ(*again, *parsed) << to_string(d) << " " << hex(frame);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Short frames

struct TooShortRow {
    Dialect dialect;
    Bytes bytes;
    // The length the parser asks for at the point where it stops, which is not always the full
    // length of the frame.
    std::size_t needed;
};

std::vector<TooShortRow> too_short_rows() {
    std::vector<TooShortRow> rows;
    for (const auto d : ALL_DIALECTS) {
        // An empty frame lacks even the type byte, so Message::parse asks for one byte before it
        // can know more.
        rows.push_back({d, {}, 1});
        rows.push_back({d, {0x01}, 4});
        rows.push_back({d, {0x01, 0x24, 0x01}, 4});
        rows.push_back({d, {0x03}, 2});
        rows.push_back({d, {0x09}, 2});
        rows.push_back({d, {0x12, 0x00, 0x01}, 5});
        rows.push_back({d, {0x12, 0x00, 0x01, 0x02}, 5});
        rows.push_back({d, {0x18}, 3});
        rows.push_back({d, {0x18, 0x2A}, 3});
        rows.push_back({d, {0x1C}, 2});
        rows.push_back({d, {0x2D}, 2});
        rows.push_back({d, {0x30}, 2});
        rows.push_back({d, {0x3D, 1, 2, 3, 4, 5}, 7});
        rows.push_back({d, {0x3D}, 7});
        rows.push_back({d, {0x53}, 2});
        rows.push_back({d, {0x6D}, 2});
        rows.push_back({d, {0x8D}, 2});
        rows.push_back({d, {0x9C}, 2});
    }
    // The battery frame is checked in two steps: a lone type byte needs 2 in every dialect, and
    // only once the battery byte is there do these dialects ask for 4.
    for (const auto d : {Dialect::V3_0, Dialect::V4_0}) {
        rows.push_back({d, {0x03, 0xE4}, 4});
        rows.push_back({d, {0x03, 0xE4, 0x10}, 4});
    }
    // Status records: the extension byte, then the delay word.
    rows.push_back({Dialect::V1, {0x01, 0x24, 0x02, 0x55}, 8});
    rows.push_back({Dialect::V1, {0x01, 0x24, 0x02, 0x55, 0x80, 0xBB, 0x00}, 8});
    for (const auto d : {Dialect::V2_0, Dialect::V2_1, Dialect::V3_0, Dialect::V4_0}) {
        rows.push_back({d, {0x01, 0x24, 0x01, 0x55}, 5});
        // Linked, so the whole record would be 9 bytes, but the error says 5: the extension byte
        // is checked before the delay word. Only with that byte present, as in the next row, does
        // the parser ask for 9. Merging the two checks would change this number.
        rows.push_back({d, {0x01, 0x24, 0x02, 0x55}, 5});
        rows.push_back({d, {0x01, 0x24, 0x02, 0x55, 0x00}, 9});
        rows.push_back({d, {0x01, 0x24, 0x0A, 0x55, 0x00, 0x80, 0xBB, 0x00}, 9});
    }
    return rows;
}

TEST(Message, ShortFramesFail) {
    for (const auto& row : too_short_rows()) {
        SCOPED_TRACE(::testing::Message() << hex(row.bytes) << "in " << to_string(row.dialect));
        const auto expected = ProtoError::too_short(row.needed, row.bytes.size());
        const auto parsed = Message::parse(row.bytes, row.dialect);
        // The text after << is evaluated only if the assertion fails, that is, when parsing
        // succeeded, so dereferencing the result is valid there.
        ASSERT_FALSE(parsed.has_value()) << debug(*parsed);
        EXPECT_EQ(parsed.error(), expected) << debug(parsed.error());
        // Status records must give the same error through both entry points. The empty frame is
        // left out because the two differ on it: Message::parse needs 1 byte, Status::parse needs
        // 4. The check for empty has to come first, as it guards the access to bytes[0].
        if (!row.bytes.empty() && row.bytes[0] == 0x01) {
            const auto status = Status::parse(row.bytes, row.dialect);
            ASSERT_FALSE(status.has_value());
            EXPECT_EQ(status.error(), expected) << debug(status.error());
        }
    }
}

// Called without Message::parse in front, the status parser asks at once for its four fixed bytes.
TEST(Status, EmptyRecordFails) {
    const auto status = Status::parse({}, Dialect::V4_0);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), ProtoError::too_short(4, 0));
}

// ---------------------------------------------------------------------------------------------
// Texts

struct DebugRow {
    Message message;
    std::string text;
};

TEST(Message, Debug) {
    // Sets some optionals and leaves others out, so the text must show both forms, Some(false) and
    // None. A mute that is off must not look like one that is absent.
    const Status ready{.channel = 36,
                       .device_type = DeviceType::Tx,
                       .link = LinkStatus::Linked,
                       .battery = percent(85),
                       .mute = false,
                       .zone = Zone::of(Zone::Usa)};
    // The texts are compared character by character, so field order, spacing and names are all
    // fixed. Bytes appear in decimal, 0x3F as 63, and a zone without a name appears as Other(7).
    const DebugRow rows[] = {
        {Message::Mute{true}, "Mute(true)"},
        {Message::Channel{36}, "Channel(36)"},
        {Message::Tpc{-3}, "Tpc(-3)"},
        {Message::Other{{63, 18, 52}}, "Other([63, 18, 52])"},
        {Message::Other{{}}, "Other([])"},
        {Message::Ready{ready},
         "Ready(Status { channel: 36, device_type: Tx, link: Linked, dravel: false, interface: "
         "Analog, interface_connected: true, battery: Battery { level: Percent(85), charging: "
         "false }, mute: Some(false), zone: Some(Usa), rx_attenuator: None, auto_reboot: None, "
         "delay: None })"},
        {Message::Battery{percent(100, true), -240},
         "Battery { battery: Battery { level: Percent(100), charging: true }, temperature: "
         "Some(-240) }"},
        {Message::Battery{{BatteryLevel::external_power(), false}, std::nullopt},
         "Battery { battery: Battery { level: ExternalPower, charging: false }, temperature: "
         "None }"},
        {Message::Signal{{42, PacketLoss::Medium}, {0, PacketLoss::None}},
         "Signal { tx: Signal { level: 42, loss: Medium }, rp: Signal { level: 0, loss: None } }"},
        {Message::LinkStatus{LinkStatus::Linked}, "LinkStatus(Linked)"},
        {Message::Zone{Zone::other_code(7)}, "Zone(Other(7))"},
        {Message::Zone{Zone::of(Zone::EuropeUnlicensed)}, "Zone(EuropeUnlicensed)"},
        {Message::Delay{{48'000, true}}, "Delay(Delay { samples: 48000, active: true })"},
        {Message::LinkMac{{{0, 26, 43, 60, 77, 94}}}, "LinkMac(LinkMac([0, 26, 43, 60, 77, 94]))"},
        {Message::RxAttenuator{false}, "RxAttenuator(false)"},
        {Message::InterfaceConnected{true}, "InterfaceConnected(true)"},
        {Message::AutoReboot{false}, "AutoReboot(false)"},
        {Message::Tpc{128}, "Tpc(128)"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(debug(row.message), row.text);
}

TEST(Status, DebugWithEveryField) {
    // Every optional is set, and most plain fields differ from their defaults, so a field missing
    // from the text or printed out of order is noticed. Designated initialisers must follow the
    // order in which Status declares its fields; moving a field there means moving it here.
    const Status s{.channel = 149,
                   .device_type = DeviceType::Rp,
                   .link = LinkStatus::Linked,
                   .dravel = true,
                   .interface = InterfaceType::Dante,
                   .interface_connected = false,
                   .battery = {BatteryLevel::unknown(), true},
                   .mute = true,
                   .zone = Zone::other_code(7),
                   .rx_attenuator = false,
                   .auto_reboot = true,
                   .delay = Delay{144'000, false}};
    EXPECT_EQ(debug(s),
              "Status { channel: 149, device_type: Rp, link: Linked, dravel: true, interface: "
              "Dante, interface_connected: false, battery: Battery { level: Unknown, charging: "
              "true }, mute: Some(true), zone: Some(Other(7)), rx_attenuator: Some(false), "
              "auto_reboot: Some(true), delay: Some(Delay { samples: 144000, active: false }) }");
}

struct ErrorRow {
    ProtoError error;
    // The message meant for people, as opposed to the debug text, which mirrors the structure of
    // the error.
    std::string display;
    std::string debug;
};

TEST(ProtoError, Texts) {
    // The arguments of too_short are the needed length first, then the actual one. For a bad
    // handshake the display text has the id as two hex digits, padded so that 10 becomes 0x0A,
    // while the debug text prints the same id in decimal.
    const ErrorRow rows[] = {
        {ProtoError::too_short(5, 3), "message too short: needed 5 bytes, got 3",
         "TooShort { needed: 5, got: 3 }"},
        {ProtoError::too_short(1, 0), "message too short: needed 1 bytes, got 0",
         "TooShort { needed: 1, got: 0 }"},
        {ProtoError::bad_handshake(0x3F), "unexpected HMI version reply id 0x3F (expected 0x7A)",
         "BadHandshake(63)"},
        {ProtoError::bad_handshake(0x0A), "unexpected HMI version reply id 0x0A (expected 0x7A)",
         "BadHandshake(10)"},
        {ProtoError::bad_handshake(0xFF), "unexpected HMI version reply id 0xFF (expected 0x7A)",
         "BadHandshake(255)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        // Formatting through fmt has to give the same text as to_string, so that either can be
        // used for output.
        EXPECT_EQ(fmt::format("{}", row.error), row.display);
        EXPECT_EQ(debug(row.error), row.debug);
    }
}

}  // namespace
}  // namespace kavrel::proto
