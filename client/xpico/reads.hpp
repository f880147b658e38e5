// What the client reads from the Wi-Fi module: the records, the XML helpers that dig them out
// of the module's replies, and the readers that turn one reply text into one record. Replies
// are read leniently: a missing element or item gives an empty text, an absent value or a
// shorter list; only XML that does not parse fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "client/error.hpp"
#include "client/xpico/records.hpp"

namespace kavrel::client::xpico {

// The unit name file.
struct DeviceConfig {
    std::string name;
    std::string delay_unit;  // the "sample" text, kept as read and written back unchanged

    friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// DeviceConfig { name: "Stage left", delay_unit: "ms" }
std::string debug(const DeviceConfig& config);

// The module's firmware build date and access-point channel.
struct ModuleStatus {
    std::optional<std::string> build_date;
    std::optional<std::string> channel;

    friend bool operator==(const ModuleStatus&, const ModuleStatus&) = default;
};

// The module's client link to another access point.
struct StationStatus {
    std::optional<std::string> connection_state;
    std::optional<std::string> ssid;
    std::optional<std::string> bssid;

    friend bool operator==(const StationStatus&, const StationStatus&) = default;
};

// One network seen by a scan.
struct ScannedNetwork {
    std::string ssid;
    std::string bssid;
    std::optional<std::uint32_t> channel;
    std::optional<std::int32_t> rssi;  // dBm
    std::string flags;

    friend bool operator==(const ScannedNetwork&, const ScannedNetwork&) = default;
};

// A reply text as an XML tree: leading byte-order marks and surrounding white space are
// dropped, a document type declaration is allowed, entities other than the XML ones stay as
// written. A fault gives Error::Http quoting the first 200 characters of the reply.
Result<pugi::xml_document> parse_xml(std::string_view text);

// An export that check_document let through: the module's own bytes, without the XML white space
// around them, in the encoding the document declares. Only check_document makes one that holds
// anything.
class Document {
  public:
    Document() = default;
    std::string_view bytes() const { return bytes_; }
    // "UTF-8", "ISO-8859-1" or "US-ASCII".
    std::string_view encoding() const { return encoding_; }

  private:
    friend Result<Document> check_document(std::string_view reply, std::string_view where);
    Document(std::string bytes, std::string_view encoding)
        : bytes_(std::move(bytes)), encoding_(encoding) {}

    std::string bytes_;
    std::string_view encoding_;
};

// The reply as the module sent it, when it may be shown so: one XML document in the encoding it
// declares (UTF-8 without a declaration; UTF-8, ISO-8859-1 and US-ASCII are known), each of its
// bytes a character of that encoding, none of them one that XML cannot carry or that a terminal
// acts on (DEL, C1, bidirectional controls, a carriage return that ends no line). Else why not,
// as Error::Http naming `where` and, for a character, where it stands in the reply.
Result<Document> check_document(std::string_view reply, std::string_view where);

// Trimmed text of the first element of that name anywhere below `tree`; empty when none.
std::string tag_text(const pugi::xml_node& tree, std::string_view name);

// Trimmed text of the first child element of that name; empty when none.
std::string child_text(const pugi::xml_node& element, std::string_view name);

// Trimmed value of the first `element_name` element whose name attribute is `item_name`: the
// text of its first `value` child, or its own text without one. Absent when none matches.
std::optional<std::string> item(const pugi::xml_node& tree, std::string_view element_name,
                                std::string_view item_name);

// All character data below the element, joined in document order, untrimmed.
std::string element_text(const pugi::xml_node& element);

// "Aug 12 2016 (09:30:00)" to "Aug 12 2016".
std::string clean_build_date(std::string_view text);

// A scan result's channel: an optional "+" and decimal digits that fit 32 bits.
std::optional<std::uint32_t> parse_channel(std::string_view text);

// A scan result's signal: the first word as a signed 32-bit decimal number ("-67 dBm").
std::optional<std::int32_t> parse_rssi(std::string_view text);

// The name file as the module keeps it, the name in character data.
std::string name_file(const DeviceConfig& config, Apostrophe apostrophe = Apostrophe::Escape);

// Readers of one reply text each.
Result<DeviceConfig> read_device_config(std::string_view reply);
Result<ModuleStatus> read_module_status(std::string_view reply);
Result<StationStatus> read_station_status(std::string_view reply);
Result<AccessPointConfig> read_access_point_config(std::string_view reply);
Result<std::vector<std::string>> read_wlan_profiles(std::string_view reply);
Result<std::vector<ScannedNetwork>> read_scan_results(std::string_view reply);

}  // namespace kavrel::client::xpico
