// The Wi-Fi records the page is shown: their keys and order, the nearby list's sorting and
// merging, and the rules that choose the own-access-point path and the scan's wait.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "gui/backend/wifi_view.hpp"
#include "tests/support/records.hpp"

namespace {

using namespace kavrel;
using namespace kavrel::gui;
using namespace std::chrono_literals;
using client::wifi::RestartOutcome;
using client::xpico::ScannedNetwork;
using kavrel::test::record_faults;
using Lines = std::vector<std::string>;

// The arguments are not in the order of the record's fields: strength comes before channel because
// most rows vary the strength. The second field is left empty. Rows that give a channel of their
// own use it to tell which of several entries was kept.
ScannedNetwork seen(std::string ssid, std::optional<std::int32_t> rssi, std::string flags = "",
                    std::optional<std::uint32_t> channel = 6) {
    return ScannedNetwork{std::move(ssid), "", channel, rssi, std::move(flags)};
}

// The records are compared as text, so a change in the order of the keys fails as surely as a
// wrong value. With nothing known most keys are null, but `saved` is an empty list, `maxSaved` is
// 4 and `viaOwnAp` repeats the argument.
TEST(WifiView, EveryKeyInItsOrderNullWhereTheModuleSaidNothing) {
    client::wifi::WifiOverview bare;
    EXPECT_EQ(to_json(view::wifi(bare, false)).dump(),
              R"({"moduleFirmware":null,"apSsid":null,"apChannel":null,"apVisible":null,)"
              R"("apSecured":null,"connectedTo":null,"saved":[],"maxSaved":4,"viaOwnAp":false})");

    client::wifi::WifiOverview full;
    // Five names with a `maxSaved` of 4: the view lists what the module reports and does not cut
    // the list to the limit.
    full.networks = {"A", "B", "C", "D", "E"};
    full.status = {.build_date = "Aug 12 2016", .channel = "11"};
    full.access_point.ssid = "KAVREL-RX-0002";
    full.access_point.suite = "WPA2";
    full.access_point.visible = true;
    full.station = {.connection_state = "Connected", .ssid = "Office", .bssid = std::nullopt};
    // Kept to show, at the end of this part, that building the view leaves the overview it was
    // given unchanged.
    const auto copy = full;
    EXPECT_EQ(record_faults(to_json(view::wifi(bare, false)), "wifi"), Lines{});
    EXPECT_EQ(record_faults(to_json(view::wifi(full, true)), "wifi"), Lines{});
    EXPECT_EQ(to_json(view::wifi(full, true)).dump(),
              R"({"moduleFirmware":"Aug 12 2016","apSsid":"KAVREL-RX-0002","apChannel":"11",)"
              R"("apVisible":true,"apSecured":true,"connectedTo":"Office",)"
              R"("saved":["A","B","C","D","E"],"maxSaved":4,"viaOwnAp":true})");
    EXPECT_EQ(full, copy);

    // `apSecured` is null without a suite, false for "None" in either case, and true for the other
    // suites here. `connectedTo` needs a name that is not empty and a state that does not say
    // disconnected: "Link DISCONNECTED" hides "Office", while a missing state still shows it.
    struct Row {
        std::optional<std::string> suite;
        std::optional<std::string> state;
        std::optional<std::string> ssid;
        // Both expected values are JSON text, so that "null" and "false" stay distinct and a name
        // carries its quotes.
        const char* secured;
        const char* connected;
    };
    // clang-format off
    const Row rows[] = {
        {"None",        "Connected",         "Office", "false", R"("Office")"},
        {"none",        std::nullopt,        "Office", "false", R"("Office")"},
        {std::nullopt,  "Disconnected",      "Office", "null",  "null"},
        {"CCMP",        "Link DISCONNECTED", "Office", "true",  "null"},
        {"WPA",         "Connected",         "",       "true",  "null"},
        {"WPA",         "Connected",         std::nullopt, "true", "null"},
    };
    // clang-format on
    for (const auto& row : rows) {
        client::wifi::WifiOverview o;
        o.access_point.suite = row.suite;
        o.station.connection_state = row.state;
        o.station.ssid = row.ssid;
        const auto shown = to_json(view::wifi(o, false));
        EXPECT_EQ(shown["apSecured"].dump(), row.secured) << row.suite.value_or("-");
        EXPECT_EQ(shown["connectedTo"].dump(), row.connected) << row.state.value_or("-");
    }
}

// Entries without a name are dropped, the rest are sorted by falling strength, and the first entry
// of each name stays as it is. Guest at -79 and -60 becomes the one at -60. B on channel 1 without
// flags wins over B on channel 11 with "WPA" at equal strength, so it is shown as not secured. A
// missing strength sorts as -200, between -199 and -201, but is still shown as null.
TEST(NearbyView, StrongestFirstEachNameOnce) {
    struct Row {
        const char* what;
        std::vector<ScannedNetwork> scanned;
        const char* shown;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"nothing", {}, "[]"},
        {"only unnamed", {seen("", -40), seen("", std::nullopt)}, "[]"},
        {"sorted and merged",
         {seen("Guest", -79), seen("Venue", -48, "WPA2"), seen("Guest", -60), seen("Venue", -70, "")},
         R"([{"ssid":"Venue","channel":6,"rssi":-48,"secured":true},{"ssid":"Guest","channel":6,"rssi":-60,"secured":false}])"},
        {"equal strength keeps the module's order",
         {seen("B", -50, "", 1), seen("A", -50), seen("B", -50, "WPA", 11)},
         R"([{"ssid":"B","channel":1,"rssi":-50,"secured":false},{"ssid":"A","channel":6,"rssi":-50,"secured":false}])"},
        {"no strength counts as -200",
         {seen("None1", std::nullopt), seen("Weak", -199), seen("Floor", -200), seen("None2", std::nullopt), seen("Below", -201)},
         R"([{"ssid":"Weak","channel":6,"rssi":-199,"secured":false},{"ssid":"None1","channel":6,"rssi":null,"secured":false},)"
         R"({"ssid":"Floor","channel":6,"rssi":-200,"secured":false},{"ssid":"None2","channel":6,"rssi":null,"secured":false},)"
         R"({"ssid":"Below","channel":6,"rssi":-201,"secured":false}])"},
        {"letter case makes two names",
         {seen("hall", -50), seen("Hall", -40, "", std::nullopt)},
         R"([{"ssid":"Hall","channel":null,"rssi":-40,"secured":false},{"ssid":"hall","channel":6,"rssi":-50,"secured":false}])"},
    };
    // clang-format on
    for (const auto& row : rows) {
        EXPECT_EQ(to_json(view::nearby(row.scanned)).dump(), row.shown) << row.what;
        EXPECT_EQ(record_faults(to_json(view::nearby(row.scanned)), "nearby"), Lines{}) << row.what;
    }
}

// The flags are searched for a part of the text in any letter case, so "xWpAx" counts as secured.
// "W P A" does not, because the letters have to stand together.
TEST(NearbyView, SecuredByTheFlagsInAnyCase) {
    struct Row {
        const char* flags;
        bool secured;
    };
    // clang-format off
    const Row rows[] = {
        {"WPA2", true}, {"wpa2-psk", true}, {"[WEP]", true}, {"rsn ccmp", true}, {"xWpAx", true},
        {"", false}, {"ESS", false}, {"open", false}, {"W P A", false},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto shown = view::nearby({seen("N", -50, row.flags)});
        // The next line reads the first element, so the test has to stop here if the list came
        // back empty.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].secured, row.secured) << row.flags;
    }
}

TEST(WifiOutcome, EveryKeyAndEachRestartWord) {
    // A failure carries just the unit's id and the error. The other keys keep their resting
    // values, so `restart` reads "notNeeded" even though nothing was done.
    const auto failed = WifiOutcome::failed("127.0.0.1:4000", "scanning failed: x");
    EXPECT_EQ(
        to_json(failed).dump(),
        R"({"id":"127.0.0.1:4000","error":"scanning failed: x","saved":null,"leaving":null,)"
        R"("apChecked":false,"disconnected":false,"restart":"notNeeded","restartError":null})");
    // wifi_apply answers a list of outcomes, one per unit.
    EXPECT_EQ(record_faults(Json::array({to_json(failed)}), "wifiOutcomes"), Lines{});

    struct Row {
        RestartOutcome restart;
        const char* word;
        // JSON text again: either null or a string with its quotes, so it can be put into the
        // expected record without adding any.
        const char* error;
    };
    const Row rows[] = {
        {{RestartOutcome::NotNeeded{}}, "notNeeded", "null"},
        {{RestartOutcome::Restarted{}}, "restarted", "null"},
        {{RestartOutcome::Skipped{}}, "skipped", "null"},
        {{RestartOutcome::NeedsManual{}}, "needsManual", "null"},
        {{RestartOutcome::Failed{"HTTP: POST /reboot: 500 Internal Server Error"}},
         "failed",
         R"("HTTP: POST /reboot: 500 Internal Server Error")"},
    };
    for (const auto& row : rows) {
        // The fields are set to values that differ from those of the bare report below, so a key
        // that is not carried over shows. `on_network` comes out as `leaving`.
        client::wifi::WifiReport report;
        report.on_network = "Office";
        report.saved = std::vector<std::string>{"Venue"};
        report.ap_checked = true;
        report.disconnected = true;
        report.restart = row.restart;
        // In the format string a doubled brace stands for a literal one, so "{}}}" is a
        // placeholder followed by the brace that closes the record.
        EXPECT_EQ(to_json(WifiOutcome::from_report("id", report)).dump(),
                  fmt::format(R"({{"id":"id","error":null,"saved":["Venue"],"leaving":"Office",)"
                              R"("apChecked":true,"disconnected":true,"restart":"{}",)"
                              R"("restartError":{}}})",
                              row.word, row.error));
    }
    // A report that was not filled in gives null for `saved`, not an empty list.
    client::wifi::WifiReport bare;
    EXPECT_EQ(to_json(WifiOutcome::from_report("id", bare)).dump(),
              R"({"id":"id","error":null,"saved":null,"leaving":null,"apChecked":false,)"
              R"("disconnected":false,"restart":"notNeeded","restartError":null})");
}

// Addresses are only compared here; nothing is sent to any of them.
TEST(OwnAccessPoint, OnlyARealUnitAt192_168_0_1AnyPort) {
    struct Row {
        const char* address;
        std::uint16_t port;
        bool has_web;
        bool own_ap;
    };
    // clang-format off
    const Row rows[] = {
        {"192.168.0.1",      10001, false, true},
        {"192.168.0.1",      80,    false, true},
        {"192.168.0.1",      10001, true,  false},
        {"192.168.0.2",      10001, false, false},
        {"192.168.1.1",      10001, false, false},
        {"127.0.0.1",        10001, false, false},
        {"::ffff:192.168.0.1", 10001, false, false},
        {"::1",              10001, false, false},
    };
    // clang-format on
    for (const auto& row : rows) {
        // make_address() parses the literal without looking up a name, and throws if the text is
        // not an address.
        const client::Endpoint control(boost::asio::ip::make_address(row.address), row.port);
        EXPECT_EQ(via_own_ap(control, row.has_web), row.own_ap) << row.address << " " << row.port;
    }
}

// The argument is true for a simulated module. The literals compare as durations, so it makes no
// difference which unit scan_wait() counts in.
TEST(ScanWait, ARealModuleGetsFourSecondsASimulatedOneFourTenths) {
    EXPECT_EQ(scan_wait(false), 4s);
    EXPECT_EQ(scan_wait(true), 400ms);
}

}  // namespace
