// kavrel set: the delay texts, the checks of each setting against the unit's status, and the
// command run as a process against `kavrel sim` units.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/cmd_set.hpp"
#include "proto/types.hpp"
#include "tests/support/process.hpp"
#include "unit_support.hpp"

namespace kavrel::test {
namespace {

using cli::OnOff;
using cli::Setting;
using cli::ZoneArg;
using cli::commands::parse_delay;
using cli::commands::setting_command;
using proto::Command;
using proto::DeviceType;
using proto::LinkStatus;
using proto::Zone;

// ---- parse_delay

TEST(ParseDelay, ReadsNumbersInEveryUnit) {
    // Results are samples at 48 per millisecond: 12.5 ms * 48 = 600. Halves round up, so 2.5 gives
    // 3, not the even 2; 0.49999999999999994 must give 0, which adding 0.5 and cutting off would
    // turn into 1. Numbers too large for 32 bits stop at 4294967295, and one too small for a
    // double becomes 0. The 3000 ms limit is not applied at this stage: 3001ms gives 144048.
    const std::vector<std::pair<std::string, std::uint32_t>> rows = {
        {"600", 600},
        {"600spl", 600},
        {"600 samples", 600},
        {"  600  ", 600},
        {"12.5ms", 600},
        {"12.5 ms", 600},
        {"10m", 1399},
        {"33ft", 1408},
        {"3s", 144'000},
        {"3001ms", 144'048},
        {"3000.01ms", 144'000},
        {"0.5", 1},
        {"2.5", 3},
        {"1.5", 2},
        {"0.49999999999999994", 0},
        {".5", 1},
        {"5.", 5},
        {"0", 0},
        {"0ms", 0},
        {"5000000000", 4'294'967'295},
        {std::string(400, '9'), 4'294'967'295},
        {"0." + std::string(400, '0') + "1", 0},
        {"1\tms", 48},
    };
    for (const auto& [text, samples] : rows) {
        // The assertion comes before the dereference below, so a refused text stops the test with
        // its error message instead of reading a value that is not there.
        const auto parsed = parse_delay(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().to_string();
        EXPECT_EQ(*parsed, samples) << text;
    }
}

TEST(ParseDelay, RefusesWhatItCannotRead) {
    // There are two kinds of refusal. Text that does not start with a usable number is quoted
    // whole, after trimming: " -5ms " shows as "-5ms". If a number was read, what follows it is
    // taken as the unit: in "1e3" the number ends at 1 and "e3" is the unknown unit, so exponents
    // are not supported. Units are matched in lower case here, hence the refusal of "5 MS".
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "cannot read \"\" as a delay"},
        {"   ", "cannot read \"\" as a delay"},
        {"-5", "cannot read \"-5\" as a delay"},
        {" -5ms ", "cannot read \"-5ms\" as a delay"},
        {".", "cannot read \".\" as a delay"},
        {".ms", "cannot read \".ms\" as a delay"},
        {"1.2.3", "cannot read \"1.2.3\" as a delay"},
        {"+5", "cannot read \"+5\" as a delay"},
        {"ms", "cannot read \"ms\" as a delay"},
        {"on", "cannot read \"on\" as a delay"},
        {"1e3", "unknown delay unit \"e3\" (use ms, spl, m or ft)"},
        {"5 MS", "unknown delay unit \"MS\" (use ms, spl, m or ft)"},
        {"5 m s", "unknown delay unit \"m s\" (use ms, spl, m or ft)"},
        {"5\"x", "unknown delay unit \"\\\"x\" (use ms, spl, m or ft)"},
        {"5sec", "unknown delay unit \"sec\" (use ms, spl, m or ft)"},
    };
    for (const auto& [text, message] : rows) {
        const auto parsed = parse_delay(text);
        // The value is dereferenced only in the failure message, which is evaluated only when
        // parsing did succeed.
        ASSERT_FALSE(parsed) << text << " gave " << *parsed;
        EXPECT_EQ(parsed.error().to_string(), message) << text;
    }
}

// ---- the checks

proto::Status unit(DeviceType type, std::uint8_t channel, std::optional<Zone> zone,
                   LinkStatus link = LinkStatus::NoLink) {
    // Sets just the four fields that the check rows vary. A zone of nullopt is passed on as it is
    // and stands for a unit that does not report one.
    proto::Status s;
    s.device_type = type;
    s.channel = channel;
    s.zone = zone;
    s.link = link;
    return s;
}

// Three zones with different plans: channel 36 is allowed only in Canada, and on channel 149 only
// the USA has a TPC range among the zones tried here.
constexpr auto EUROPE = Zone::of(Zone::EuropeUnlicensed);
constexpr auto USA = Zone::of(Zone::Usa);
constexpr auto CANADA = Zone::of(Zone::Canada);
const std::optional<Zone> OLD = std::nullopt;  // a dialect that reports no zone

// One call of setting_command with its result as text, so that accepted and refused settings fit
// in the same table.
struct CheckRow {
    Setting setting;
    proto::Status status;
    bool force;
    // The request, or the refusal's text.
    std::string expected;
    // Left out of most rows, which then demand that no note is given. It is compared only when a
    // command was built; for a refusal the value has no effect.
    bool note = false;
};

// Reduces a result to a single string: the error text on refusal, otherwise the debug form of the
// command, such as "SetChannel(153)". It also checks the note itself, so the callers need to
// compare only the text.
std::string outcome(const CheckRow& row) {
    const auto built = setting_command(row.setting, row.status, row.force);
    if (!built) {
        return built.error().to_string();
    }
    // The command is added to the failure message because this line is shared by every row and
    // would not tell which one failed.
    EXPECT_EQ(built->linked_note, row.note) << proto::debug(built->command);
    return proto::debug(built->command);
}

// Two checks with different strength: the channel list cannot be overridden, so 37 is refused even
// with force, while the zone rule can be, so 36 goes out in Europe with force. Without a zone only
// the list applies.
TEST(SettingCommand, ChannelsMustBeListedAndAllowedInTheZone) {
    // Shared by the rows for channel 37, with and without force and with and without a zone, to
    // show that the text does not depend on any of them.
    const std::string not_listed =
        "channel 37 is not one of [36, 40, 44, 48, 149, 153, 157, 161, 165]";
    // The note needs both a receiver or repeater and the state Linked. A receiver that is unlinked
    // or still linking gets none, and neither does a linked transmitter, which sets the channel
    // itself.
    const std::vector<CheckRow> rows = {
        {{Setting::Channel{153}}, unit(DeviceType::Tx, 149, EUROPE), false, "SetChannel(153)"},
        {{Setting::Channel{37}}, unit(DeviceType::Tx, 149, EUROPE), false, not_listed},
        {{Setting::Channel{37}}, unit(DeviceType::Tx, 149, EUROPE), true, not_listed},
        {{Setting::Channel{37}}, unit(DeviceType::Tx, 149, OLD), true, not_listed},
        {{Setting::Channel{0}},
         unit(DeviceType::Tx, 149, OLD),
         false,
         "channel 0 is not one of [36, 40, 44, 48, 149, 153, 157, 161, 165]"},
        {{Setting::Channel{36}},
         unit(DeviceType::Tx, 149, EUROPE),
         false,
         "channel 36 is not allowed in zone Europe (unlicensed) (use --force to send it anyway)"},
        {{Setting::Channel{36}},
         unit(DeviceType::Tx, 149, USA),
         false,
         "channel 36 is not allowed in zone USA (use --force to send it anyway)"},
        {{Setting::Channel{149}},
         unit(DeviceType::Tx, 36, Zone::of(Zone::None)),
         false,
         "channel 149 is not allowed in zone none (use --force to send it anyway)"},
        {{Setting::Channel{149}},
         unit(DeviceType::Tx, 36, Zone::other_code(9)),
         false,
         "channel 149 is not allowed in zone zone 9 (use --force to send it anyway)"},
        {{Setting::Channel{36}}, unit(DeviceType::Tx, 149, EUROPE), true, "SetChannel(36)"},
        {{Setting::Channel{36}}, unit(DeviceType::Tx, 149, OLD), false, "SetChannel(36)"},
        {{Setting::Channel{36}}, unit(DeviceType::Tx, 149, CANADA), false, "SetChannel(36)"},
        // Units that follow a transmitter get the note, and the request goes out anyway.
        {{Setting::Channel{153}},
         unit(DeviceType::Rx, 149, EUROPE, LinkStatus::Linked),
         false,
         "SetChannel(153)",
         true},
        {{Setting::Channel{153}},
         unit(DeviceType::Rp, 149, EUROPE, LinkStatus::Linked),
         false,
         "SetChannel(153)",
         true},
        {{Setting::Channel{153}},
         unit(DeviceType::Rx, 149, EUROPE, LinkStatus::NoLink),
         false,
         "SetChannel(153)"},
        {{Setting::Channel{153}},
         unit(DeviceType::Rx, 149, EUROPE, LinkStatus::Linking),
         false,
         "SetChannel(153)"},
        {{Setting::Channel{153}},
         unit(DeviceType::Tx, 149, EUROPE, LinkStatus::Linked),
         false,
         "SetChannel(153)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(row), row.expected);
    }
}

// Three checks apply: the unit kind, the fixed range -3 to 10, and the channel plan of the zone.
// Force skips the last two but not the first, so a receiver is refused in any case, while a
// transmitter can be sent -4 or 127.
TEST(SettingCommand, TpcFollowsTheUnitKindTheRangeAndTheChannelPlan) {
    const std::string range = "TPC must be between -3 and 10";
    // On channel 40 in the USA the plan allows -3..0, so 0 passes and 1 is refused although it
    // lies within the general range. A unit without a zone skips the plan: 5 is sent, but 11 still
    // fails the range check.
    const std::vector<CheckRow> rows = {
        {{Setting::Tpc{5}}, unit(DeviceType::Tx, 149, USA), false, "SetTpc(5)"},
        {{Setting::Tpc{-3}}, unit(DeviceType::Rp, 149, USA), false, "SetTpc(-3)"},
        {{Setting::Tpc{10}}, unit(DeviceType::Tx, 165, CANADA), false, "SetTpc(10)"},
        {{Setting::Tpc{5}},
         unit(DeviceType::Rx, 149, USA),
         false,
         "only transmitters and repeaters have a TPC setting"},
        {{Setting::Tpc{5}},
         unit(DeviceType::Rx, 149, OLD),
         true,
         "only transmitters and repeaters have a TPC setting"},
        {{Setting::Tpc{-4}}, unit(DeviceType::Tx, 149, USA), false, range},
        {{Setting::Tpc{11}}, unit(DeviceType::Tx, 149, OLD), false, range},
        {{Setting::Tpc{-4}}, unit(DeviceType::Tx, 149, USA), true, "SetTpc(-4)"},
        {{Setting::Tpc{127}}, unit(DeviceType::Tx, 149, EUROPE), true, "SetTpc(127)"},
        {{Setting::Tpc{5}}, unit(DeviceType::Tx, 149, OLD), false, "SetTpc(5)"},
        {{Setting::Tpc{5}},
         unit(DeviceType::Tx, 149, EUROPE),
         false,
         "TPC is not available on channel 149 in zone Europe (unlicensed)"},
        {{Setting::Tpc{5}},
         unit(DeviceType::Tx, 36, CANADA),
         false,
         "TPC is not available on channel 36 in zone Canada"},
        // A channel outside the plan has no TPC either.
        {{Setting::Tpc{5}},
         unit(DeviceType::Tx, 37, USA),
         false,
         "TPC is not available on channel 37 in zone USA"},
        {{Setting::Tpc{5}}, unit(DeviceType::Tx, 149, EUROPE), true, "SetTpc(5)"},
        {{Setting::Tpc{1}},
         unit(DeviceType::Tx, 40, USA),
         false,
         "channel 40 in zone USA allows TPC -3..0"},
        {{Setting::Tpc{0}}, unit(DeviceType::Tx, 40, USA), false, "SetTpc(0)"},
        {{Setting::Tpc{1}}, unit(DeviceType::Tx, 40, USA), true, "SetTpc(1)"},
        // Whether the channel is allowed is not the TPC check's business.
        {{Setting::Tpc{5}},
         unit(DeviceType::Tx, 36, USA),
         false,
         "TPC is not available on channel 36 in zone USA"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(row), row.expected);
    }
}

// Setting::Delay carries raw text, which is either a switch word or a value for parse_delay; the
// two lead to different commands, SetDelayActive and SetDelay.
TEST(SettingCommand, DelaysAndTheSettingsWithoutChecks) {
    // Linked on purpose: the rows below leave the note at false, which shows that it belongs to
    // channel changes and not to these settings.
    const auto rx = unit(DeviceType::Rx, 149, EUROPE, LinkStatus::Linked);
    // The text is lowered before it is read, so "12.5 MS" works here though parse_delay refuses
    // it, and errors quote the lowered form. The switch words are compared without trimming: " on"
    // is not one and ends as an unreadable delay. The limit is checked on rounded samples: 3000.01
    // ms is 144000.48, becomes 144000 and passes; 3001 ms is 144048 and is refused, with or
    // without force.
    const std::vector<CheckRow> rows = {
        {{Setting::Delay{"600"}}, rx, false, "SetDelay(600)"},
        {{Setting::Delay{"12.5 MS"}}, rx, false, "SetDelay(600)"},
        {{Setting::Delay{"3s"}}, rx, false, "SetDelay(144000)"},
        {{Setting::Delay{"3000.01ms"}}, rx, false, "SetDelay(144000)"},
        {{Setting::Delay{"3001ms"}}, rx, false, "the maximum delay is 3000 ms"},
        {{Setting::Delay{"3001ms"}}, rx, true, "the maximum delay is 3000 ms"},
        {{Setting::Delay{"1E3"}}, rx, false, "unknown delay unit \"e3\" (use ms, spl, m or ft)"},
        {{Setting::Delay{"-5MS"}}, rx, false, "cannot read \"-5ms\" as a delay"},
        {{Setting::Delay{"On"}}, rx, false, "SetDelayActive(true)"},
        {{Setting::Delay{"OFF"}}, rx, false, "SetDelayActive(false)"},
        {{Setting::Delay{" on"}}, rx, false, "cannot read \"on\" as a delay"},
        {{Setting::Mute{OnOff::On}}, rx, false, "Mute(true)"},
        {{Setting::Mute{OnOff::Off}}, rx, false, "Mute(false)"},
        {{Setting::Zone{ZoneArg::Europe}}, rx, false, "SetZone(EuropeUnlicensed)"},
        {{Setting::Zone{ZoneArg::EuropeLicensed}}, rx, false, "SetZone(EuropeLicensed)"},
        {{Setting::Zone{ZoneArg::None}}, rx, false, "SetZone(None)"},
        {{Setting::RxAttenuator{OnOff::On}}, rx, false, "SetRxAttenuator(true)"},
        {{Setting::AutoReboot{OnOff::Off}}, rx, false, "SetAutoReboot(false)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(row), row.expected);
    }
}

// ---- the command

struct RunRow {
    // Holds everything behind the address, including --force, which is therefore tested in that
    // position.
    Args setting;     // after "set ADDR"
    std::string out;  // "{}" is the unit's address
    // Expected standard error of a successful run, used for the link note. A failing row puts its
    // error text in out instead and leaves this unused.
    std::string err = {};
};

// Runs `kavrel set ADDR ...` for each row, in order, against one unit.
void run_rows(const std::string& addr, const std::vector<RunRow>& rows) {
    // The rows share one running unit, so each sees the state left by those before it. Reordering
    // rows or removing one can change later results.
    for (const auto& row : rows) {
        Args args{"set", addr};
        args.insert(args.end(), row.setting.begin(), row.setting.end());
        const auto f = kavrel(args);
        // The prefix of the expected text decides how the whole row is judged: exit status 1,
        // nothing on standard output and the text on standard error. Expected output that merely
        // started with "error: " could not be tested as a success.
        const bool failed = row.out.starts_with("error: ");
        EXPECT_EQ(f.status, failed ? 1 : 0) << describe(args, f);
        if (failed) {
            EXPECT_EQ(f.out, "") << describe(args, f);
            EXPECT_EQ(f.err, row.out) << describe(args, f);
        } else {
            // The row's text is not known at compile time, so fmt needs it wrapped in runtime.
            // Only success texts are formatted; an error text is compared as written, so braces in
            // it stay as they are.
            EXPECT_EQ(f.out, fmt::format(fmt::runtime(row.out), addr)) << describe(args, f);
            EXPECT_EQ(f.err, row.err) << describe(args, f);
        }
    }
}

TEST(Set, ChannelsAndTpcOfATransmitter) {
    SimProcess sim({"tx"});
    // The rows walk one unit through its states. Forcing channel 36 makes the next TPC error name
    // channel 36; switching to the USA zone then brings in the -3..0 limit on channel 40, so 5 is
    // refused and -2 accepted. The zone goes back to Europe before channel 149 is set.
    run_rows(sim.addr(0),
             {
                 {{"channel", "153"}, "{}: channel 153\n"},
                 {{"channel", "37"},
                  "error: channel 37 is not one of [36, 40, 44, 48, 149, 153, 157, 161, 165]\n"},
                 {{"--force", "channel", "37"},
                  "error: channel 37 is not one of [36, 40, 44, 48, 149, 153, 157, 161, 165]\n"},
                 {{"channel", "36"},
                  "error: channel 36 is not allowed in zone Europe (unlicensed) (use --force to "
                  "send it anyway)\n"},
                 {{"--force", "channel", "36"}, "{}: channel 36\n"},
                 {{"tpc", "5"},
                  "error: TPC is not available on channel 36 in zone Europe (unlicensed)\n"},
                 {{"--force", "tpc", "5"}, "{}: TPC 5\n"},
                 {{"tpc", "11"}, "error: TPC must be between -3 and 10\n"},
                 {{"--force", "tpc", "-4"}, "{}: TPC -4\n"},
                 {{"zone", "usa"}, "{}: zone USA\n"},
                 {{"channel", "40"}, "{}: channel 40\n"},
                 {{"tpc", "5"}, "error: channel 40 in zone USA allows TPC -3..0\n"},
                 {{"tpc", "-2"}, "{}: TPC -2\n"},
                 {{"zone", "eu"}, "{}: zone Europe (unlicensed)\n"},
                 {{"channel", "149"}, "{}: channel 149\n"},
                 {{"mute", "on"}, "{}: mute on\n"},
                 {{"auto-reboot", "on"}, "{}: auto reboot on\n"},
             });
}

TEST(Set, ReceiversGetTheLinkNoteAndNoTpc) {
    // The units are numbered in the order given, so addr(1) is the receiver and addr(2) the
    // repeater, both linked to the transmitter at index 0.
    SimProcess linked({"tx", "rx", "rp"});
    const std::string note =
        "note: this unit is linked; receivers normally follow their transmitter's channel\n";
    // The note goes to standard error and the result to standard output, with exit status 0: the
    // request is sent despite the note. The TPC row shows that force does not help on a receiver.
    run_rows(linked.addr(1), {
                                 {{"channel", "153"}, "{}: channel 153\n", note},
                                 {{"--force", "tpc", "5"},
                                  "error: only transmitters and repeaters have a TPC setting\n"},
                                 {{"rx-attenuator", "on"}, "{}: RX attenuator on\n"},
                             });
    run_rows(linked.addr(2), {{{"channel", "157"}, "{}: channel 157\n", note}});
    // A receiver started without a transmitter has nothing to link to, so the same channel change
    // must print no note.
    SimProcess alone({"rx"});
    run_rows(alone.addr(0), {{{"channel", "153"}, "{}: channel 153\n"}});
}

TEST(Set, ADelayValuePrintsTheUnitBlock) {
    SimProcess sim({"tx", "rx"});
    const auto addr = sim.addr(1);
    // Builds the full expected block with just the delay left open, because a delay value changes
    // nothing else in it. The capture by reference is fine as the lambda is used only while addr
    // is in scope.
    const auto block = [&](const std::string& delay) {
        return fmt::format(
            "RX  {}\n"
            "    firmware     HMI 4.0 · KAVREL 1.6 (protocol 4.0)\n"
            "    link         linked · to TX 02:4B:41:56:00:01\n"
            "    channel      149 · zone Europe (unlicensed)\n"
            "    interface    Analog\n"
            "    battery      64% (charging) · temperature normal (raw 1500)\n"
            "    audio        mute off · delay {} · RX attenuator off\n"
            "    options      Dravel off · auto reboot off\n"
            "    signal       N/55 from TX · N/55 via RP\n"
            "\n",
            addr, delay);
    };
    // A delay value is answered with the status, switching it on or off with the delay.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"10ms", block("10.00 ms (480 samples)")},
        {"off", addr + ": delay 10.00 ms (480 samples) [off]\n"},
        {"On", addr + ": delay 10.00 ms (480 samples)\n"},
        {"12.5 MS", block("12.50 ms (600 samples)")},
        {"10m", block("29.15 ms (1399 samples)")},
        {"33ft", block("29.33 ms (1408 samples)")},
        {"3000.01ms", block("3000.00 ms (144000 samples)")},
        {"OFF", addr + ": delay 3000.00 ms (144000 samples) [off]\n"},
    };
    // The order counts: "off" and "On" report the 10 ms set by the first row, which shows that
    // switching keeps the stored value. Distances come back as time, so 10m is 1399 samples, and
    // 1399 / 48 gives 29.15 ms.
    for (const auto& [value, out] : rows) {
        const Args args{"set", addr, "delay", value};
        const auto f = kavrel(args);
        EXPECT_EQ(f.status, 0) << describe(args, f);
        EXPECT_EQ(f.err, "") << describe(args, f);
        // The expected block has N in place of each signal strength, so the output goes through
        // steady before it is compared.
        EXPECT_EQ(steady(f.out), out) << describe(args, f);
    }
    // The same refusals as in the parser tests, here to show that they reach standard error with
    // the prefix and exit status 1.
    run_rows(addr,
             {
                 {{"delay", "3001ms"}, "error: the maximum delay is 3000 ms\n"},
                 {{"delay", "1e3"}, "error: unknown delay unit \"e3\" (use ms, spl, m or ft)\n"},
                 {{"delay", " -5"}, "error: cannot read \"-5\" as a delay\n"},
                 {{"delay", "1.2.3"}, "error: cannot read \"1.2.3\" as a delay\n"},
             });
}

TEST(Set, AnOldUnitRefusesWhatItsDialectLacks) {
    // Protocol 1 reports no zone, so channel 36, which needs --force on the European unit above,
    // is accepted directly, and TPC 7 passes on the range alone.
    SimProcess v1({"tx"}, {"--protocol", "1"});
    run_rows(v1.addr(0),
             {
                 // No zone: only the channel list and the TPC range count.
                 {{"channel", "36"}, "{}: channel 36\n"},
                 {{"tpc", "7"}, "{}: TPC 7\n"},
                 {{"tpc", "-4"}, "error: TPC must be between -3 and 10\n"},
                 {{"mute", "on"},
                  "error: Mute(true) needs HMI firmware 2.0 or later; this unit runs protocol 1\n"},
                 {{"zone", "usa"},
                  "error: SetZone(Usa) needs HMI firmware 2.0 or later; this unit runs protocol "
                  "1\n"},
             });
    // A dialect in between: auto reboot is still refused on 2.1. The message names the firmware
    // that the setting needs and the protocol the unit runs.
    SimProcess v21({"tx"}, {"--protocol", "2.1"});
    run_rows(v21.addr(0), {{{"auto-reboot", "on"},
                            "error: SetAutoReboot(true) needs HMI firmware 4.0 or later; this unit "
                            "runs protocol 2.1\n"}});
}

// Covers failures before any setting can reach a unit: a connection that is refused and an
// argument that is not an address.
TEST(Set, AUnitThatIsNotThereOrNoAddress) {
    const auto port = refusing_port();
    // The wording of this error differs between systems, so it is taken from the standard library
    // rather than written out.
    const auto refused = std::make_error_code(std::errc::connection_refused).message();
    // The port and the reason are filled in here, since run_rows does not format error texts.
    run_rows(
        fmt::format("127.0.0.1:{}", port),
        {{{"mute", "on"},
          fmt::format("error: connecting to 127.0.0.1:{0}: I/O error: {1}\n", port, refused)}});
    // Channel 37 would be refused too, so the expected text proves that the address is checked
    // first.
    run_rows("unit.local",
             {{{"channel", "37"}, "error: \"unit.local\" is not an IP address (or IP:PORT)\n"}});
}

}  // namespace
}  // namespace kavrel::test
