// The simulated Wi-Fi module without a network: its texts and group lists, its records, and
// its routes and responses.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "client/log.hpp"
#include "client/sim.hpp"
#include "client/sim/web.hpp"
#include "client/xpico.hpp"
#include "simweb_support.hpp"
#include "xpico_test_util.hpp"

namespace {

namespace asio = boost::asio;
using namespace kavrel::client;
using namespace kavrel::client::simweb;
using namespace std::chrono_literals;
using asio::ip::tcp;
using kavrel::proto::DeviceType;
using namespace kavrel::test::module_texts;
using kavrel::test::xpico_client::run;
using sim::Simulator;
using sim::SimUnitConfig;
using xpico::AccessPointSettings;
using xpico::WlanNetwork;
using xpico::XpicoClient;

// ---- Texts and group lists

TEST(SimWebText, Esc) {
    // The apostrophe stays as it is, and text that is already escaped is escaped again: "&amp;"
    // becomes "&amp;amp;". So esc() must run exactly once on a value. Non-ASCII bytes pass through
    // unchanged.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"a&b", "a&amp;b"},
        {"<Configured>", "&lt;Configured&gt;"},
        {R"(say "hi")", "say &quot;hi&quot;"},
        {"it's", "it's"},
        {"&amp;", "&amp;amp;"},
        {"Café", "Café"},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(esc(text), expected) << text;
}

// Pins down how the form body becomes a list of groups; the record tests below feed their forms
// through the same function.
TEST(SimWebText, Groups) {
    struct Row {
        std::string_view body;
        Groups expected;
    };
    // The value is split at semicolons, blanks around an entry are cut and empty entries dropped:
    // " WLAN ;; ;WLAN Profile" leaves "WLAN" and "WLAN Profile". A plus sign counts as a blank,
    // even at the edges, while "%20" stays as written. The parameter name must match exactly and
    // start its pair, the first of two such parameters counts, and a further equals sign belongs
    // to the value.
    const Row rows[] = {
        {"", {}},
        {"optionalGroupList=", {}},
        {"optionalGroupList=Device", {"Device"}},
        {"optionalGroupList=Device;Access Point:ap0", {"Device", "Access Point:ap0"}},
        {"optionalGroupList=Access+Point:ap0", {"Access Point:ap0"}},
        {"optionalGroupList=Access%20Point:ap0", {"Access%20Point:ap0"}},
        {"optionalGroupList= WLAN ;; ;WLAN Profile", {"WLAN", "WLAN Profile"}},
        {"optionalGroupList=+WLAN+", {"WLAN"}},
        {"a=b&optionalGroupList=WLAN&optionalGroupList=Device", {"WLAN"}},
        {"OptionalGroupList=WLAN", {}},
        {"x=optionalGroupList=WLAN", {}},
        {"optionalGroupList=a=b", {"a=b"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(groups(row.body), row.expected) << row.body;
}

// An empty list asks for everything; otherwise one matching entry is enough. An entry matches as
// the bare group name or as name, colon and instance.
TEST(SimWebText, Wanted) {
    struct Row {
        Groups groups;
        std::string_view name;
        // Empty for a group that has no instance. Such a group is matched by its bare name alone,
        // so "Device:x" does not select "Device".
        std::optional<std::string_view> instance;
        bool expected;
    };
    // Comparison is exact and covers the whole entry: "WLAN:" does not mean any instance,
    // "wlan:wlan0" fails on letter case, and "Access Point:ap0:x" fails on its extra part.
    const Row rows[] = {
        {{}, "Device", std::nullopt, true},
        {{}, "WLAN", "wlan0", true},
        {{"Device"}, "Device", std::nullopt, true},
        {{"Device"}, "WLAN", "wlan0", false},
        {{"WLAN"}, "WLAN", "wlan0", true},
        {{"WLAN:wlan0"}, "WLAN", "wlan0", true},
        {{"WLAN:wlan1"}, "WLAN", "wlan0", false},
        {{"WLAN:"}, "WLAN", "wlan0", false},
        {{"Device:x"}, "Device", std::nullopt, false},
        {{"WLAN Profile:Office"}, "WLAN Profile", std::nullopt, false},
        {{"wlan:wlan0"}, "WLAN", "wlan0", false},
        {{"Device", "WLAN:wlan0"}, "WLAN", "wlan0", true},
        {{"Access Point:ap0:x"}, "Access Point", "ap0", false},
    };
    for (const auto& row : rows) {
        // A missing instance is printed as "-", since an empty optional has no text to show.
        EXPECT_EQ(wanted(row.groups, row.name, row.instance), row.expected) << fmt::format(
            "{} {} {}", fmt::join(row.groups, ";"), row.name, row.instance.value_or("-"));
    }
}

// ---- Records

TEST(SimWebRecords, StatusByGroupList) {
    // With no network joined, the access point reports channel 1 and the WLAN group is still
    // present, with state "Disconnected" and empty names.
    const auto idle_ap = ap_status_group("1");
    const auto idle_wlan = wlan_group("Disconnected", "", "");
    struct Row {
        std::string_view form;
        std::string groups;
    };
    // An empty form and an empty list both give the full record. A list that matches nothing gives
    // a record without groups, not a refusal; the "%20" form ends there because it is not decoded.
    const Row rows[] = {
        {"", std::string(DEVICE_GROUP) + idle_ap + idle_wlan},
        {"optionalGroupList=", std::string(DEVICE_GROUP) + idle_ap + idle_wlan},
        {"optionalGroupList=WLAN:wlan0", idle_wlan},
        {"optionalGroupList=WLAN", idle_wlan},
        {"optionalGroupList=WLAN:wlan1", ""},
        {"optionalGroupList=Device;Access Point:ap0", std::string(DEVICE_GROUP) + idle_ap},
        // The groups come in the module's order, not the list's.
        {"optionalGroupList=Access Point:ap0;Device", std::string(DEVICE_GROUP) + idle_ap},
        {"optionalGroupList=Access+Point:ap0", idle_ap},
        {"optionalGroupList=Access%20Point:ap0", ""},
        {"optionalGroupList=Nothing", ""},
    };
    // The form goes through groups() first, so a row covers parsing and selection together.
    for (const auto& row : rows)
        EXPECT_EQ(export_status(std::nullopt, groups(row.form)), status_record(row.groups))
            << row.form;
}

TEST(SimWebRecords, StatusOfEachJoinedNetwork) {
    struct Row {
        // Index into the scan list, not a channel or a count.
        std::size_t connected;
        std::string groups;
    };
    // The access point's channel follows the joined network: index 1 is Office on channel 11, so
    // both groups change together. The expected values repeat those in SCAN_LIST.
    const Row rows[] = {
        {0, ap_status_group("6") + wlan_group("Connected", "Venue Wi-Fi", "02:00:00:00:01:01")},
        {1, ap_status_group("11") + wlan_group("Connected", "Office", "02:00:00:00:01:02")},
        {2, ap_status_group("1") + wlan_group("Connected", "Guest", "02:00:00:00:01:03")},
    };
    for (const auto& row : rows) {
        // The list names the access point by instance and WLAN without one; Device is not asked
        // for, so it is absent from the expected record.
        EXPECT_EQ(export_status(row.connected, {"Access Point:ap0", "WLAN"}),
                  status_record(row.groups))
            << row.connected;
    }
}

// Checks the exported configuration for a new unit and for one whose names need escaping, with
// different group lists.
TEST(SimWebRecords, ConfigByGroupListAndState) {
    const auto fresh_ap = ap_config_group("KAVREL-TX-0001", "Enabled", "None", "");
    // The second profile has an instance that differs from its network name, so swapping the two
    // would show, and both hold characters that must be escaped.
    auto secured = with_profiles({saved("Office"), Profile{"Lab & Co", "<Lab>", "None"}});
    secured.ssid = R"(Stage "A")";
    secured.suite = "WPA2";
    secured.passphrase = "secret-phrase";
    secured.ap_guest = false;
    // The pass phrase itself does not appear in the export: a placeholder stands in its place, and
    // the placeholder's angle brackets are escaped like other text.
    const auto secured_ap =
        ap_config_group("Stage &quot;A&quot;", "Disabled", "WPA2", "&lt;Configured&gt;");
    // Profiles follow in saved order. The WPA2 one shows the placeholder and the open one an empty
    // pass phrase, though the item is written in both cases.
    const auto profiles = profile_export("Office", "Office", "WPA2", "&lt;Configured&gt;") +
                          profile_export("Lab &amp; Co", "&lt;Lab&gt;", "None", "");
    struct Row {
        const char* name;
        WebUnit unit;
        std::string_view form;
        std::string groups;
    };
    // A unit without profiles yields no profile group at all, so asking a fresh unit for profiles
    // gives an empty record. In a full export the access point comes before the profiles.
    const Row rows[] = {
        {"fresh, everything", fresh(), "", fresh_ap},
        {"fresh, profiles only", fresh(), "optionalGroupList=WLAN Profile", ""},
        {"everything", secured, "", secured_ap + profiles},
        {"access point", secured, "optionalGroupList=Access Point:ap0", secured_ap},
        {"access point, any instance", secured, "optionalGroupList=Access Point", secured_ap},
        {"profiles", secured, "optionalGroupList=WLAN Profile", profiles},
        // Profiles are asked for as a whole, never by instance.
        {"one profile by instance", secured, "optionalGroupList=WLAN Profile:Office", ""},
        {"other instance", secured, "optionalGroupList=Access Point:ap1", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(export_config(row.unit, groups(row.form)), config_record(row.groups)) << row.name;
}

// Each row imports one upload into a unit with a given list and compares the list afterwards.
// Uploads that cannot be read, or hold nothing usable, must leave the list as it was.
TEST(SimWebRecords, ImportOfNetworks) {
    // Four is the most the module keeps. A further network is dropped without an error, unless its
    // instance is already saved: then it takes that place.
    const auto four = std::vector{saved("A"), saved("B"), saved("C"), saved("D")};
    struct Row {
        const char* name;
        std::vector<Profile> before;
        // The whole request body as import() gets it. Most rows wrap a record with upload(); the
        // rows about framing build the text by hand.
        std::string body;
        std::vector<Profile> after;
    };
    // Groups take effect in document order: where a deletion and a new profile share a record, "A"
    // is first removed and then added again. The record runs from its XML declaration to the last
    // closing tag, whatever surrounds it. The row with the closing tag in front cuts off the final
    // one with rfind('<'), so the last closing tag found lies before the start and nothing is
    // imported. A bare "<configrecord>" without the declaration does not count as a start.
    const Row rows[] = {
        {"a record of the client's replaces the list",
         {saved("A"), saved("B")},
         upload(*xpico::config_record(
             std::vector{WlanNetwork::wpa2("Office", "passphrase-1"), open_network("Venue Wi-Fi")},
             {})),
         {saved("Office"), saved("Venue Wi-Fi", "None")}},
        {"an added network goes behind the others",
         {saved("A")},
         upload(with_end(profile("B"))),
         {saved("A"), saved("B")}},
        {"a saved instance is replaced in its place",
         {saved("A"), saved("B"), saved("C")},
         upload(with_end(xpico::profile_group(open_network("B")))),
         {saved("A"), saved("B", "None"), saved("C")}},
        {"a fifth network is dropped", four, upload(with_end(profile("E"))), four},
        {"a fifth with a saved instance replaces it",
         four,
         upload(with_end(xpico::profile_group(open_network("C")))),
         {saved("A"), saved("B"), saved("C", "None"), saved("D")}},
        {"instances compare exactly",
         {saved("Office")},
         upload(with_end(profile("office"))),
         {saved("Office"), saved("office")}},
        {"forgetting one",
         {saved("A"), saved("B")},
         upload(xpico::forget_record("A")),
         {saved("B")}},
        {"forgetting an unknown one",
         {saved("A")},
         upload(xpico::forget_record("Z")),
         {saved("A")}},
        {"the escaped name of an instance",
         {saved("A & B"), saved("C")},
         upload(xpico::forget_record("A & B")),
         {saved("C")}},
        {"delete-all needs exactly Enabled",
         {saved("A")},
         upload(with_end(R"(<configgroup name="XML Import Control"><configitem )"
                         R"(name="Delete WLAN Profiles"><value>enabled</value></configitem>)"
                         R"(</configgroup>)")),
         {saved("A")}},
        {"delete-all, then a deletion by name, in one group",
         {saved("A")},
         upload(with_end(
             R"(<configgroup name="XML Import Control"><configitem name="WLAN Profile delete">)"
             R"(<value name="name">A</value></configitem><configitem name="Delete WLAN Profiles">)"
             R"(<value>Enabled</value></configitem></configgroup>)" +
             profile("A"))),
         {saved("A")}},
        {"without Basic the instance names the network, without Security it is open",
         {},
         upload(with_end(R"(<configgroup name="WLAN Profile" instance="Lab"><configitem )"
                         R"(name="Other"><value>x</value></configitem></configgroup>)")),
         {Profile{"Lab", "Lab", "None"}}},
        {"a network name of its own, untrimmed",
         {},
         upload(with_end(R"(<configgroup name="WLAN Profile" instance="Lab"><configitem )"
                         R"(name="Basic"><value name="State">Enabled</value><value )"
                         R"(name="Network Name"> Office </value></configitem><configitem )"
                         R"(name="Security"><value name="Suite"><![CDATA[WPA]]>2</value>)"
                         R"(</configitem></configgroup>)")),
         {Profile{"Lab", " Office ", "WPA2"}}},
        {"a group without instance is passed over",
         {},
         upload(with_end(R"(<configgroup name="WLAN Profile"><configitem name="Basic">)"
                         R"(<value name="Network Name">X</value></configitem></configgroup>)")),
         {}},
        {"a group of another name is passed over",
         {},
         upload(with_end(R"(<configgroup name="WLAN Profiles" instance="X"><configitem )"
                         R"(name="Basic"><value>X</value></configitem></configgroup>)")),
         {}},
        {"no record start",
         {saved("A")},
         "<configrecord>" + xpico::forget_record("A"),
         {saved("A")}},
        {"the last record end before the record start",
         {saved("A")},
         "</configrecord>" + std::string(xpico::RECORD_HEADER) +
             xpico::forget_record("A").substr(0, xpico::forget_record("A").rfind('<')),
         {saved("A")}},
        {"a record that does not parse",
         {saved("A")},
         upload("<configgroup name=\"XML Import Control\"><configitem></configrecord>"),
         {saved("A")}},
        {"framing is not looked at",
         {},
         "junk<?xml version=\"1.0\"?><configrecord>" + with_end(profile("A")) + "junk",
         {saved("A")}},
        {"an empty body", {saved("A")}, "", {saved("A")}},
        {"a group behind deep nesting",
         {},
         upload(with_end(nested(100000, "") + profile("A"))),
         {saved("A")}},
        {"a group deep inside", {}, upload(with_end(nested(100000, profile("A")))), {saved("A")}},
    };
    for (const auto& row : rows) {
        // A new unit per row, so no row sees the networks left by another.
        auto unit = with_profiles(row.before);
        simweb::import(unit, row.body);
        // Compares as text, so a mismatch prints both lists in full.
        EXPECT_EQ(names(unit.profiles), names(row.after)) << row.name;
    }
}

// The access point has four settings that an import can change one at a time; each row checks all
// four, so a setting that should stay is covered too.
TEST(SimWebRecords, ImportOfTheAccessPoint) {
    struct Ap {
        std::string ssid;
        std::string suite;
        std::string passphrase;
        bool guest;
        // EXPECT_EQ needs this; the default compares member by member.
        bool operator==(const Ap&) const = default;
    };
    const auto ap_of = [](const WebUnit& u) {
        return Ap{u.ssid, u.suite, u.passphrase, u.ap_guest};
    };
    // Wraps bare items in an access point group, for records that the client's own functions are
    // not used to build.
    const auto group = [](std::string_view items) {
        return upload(with_end(fmt::format(
            R"(<configgroup name="Access Point" instance="ap0">{}</configgroup>)", items)));
    };
    // Starting point for most rows, and also the expected result where an import must change
    // nothing.
    const Ap secured{"Stage", "WPA2", "long-phrase", true};
    struct Row {
        const char* name;
        Ap before;
        std::string body;
        Ap after;
    };
    // Sending a pass phrase also sets the suite: the first row goes from "None" to "WPA2". Opening
    // the network changes the suite alone and keeps the old phrase. An item without a value still
    // sets its field, to the empty text, and a Guest value other than exactly "Enabled" turns the
    // flag off. The group's instance is not checked here, so "ap1" works on import although an
    // export asked for "ap1" gives nothing.
    const Row rows[] = {
        {"name and pass phrase",
         {"KAVREL-TX-0001", "None", "", true},
         upload(*xpico::config_record(std::nullopt, {"Stage", std::string("long-phrase")})),
         secured},
        {"open keeps the pass phrase",
         secured,
         upload(*xpico::config_record(std::nullopt, {std::nullopt, AccessPointSettings::Open{}})),
         {"Stage", "None", "long-phrase", true}},
        {"hidden",
         secured,
         upload(xpico::visibility_record(false)),
         {"Stage", "WPA2", "long-phrase", false}},
        {"shown",
         {"Stage", "WPA2", "long-phrase", false},
         upload(xpico::visibility_record(true)),
         {"Stage", "WPA2", "long-phrase", true}},
        {"Guest needs exactly Enabled",
         secured,
         group(R"(<configitem name="Guest"><value>enabled</value></configitem>)"),
         {"Stage", "WPA2", "long-phrase", false}},
        {"an item without value sets the empty text",
         secured,
         group(R"(<configitem name="SSID"></configitem>)"),
         {"", "WPA2", "long-phrase", true}},
        {"Encryption, unknown and unnamed items are passed over", secured,
         group(R"(<configitem name="Encryption"><value>TKIP</value></configitem>)"
               R"(<configitem name="Mode"><value>x</value></configitem>)"
               R"(<configitem><value>x</value></configitem>)"),
         secured},
        {"the first value counts, entities decoded",
         secured,
         group(R"(<configitem name="SSID"><value>A &amp; B</value><value>C</value></configitem>)"),
         {"A & B", "WPA2", "long-phrase", true}},
        {"any instance",
         secured,
         upload(with_end(R"(<configgroup name="Access Point" instance="ap1"><configitem )"
                         R"(name="Suite"><value>None</value></configitem></configgroup>)")),
         {"Stage", "None", "long-phrase", true}},
    };
    for (const auto& row : rows) {
        auto unit = fresh();
        // The four fields are set one by one because `before` holds the settings under test and
        // not a whole unit.
        unit.ssid = row.before.ssid;
        unit.suite = row.before.suite;
        unit.passphrase = row.before.passphrase;
        unit.ap_guest = row.before.guest;
        simweb::import(unit, row.body);
        const auto got = ap_of(unit);
        // The fields are written out because Ap has no stream output of its own; the flag prints
        // as 1 or 0.
        EXPECT_EQ(got, row.after) << row.name << ": " << got.ssid << "|" << got.suite << "|"
                                  << got.passphrase << "|" << got.guest;
    }
}

// Saved order decides, not the order or signal strength of the scan list.
TEST(SimWebRecords, RestartJoinsTheFirstSavedNetworkInSight) {
    struct Row {
        const char* name;
        std::vector<Profile> profiles;
        // Expected index into the scan list, or empty when no saved network is found there.
        std::optional<std::size_t> connected;
    };
    // With Home, Office and Venue Wi-Fi saved, Home is not in sight and Office is the next saved,
    // so the result is 1, although Venue Wi-Fi stands first in the scan list with a stronger
    // signal. A different letter case or a trailing blank prevents a match. The last row's first
    // profile matches by instance alone and is therefore skipped.
    const Row rows[] = {
        {"nothing saved", {}, std::nullopt},
        {"nothing in sight", {saved("Home")}, std::nullopt},
        {"the first in sight, in saved order",
         {saved("Home"), saved("Office"), saved("Venue Wi-Fi")},
         1},
        {"an open one", {saved("Guest", "None")}, 2},
        {"names compare exactly", {saved("office"), saved("Venue Wi-Fi ")}, std::nullopt},
        {"the network name counts, not the instance",
         {Profile{"Venue Wi-Fi", "Elsewhere", "WPA2"}, Profile{"Mine", "Office", "WPA2"}},
         1},
    };
    for (const auto& row : rows) {
        auto unit = with_profiles(row.profiles);
        // Starts as joined to the first network, so the rows that expect nothing also prove that
        // restart() clears an old connection.
        unit.connected = 0;
        unit.restart();
        EXPECT_EQ(unit.connected, row.connected) << row.name;
    }
}

// The name is served as character data and the sample as escaped text, so the two need different
// handling of special characters.
TEST(SimWebRecords, NameFileAsServed) {
    auto unit = fresh();
    EXPECT_EQ(name_file(unit),
              R"(<?xml version="1.0" encoding="UTF-8"?><xml><name><![CDATA[Stage left]]></name>)"
              R"(<sample>ms</sample></xml>)");
    // Holds the end mark of character data twice, once in the middle and once at the very end,
    // which would otherwise close the section too early.
    unit.name = "A ]]> B]]>";
    unit.sample = R"(<"&'>)";
    // Each end mark is split over two sections: the first ends after the two brackets, the next
    // begins with the ">". A parser that joins the sections gets the name back unchanged. In the
    // sample the apostrophe again stays unescaped.
    EXPECT_EQ(name_file(unit),
              R"(<?xml version="1.0" encoding="UTF-8"?><xml><name><![CDATA[A ]]]]><![CDATA[> B)"
              R"(]]]]><![CDATA[>]]></name><sample>&lt;&quot;&amp;'&gt;</sample></xml>)");
}

// Name and sample are taken independently: an upload that lacks one of them changes the other and
// leaves the missing one alone.
TEST(SimWebRecords, NameFileUpload) {
    struct Row {
        const char* name;
        std::string body;
        std::string_view unit_name;
        std::string_view sample;
    };
    // Rows that expect "Stage left" and "ms" keep the values of a fresh unit. An element that is
    // present but empty sets the empty text, unlike a missing one. Text of nested elements is
    // joined in document order, so "a", "c" and "d" give "acd". A document type declaration, or
    // text that does not parse, leaves both fields unchanged even if a name could be read from it.
    const Row rows[] = {
        {"as the client writes it", xpico::name_file({"New name", "ms"}), "New name", "ms"},
        {"a name holding the end of character data", xpico::name_file({"a]]>b]]>", "ms"}),
         "a]]>b]]>", "ms"},
        {"blanks kept", xpico::name_file({"  padded  ", "ms"}), "  padded  ", "ms"},
        {"an escaped sample", xpico::name_file({"X", "a&b's"}), "X", "a&b's"},
        {"without sample", "<xml><name>X</name></xml>", "X", "ms"},
        {"without name", "<xml><sample>s</sample></xml>", "Stage left", "s"},
        {"empty elements", "<xml><name/><sample></sample></xml>", "", ""},
        {"white space around", "\n  <xml><name>X</name></xml> \r\n", "X", "ms"},
        {"nested text joined", "<xml><name>a<b>c</b><![CDATA[d]]></name></xml>", "acd", "ms"},
        {"anywhere in the document", "<r><x><name>deep</name></x></r>", "deep", "ms"},
        {"far down", "<xml>" + nested(100000, "<name>deep</name>") + "</xml>", "deep", "ms"},
        {"a document type declaration", "<!DOCTYPE xml><xml><name>X</name></xml>", "Stage left",
         "ms"},
        {"not XML", "name=X", "Stage left", "ms"},
        {"not closed", "<xml><name>X</xml>", "Stage left", "ms"},
        {"empty", "", "Stage left", "ms"},
    };
    for (const auto& row : rows) {
        auto unit = fresh();
        // Gives no result to check; whether the upload was taken shows in the unit's fields alone.
        put_name_file(unit, row.body);
        EXPECT_EQ(unit.name, row.unit_name) << row.name;
        EXPECT_EQ(unit.sample, row.sample) << row.name;
    }
}

TEST(SimWebRecords, TextOf) {
    pugi::xml_document doc;
    // parse_ws_pcdata keeps text nodes made up of white space, which pugixml drops by default.
    // ASSERT ends the test here on a parse failure, since the lookups below would then mean
    // nothing.
    ASSERT_TRUE(doc.load_string("<a><b> x <![CDATA[<y>]]><c>z</c></b><b>second</b><e/></a>",
                                pugi::parse_default | pugi::parse_ws_pcdata));
    // The first "b" in the document counts, so "second" is not added. Its own text, its character
    // data and the text of the nested "c" are joined, blanks included.
    EXPECT_EQ(text_of(doc, "b"), " x <y>z");
    EXPECT_EQ(text_of(doc, "c"), "z");
    // An empty element gives an empty text and a missing one gives no value; put_name_file's rows
    // show the same difference between clearing a field and keeping it.
    EXPECT_EQ(text_of(doc, "e"), "");
    EXPECT_EQ(text_of(doc, "missing"), std::nullopt);
}

// ---- Routes and responses

TEST(SimWebRoutes, RouteTable) {
    // An empty `reply` means that no route matches, which response() turns into the 404 answer.
    struct Row {
        std::string_view method;
        std::string_view path;
        std::optional<std::string> reply;
    };
    // Method and path must both match exactly. The name file is read under "/ajax/fs/config.xml"
    // but written under "/fs/config.xml", so swapping the two paths is refused. An import with an
    // empty body still gets the success page: the reply does not tell whether anything was
    // applied.
    const Row rows[] = {
        {"POST", "/", "<html></html>"},
        {"POST", "/reboot", std::string(REBOOT_PAGE)},
        {"POST", "/export/status", export_status(std::nullopt, {})},
        {"POST", "/export/config", export_config(fresh(), {})},
        {"POST", "/import/config", std::string(IMPORT_PAGE)},
        {"GET", "/ajax/fs/config.xml", name_file(fresh())},
        {"GET", "/ajax/quickconnect/results", std::string(SCAN_LIST)},
        {"PUT", "/fs/config.xml", "ok"},
        // Refused: other methods, other paths, other letter case, a query part.
        {"GET", "/export/status", std::nullopt},
        {"POST", "/ajax/fs/config.xml", std::nullopt},
        {"GET", "/fs/config.xml", std::nullopt},
        {"PUT", "/ajax/fs/config.xml", std::nullopt},
        {"get", "/ajax/fs/config.xml", std::nullopt},
        {"GET", "/AJAX/fs/config.xml", std::nullopt},
        {"GET", "/ajax/quickconnect/results?x=1", std::nullopt},
        {"POST", "/reboot/", std::nullopt},
        {"POST", "/action/status", std::nullopt},
        {"DELETE", "/fs/config.xml", std::nullopt},
        {"HEAD", "/", std::nullopt},
        {"GET", "/", std::nullopt},
        {"POST", "", std::nullopt},
    };
    for (const auto& row : rows) {
        // The reboot, import and upload routes can change the unit, while the expected exports
        // describe a fresh one, so each row starts anew.
        auto unit = fresh();
        EXPECT_EQ(handle(unit, row.method, row.path, ""), row.reply)
            << row.method << " " << row.path;
    }
}

// Runs the routes in sequence on one unit, so the order of the steps matters: the reboot can join
// Office only after the import has saved it.
TEST(SimWebRoutes, EffectsOfTheRoutes) {
    auto unit = fresh();
    // Changes both the network list and the access point's name, so either one would show if a
    // reading route applied the record.
    const auto record = upload(*xpico::config_record(
        std::vector{WlanNetwork::wpa2("Office", "passphrase-1")}, {.ssid = "Stage"}));
    // A scan, an export or a read changes nothing.
    for (const auto& [method, path] : {std::pair{"POST", "/"},
                                       {"POST", "/export/config"},
                                       {"POST", "/export/status"},
                                       {"GET", "/ajax/fs/config.xml"},
                                       {"GET", "/ajax/quickconnect/results"}}) {
        // The record is sent along even to routes that have no use for a body; ASSERT stops the
        // test if a route is missing, as the checks below would then prove nothing.
        ASSERT_TRUE(handle(unit, method, path, record).has_value()) << path;
    }
    EXPECT_TRUE(unit.profiles.empty());
    EXPECT_EQ(unit.ssid, "KAVREL-TX-0001");

    // The import takes effect at once for the saved settings.
    EXPECT_EQ(handle(unit, "POST", "/import/config", record), IMPORT_PAGE);
    EXPECT_EQ(names(unit.profiles), names({saved("Office")}));
    EXPECT_EQ(unit.ssid, "Stage");
    // Saving a network does not join it; that waits for the reboot.
    EXPECT_EQ(unit.connected, std::nullopt);
    EXPECT_EQ(handle(unit, "POST", "/reboot", ""), REBOOT_PAGE);
    // Index 1 is Office in the scan list, the one network the import saved.
    EXPECT_EQ(unit.connected, 1u);
    EXPECT_EQ(handle(unit, "PUT", "/fs/config.xml", xpico::name_file({"Renamed", "ms"})), "ok");
    EXPECT_EQ(unit.name, "Renamed");
}

TEST(SimWebRoutes, Response) {
    EXPECT_EQ(response(std::string("ok")),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\nok");
    // An empty reply is still a 200 answer with length 0; a missing reply is what leads to 404.
    EXPECT_EQ(response(std::string()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    // The length counts bytes, not letters: "é" takes two bytes in UTF-8, so "Café" has 5. The
    // first 60 bytes are exactly the status line and the first two header lines, line ends
    // included.
    EXPECT_EQ(response(std::string("Café")).substr(0, 60),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n");
    EXPECT_EQ(response(std::nullopt), NOT_FOUND_RESPONSE);
}

// Given a request head, the function says how many body bytes to expect. An absent or unreadable
// length means 0 and a large one is capped.
TEST(SimWebRoutes, BodyLength) {
    // The header name is matched in any letter case but must stand directly before the colon.
    // Blanks and tabs around the number are cut and one plus sign is accepted. An unreadable
    // header is passed over, so "abc" followed by 5 gives 5, while of two readable ones the first
    // counts. The cap is 1048576 bytes, 1024 times 1024. The largest 64-bit value,
    // 18446744073709551615, still reads as a number and is capped; one more overflows and gives 0.
    const std::pair<std::string_view, std::size_t> rows[] = {
        {"POST / HTTP/1.1\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 12},
        {"POST / HTTP/1.1\r\ncontent-LENGTH:12\r\n\r\n", 12},
        {"POST / HTTP/1.1\nContent-Length: 3\n\n", 3},
        {"POST / HTTP/1.1\r\nContent-Length:\t 4 \t\r\n\r\n", 4},
        {"POST / HTTP/1.1\r\nContent-Length: +7\r\n\r\n", 7},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: -7\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: ++7\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 5 6\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\nContent-Length: 5\r\n\r\n", 5},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n", 5},
        {"POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", 1048576},
        {"POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 1048576},
        {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", 1048576},
        {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 0},
    };
    for (const auto& [head, expected] : rows)
        EXPECT_EQ(body_length(head), expected) << head;
}

}  // namespace
