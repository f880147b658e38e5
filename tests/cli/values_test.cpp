/*
 * Checks the conversions that turn command-line words and numbers into typed values, and the value
 * lists into the library's own enums. The text parsers are driven by tables that pair an input
 * with the expected value, or with an empty optional or false where the text must be refused.
 * Matching is strict throughout: surrounding spaces, another letter case or trailing characters
 * make a text invalid. The tests share no state, so they can run in any order.
 */
#include "cli/parser/values.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kavrel::cli {
namespace {

using proto::Dialect;

// A short form does not always mean the .0 version: "2" selects V2_1, and V2_0 needs "2.0" written
// out. "1", "1.0" and "1.1" all collapse into V1.
TEST(ParseDialect, AcceptsExactlyTheKnownTexts) {
    struct Row {
        std::string text;
        // Empty means that the text must be refused.
        std::optional<Dialect::Value> dialect;
    };
    const Row rows[] = {
        {"1", Dialect::V1},     {"1.0", Dialect::V1},   {"1.1", Dialect::V1},
        {"2.0", Dialect::V2_0}, {"2", Dialect::V2_1},   {"2.1", Dialect::V2_1},
        {"3", Dialect::V3_0},   {"3.0", Dialect::V3_0}, {"4", Dialect::V4_0},
        {"4.0", Dialect::V4_0}, {"2.2", std::nullopt},  {"4.00", std::nullopt},
        {"4.0 ", std::nullopt}, {" 4.0", std::nullopt}, {"v4.0", std::nullopt},
        {"", std::nullopt},     {"5", std::nullopt},    {"1.2", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto parsed = parse_dialect(row.text);
        if (row.dialect) {
            // An assertion rather than an expectation, because the next line reads the parsed
            // value and a refused text has none. The first failing row therefore ends the test.
            ASSERT_TRUE(parsed) << row.text;
            EXPECT_EQ(Dialect::Value(*parsed), *row.dialect) << row.text;
        } else {
            // Stops here for the mirrored reason: there is an error to read only when parsing
            // failed.
            ASSERT_FALSE(parsed) << row.text;
            EXPECT_EQ(parsed.error(), "expected 1, 2.0, 2.1, 3.0 or 4.0") << row.text;
        }
    }
}

// "eu" is a second spelling of Europe only. It is not a prefix rule, so "eu-licensed" is refused,
// and so is "EU" in capitals.
TEST(ValueLists, MatchWordsAndTheOneAliasExactly) {
    struct Row {
        std::string text;
        std::optional<ZoneArg> zone;
    };
    const Row rows[] = {
        {"none", ZoneArg::None},       {"usa", ZoneArg::Usa},
        {"canada", ZoneArg::Canada},   {"europe", ZoneArg::Europe},
        {"eu", ZoneArg::Europe},       {"europe-licensed", ZoneArg::EuropeLicensed},
        {"EU", std::nullopt},          {"Europe", std::nullopt},
        {"eu-licensed", std::nullopt}, {"", std::nullopt},
        {"usa ", std::nullopt},
    };
    for (const auto& row : rows) {
        // Comparing the optionals directly covers both outcomes: a refused text equals an empty
        // expectation, and an accepted one must hold the same enumerator.
        EXPECT_EQ(parse_word<ZoneArg>(row.text), row.zone) << row.text;
    }
}

TEST(ValueLists, OtherListsKnowOnlyTheirLowerCaseWords) {
    EXPECT_EQ(parse_word<OnOff>("on"), OnOff::On);
    EXPECT_EQ(parse_word<OnOff>("off"), OnOff::Off);
    for (const char* text : {"On", "OFF", "yes", "true", "1", ""}) {
        EXPECT_FALSE(parse_word<OnOff>(text)) << text;
    }
    EXPECT_EQ(parse_word<UnitArg>("rp"), UnitArg::Rp);
    EXPECT_FALSE(parse_word<UnitArg>("TX"));
    EXPECT_EQ(parse_word<SecurityArg>("wpa2"), SecurityArg::Wpa2);
    EXPECT_FALSE(parse_word<SecurityArg>("Wpa2"));
    EXPECT_EQ(parse_word<EncryptionArg>("both"), EncryptionArg::Both);
}

// The order is part of the expectation, since vectors compare element by element. "eu" is absent
// from the zones although parse_word accepts it.
TEST(ValueLists, ListTheirWordsInOrderWithoutAliases) {
    EXPECT_EQ(words<ZoneArg>(),
              (std::vector<std::string>{"none", "usa", "canada", "europe", "europe-licensed"}));
    EXPECT_EQ(words<OnOff>(), (std::vector<std::string>{"on", "off"}));
    EXPECT_EQ(words<UnitArg>(), (std::vector<std::string>{"tx", "rx", "rp"}));
    EXPECT_EQ(words<SecurityArg>(), (std::vector<std::string>{"none", "wpa", "wpa2"}));
    EXPECT_EQ(words<EncryptionArg>(), (std::vector<std::string>{"ccmp", "tkip", "both"}));
}

// The names do not line up everywhere: plain Europe becomes the unlicensed zone, and only
// EuropeLicensed gives the licensed one.
TEST(ValueLists, BecomeTheLibraryValuesValueForValue) {
    EXPECT_TRUE(to_bool(OnOff::On));
    EXPECT_FALSE(to_bool(OnOff::Off));
    EXPECT_EQ(to_device_type(UnitArg::Tx), proto::DeviceType::Tx);
    EXPECT_EQ(to_device_type(UnitArg::Rx), proto::DeviceType::Rx);
    EXPECT_EQ(to_device_type(UnitArg::Rp), proto::DeviceType::Rp);
    EXPECT_EQ(to_zone(ZoneArg::None), proto::Zone::of(proto::Zone::None));
    EXPECT_EQ(to_zone(ZoneArg::Usa), proto::Zone::of(proto::Zone::Usa));
    EXPECT_EQ(to_zone(ZoneArg::Canada), proto::Zone::of(proto::Zone::Canada));
    EXPECT_EQ(to_zone(ZoneArg::Europe), proto::Zone::of(proto::Zone::EuropeUnlicensed));
    EXPECT_EQ(to_zone(ZoneArg::EuropeLicensed), proto::Zone::of(proto::Zone::EuropeLicensed));
    EXPECT_EQ(to_security(SecurityArg::None), client::xpico::WlanSecurity::None);
    EXPECT_EQ(to_security(SecurityArg::Wpa), client::xpico::WlanSecurity::Wpa);
    EXPECT_EQ(to_security(SecurityArg::Wpa2), client::xpico::WlanSecurity::Wpa2);
    EXPECT_EQ(to_encryption(EncryptionArg::Ccmp), client::xpico::WlanEncryption::Ccmp);
    EXPECT_EQ(to_encryption(EncryptionArg::Tkip), client::xpico::WlanEncryption::Tkip);
    EXPECT_EQ(to_encryption(EncryptionArg::Both), client::xpico::WlanEncryption::Both);
}

// Each text goes through an unsigned and a signed parser, so one row shows where their ranges
// part: "128" fits u16 but is one above the i8 maximum, while "-128" is the i8 minimum and no u16
// at all. "-0" is refused by u16 for its sign, although its value would fit, and is 0 for i8.
TEST(ParseNumbers, StayInTheirTypesRange) {
    struct Row {
        std::string text;
        std::optional<long long> u16;
        std::optional<long long> i8;
    };
    const Row rows[] = {
        {"0", 0, 0},
        {"80", 80, 80},
        {"+5", 5, 5},
        {"-3", std::nullopt, -3},
        {"-128", std::nullopt, -128},
        {"-129", std::nullopt, std::nullopt},
        {"127", 127, 127},
        {"128", 128, std::nullopt},
        {"65535", 65535, std::nullopt},
        {"65536", std::nullopt, std::nullopt},
        {"-1", std::nullopt, -1},
        {"-0", std::nullopt, 0},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto u16 = parse_u16(row.text);
        // Both results are widened to long long, so that they compare by number with the table's
        // columns, and a refusal compares equal to an empty column.
        EXPECT_EQ(u16 ? std::optional<long long>(*u16) : std::nullopt, row.u16) << row.text;
        const auto i8 = parse_i8(row.text);
        EXPECT_EQ(i8 ? std::optional<long long>(*i8) : std::nullopt, row.i8) << row.text;
    }
    // The message states the range of the parser that was called, so u16 and u8 differ in their
    // upper limit.
    EXPECT_EQ(parse_u16("70000").error(), "expected a whole number from 0 to 65535");
    EXPECT_EQ(parse_u8("300").error(), "expected a whole number from 0 to 255");
    // This is 2^64 - 1, the largest value that fits. One more must be refused, not wrapped round
    // to 0.
    EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(parse_u64("18446744073709551616"));
    EXPECT_FALSE(parse_u64("-1"));
    EXPECT_FALSE(parse_u64("2.5"));
}

// The upper limit is inclusive: 3155760000 passes and 3155760001 does not. Numbers beyond the
// range of a double differ by direction: "1e-400" underflows to an accepted 0, while "1e400" is
// refused.
TEST(ParseSeconds, TakesFiniteTimesFromZeroUpToTheLongestWait) {
    struct Row {
        std::string text;
        std::optional<double> seconds;
    };
    const Row rows[] = {
        {"3", 3.0},
        {"0", 0.0},
        {"0.5", 0.5},
        {".5", 0.5},
        {"+2", 2.0},
        {"1e2", 100.0},
        {"1e-400", 0.0},
        {"3155760000", 3155760000.0},
        {"3155760001", std::nullopt},
        {"1e300", std::nullopt},
        {"1e400", std::nullopt},
        {"-1", std::nullopt},
        {"-0.001", std::nullopt},
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
        {"infinity", std::nullopt},
        {"-inf", std::nullopt},
        {"", std::nullopt},
        {"3s", std::nullopt},
        {" 3", std::nullopt},
        {"0x10", std::nullopt},
        {"+-1", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto parsed = parse_seconds(row.text);
        // Exact comparison of doubles works here because every expected value, such as 0.5 or 100,
        // has an exact binary form.
        EXPECT_EQ(parsed ? std::optional<double>(*parsed) : std::nullopt, row.seconds) << row.text;
    }
}

TEST(SecondsDuration, RoundsToNanosecondsAndSaturates) {
    using namespace std::chrono;
    EXPECT_EQ(seconds_duration(3.0), seconds(3));
    EXPECT_EQ(seconds_duration(0.0), nanoseconds(0));
    // A tenth of a nanosecond rounds down to 0; the next case, 1.5 ns, gives 2, where truncation
    // would give 1.
    EXPECT_EQ(seconds_duration(1e-10), nanoseconds(0));
    EXPECT_EQ(seconds_duration(1.5e-9), nanoseconds(2));
    EXPECT_EQ(seconds_duration(std::uint64_t{60}), seconds(60));
    // So many seconds overflow a 64-bit nanosecond count, so the result is capped instead of
    // converted.
    EXPECT_EQ(seconds_duration(std::numeric_limits<std::uint64_t>::max()), LONGEST_WAIT);
    // The cap itself survives the trip through floating-point seconds and back without drifting.
    EXPECT_EQ(seconds_duration(duration<double>(LONGEST_WAIT).count()), LONGEST_WAIT);
    // Adding the longest wait to the clock's present reading stays representable.
    EXPECT_LT(steady_clock::now().time_since_epoch(), steady_clock::duration::max() - LONGEST_WAIT);
}

// A port or the brackets that go with one make the text invalid, as does a host name: nothing is
// looked up.
TEST(ParseIp, TakesBareAddressesOnly) {
    struct Row {
        std::string text;
        bool ok;
    };
    const Row rows[] = {
        {"127.0.0.1", true},    {"::1", true},         {"fe80::1", true},  {"0.0.0.0", true},
        {"127.0.0.1:5", false}, {"[::1]", false},      {"[::1]:5", false}, {"localhost", false},
        {" 127.0.0.1", false},  {"127.0.0.1 ", false}, {"", false},        {"256.0.0.1", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parse_ip(row.text).has_value(), row.ok) << row.text;
    }
    EXPECT_EQ(parse_ip("::1")->to_string(), "::1");
}

TEST(IsUtf8, RefusesMalformedSequences) {
    struct Row {
        std::string text;
        bool ok;
    };
    // The accepted rows cover sequences of one to four bytes. Among the refused, F4 90 80 80 would
    // decode to U+110000, one past the last code point, and E2 82 lacks its third byte.
    const Row rows[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x8E\xB5", true},
        {"\xFF", false},
        {"\xC3", false},
        {"\xC0\xAF", false},          // overlong '/'
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xE2\x82", false},
        {"a\x80z", false},
    };
    for (const auto& row : rows) {
        // PrintToString escapes the bytes of a malformed text, which keeps the failure message
        // readable.
        EXPECT_EQ(is_utf8(row.text), row.ok) << testing::PrintToString(row.text);
    }
}

}  // namespace
}  // namespace kavrel::cli
