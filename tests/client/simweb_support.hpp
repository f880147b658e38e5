// What the simulated Wi-Fi module's tests share: the module's texts as a real module writes
// them, uploads as the client makes them, and saved profiles.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/sim/web.hpp"
#include "client/xpico.hpp"

namespace kavrel::test::module_texts {

using namespace kavrel::client;
using namespace kavrel::client::simweb;
using xpico::WlanNetwork;

// ---- The module's texts as a real module writes them

inline constexpr std::string_view STATUS_START =
    R"(<?xml version="1.0" standalone="yes"?><statusrecord version="0.1.0.1">)";
// Holds just the opening: config_record adds the groups and the closing tag, so this text alone is
// not a whole document.
inline constexpr std::string_view CONFIG_START =
    R"(<?xml version="1.0" standalone="yes"?><configrecord version="0.1.0.1">)";
// This group carries no instance attribute, so a list entry such as "Device:x" does not select it.
inline constexpr std::string_view DEVICE_GROUP =
    R"(<statusgroup name="Device"><statusitem name="Build Date"><value>Aug 12 2016 (09:30:00))"
    R"(</value></statusitem></statusgroup>)";
inline constexpr std::string_view REBOOT_PAGE =
    "<html><body>Please wait while the device reboots</body></html>";
inline constexpr std::string_view IMPORT_PAGE = "<html><body>Import successful</body></html>";
// The tests rely on this order: a unit's `connected` is an index into the list, so 0 is Venue
// Wi-Fi, 1 is Office and 2 is Guest. Moving an entry, or changing its channel or bssid, breaks the
// status and restart rows.
inline constexpr std::string_view SCAN_LIST =
    "<results>"
    "<network><ssid>Venue Wi-Fi</ssid><bssid>02:00:00:00:01:01</bssid><channel>6</channel>"
    "<rssi>-48 dBm</rssi><flags>WPA2</flags></network>"
    "<network><ssid>Office</ssid><bssid>02:00:00:00:01:02</bssid><channel>11</channel>"
    "<rssi>-63 dBm</rssi><flags>WPA2</flags></network>"
    "<network><ssid>Guest</ssid><bssid>02:00:00:00:01:03</bssid><channel>1</channel>"
    "<rssi>-79 dBm</rssi><flags></flags></network>"
    "</results>";
// Content-Length counts the nine bytes of "not found", so the two must change together.
inline constexpr std::string_view NOT_FOUND_RESPONSE =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/xml\r\nContent-Length: 9\r\n"
    "Connection: close\r\n\r\nnot found";

inline std::string ap_status_group(std::string_view channel) {
    return fmt::format(
        R"(<statusgroup name="Access Point" instance="ap0"><statusitem name="Channel"><value>{})"
        R"(</value></statusitem></statusgroup>)",
        channel);
}

// The arguments go in unescaped. A station that is not joined passes empty ssid and bssid, which
// gives items with empty values rather than missing items.
inline std::string wlan_group(std::string_view state, std::string_view ssid,
                              std::string_view bssid) {
    return fmt::format(
        R"(<statusgroup name="WLAN" instance="wlan0"><statusitem name="Connection State"><value>)"
        R"({}</value></statusitem><statusitem name="SSID"><value>{}</value></statusitem>)"
        R"(<statusitem name="BSSID"><value>{}</value></statusitem></statusgroup>)",
        state, ssid, bssid);
}

inline std::string status_record(std::string_view groups) {
    return fmt::format("{}{}</statusrecord>", STATUS_START, groups);
}

// The texts go in as given, so a caller whose value holds markup characters must pass it already
// escaped. Because esc() is not used here, a change in its output shows as a difference from the
// expected record. `guest` is the word "Enabled" or "Disabled", not a flag.
inline std::string ap_config_group(std::string_view ssid, std::string_view guest,
                                   std::string_view suite, std::string_view passphrase) {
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

// As in ap_config_group, the caller does the escaping; `instance` lands inside an attribute, so a
// bare quote in it would end the attribute early.
inline std::string profile_export(std::string_view instance, std::string_view network,
                                  std::string_view suite, std::string_view passphrase) {
    return fmt::format(
        R"(<configgroup name="WLAN Profile" instance="{}"><configitem name="Basic">)"
        R"(<value name="Network Name">{}</value><value name="State">Enabled</value></configitem>)"
        R"(<configitem name="Security"><value name="Suite">{}</value>)"
        R"(<value name="WPAx Passphrase">{}</value></configitem></configgroup>)",
        instance, network, suite, passphrase);
}

inline std::string config_record(std::string_view groups) {
    return fmt::format("{}{}</configrecord>", CONFIG_START, groups);
}

// ---- Uploads as the client makes them

// A record body (groups and closing tag) in the client's multipart form.
inline std::string upload(std::string_view record_body) {
    // The record header goes in front, but no closing tag is added behind: the body must bring its
    // own, as forget_record's result does, or pass through with_end first.
    return xpico::multipart_body("----kavrel17a6101701650000",
                                 std::string(xpico::RECORD_HEADER) + std::string(record_body));
}

// For groups built by hand or by profile_group, which lack the closing tag that upload expects.
inline std::string with_end(std::string_view groups) {
    return std::string(groups) + std::string(xpico::RECORD_END);
}

inline WlanNetwork open_network(std::string ssid) {
    return WlanNetwork{std::move(ssid), "", xpico::WlanSecurity::None, xpico::WlanEncryption::Ccmp};
}

inline std::string profile(std::string_view ssid) {
    return xpico::profile_group(WlanNetwork::wpa2(std::string(ssid), "passphrase-1"));
}

// Instance and network name are the same here; a test that must tell them apart builds a Profile
// directly.
inline Profile saved(std::string name, std::string suite = "WPA2") {
    return Profile{name, name, std::move(suite)};
}

// `inner` inside `depth` elements.
inline std::string nested(std::size_t depth, std::string_view inner) {
    // A depth of 2 around "x" gives "<d><d>x</d></d>". At the depth of 100000 used by the tests
    // the tags alone take 700000 bytes, and code that recursed once per level would risk running
    // out of stack.
    std::string out;
    for (std::size_t i = 0; i < depth; ++i)
        out += "<d>";
    out += inner;
    for (std::size_t i = 0; i < depth; ++i)
        out += "</d>";
    return out;
}

// Rows that expect nothing to change rely on these values: the name "Stage left", the sample "ms",
// the access point name "KAVREL-TX-0001" and no saved networks.
inline WebUnit fresh() {
    return WebUnit::create("Stage left", "KAVREL-TX-0001");
}

inline WebUnit with_profiles(std::vector<Profile> profiles) {
    auto unit = fresh();
    unit.profiles = std::move(profiles);
    return unit;
}

// Flattens a list so that order, instance, network name and suite are compared in one string,
// which also reads well in a failure message: saved("A") gives "[A|A|WPA2]".
inline std::string names(const std::vector<Profile>& profiles) {
    std::string out;
    for (const auto& p : profiles)
        out += fmt::format("[{}|{}|{}]", p.instance, p.network_name, p.suite);
    return out;
}

}  // namespace kavrel::test::module_texts
