#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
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
#include "xpico_test_util.hpp"

namespace {

namespace asio = boost::asio;
using namespace kavrel::client;
using namespace kavrel::client::simweb;
using namespace std::chrono_literals;
using asio::ip::tcp;
using kavrel::proto::DeviceType;
using kavrel::test::xpico_client::run;
using sim::Simulator;
using sim::SimUnitConfig;
using xpico::AccessPointSettings;
using xpico::WlanNetwork;
using xpico::XpicoClient;

// Generous bounds for things that happen within milliseconds; they only keep a broken server
// from hanging the suite.
constexpr std::chrono::milliseconds BOUND = 5s;

// ---- The module's texts as a real module writes them

constexpr std::string_view STATUS_START =
    R"(<?xml version="1.0" standalone="yes"?><statusrecord version="0.1.0.1">)";
constexpr std::string_view CONFIG_START =
    R"(<?xml version="1.0" standalone="yes"?><configrecord version="0.1.0.1">)";
constexpr std::string_view DEVICE_GROUP =
    R"(<statusgroup name="Device"><statusitem name="Build Date"><value>Aug 12 2016 (09:30:00))"
    R"(</value></statusitem></statusgroup>)";
constexpr std::string_view REBOOT_PAGE =
    "<html><body>Please wait while the device reboots</body></html>";
constexpr std::string_view IMPORT_PAGE = "<html><body>Import successful</body></html>";
constexpr std::string_view SCAN_LIST =
    "<results>"
    "<network><ssid>Venue Wi-Fi</ssid><bssid>02:00:00:00:01:01</bssid><channel>6</channel>"
    "<rssi>-48 dBm</rssi><flags>WPA2</flags></network>"
    "<network><ssid>Office</ssid><bssid>02:00:00:00:01:02</bssid><channel>11</channel>"
    "<rssi>-63 dBm</rssi><flags>WPA2</flags></network>"
    "<network><ssid>Guest</ssid><bssid>02:00:00:00:01:03</bssid><channel>1</channel>"
    "<rssi>-79 dBm</rssi><flags></flags></network>"
    "</results>";
constexpr std::string_view NOT_FOUND_RESPONSE =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/xml\r\nContent-Length: 9\r\n"
    "Connection: close\r\n\r\nnot found";

std::string ap_status_group(std::string_view channel) {
    return fmt::format(
        R"(<statusgroup name="Access Point" instance="ap0"><statusitem name="Channel"><value>{})"
        R"(</value></statusitem></statusgroup>)",
        channel);
}

std::string wlan_group(std::string_view state, std::string_view ssid, std::string_view bssid) {
    return fmt::format(
        R"(<statusgroup name="WLAN" instance="wlan0"><statusitem name="Connection State"><value>)"
        R"({}</value></statusitem><statusitem name="SSID"><value>{}</value></statusitem>)"
        R"(<statusitem name="BSSID"><value>{}</value></statusitem></statusgroup>)",
        state, ssid, bssid);
}

std::string status_record(std::string_view groups) {
    return fmt::format("{}{}</statusrecord>", STATUS_START, groups);
}

std::string ap_config_group(std::string_view ssid, std::string_view guest, std::string_view suite,
                            std::string_view passphrase) {
    return fmt::format(
        R"(<configgroup name="Access Point" instance="ap0">)"
        R"(<configitem name="SSID"><value>{}</value></configitem>)"
        R"(<configitem name="Guest"><value>{}</value></configitem>)"
        R"(<configitem name="Suite"><value>{}</value></configitem>)"
        R"(<configitem name="Encryption"><value>CCMP</value></configitem>)"
        R"(<configitem name="Passphrase"><value>{}</value></configitem>)"
        R"(<configitem name="Mode"><value>Always Up</value></configitem></configgroup>)",
        ssid, guest, suite, passphrase);
}

std::string profile_export(std::string_view instance, std::string_view network,
                           std::string_view suite, std::string_view passphrase) {
    return fmt::format(
        R"(<configgroup name="WLAN Profile" instance="{}"><configitem name="Basic">)"
        R"(<value name="Network Name">{}</value><value name="State">Enabled</value></configitem>)"
        R"(<configitem name="Security"><value name="Suite">{}</value>)"
        R"(<value name="WPAx Passphrase">{}</value></configitem></configgroup>)",
        instance, network, suite, passphrase);
}

std::string config_record(std::string_view groups) {
    return fmt::format("{}{}</configrecord>", CONFIG_START, groups);
}

// ---- Uploads as the client makes them

// A record body (groups and closing tag) in the client's multipart form.
std::string upload(std::string_view record_body) {
    return xpico::multipart_body("----kavrel17a6101701650000",
                                 std::string(xpico::RECORD_HEADER) + std::string(record_body));
}

std::string with_end(std::string_view groups) {
    return std::string(groups) + std::string(xpico::RECORD_END);
}

WlanNetwork open_network(std::string ssid) {
    return WlanNetwork{std::move(ssid), "", xpico::WlanSecurity::None, xpico::WlanEncryption::Ccmp};
}

std::string profile(std::string_view ssid) {
    return xpico::profile_group(WlanNetwork::wpa2(std::string(ssid), "passphrase-1"));
}

Profile saved(std::string name, std::string suite = "WPA2") {
    return Profile{name, name, std::move(suite)};
}

// `inner` inside `depth` elements.
std::string nested(std::size_t depth, std::string_view inner) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i)
        out += "<d>";
    out += inner;
    for (std::size_t i = 0; i < depth; ++i)
        out += "</d>";
    return out;
}

WebUnit fresh() {
    return WebUnit::create("Stage left", "KAVREL-TX-0001");
}

WebUnit with_profiles(std::vector<Profile> profiles) {
    auto unit = fresh();
    unit.profiles = std::move(profiles);
    return unit;
}

std::string names(const std::vector<Profile>& profiles) {
    std::string out;
    for (const auto& p : profiles)
        out += fmt::format("[{}|{}|{}]", p.instance, p.network_name, p.suite);
    return out;
}

// ---- Texts and group lists

TEST(SimWebText, Esc) {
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

TEST(SimWebText, Groups) {
    struct Row {
        std::string_view body;
        Groups expected;
    };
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

TEST(SimWebText, Wanted) {
    struct Row {
        Groups groups;
        std::string_view name;
        std::optional<std::string_view> instance;
        bool expected;
    };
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
        EXPECT_EQ(wanted(row.groups, row.name, row.instance), row.expected) << fmt::format(
            "{} {} {}", fmt::join(row.groups, ";"), row.name, row.instance.value_or("-"));
    }
}

// ---- Records

TEST(SimWebRecords, StatusByGroupList) {
    const auto idle_ap = ap_status_group("1");
    const auto idle_wlan = wlan_group("Disconnected", "", "");
    struct Row {
        std::string_view form;
        std::string groups;
    };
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
    for (const auto& row : rows)
        EXPECT_EQ(export_status(std::nullopt, groups(row.form)), status_record(row.groups))
            << row.form;
}

TEST(SimWebRecords, StatusOfEachJoinedNetwork) {
    struct Row {
        std::size_t connected;
        std::string groups;
    };
    const Row rows[] = {
        {0, ap_status_group("6") + wlan_group("Connected", "Venue Wi-Fi", "02:00:00:00:01:01")},
        {1, ap_status_group("11") + wlan_group("Connected", "Office", "02:00:00:00:01:02")},
        {2, ap_status_group("1") + wlan_group("Connected", "Guest", "02:00:00:00:01:03")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(export_status(row.connected, {"Access Point:ap0", "WLAN"}),
                  status_record(row.groups))
            << row.connected;
    }
}

TEST(SimWebRecords, ConfigByGroupListAndState) {
    const auto fresh_ap = ap_config_group("KAVREL-TX-0001", "Enabled", "None", "");
    auto secured = with_profiles({saved("Office"), Profile{"Lab & Co", "<Lab>", "None"}});
    secured.ssid = R"(Stage "A")";
    secured.suite = "WPA2";
    secured.passphrase = "secret-phrase";
    secured.ap_guest = false;
    const auto secured_ap =
        ap_config_group("Stage &quot;A&quot;", "Disabled", "WPA2", "&lt;Configured&gt;");
    const auto profiles = profile_export("Office", "Office", "WPA2", "&lt;Configured&gt;") +
                          profile_export("Lab &amp; Co", "&lt;Lab&gt;", "None", "");
    struct Row {
        const char* name;
        WebUnit unit;
        std::string_view form;
        std::string groups;
    };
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

TEST(SimWebRecords, ImportOfNetworks) {
    const auto four = std::vector{saved("A"), saved("B"), saved("C"), saved("D")};
    struct Row {
        const char* name;
        std::vector<Profile> before;
        std::string body;
        std::vector<Profile> after;
    };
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
        auto unit = with_profiles(row.before);
        simweb::import(unit, row.body);
        EXPECT_EQ(names(unit.profiles), names(row.after)) << row.name;
    }
}

TEST(SimWebRecords, ImportOfTheAccessPoint) {
    struct Ap {
        std::string ssid;
        std::string suite;
        std::string passphrase;
        bool guest;
        bool operator==(const Ap&) const = default;
    };
    const auto ap_of = [](const WebUnit& u) {
        return Ap{u.ssid, u.suite, u.passphrase, u.ap_guest};
    };
    const auto group = [](std::string_view items) {
        return upload(with_end(fmt::format(
            R"(<configgroup name="Access Point" instance="ap0">{}</configgroup>)", items)));
    };
    const Ap secured{"Stage", "WPA2", "long-phrase", true};
    struct Row {
        const char* name;
        Ap before;
        std::string body;
        Ap after;
    };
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
        unit.ssid = row.before.ssid;
        unit.suite = row.before.suite;
        unit.passphrase = row.before.passphrase;
        unit.ap_guest = row.before.guest;
        simweb::import(unit, row.body);
        const auto got = ap_of(unit);
        EXPECT_EQ(got, row.after) << row.name << ": " << got.ssid << "|" << got.suite << "|"
                                  << got.passphrase << "|" << got.guest;
    }
}

TEST(SimWebRecords, RestartJoinsTheFirstSavedNetworkInSight) {
    struct Row {
        const char* name;
        std::vector<Profile> profiles;
        std::optional<std::size_t> connected;
    };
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
        unit.connected = 0;
        unit.restart();
        EXPECT_EQ(unit.connected, row.connected) << row.name;
    }
}

TEST(SimWebRecords, NameFileAsServed) {
    auto unit = fresh();
    EXPECT_EQ(name_file(unit),
              R"(<?xml version="1.0" encoding="UTF-8"?><xml><name><![CDATA[Stage left]]></name>)"
              R"(<sample>ms</sample></xml>)");
    unit.name = "A ]]> B]]>";
    unit.sample = R"(<"&'>)";
    EXPECT_EQ(name_file(unit),
              R"(<?xml version="1.0" encoding="UTF-8"?><xml><name><![CDATA[A ]]]]><![CDATA[> B)"
              R"(]]]]><![CDATA[>]]></name><sample>&lt;&quot;&amp;'&gt;</sample></xml>)");
}

TEST(SimWebRecords, NameFileUpload) {
    struct Row {
        const char* name;
        std::string body;
        std::string_view unit_name;
        std::string_view sample;
    };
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
        put_name_file(unit, row.body);
        EXPECT_EQ(unit.name, row.unit_name) << row.name;
        EXPECT_EQ(unit.sample, row.sample) << row.name;
    }
}

TEST(SimWebRecords, TextOf) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<a><b> x <![CDATA[<y>]]><c>z</c></b><b>second</b><e/></a>",
                                pugi::parse_default | pugi::parse_ws_pcdata));
    EXPECT_EQ(text_of(doc, "b"), " x <y>z");
    EXPECT_EQ(text_of(doc, "c"), "z");
    EXPECT_EQ(text_of(doc, "e"), "");
    EXPECT_EQ(text_of(doc, "missing"), std::nullopt);
}

// ---- Routes and responses

TEST(SimWebRoutes, RouteTable) {
    struct Row {
        std::string_view method;
        std::string_view path;
        std::optional<std::string> reply;
    };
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
        auto unit = fresh();
        EXPECT_EQ(handle(unit, row.method, row.path, ""), row.reply)
            << row.method << " " << row.path;
    }
}

TEST(SimWebRoutes, EffectsOfTheRoutes) {
    auto unit = fresh();
    const auto record = upload(*xpico::config_record(
        std::vector{WlanNetwork::wpa2("Office", "passphrase-1")}, {.ssid = "Stage"}));
    // A scan, an export or a read changes nothing.
    for (const auto& [method, path] : {std::pair{"POST", "/"},
                                       {"POST", "/export/config"},
                                       {"POST", "/export/status"},
                                       {"GET", "/ajax/fs/config.xml"},
                                       {"GET", "/ajax/quickconnect/results"}}) {
        ASSERT_TRUE(handle(unit, method, path, record).has_value()) << path;
    }
    EXPECT_TRUE(unit.profiles.empty());
    EXPECT_EQ(unit.ssid, "KAVREL-TX-0001");

    EXPECT_EQ(handle(unit, "POST", "/import/config", record), IMPORT_PAGE);
    EXPECT_EQ(names(unit.profiles), names({saved("Office")}));
    EXPECT_EQ(unit.ssid, "Stage");
    EXPECT_EQ(unit.connected, std::nullopt);
    EXPECT_EQ(handle(unit, "POST", "/reboot", ""), REBOOT_PAGE);
    EXPECT_EQ(unit.connected, 1u);
    EXPECT_EQ(handle(unit, "PUT", "/fs/config.xml", xpico::name_file({"Renamed", "ms"})), "ok");
    EXPECT_EQ(unit.name, "Renamed");
}

TEST(SimWebRoutes, Response) {
    EXPECT_EQ(response(std::string("ok")),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\nok");
    EXPECT_EQ(response(std::string()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(response(std::string("Café")).substr(0, 60),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n");
    EXPECT_EQ(response(std::nullopt), NOT_FOUND_RESPONSE);
}

TEST(SimWebRoutes, BodyLength) {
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

// ---- Live modules on 127.0.0.1

// What came back on one connection, and whether the server closed it.
struct Heard {
    std::string bytes;
    bool closed = false;
};

// Reads until the peer closes or resets the connection, or the bound runs out.
Heard hear(tcp::socket& socket) {
    Heard heard;
    const auto deadline = std::chrono::steady_clock::now() + BOUND;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return heard;
        std::array<char, 4096> buf{};
        const auto r = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
        if (r <= 0) {
            heard.closed = true;
            return heard;
        }
        heard.bytes.append(buf.data(), std::size_t(r));
    }
}

// Sends `request` on a new connection, closes the sending side when asked, and listens.
Heard talk(const Endpoint& at, std::string_view request, bool half_close = false) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(at, ec);
    EXPECT_FALSE(ec) << ec.message();
    // The server may close early on a request it refuses; what it said is what counts.
    asio::write(socket, asio::buffer(request), ec);
    if (half_close)
        socket.shutdown(tcp::socket::shutdown_send, ec);
    return hear(socket);
}

std::string ok(std::string_view body) {
    return response(std::string(body));
}

class Module : public ::testing::Test {
  protected:
    // Every task ends once the simulator is dropped and its peers have closed.
    ~Module() override {
        sim_.reset();
        auto joined = std::async(std::launch::async, [this] { pool_.join(); });
        if (joined.wait_for(BOUND) != std::future_status::ready) {
            ADD_FAILURE() << "tasks still running after the simulator and its peers are gone";
            pool_.stop();
        }
        joined.wait();
    }

    static SimUnitConfig unit(DeviceType type, std::string name = "Stage left", bool web = true) {
        SimUnitConfig c;
        c.device_type = type;
        c.name = std::move(name);
        if (web)
            c.web = Endpoint(asio::ip::address_v4::loopback(), 0);
        return c;
    }

    const std::vector<sim::SimUnitInfo>& start(const std::vector<SimUnitConfig>& configs) {
        auto sim = Simulator::start(pool_.get_executor(), configs);
        EXPECT_TRUE(sim.has_value()) << (sim ? "" : sim.error().message());
        if (sim)
            sim_.emplace(std::move(*sim));
        static const std::vector<sim::SimUnitInfo> none;
        return sim_ ? sim_->units() : none;
    }

    // One transmitter with a module; its address.
    Endpoint start_one() {
        const auto& units = start({unit(DeviceType::Tx)});
        if (units.empty() || !units[0].web) {
            ADD_FAILURE() << "no module started";
            return {};
        }
        return *units[0].web;
    }

    static XpicoClient client_of(const Endpoint& at) {
        return *XpicoClient::with_credentials(at.address(), at.port(), "admin", "any-password");
    }

    asio::thread_pool pool_{4};
    std::optional<Simulator> sim_;
};

// ---- The real client against the module

TEST_F(Module, FreshUnitReads) {
    const auto client = client_of(start_one());

    const auto config = run(client.config());
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(*config, (xpico::DeviceConfig{"Stage left", "ms"}));

    const auto module = run(client.module_status());
    ASSERT_TRUE(module.has_value()) << module.error().message();
    EXPECT_EQ(*module, (xpico::ModuleStatus{"Aug 12 2016", "1"}));
    // The login probe before that export found a module that asks for no login.
    {
        const auto login = client.login();
        ASSERT_TRUE(login->has_value());
        EXPECT_TRUE((*login)->is<xpico::Login::Open>());
    }

    const auto station = run(client.station_status());
    ASSERT_TRUE(station.has_value()) << station.error().message();
    EXPECT_EQ(*station, (xpico::StationStatus{"Disconnected", "", ""}));

    const auto ap = run(client.access_point_config());
    ASSERT_TRUE(ap.has_value()) << ap.error().message();
    EXPECT_EQ(*ap, (xpico::AccessPointConfig{"KAVREL-TX-0001", "None", "CCMP", "Always Up", true}));
    EXPECT_EQ(ap->secured(), false);

    const auto profiles = run(client.wlan_profiles());
    ASSERT_TRUE(profiles.has_value()) << profiles.error().message();
    EXPECT_TRUE(profiles->empty());
}

TEST_F(Module, ScanAndScanResults) {
    const auto client = client_of(start_one());
    const std::vector<xpico::ScannedNetwork> expected{
        {"Venue Wi-Fi", "02:00:00:00:01:01", 6, -48, "WPA2"},
        {"Office", "02:00:00:00:01:02", 11, -63, "WPA2"},
        {"Guest", "02:00:00:00:01:03", 1, -79, ""},
    };
    const auto scanned = run(client.scan(10ms));
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
    EXPECT_EQ(*scanned, expected);
    const auto results = run(client.scan_results());
    ASSERT_TRUE(results.has_value()) << results.error().message();
    EXPECT_EQ(*results, expected);
}

TEST_F(Module, Exports) {
    const auto client = client_of(start_one());
    struct Row {
        const char* name;
        bool status;
        std::optional<std::string> groups;
        std::string expected;
    };
    const auto fresh_ap = ap_config_group("KAVREL-TX-0001", "Enabled", "None", "");
    const Row rows[] = {
        {"whole configuration", false, std::nullopt, config_record(fresh_ap)},
        {"configuration groups", false, "Access Point:ap0;WLAN Profile", config_record(fresh_ap)},
        {"no such group", false, "a=b&c", config_record("")},
        {"whole status", true, std::nullopt,
         status_record(std::string(DEVICE_GROUP) + ap_status_group("1") +
                       wlan_group("Disconnected", "", ""))},
        {"status group", true, "Device", status_record(DEVICE_GROUP)},
        {"given but empty", true, "",
         status_record(std::string(DEVICE_GROUP) + ap_status_group("1") +
                       wlan_group("Disconnected", "", ""))},
    };
    for (const auto& row : rows) {
        const auto text =
            run(row.status ? client.export_status(row.groups) : client.export_config(row.groups));
        ASSERT_TRUE(text.has_value()) << row.name << ": " << text.error().message();
        EXPECT_EQ(*text, row.expected) << row.name;
    }
}

TEST_F(Module, ImportReplacesTheNetworksAndRestartJoinsOne) {
    const auto client = client_of(start_one());
    const auto set = [&](std::vector<WlanNetwork> networks) {
        const auto done = run(client.configure(std::move(networks), {}));
        ASSERT_TRUE(done.has_value()) << done.error().message();
    };
    const auto restart = [&] {
        const auto done = run(client.reboot());
        ASSERT_TRUE(done.has_value()) << done.error().message();
    };
    const auto profiles = [&] {
        const auto got = run(client.wlan_profiles());
        EXPECT_TRUE(got.has_value()) << got.error().message();
        return got.value_or(std::vector<std::string>{"(failed)"});
    };
    const auto station = [&] {
        const auto got = run(client.station_status());
        EXPECT_TRUE(got.has_value()) << got.error().message();
        return got.value_or(xpico::StationStatus{});
    };
    const auto channel = [&] {
        const auto got = run(client.module_status());
        EXPECT_TRUE(got.has_value()) << got.error().message();
        return got.value_or(xpico::ModuleStatus{}).channel;
    };

    set({WlanNetwork::wpa2("Home", "passphrase-1"), WlanNetwork::wpa2("Office", "passphrase-2")});
    EXPECT_EQ(profiles(), (std::vector<std::string>{"Home", "Office"}));
    // Saved, but not joined before the restart.
    EXPECT_EQ(station(), (xpico::StationStatus{"Disconnected", "", ""}));

    restart();
    EXPECT_EQ(station(), (xpico::StationStatus{"Connected", "Office", "02:00:00:00:01:02"}));
    EXPECT_EQ(channel(), "11");

    // A new list replaces the old one.
    set({open_network("Venue Wi-Fi")});
    EXPECT_EQ(profiles(), (std::vector<std::string>{"Venue Wi-Fi"}));
    restart();
    EXPECT_EQ(station(), (xpico::StationStatus{"Connected", "Venue Wi-Fi", "02:00:00:00:01:01"}));
    EXPECT_EQ(channel(), "6");

    set({WlanNetwork::wpa2("Far away", "passphrase-3")});
    restart();
    EXPECT_EQ(station(), (xpico::StationStatus{"Disconnected", "", ""}));
    EXPECT_EQ(channel(), "1");
}

TEST_F(Module, AccessPointChanges) {
    const auto at = start_one();
    const auto client = client_of(at);
    AccessPointSettings settings{"Stage AP", std::string("stage-passphrase")};
    auto done = run(client.configure(std::nullopt, settings));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    done = run(client.set_ssid_visible(false));
    ASSERT_TRUE(done.has_value()) << done.error().message();

    const auto ap = run(client.access_point_config());
    ASSERT_TRUE(ap.has_value()) << ap.error().message();
    EXPECT_EQ(*ap, (xpico::AccessPointConfig{"Stage AP", "WPA2", "CCMP", "Always Up", false}));
    EXPECT_EQ(ap->secured(), true);
    // The pass phrase never goes out.
    const auto text = run(client.export_config(std::nullopt));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text,
              config_record(ap_config_group("Stage AP", "Disabled", "WPA2", "&lt;Configured&gt;")));
}

TEST_F(Module, NameFileRoundTrip) {
    const auto client = client_of(start_one());
    struct Row {
        xpico::DeviceConfig written;
        xpico::DeviceConfig read;
    };
    const Row rows[] = {
        {{"Front of house", "ms"}, {"Front of house", "ms"}},
        {{"Odd ]]> name]]>", "ms"}, {"Odd ]]> name]]>", "ms"}},
        {{"]]>", "ms"}, {"]]>", "ms"}},
        {{"  blanks  ", "ms"}, {"blanks", "ms"}},
        {{"Quotes \"'<&>", "a&b"}, {"Quotes \"'<&>", "a&b"}},
        {{"", ""}, {"", ""}},
    };
    for (const auto& row : rows) {
        const auto written = run(client.set_config(row.written));
        ASSERT_TRUE(written.has_value()) << written.error().message();
        const auto read = run(client.config());
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(*read, row.read) << xpico::debug(row.written);
    }
}

TEST_F(Module, RefusalsThroughTheClient) {
    const auto client = client_of(start_one());
    struct Row {
        xpico::Method method;
        std::string path;
        std::string expected;
    };
    const Row rows[] = {
        {xpico::Method::Get, "/nope", "HTTP: GET /nope: 404 Not Found: not found"},
        {xpico::Method::Get, "/export/status",
         "HTTP: GET /export/status: 404 Not Found: not found"},
        {xpico::Method::Post, "/ajax/fs/config.xml",
         "HTTP: POST /ajax/fs/config.xml: 404 Not Found: not found"},
        {xpico::Method::Put, "/ajax/fs/config.xml",
         "HTTP: PUT /ajax/fs/config.xml: 404 Not Found: not found"},
    };
    for (const auto& row : rows) {
        const auto got = run(client.request(row.method, row.path, "x", std::string("text/plain"),
                                            std::chrono::seconds(5)));
        ASSERT_FALSE(got.has_value()) << row.path;
        EXPECT_EQ(got.error().message(), row.expected);
    }
}

TEST_F(Module, ConcurrentReadsOfOneClient) {
    using namespace asio::experimental::awaitable_operators;
    const auto client = client_of(start_one());
    const auto all = run([&]() -> asio::awaitable<bool> {
        auto a = client.module_status();
        auto b = client.wlan_profiles();
        auto c = client.station_status();
        auto d = client.access_point_config();
        // Combined outside the co_await expression: GCC 12 destroys temporaries made inside one
        // twice.
        auto together = std::move(a) && std::move(b) && std::move(c) && std::move(d);
        auto [module, profiles, station, ap] = co_await std::move(together);
        co_return module.has_value() && profiles.has_value() && station.has_value() &&
            ap.has_value() && module->channel == "1" && profiles->empty() &&
            station->connection_state == "Disconnected" && ap->ssid == "KAVREL-TX-0001";
    }());
    EXPECT_TRUE(all);
}

TEST_F(Module, ImportOfALargeRecord) {
    const auto client = client_of(start_one());
    // Far beyond one read: the body arrives in many chunks.
    const auto padding = "<!--" + std::string(300000, 'x') + "-->";
    const auto done = run(client.import_config(padding + with_end(profile("Office"))));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const auto profiles = run(client.wlan_profiles());
    ASSERT_TRUE(profiles.has_value()) << profiles.error().message();
    EXPECT_EQ(*profiles, std::vector<std::string>{"Office"});
}

// ---- Requests on the wire

TEST_F(Module, RequestsOnTheWire) {
    const auto at = start_one();
    const auto name = ok(name_file(fresh()));
    struct Row {
        const char* name;
        std::string request;
        bool half_close;
        std::string expected;  // empty: closed without a word
    };
    const Row rows[] = {
        {"a read", "GET /ajax/fs/config.xml HTTP/1.1\r\nHost: x\r\n\r\n", false, name},
        {"a read, bare", "GET /ajax/fs/config.xml\r\n\r\n", false, name},
        {"a scan start", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nScan=", false,
         ok("<html></html>")},
        {"a form export",
         "POST /export/status HTTP/1.1\r\nContent-Length: 28\r\n\r\n"
         "optionalGroupList=WLAN:wlan0",
         false, ok(status_record(wlan_group("Disconnected", "", "")))},
        {"a body without its length is not read", "POST /export/status HTTP/1.1\r\n\r\n", false,
         ok(export_status(std::nullopt, {}))},
        {"a short body, then the end",
         "POST /export/status HTTP/1.1\r\nContent-Length: 99\r\n\r\n"
         "optionalGroupList=Device",
         true, ok(status_record(DEVICE_GROUP))},
        {"an unknown path", "GET /nope HTTP/1.1\r\n\r\n", false, std::string(NOT_FOUND_RESPONSE)},
        {"a status export by GET", "GET /export/status HTTP/1.1\r\n\r\n", false,
         std::string(NOT_FOUND_RESPONSE)},
        {"a POST of the name file", "POST /ajax/fs/config.xml HTTP/1.1\r\n\r\n", false,
         std::string(NOT_FOUND_RESPONSE)},
        {"a path that is not UTF-8", "GET /\xFF\xFE HTTP/1.1\r\n\r\n", false,
         std::string(NOT_FOUND_RESPONSE)},
        {"a header taken for the path", "GET\r\nHost: x\r\n\r\n", false,
         std::string(NOT_FOUND_RESPONSE)},
        {"no path", "GET\r\n\r\n", false, ""},
        {"nothing at all", "\r\n\r\n", false, ""},
        {"no blank line before the end", "GET /ajax/fs/config.xml HTTP/1.1\r\nHost: x\r\n", true,
         ""},
        {"bare line feeds never end the head", "GET /ajax/fs/config.xml HTTP/1.1\n\n", true, ""},
        {"a head too long", "GET / HTTP/1.1\r\nX: " + std::string(HEAD_LIMIT, 'a'), false, ""},
        {"a long head within the limit",
         "GET /ajax/fs/config.xml HTTP/1.1\r\nX: " + std::string(HEAD_LIMIT - 100, 'a') +
             "\r\n\r\n",
         false, name},
    };
    for (const auto& row : rows) {
        const auto heard = talk(at, row.request, row.half_close);
        EXPECT_TRUE(heard.closed) << row.name;
        EXPECT_EQ(heard.bytes, row.expected) << row.name;
    }
}

TEST_F(Module, TheHeadMayArriveInPieces) {
    const auto at = start_one();
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(at);
    // Pauses between the writes, so that the blank line is likely split across reads; the
    // answer is the same either way.
    for (const std::string_view piece :
         {"GET /ajax/quick", "connect/results HTTP/1.1\r\n", "Host: x\r\n\r", "\n"}) {
        asio::write(socket, asio::buffer(piece));
        std::this_thread::sleep_for(20ms);
    }
    const auto heard = hear(socket);
    EXPECT_TRUE(heard.closed);
    EXPECT_EQ(heard.bytes, ok(SCAN_LIST));
}

TEST_F(Module, BodiesAreCutAtTheirLimit) {
    const auto at = start_one();
    const auto client = client_of(at);
    const auto name = [&] {
        const auto got = run(client.config());
        EXPECT_TRUE(got.has_value()) << got.error().message();
        return got.value_or(xpico::DeviceConfig{}).name;
    };
    const auto put = [](std::string_view length, std::string_view body) {
        return fmt::format("PUT /fs/config.xml HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", length,
                           body);
    };

    // A length beyond the limit, and a peer that stops early: what arrived is taken.
    auto heard = talk(at, put("5000000", xpico::name_file({"Early", "ms"})), true);
    EXPECT_EQ(heard.bytes, ok("ok"));
    EXPECT_EQ(name(), "Early");

    // The same with the limit's worth of body: answered without waiting for the rest.
    auto body = xpico::name_file({"Capped", "ms"});
    body.resize(BODY_LIMIT, ' ');
    heard = talk(at, put("18446744073709551615", body), false);
    EXPECT_TRUE(heard.closed);
    EXPECT_EQ(heard.bytes, ok("ok"));
    EXPECT_EQ(name(), "Capped");
}

TEST_F(Module, LogsEachRequest) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    kavrel::log::set_sinks({sink});
    kavrel::log::set_filter(kavrel::log::Filter(spdlog::level::warn)
                                .set("kavrel_client::simweb", spdlog::level::debug));

    const auto at = start_one();
    EXPECT_EQ(talk(at, "GET /nope?a=b HTTP/1.1\r\n\r\n").bytes, NOT_FOUND_RESPONSE);
    EXPECT_EQ(talk(at, "GET\r\n\r\n").bytes, "");
    sink->flush();
    const auto text = out.str();

    kavrel::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    kavrel::log::set_filter(kavrel::log::Filter());
    EXPECT_EQ(text, "debug sim web: GET /nope?a=b\n");
}

// ---- Started with the simulator

TEST_F(Module, OneModulePerUnitThatAsksForIt) {
    const auto& units = start({unit(DeviceType::Tx, "Stage left"), unit(DeviceType::Rx, "Desk"),
                               unit(DeviceType::Rp, "No module", false), unit(DeviceType::Rp, "")});
    ASSERT_EQ(units.size(), 4u);
    ASSERT_TRUE(units[0].web && units[1].web && units[3].web);
    EXPECT_FALSE(units[2].web.has_value());
    EXPECT_NE(units[0].web->port(), 0);
    EXPECT_NE(units[0].web->port(), units[1].web->port());
    EXPECT_NE(units[0].web->port(), units[0].addr.port());

    struct Row {
        std::size_t index;
        std::string_view name;
        std::string_view ap;
    };
    const Row rows[] = {
        {0, "Stage left", "KAVREL-TX-0001"},
        {1, "Desk", "KAVREL-RX-0002"},
        {3, "", "KAVREL-RP-0004"},
    };
    for (const auto& row : rows) {
        const auto client = client_of(*units[row.index].web);
        const auto config = run(client.config());
        ASSERT_TRUE(config.has_value()) << config.error().message();
        EXPECT_EQ(config->name, row.name);
        const auto ap = run(client.access_point_config());
        ASSERT_TRUE(ap.has_value()) << ap.error().message();
        EXPECT_EQ(ap->ssid, row.ap);
    }

    // Each module keeps its own state.
    const auto first = client_of(*units[0].web);
    ASSERT_TRUE(run(first.set_config({"Renamed", "ms"})).has_value());
    const auto second = run(client_of(*units[1].web).config());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->name, "Desk");
}

TEST_F(Module, ModuleAddressInUseFailsTheStart) {
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto config = unit(DeviceType::Tx);
    config.web = taken.local_endpoint();
    auto sim = Simulator::start(pool_.get_executor(), std::vector{unit(DeviceType::Rx), config});
    ASSERT_FALSE(sim.has_value());
    EXPECT_EQ(sim.error(), std::errc::address_in_use);
}

TEST_F(Module, DropRefusesNewConnectionsAndAnswersOpenOnes) {
    const auto at = start_one();
    asio::io_context io;
    tcp::socket open(io);
    open.connect(at);
    asio::write(open, asio::buffer(std::string_view("GET /ajax/fs/config.xml HTTP/1.1\r\n")));
    // Time for the server to take the connection off its queue before the listener closes.
    std::this_thread::sleep_for(200ms);

    sim_.reset();
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + BOUND;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        asio::io_context probe_io;
        tcp::socket probe(probe_io);
        boost::system::error_code ec;
        probe.connect(at, ec);
        refused = ec == asio::error::connection_refused;
        if (!refused)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);

    asio::write(open, asio::buffer(std::string_view("\r\n")));
    const auto heard = hear(open);
    EXPECT_TRUE(heard.closed);
    EXPECT_EQ(heard.bytes, ok(name_file(fresh())));
}

}  // namespace
