/*
 * Pins the exact text that the print functions produce, by building proto and client values in
 * memory and comparing the returned strings; no unit or socket is involved. A DeviceState goes
 * through unit_text to become one block, a list of SystemUnit values goes through system_text to
 * become a tree, and single messages and zones have their own functions. Optional fields carry
 * much of the meaning: a test sets only the ones it needs, and an unset field usually drops its
 * part of the line. Spaces and line ends count in the full comparisons.
 */
#include "cli/print.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

namespace kavrel::cli::print {
namespace {

using client::DeviceState;
using client::Endpoint;
using client::SignalPair;
using proto::Battery;
using proto::BatteryLevel;
using proto::Delay;
using proto::DeviceType;
using proto::Dialect;
using proto::Handshake;
using proto::InterfaceType;
using proto::LinkMac;
using proto::LinkStatus;
using proto::Message;
using proto::PacketLoss;
using proto::Signal;
using proto::Status;
using proto::Zone;

// Builds an endpoint from literal text. make_address throws on text that is not an IP address, so
// a typo here ends the test with an exception instead of a wrong comparison.
Endpoint at(const char* ip, unsigned short port = 10001) {
    return Endpoint(boost::asio::ip::make_address(ip), port);
}

// The two addresses must differ: the system test uses MAC_1 to tie receivers to a listed
// transmitter, and MAC_2 for a transmitter that is not in the list.
constexpr LinkMac MAC_1{{0x02, 0x4B, 0x41, 0x56, 0x00, 0x01}};
constexpr LinkMac MAC_2{{0x02, 0x00, 0x00, 0x00, 0x00, 0x02}};

// Fills in only what the tests below have in common. Zone, mute, attenuator and the other fields
// keep their defaults, and expected texts rely on that, for example "mute n/a" for the repeater.
// Changing the channel 149 or the 85% battery here changes expected strings in several tests.
Status status(DeviceType type, LinkStatus link, std::uint8_t channel = 149) {
    Status s;
    s.device_type = type;
    s.link = link;
    s.channel = channel;
    s.battery = Battery{BatteryLevel::of_percent(85), false};
    return s;
}

TEST(PrintUnit, Transmitter) {
    auto s = status(DeviceType::Tx, LinkStatus::Linked);
    s.mute = false;
    s.zone = Zone::of(Zone::Usa);
    s.rx_attenuator = false;
    s.auto_reboot = true;
    DeviceState state;
    state.status = s;
    // The power line appears in this block only because a TPC value is present; the receiver and
    // repeater tests leave it unset and expect no such line.
    state.tpc = 5;
    state.temperature = 1000;
    state.link_mac = MAC_1;
    state.delay = Delay{48000, true};  // a transmitter shows only its mute
    // The state has no signal pair, so the block ends after the options line. The closing empty
    // line belongs to the block and separates it from whatever is printed next.
    EXPECT_EQ(unit_text(at("192.168.1.20"), "Stage left", Handshake{{4, 2}, {2, 1}}, Dialect::V4_0,
                        state),
              "TX  192.168.1.20:10001  \"Stage left\"\n"
              "    firmware     HMI 4.2 \u00B7 KAVREL 2.1 (protocol 4.0)\n"
              "    link         linked \u00B7 own MAC 02:4B:41:56:00:01\n"
              "    channel      149 \u00B7 zone USA\n"
              "    power (TPC)  5\n"
              "    interface    Analog\n"
              "    battery      85% \u00B7 temperature normal (raw 1000)\n"
              "    audio        mute off\n"
              "    options      Dravel off \u00B7 auto reboot on\n"
              "\n");
}

// The receiver counterpart: the same link MAC is now labelled as the transmitter it is linked to,
// not as the unit's own. The IPv6 address gets brackets so that the port stays readable, and the
// empty name prints no quotes at all.
TEST(PrintUnit, LinkedReceiver) {
    auto s = status(DeviceType::Rx, LinkStatus::Linked);
    s.dravel = true;
    s.interface = InterfaceType::Dante;
    // With a Dante interface a false value adds the "network NOT connected" remark. The analog and
    // AES3 blocks carry no network remark.
    s.interface_connected = false;
    s.battery = Battery{BatteryLevel::external_power(), true};
    s.mute = true;
    s.zone = Zone::of(Zone::EuropeUnlicensed);
    s.rx_attenuator = true;
    DeviceState state;
    state.status = s;
    // Samples turn into milliseconds at 48 per millisecond, so 48000 / 48 gives the expected
    // 1000.00 ms.
    state.delay = Delay{48000, true};
    // Order matters in the pair: the first signal is the one from the transmitter, the second the
    // one via the repeater. A loss of None adds no text, while Medium puts "(medium loss)" after
    // 12/55.
    state.signal = SignalPair{Signal{40, PacketLoss::None}, Signal{12, PacketLoss::Medium}};
    state.link_mac = MAC_1;
    EXPECT_EQ(unit_text(at("fe80::1"), "", Handshake{{2, 7}, {1, 6}}, Dialect::V2_1, state),
              "RX  [fe80::1]:10001\n"
              "    firmware     HMI 2.7 \u00B7 KAVREL 1.6 (protocol 2.1)\n"
              "    link         linked \u00B7 to TX 02:4B:41:56:00:01\n"
              "    channel      149 \u00B7 zone Europe (unlicensed)\n"
              "    interface    Dante (network NOT connected)\n"
              "    battery      external power (charging)\n"
              "    audio        mute on \u00B7 delay 1000.00 ms (48000 samples) \u00B7 RX "
              "attenuator on\n"
              "    options      Dravel on\n"
              "    signal       40/55 from TX \u00B7 12/55 (medium loss) via RP\n"
              "\n");
}

// Covers the sparse case: no zone, mute, attenuator, TPC or signal. Mute still prints, as "n/a",
// whereas the missing zone and attenuator leave no trace in the line.
TEST(PrintUnit, OldRepeaterWithoutLinkPartner) {
    auto s = status(DeviceType::Rp, LinkStatus::NoLink, 36);
    s.interface = InterfaceType::Aes;
    s.battery = Battery{BatteryLevel::unknown(), false};
    DeviceState state;
    state.status = s;
    state.link_mac = LinkMac{};  // all zero: no partner, no MAC part
    // A negative raw value must keep its sign in the output and is classed as cold.
    state.temperature = -105;
    EXPECT_EQ(
        unit_text(at("10.0.0.9"), std::nullopt, Handshake{{1, 4}, {1, 5}}, Dialect::V1, state),
        "RP  10.0.0.9:10001\n"
        "    firmware     HMI 1.4 \u00B7 KAVREL 1.5 (protocol 1)\n"
        "    link         not linked\n"
        "    channel      36\n"
        "    interface    AES3\n"
        "    battery      unknown \u00B7 temperature cold (raw -105)\n"
        "    audio        mute n/a\n"
        "    options      Dravel off\n"
        "\n");
}

// The all-zero MAC means "no partner" for a repeater, but for a transmitter the field is its own
// address, so it has to be printed even when it is zero and the unit is not linked.
TEST(PrintUnit, TransmitterWithAZeroMacStillShowsIt) {
    DeviceState state;
    state.status = status(DeviceType::Tx, LinkStatus::NoLink);
    state.link_mac = LinkMac{};
    const auto text =
        unit_text(at("10.0.0.1"), std::nullopt, Handshake{{4, 2}, {2, 1}}, Dialect::V4_0, state);
    // Looks for the one line under test, so that changes elsewhere in the block do not break this
    // case; the whole text is printed on failure.
    EXPECT_NE(text.find("    link         not linked \u00B7 own MAC 00:00:00:00:00:00\n"),
              std::string::npos)
        << text;
}

TEST(PrintUnit, WithoutStatus) {
    EXPECT_EQ(unit_text(at("10.0.0.5", 7), "Named", Handshake{{1, 4}, {1, 5}}, Dialect::V1,
                        DeviceState{}),
              "??  10.0.0.5:7  \"Named\"\n"
              "    firmware     HMI 1.4 \u00B7 KAVREL 1.5 (protocol 1)\n"
              "    (no status)\n"
              "\n");
}

// A name comes from the unit's Wi-Fi module: control characters in it are written out, not
// sent to the terminal, where an escape sequence would recolour or rewrite the screen.
TEST(PrintUnit, ANameCannotDriveTheTerminal) {
    // clang-format off
    const std::pair<std::string, std::string> rows[] = {
        {"Bad\x1B[31mRED\x07",  "\"Bad\\u{1b}[31mRED\\u{7}\""},
        {"C1 \xC2\x9B" "2J",    "\"C1 \\u{9b}2J\""},
        {"Line\nbreak",         "\"Line\\u{a}break\""},
        {"Stray \xFF",          "\"Stray \xEF\xBF\xBD\""},
        {"Plain \"quoted\"",    "\"Plain \"quoted\"\""},
    };
    // clang-format on
    for (const auto& [name, shown] : rows) {
        const auto block = unit_text(at("10.0.0.5", 7), name, Handshake{{1, 4}, {1, 5}},
                                     Dialect::V1, DeviceState{});
        // Only the first line is compared. An unescaped line break in the name would cut this line
        // short and fail the "Line\nbreak" row.
        EXPECT_EQ(block.substr(0, block.find('\n')), "??  10.0.0.5:7  " + shown) << name;
        // The same name also goes through system_text, since both printers must escape it alike.
        const std::vector<SystemUnit> units{{name, at("10.0.0.1"),
                                             status(DeviceType::Tx, LinkStatus::Linked),
                                             std::nullopt, MAC_1}};
        EXPECT_EQ(system_text(units),
                  "System\n  TX 10.0.0.1:10001 " + shown + " \u00B7 channel 149\n\n")
            << name;
    }
}

// Each unit added below stands for one placement rule, so the order of insertion and the addresses
// matter when reading the expected tree.
TEST(PrintSystem, TransmittersWithTheirReceiversThenTheRest) {
    auto linked_rx = [](const char* ip, std::optional<LinkMac> mac, DeviceType type) {
        return SystemUnit{std::nullopt, at(ip), status(type, LinkStatus::Linked), std::nullopt,
                          mac};
    };
    std::vector<SystemUnit> units;
    units.push_back(
        {"Main", at("10.0.0.1"), status(DeviceType::Tx, LinkStatus::Linked), std::nullopt, MAC_1});
    units.push_back(linked_rx("10.0.0.2", MAC_1, DeviceType::Rx));
    // An empty name must print like a missing one, without a pair of empty quotes.
    units.back().name = "";
    // The second strength is 0, and the expected line shows just the 40/55 from the first.
    units.back().signal = SignalPair{Signal{40, PacketLoss::None}, Signal{0, PacketLoss::None}};
    units.push_back(linked_rx("10.0.0.3", MAC_1, DeviceType::Rp));
    // No listed transmitter has MAC_2, so this receiver leaves the tree and its line names the MAC
    // it is linked to.
    units.push_back(linked_rx("10.0.0.4", MAC_2, DeviceType::Rx));
    units.push_back({std::nullopt, at("10.0.0.5"), status(DeviceType::Rx, LinkStatus::Linking),
                     std::nullopt, std::nullopt});
    units.push_back(linked_rx("10.0.0.6", std::nullopt, DeviceType::Rx));
    units.push_back({std::nullopt, at("10.0.0.7"), status(DeviceType::Tx, LinkStatus::Linking, 36),
                     std::nullopt, std::nullopt});
    // A unit without a status is left out of the output, even though its MAC matches the listed
    // transmitter.
    units.push_back({"Gone", at("10.0.0.8"), std::nullopt, std::nullopt, MAC_1});
    units.push_back({std::nullopt, at("10.0.0.9"), status(DeviceType::Rx, LinkStatus::NoLink),
                     std::nullopt, LinkMac{}});
    units.push_back(linked_rx("10.0.0.10", LinkMac{}, DeviceType::Rx));
    EXPECT_EQ(system_text(units),
              "System\n"
              "  TX 10.0.0.1:10001 \"Main\" \u00B7 channel 149\n"
              "     \u251C RX 10.0.0.2:10001 \u00B7 signal 40/55\n"
              "     \u2514 RP 10.0.0.3:10001\n"
              "  TX 10.0.0.7:10001 \u00B7 channel 36 [linking mode]\n"
              "  RX 10.0.0.4:10001: linked to a TX not listed here (02:00:00:00:00:02)\n"
              "  RX 10.0.0.5:10001: in linking mode\n"
              "  RX 10.0.0.6:10001: not linked\n"
              "  RX 10.0.0.9:10001: not linked\n"
              "  RX 10.0.0.10:10001: not linked\n"
              "\n");
}

// Receivers are matched by MAC, so a transmitter whose MAC is unknown cannot claim the linked
// receiver, even when it is the only transmitter present.
TEST(PrintSystem, ATransmitterWithoutKnownMacListsNoReceivers) {
    std::vector<SystemUnit> units{
        {std::nullopt, at("10.0.0.1"), status(DeviceType::Tx, LinkStatus::Linked), std::nullopt,
         std::nullopt},
        {std::nullopt, at("10.0.0.2"), status(DeviceType::Rx, LinkStatus::Linked), std::nullopt,
         MAC_1},
    };
    EXPECT_EQ(system_text(units),
              "System\n"
              "  TX 10.0.0.1:10001 \u00B7 channel 149\n"
              "  RX 10.0.0.2:10001: linked to a TX not listed here (02:4B:41:56:00:01)\n"
              "\n");
}

TEST(PrintMessage, OneLinePerVariant) {
    auto ready = status(DeviceType::Rx, LinkStatus::Linked, 36);
    ready.delay = Delay{48000, true};
    // The type is the caller's knowledge of the unit and may be absent. It matters for
    // temperature: raw 1500 stays a bare number without it, but reads "normal (raw 1500)" for a
    // transmitter.
    struct Row {
        Message message;
        std::optional<DeviceType> type;
        std::string text;
    };
    // The doubled word in "zone zone 9" is expected: the message adds its own prefix to the text
    // of an unlisted zone code, which is already "zone 9".
    const std::vector<Row> rows = {
        {Message::Ready{ready}, std::nullopt,
         "status: RX ch 36 linked battery 85% delay 1000.00 ms (48000 samples)"},
        {Message::Ready{status(DeviceType::Tx, LinkStatus::NoLink)}, DeviceType::Tx,
         "status: TX ch 149 not linked battery 85%"},
        {Message::Battery{Battery{BatteryLevel::of_percent(50), false}, std::nullopt},
         DeviceType::Tx, "battery 50%"},
        {Message::Battery{Battery{BatteryLevel::of_percent(50), true}, 1500}, std::nullopt,
         "battery 50% (charging) temperature raw 1500"},
        {Message::Battery{Battery{BatteryLevel::of_percent(50), false}, 1500}, DeviceType::Tx,
         "battery 50% temperature normal (raw 1500)"},
        {Message::Battery{Battery{BatteryLevel::of_percent(50), false}, 2100}, DeviceType::Rx,
         "battery 50% temperature hot (raw 2100)"},
        {Message::LinkStatus{LinkStatus::Linking}, std::nullopt, "link: linking mode"},
        {Message::Delay{Delay{0, false}}, std::nullopt, "delay 0.00 ms (0 samples) [off]"},
        {Message::Signal{Signal{55, PacketLoss::None}, Signal{3, PacketLoss::High}}, std::nullopt,
         "signal 55/55 from TX \u00B7 3/55 (high loss) via RP"},
        {Message::Mute{true}, std::nullopt, "mute on"},
        {Message::Channel{40}, std::nullopt, "channel 40"},
        {Message::Zone{Zone::of(Zone::Canada)}, std::nullopt, "zone Canada"},
        {Message::Zone{Zone::other_code(9)}, std::nullopt, "zone zone 9"},
        {Message::LinkMac{LinkMac{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}}, std::nullopt,
         "link MAC 00:11:22:33:44:55"},
        {Message::Tpc{-3}, std::nullopt, "TPC -3"},
        {Message::RxAttenuator{false}, std::nullopt, "RX attenuator off"},
        {Message::InterfaceConnected{true}, std::nullopt, "interface network connected"},
        {Message::InterfaceConnected{false}, std::nullopt, "interface network disconnected"},
        {Message::AutoReboot{true}, std::nullopt, "auto reboot on"},
        {Message::Other{{0x42, 0x01, 0xAB}}, std::nullopt, "unknown message 42 01 AB"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(message(row.message, row.type), row.text);
    }
}

TEST(PrintChannelPlan, Usa) {
    // Ten spaces are the width of the longest TPC text, "TPC -3..10". A channel that is not
    // allowed leaves that column blank, so the notes still line up.
    const std::string blank_tpc(10, ' ');
    // A space follows the TPC column even when there is no note, so these lines end in a blank
    // that an editor must not strip.
    EXPECT_EQ(channel_plan_text(Zone::of(Zone::Usa)),
              "Channels in zone USA:\n"
              "   36  not allowed " +
                  blank_tpc +
                  " \n"
                  "   40  allowed     TPC -3..0  Limited Transmission Power available\n"
                  "   44  allowed     TPC -3..10 \n"
                  "   48  allowed     TPC -3..10 \n"
                  "  149  allowed     TPC -3..10 \n"
                  "  153  allowed     TPC -3..10 \n"
                  "  157  allowed     TPC -3..10 \n"
                  "  161  allowed     TPC -3..10 \n"
                  "  165  allowed     TPC -3..10 \n");
}

// Checks single rows for the remaining column values: "no TPC" is padded to the same ten
// characters, with or without a note after it.
TEST(PrintChannelPlan, CanadaAndEurope) {
    const auto canada = channel_plan_text(Zone::of(Zone::Canada));
    EXPECT_NE(canada.find("   36  allowed     no TPC     Indoor\n"), std::string::npos) << canada;
    EXPECT_NE(canada.find("  165  allowed     TPC -3..10 \n"), std::string::npos) << canada;
    const auto europe = channel_plan_text(Zone::of(Zone::EuropeLicensed));
    EXPECT_TRUE(europe.starts_with("Channels in zone Europe (licensed):\n")) << europe;
    EXPECT_NE(europe.find("  149  allowed     no TPC     \n"), std::string::npos) << europe;
}

// An unlisted zone code still prints every channel, each as not allowed, instead of an empty plan.
TEST(PrintChannelPlan, AZoneWithoutChannels) {
    std::string expected = "Channels in zone zone 7:\n";
    for (const int channel : {36, 40, 44, 48, 149, 153, 157, 161, 165}) {
        expected += fmt::format("  {:>3}  not allowed {} \n", channel, std::string(10, ' '));
    }
    EXPECT_EQ(channel_plan_text(Zone::other_code(7)), expected);
}

TEST(PrintKind, NamesTheDeviceTypeOrAsks) {
    EXPECT_EQ(kind(std::nullopt), "??");
    EXPECT_EQ(kind(status(DeviceType::Tx, LinkStatus::NoLink)), "TX");
    EXPECT_EQ(kind(status(DeviceType::Rx, LinkStatus::NoLink)), "RX");
    EXPECT_EQ(kind(status(DeviceType::Rp, LinkStatus::NoLink)), "RP");
}

// The elapsed time must still round to 0.0 at the first call, so this depends on nothing having
// started the count noticeably earlier.
TEST(PrintNow, StartsAtZeroAndRightAligns) {
    EXPECT_EQ(now(), "     0.0s");
    const auto later = now();
    // The later value depends on the machine's speed, so only its width and its ending are
    // checked.
    EXPECT_EQ(later.size(), 9u);
    EXPECT_TRUE(later.ends_with("s"));
}

}  // namespace
}  // namespace kavrel::cli::print
