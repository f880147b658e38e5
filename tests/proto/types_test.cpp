/*
 * Pins the byte codes and the texts of the small protocol value types. Most tests walk a local
 * table of rows, decode or encode one value per row and compare it with the expected one, under a
 * trace that identifies the failing row. Where several codes decode to one value, separate tables
 * cover the two directions, because encoding then cannot give back the original byte. The display
 * and debug tables share one comparison helper, and the dialect tests tie firmware versions to
 * protocol dialects. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/types.hpp"
#include "proto/version.hpp"

namespace kavrel::proto {
namespace {

struct TextRow {
    std::string actual;
    std::string expected;
};

// The row number is in the trace because the text alone can be ambiguous: "none", for one, is
// expected both for a packet loss and for a zone. A mismatch does not stop the loop, so one run
// reports all the wrong rows.
void expect_texts(const std::vector<TextRow>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].expected);
        EXPECT_EQ(rows[i].actual, rows[i].expected);
    }
}

// Passes the level on unchecked, so that the encoding table can ask for levels above the scale,
// such as 60 and 255.
constexpr Signal sig(std::uint8_t level, PacketLoss loss) {
    return Signal{level, loss};
}

constexpr Battery bat(BatteryLevel level, bool charging) {
    return Battery{level, charging};
}

// The low six bits hold the level and the top two the loss: 0x85 is bit 7 (medium) plus 5, while
// 0x45 is bit 6 (high) plus 5. Levels end at 55. The value 56 still reads as 55, but 57 to 63 read
// as 0, so 0xB8 (medium plus 56) gives 55 and 0x7F (high plus 63) gives 0.
TEST(Signal, DecodesSignalByte) {
    struct Row {
        std::uint8_t byte;
        Signal expected;
    };
    const Row rows[] = {
        {0x00, sig(0, PacketLoss::None)},
        {0x2A, sig(42, PacketLoss::None)},
        {0x37, sig(55, PacketLoss::None)},
        {0x38, sig(55, PacketLoss::None)},  // 56 counts as the top of the scale
        {0x39, sig(0, PacketLoss::None)},
        {0x3F, sig(0, PacketLoss::None)},
        {0x85, sig(5, PacketLoss::Medium)},
        {0x45, sig(5, PacketLoss::High)},
        {0xC5, sig(5, PacketLoss::None)},  // both loss bits: no loss
        {0xB8, sig(55, PacketLoss::Medium)},
        {0x7F, sig(0, PacketLoss::High)},
        {0xFF, sig(0, PacketLoss::None)},
    };
    for (const auto& r : rows) {
        // The cast makes the byte print as a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(r.byte));
        EXPECT_EQ(Signal::from_byte(r.byte), r.expected);
    }
}

// Levels above 55 are clamped before the loss bits are added. Level 255 with high loss gives 0x37
// | 0x40 = 0x77; without the clamp the level would spill into the loss bits.
TEST(Signal, EncodesSignalByte) {
    struct Row {
        Signal signal;
        std::uint8_t expected;
    };
    const Row rows[] = {
        {sig(0, PacketLoss::None), 0x00},   {sig(42, PacketLoss::Medium), 0xAA},
        {sig(5, PacketLoss::High), 0x45},   {sig(55, PacketLoss::None), 0x37},
        {sig(60, PacketLoss::None), 0x37},  // above the scale writes the top
        {sig(255, PacketLoss::High), 0x77},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(debug(r.signal));
        EXPECT_EQ(r.signal.byte(), r.expected);
    }
}

// Compares decoded values and not bytes, since several bytes share a meaning: 0x38 decodes to
// level 55, which is written as 0x37, and 0xC5 decodes to level 5 without loss, which is written
// as 0x05.
TEST(Signal, EveryByteDecodesToAValueThatSurvivesEncoding) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const auto s = Signal::from_byte(std::uint8_t(b));
        EXPECT_LE(s.level, Signal::MAX_LEVEL);
        EXPECT_EQ(Signal::from_byte(s.byte()), s);
    }
}

// The low seven bits are a percentage up to 100, then 101 (0x65) for external power, and from 102
// (0x66) on the level is unknown. Bit 7 means charging, so 0xD5 is 0x80 plus 85. External power
// drops that bit when decoded, whereas an unknown level keeps it.
TEST(Battery, DecodesBatteryByte) {
    struct Row {
        std::uint8_t byte;
        Battery expected;
    };
    const Row rows[] = {
        {0x00, bat(BatteryLevel::of_percent(0), false)},
        {0x55, bat(BatteryLevel::of_percent(85), false)},
        {0xD5, bat(BatteryLevel::of_percent(85), true)},
        {0x64, bat(BatteryLevel::of_percent(100), false)},
        {0xE4, bat(BatteryLevel::of_percent(100), true)},
        {0x65, bat(BatteryLevel::external_power(), false)},
        {0xE5, bat(BatteryLevel::external_power(), false)},  // charging bit ignored
        {0x66, bat(BatteryLevel::unknown(), false)},
        {0xE6, bat(BatteryLevel::unknown(), true)},
        {0x7F, bat(BatteryLevel::unknown(), false)},
        {0xFF, bat(BatteryLevel::unknown(), true)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int(r.byte));
        EXPECT_EQ(Battery::from_byte(r.byte), r.expected);
    }
}

// A percentage above 100 is written as 100, which keeps it clear of the codes 101 and 102 and of
// the charging bit: 150 would be 0x96, with bit 7 set. External power does write its charging flag
// (0xE5), although decoding that byte gives the flag back as false. Unknown is written as 0x66,
// whichever code it was read from.
TEST(Battery, EncodesBatteryByte) {
    struct Row {
        Battery battery;
        std::uint8_t expected;
    };
    const Row rows[] = {
        {bat(BatteryLevel::of_percent(0), false), 0x00},
        {bat(BatteryLevel::of_percent(85), true), 0xD5},
        {bat(BatteryLevel::of_percent(100), false), 0x64},
        {bat(BatteryLevel::of_percent(150), false), 0x64},
        {bat(BatteryLevel::of_percent(150), true), 0xE4},
        {bat(BatteryLevel::external_power(), false), 0x65},
        {bat(BatteryLevel::external_power(), true), 0xE5},
        {bat(BatteryLevel::unknown(), false), 0x66},
        {bat(BatteryLevel::unknown(), true), 0xE6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(debug(r.battery));
        EXPECT_EQ(r.battery.byte(), r.expected);
    }
}

// Codes 0 and 1 both mean no link, and encoding picks 1, so a received 0 does not come back as 0.
// This is why the encoder is checked apart from the table.
TEST(LinkStatus, WireCodes) {
    struct Row {
        std::uint8_t code;
        LinkStatus expected;
    };
    const Row rows[] = {
        {0, LinkStatus::NoLink},
        {1, LinkStatus::NoLink},
        {2, LinkStatus::Linked},
        {3, LinkStatus::Linking},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.code));
        EXPECT_EQ(link_status_from_code(r.code), r.expected);
    }
    EXPECT_EQ(link_code(LinkStatus::NoLink), 1);
    EXPECT_EQ(link_code(LinkStatus::Linked), 2);
    EXPECT_EQ(link_code(LinkStatus::Linking), 3);
}

// These four codes map one to one, so each row is checked in both directions. Code 3 is the one
// that Unknown is written as.
TEST(InterfaceType, WireCodesBothWays) {
    struct Row {
        std::uint8_t code;
        InterfaceType type;
    };
    const Row rows[] = {
        {0, InterfaceType::Analog},
        {1, InterfaceType::Aes},
        {2, InterfaceType::Dante},
        {3, InterfaceType::Unknown},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.code));
        EXPECT_EQ(interface_from_code(r.code), r.type);
        EXPECT_EQ(interface_code(r.type), r.code);
    }
}

// A code without a named zone is kept in the value instead of being folded into one unknown zone,
// so 9 decodes to a zone that still encodes as 9.
TEST(Zone, WireCodes) {
    struct Row {
        std::uint8_t code;
        Zone zone;
    };
    const Row rows[] = {
        {0, Zone::of(Zone::None)},
        {1, Zone::of(Zone::Usa)},
        {2, Zone::of(Zone::Canada)},
        {3, Zone::of(Zone::EuropeUnlicensed)},
        {4, Zone::of(Zone::EuropeLicensed)},
        {5, Zone::other_code(5)},
        {9, Zone::other_code(9)},
        {255, Zone::other_code(255)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.code));
        EXPECT_EQ(Zone::from_code(r.code), r.zone);
        EXPECT_EQ(r.zone.code(), r.code);
    }
}

// Bit 31 is the on flag and the lower 31 bits are the sample count: 0x8000BB80 is the flag plus
// 0xBB80, which is 48,000 samples, switched on. The count stays readable while the delay is off,
// as with 144,000 in the third row.
TEST(Delay, WireWord) {
    struct Row {
        std::uint32_t word;
        Delay delay;
    };
    const Row rows[] = {
        {0x0000'0000, Delay{0, false}},
        {0x8000'BB80, Delay{48'000, true}},
        {0x0002'3280, Delay{144'000, false}},
        {0xFFFF'FFFF, Delay{0x7FFF'FFFF, true}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.word);
        EXPECT_EQ(Delay::from_word(r.word), r.delay);
        EXPECT_EQ(r.delay.word(), r.word);
    }
    // Samples beyond 31 bits cannot switch the delay on by accident.
    EXPECT_EQ((Delay{0xFFFF'FFFF, false}.word()), 0x7FFF'FFFFu);
}

// The rows sit on both sides of each bound. An Rp is cold up to -105 and hot from 1430, while Tx
// and Rx are cold up to 0 and hot from 2040. The same raw value can therefore differ by device:
// 1430 is hot for an Rp and normal for a Tx. The extreme rows -32768 and 32767 cover the ends of
// the 16-bit range.
TEST(TemperatureClass, ClassifiesByDeviceTypeBounds) {
    struct Row {
        DeviceType type;
        std::int16_t raw;
        TemperatureClass::Value expected;
    };
    const Row rows[] = {
        {DeviceType::Rp, -32768, TemperatureClass::Cold},
        {DeviceType::Rp, -105, TemperatureClass::Cold},
        {DeviceType::Rp, -104, TemperatureClass::Normal},
        {DeviceType::Rp, 0, TemperatureClass::Normal},
        {DeviceType::Rp, 1429, TemperatureClass::Normal},
        {DeviceType::Rp, 1430, TemperatureClass::Hot},
        {DeviceType::Tx, -104, TemperatureClass::Cold},
        {DeviceType::Tx, 0, TemperatureClass::Cold},
        {DeviceType::Tx, 1, TemperatureClass::Normal},
        {DeviceType::Tx, 1430, TemperatureClass::Normal},
        {DeviceType::Tx, 2039, TemperatureClass::Normal},
        {DeviceType::Tx, 2040, TemperatureClass::Hot},
        {DeviceType::Rx, 0, TemperatureClass::Cold},
        {DeviceType::Rx, 1, TemperatureClass::Normal},
        {DeviceType::Rx, 2039, TemperatureClass::Normal},
        {DeviceType::Rx, 2040, TemperatureClass::Hot},
        {DeviceType::Rx, 32767, TemperatureClass::Hot},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << debug(r.type) << " " << r.raw);
        EXPECT_EQ(TemperatureClass::classify(r.type, r.raw), r.expected);
    }
}

// Delay texts count 48 samples to the millisecond, so 144,000 samples read 3000.00 ms and a single
// one, 0.0208 ms, reads 0.02. Only an inactive delay gets a suffix, and a signal without loss or a
// battery that is not charging shows no bracketed part. The formatting rows at the end also check
// that a width applies to the finished text: "RX" is padded to eight characters.
TEST(Display, Texts) {
    const LinkMac mac{{0x00, 0x80, 0xA3, 0x01, 0x02, 0x03}};
    expect_texts({
        {std::string(to_string(DeviceType::Tx)), "TX"},
        {std::string(to_string(DeviceType::Rx)), "RX"},
        {std::string(to_string(DeviceType::Rp)), "RP"},
        {std::string(to_string(LinkStatus::NoLink)), "not linked"},
        {std::string(to_string(LinkStatus::Linked)), "linked"},
        {std::string(to_string(LinkStatus::Linking)), "linking mode"},
        {std::string(to_string(InterfaceType::Analog)), "Analog"},
        {std::string(to_string(InterfaceType::Aes)), "AES3"},
        {std::string(to_string(InterfaceType::Dante)), "Dante"},
        {std::string(to_string(InterfaceType::Unknown)), "unknown"},
        {std::string(to_string(PacketLoss::None)), "none"},
        {std::string(to_string(PacketLoss::Medium)), "medium"},
        {std::string(to_string(PacketLoss::High)), "high"},
        {std::string(to_string(TemperatureClass::Cold)), "cold"},
        {std::string(to_string(TemperatureClass::Normal)), "normal"},
        {std::string(to_string(TemperatureClass::Hot)), "hot"},
        {to_string(Zone::of(Zone::None)), "none"},
        {to_string(Zone::of(Zone::Usa)), "USA"},
        {to_string(Zone::of(Zone::Canada)), "Canada"},
        {to_string(Zone::of(Zone::EuropeUnlicensed)), "Europe (unlicensed)"},
        {to_string(Zone::of(Zone::EuropeLicensed)), "Europe (licensed)"},
        {to_string(Zone::from_code(4)), "Europe (licensed)"},
        {to_string(Zone::from_code(5)), "zone 5"},
        {to_string(Zone::other_code(7)), "zone 7"},
        {to_string(Zone::other_code(255)), "zone 255"},
        {to_string(mac), "00:80:A3:01:02:03"},
        {to_string(LinkMac{}), "00:00:00:00:00:00"},
        {to_string(LinkMac{{0xFF, 0xAB, 0x0C, 0xD0, 0x10, 0x9F}}), "FF:AB:0C:D0:10:9F"},
        {to_string(Delay{48'000, true}), "1000.00 ms (48000 samples)"},
        {to_string(Delay{0, false}), "0.00 ms (0 samples) [off]"},
        {to_string(Delay{144'000, true}), "3000.00 ms (144000 samples)"},
        {to_string(Delay{1, true}), "0.02 ms (1 samples)"},
        {to_string(Delay{5, false}), "0.10 ms (5 samples) [off]"},
        // 6 samples are exactly 0.125 ms; the tie goes to the even digit.
        {to_string(Delay{6, true}), "0.12 ms (6 samples)"},
        {to_string(Delay{0x7FFF'FFFF, true}), "44739242.65 ms (2147483647 samples)"},
        {to_string(sig(42, PacketLoss::Medium)), "42/55 (medium loss)"},
        {to_string(sig(55, PacketLoss::None)), "55/55"},
        {to_string(sig(0, PacketLoss::High)), "0/55 (high loss)"},
        {to_string(bat(BatteryLevel::of_percent(85), true)), "85% (charging)"},
        {to_string(bat(BatteryLevel::of_percent(0), false)), "0%"},
        {to_string(bat(BatteryLevel::of_percent(100), false)), "100%"},
        {to_string(bat(BatteryLevel::external_power(), false)), "external power"},
        {to_string(bat(BatteryLevel::unknown(), false)), "unknown"},
        {to_string(bat(BatteryLevel::unknown(), true)), "unknown (charging)"},
        {to_string(Version{2, 1}), "2.1"},
        {to_string(Version{0, 0}), "0.0"},
        {to_string(Version{10, 255}), "10.255"},
        {std::string(to_string(Dialect::V1)), "1"},
        {std::string(to_string(Dialect::V2_0)), "2.0"},
        {std::string(to_string(Dialect::V2_1)), "2.1"},
        {std::string(to_string(Dialect::V3_0)), "3.0"},
        {std::string(to_string(Dialect::V4_0)), "4.0"},
        // "{}" goes through the display text.
        {fmt::format("{}", Zone::other_code(7)), "zone 7"},
        {fmt::format("[{:>8}]", DeviceType::Rx), "[      RX]"},
        {fmt::format("{}", Dialect(Dialect::V2_1)), "2.1"},
        {fmt::format("{}", Version{3, 0}), "3.0"},
        {fmt::format("{}", Delay{0, false}), "0.00 ms (0 samples) [off]"},
    });
}

// The debug form shows the structure of a value, with type and field names, where the display form
// is for reading. A MAC is listed in decimal here, so 0x80 and 0xA3 appear as 128 and 163. An
// optional wraps its content in Some(...), and an empty one prints None, the same text as the zone
// None on its own.
TEST(Debug, Texts) {
    const LinkMac mac{{0x00, 0x80, 0xA3, 0x01, 0x02, 0x03}};
    expect_texts({
        {debug(DeviceType::Tx), "Tx"},
        {debug(DeviceType::Rx), "Rx"},
        {debug(DeviceType::Rp), "Rp"},
        {debug(LinkStatus::NoLink), "NoLink"},
        {debug(LinkStatus::Linked), "Linked"},
        {debug(LinkStatus::Linking), "Linking"},
        {debug(InterfaceType::Analog), "Analog"},
        {debug(InterfaceType::Aes), "Aes"},
        {debug(InterfaceType::Dante), "Dante"},
        {debug(InterfaceType::Unknown), "Unknown"},
        {debug(PacketLoss::None), "None"},
        {debug(PacketLoss::Medium), "Medium"},
        {debug(PacketLoss::High), "High"},
        {debug(Zone::of(Zone::None)), "None"},
        {debug(Zone::of(Zone::Usa)), "Usa"},
        {debug(Zone::of(Zone::Canada)), "Canada"},
        {debug(Zone::of(Zone::EuropeUnlicensed)), "EuropeUnlicensed"},
        {debug(Zone::of(Zone::EuropeLicensed)), "EuropeLicensed"},
        {debug(Zone::other_code(7)), "Other(7)"},
        {debug(mac), "LinkMac([0, 128, 163, 1, 2, 3])"},
        {debug(Delay{48'000, true}), "Delay { samples: 48000, active: true }"},
        {debug(Delay{0, false}), "Delay { samples: 0, active: false }"},
        {debug(sig(42, PacketLoss::Medium)), "Signal { level: 42, loss: Medium }"},
        {debug(BatteryLevel::of_percent(85)), "Percent(85)"},
        {debug(BatteryLevel::external_power()), "ExternalPower"},
        {debug(BatteryLevel::unknown()), "Unknown"},
        {debug(bat(BatteryLevel::of_percent(85), true)),
         "Battery { level: Percent(85), charging: true }"},
        {debug(bat(BatteryLevel::external_power(), false)),
         "Battery { level: ExternalPower, charging: false }"},
        {debug(Version{2, 1}), "Version { major: 2, minor: 1 }"},
        {debug(Dialect(Dialect::V1)), "V1"},
        {debug(Dialect(Dialect::V2_0)), "V2_0"},
        {debug(Dialect(Dialect::V2_1)), "V2_1"},
        {debug(Dialect(Dialect::V3_0)), "V3_0"},
        {debug(Dialect(Dialect::V4_0)), "V4_0"},
        {debug(std::optional<Zone>(Zone::of(Zone::Usa))), "Some(Usa)"},
        {debug(std::optional<Zone>()), "None"},
    });
}

// The major version picks the dialect, and the minor matters only within major 2: 2.0 is a dialect
// of its own, while 2.1 up to 2.255 share V2_1. Major 0 and majors from 5 on have no dialect and
// give an empty optional.
TEST(Dialect, ForHmi) {
    struct Row {
        Version hmi;
        std::optional<Dialect> expected;
    };
    const Row rows[] = {
        {{0, 0}, std::nullopt},  {{0, 9}, std::nullopt},     {{1, 0}, Dialect::V1},
        {{1, 255}, Dialect::V1}, {{2, 0}, Dialect::V2_0},    {{2, 1}, Dialect::V2_1},
        {{2, 7}, Dialect::V2_1}, {{2, 255}, Dialect::V2_1},  {{3, 0}, Dialect::V3_0},
        {{3, 4}, Dialect::V3_0}, {{4, 0}, Dialect::V4_0},    {{4, 12}, Dialect::V4_0},
        {{5, 0}, std::nullopt},  {{255, 255}, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(to_string(r.hmi));
        const auto got = Dialect::for_hmi(r.hmi);
        // Both sides must agree on having a value before either is dereferenced, so this is an
        // assertion that ends the test; with it passed, checking one side is enough.
        ASSERT_EQ(got.has_value(), r.expected.has_value());
        if (got) {
            EXPECT_EQ(Dialect::Value(*got), Dialect::Value(*r.expected));
        }
    }
}

// The firmware a unit of each dialect reports selects that dialect again.
TEST(Dialect, HmiRoundTrips) {
    // Only this direction holds. Version 1.0 also selects V1, but V1 reports 1.1.
    struct Row {
        Dialect dialect;
        Version hmi;
    };
    const Row rows[] = {
        {Dialect::V1, {1, 1}},   {Dialect::V2_0, {2, 0}}, {Dialect::V2_1, {2, 1}},
        {Dialect::V3_0, {3, 0}}, {Dialect::V4_0, {4, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(debug(r.dialect));
        EXPECT_EQ(r.dialect.hmi(), r.hmi);
        const auto back = Dialect::for_hmi(r.dialect.hmi());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(Dialect::Value(*back), Dialect::Value(r.dialect));
    }
}

TEST(Handshake, ReplyBytes) {
    const Handshake handshake{{2, 1}, {1, 6}};
    const std::array<std::uint8_t, 5> reply{0x7A, 0x02, 0x01, 0x01, 0x06};
    EXPECT_EQ(Handshake::from_reply(reply), handshake);
    EXPECT_EQ(Handshake::REQUEST, (std::array<std::uint8_t, 5>{0x79, 0x00, 0x00, 0x00, 0x00}));
}

// Compares neighbours only, which settles the whole order as long as the comparison is transitive.
// A new dialect has to be added to this list at its place by age.
TEST(Dialect, OrderedOldestFirst) {
    const Dialect order[] = {Dialect::V1, Dialect::V2_0, Dialect::V2_1, Dialect::V3_0,
                             Dialect::V4_0};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        SCOPED_TRACE(debug(order[i]));
        EXPECT_LT(order[i - 1], order[i]);
    }
}

}  // namespace
}  // namespace kavrel::proto
