// The Wi-Fi setup file of `wifi apply`: a TOML file with the networks every unit is to keep
// (at most four) and an optional change of each unit's own access point, read into one plan.
// Also the network builder that the file's entries and the options of `wifi join` and
// `wifi add` share.
//
//     [[network]]
//     ssid = "Venue Wi-Fi"
//     passphrase = "stage lock tip"
//
//     [access_point]
//     open = true
//
// Keys are matched exactly and any other key is refused. The file holds pass phrases in plain
// text; no message made here repeats one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error.hpp"
#include "cli/parser/values.hpp"
#include "client/xpico/records.hpp"
#include "client/xpico/wifi.hpp"

namespace kavrel::cli {

// One `[[network]]` entry as written.
struct NetworkEntry {
    std::string ssid;
    std::optional<std::string> passphrase;
    std::optional<SecurityArg> security;      // absent: wpa2
    std::optional<EncryptionArg> encryption;  // absent: chosen by the security
    friend bool operator==(const NetworkEntry&, const NetworkEntry&) = default;
};

// The `[access_point]` table as written.
struct AccessPointEntry {
    std::optional<std::string> passphrase;
    bool open = false;
    friend bool operator==(const AccessPointEntry&, const AccessPointEntry&) = default;
};

// The whole file as written.
struct WifiFile {
    std::vector<NetworkEntry> network;
    std::optional<AccessPointEntry> access_point;
    friend bool operator==(const WifiFile&, const WifiFile&) = default;
};

// Read no further than this: a setup file is a few hundred bytes, and a device or a wrong path
// could be endless.
inline constexpr std::size_t SETUP_FILE_LIMIT = 1024 * 1024;

// Appended to every refusal of the network options of `wifi join` and `wifi add`.
inline constexpr std::string_view PASSPHRASE_HINT =
    " (give --passphrase or set KAVREL_WIFI_PASSPHRASE)";

// A checked network: a security other than none needs a pass phrase; without an encryption,
// wpa gets tkip and the others ccmp.
Result<client::xpico::WlanNetwork> network(std::string ssid, std::string passphrase,
                                           SecurityArg security,
                                           std::optional<EncryptionArg> encryption);

// The TOML text mapped onto the records. A refusal reads "line L, column C: " and the problem.
Result<WifiFile> map_wifi_file(std::string_view text);

// The plan a setup file's text asks for, `reboot` false; `path` names the file in messages.
Result<client::wifi::WifiPlan> read_text(std::string_view text, std::string_view path);

// Reads the file at `path` and gives its plan, `reboot` false.
Result<client::wifi::WifiPlan> read_file(const std::filesystem::path& path);

}  // namespace kavrel::cli
