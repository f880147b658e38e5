// Configuration records of the Wi-Fi module: the networks and access-point changes a caller
// asks for, their checks, and the XML record texts uploaded to the module. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error.hpp"
#include "client/text.hpp"

namespace kavrel::client::xpico {

// The module keeps at most this many saved networks.
inline constexpr std::size_t MAX_NETWORKS = 4;

enum class WlanSecurity : std::uint8_t { None = 0, Wpa = 1, Wpa2 = 2 };
enum class WlanEncryption : std::uint8_t { Ccmp = 0, Tkip = 1, Both = 2 };

// "None", "WPA", "WPA2": the Suite text of a record.
std::string_view suite_text(WlanSecurity security);
// "CCMP", "TKIP", "CCMP TKIP".
std::string_view encryption_text(WlanEncryption encryption);

// One network the module may join, saved on the module as a WLAN profile.
struct WlanNetwork {
    std::string ssid;
    std::string passphrase;  // not looked at, and never written, for an open network
    WlanSecurity security = WlanSecurity::Wpa2;
    WlanEncryption encryption = WlanEncryption::Ccmp;

    // WPA2 with CCMP; nothing is checked.
    static WlanNetwork wpa2(std::string ssid, std::string passphrase);

    // The first failure as Error::Other with the message alone.
    Result<void> validate() const;

    friend bool operator==(const WlanNetwork&, const WlanNetwork&) = default;
};

// A requested change of the module's own access point.
struct AccessPointSettings {
    struct Keep {
        friend bool operator==(Keep, Keep) = default;
    };
    struct Open {
        friend bool operator==(Open, Open) = default;
    };
    // Keep the security as it is, make the access point open, or WPA2 (CCMP) with this phrase.
    using Passphrase = std::variant<Keep, Open, std::string>;

    std::optional<std::string> ssid;  // absent: keep the present name
    Passphrase passphrase = Keep{};

    bool asks_nothing() const;
    Result<void> validate() const;

    friend bool operator==(const AccessPointSettings&, const AccessPointSettings&) = default;
};

// The module's own access point as read back; every item absent when it was not in the reply.
struct AccessPointConfig {
    std::optional<std::string> ssid;
    std::optional<std::string> suite;
    std::optional<std::string> encryption;
    std::optional<std::string> mode;
    std::optional<bool> visible;

    // Absent without a Suite item; false for "none" in any letter case; true otherwise.
    std::optional<bool> secured() const;

    friend bool operator==(const AccessPointConfig&, const AccessPointConfig&) = default;
};

// The fixed 534-byte start of every uploaded record, ending with the configrecord start tag.
inline constexpr std::string_view RECORD_HEADER =
    "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
    "<!-- Automatically generated XML -->\n"
    "<!DOCTYPE configrecord [\n"
    "<!ELEMENT configrecord (configgroup+)>\n"
    "<!ELEMENT configgroup (configitem+)>\n"
    "<!ELEMENT configitem (value+)>\n"
    "<!ELEMENT value (#PCDATA)>\n"
    "<!ATTLIST configrecord version CDATA #IMPLIED>\n"
    "<!ATTLIST configgroup name CDATA #IMPLIED>\n"
    "<!ATTLIST configgroup instance CDATA #IMPLIED>\n"
    "<!ATTLIST configitem name CDATA #IMPLIED>\n"
    "<!ATTLIST configitem instance CDATA #IMPLIED>\n"
    "<!ATTLIST value name CDATA #IMPLIED>\n"
    "]>\n"
    "<configrecord version = \"0.1.0.1\">";

inline constexpr std::string_view RECORD_END = "</configrecord>";

// Makes the module drop every saved WLAN profile before the groups that follow.
inline constexpr std::string_view DELETE_ALL_PROFILES =
    "<configgroup name=\"XML Import Control\"><configitem name=\"Delete WLAN Profiles\">"
    "<value>Enabled</value></configitem></configgroup>";

// The pass-phrase rule: nothing when it holds, else the bare message.
std::optional<std::string> check_passphrase(std::string_view passphrase);

// The records' escaper is the one among the text helpers.
using client::xml_escape;

// One value of a form body: only % & + = are percent-encoded.
std::string form_encode(std::string_view text);

// The WLAN Profile group of one network; not validated.
std::string profile_group(const WlanNetwork& network);

// The Access Point group, or nothing when the change has no item.
std::optional<std::string> access_point_group(const AccessPointSettings& settings);

// The record body (without the header) for a network list and an access-point change: empty
// when there is nothing to write. Checks the list, then each network, then the change.
Result<std::string> config_record(const std::optional<std::vector<WlanNetwork>>& networks,
                                  const AccessPointSettings& access_point);

// The record body that deletes one saved profile; not validated.
std::string forget_record(std::string_view profile_name);

// The record body that shows (Enabled) or hides (Disabled) the access point's name.
std::string visibility_record(bool visible);

// The pass phrases of a record, raw as written and decoded, longest first, to pass to hide.
std::vector<std::string> record_secrets(std::string_view record);

// The text with every secret replaced by "(password)", secrets taken in list order.
std::string hide(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace kavrel::client::xpico
