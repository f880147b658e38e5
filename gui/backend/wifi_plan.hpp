// The Wi-Fi plan the page sends with `wifi_apply`, read and checked before any unit is looked at:
//
//     {"networks": [{"ssid": "Venue Wi-Fi", "passphrase": "stage lock tip"}], "apOpen": true}
//     {"add": ["Office", "front desk 7"], "restart": false}
//     {"forget": "Old venue"}
//
// read_plan_input says what is wrong with JSON it cannot read in the JSON reader's words
// ("unknown field `reboot`, expected one of ..."); WifiPlanInput::plan then checks what was read
// and builds the plan the module client carries out. Neither message ever repeats a value the
// page sent other than a network's name: a pass phrase sent where a name or a truth value
// belongs must not come back on the page.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "client/xpico/records.hpp"
#include "client/xpico/wifi.hpp"
#include "gui/backend/json_read.hpp"

namespace kavrel::gui {

// One network as the page sends it.
struct NetworkInput {
    std::string ssid;
    std::string passphrase;  // WPA2; not looked at for an open network
    bool open = false;

    // The checked network: the name trimmed, WPA2 (CCMP) unless open.
    std::expected<client::xpico::WlanNetwork, std::string> network() const;

    friend bool operator==(const NetworkInput&, const NetworkInput&) = default;
};

// The plan as the page sends it; every key may be left out.
struct WifiPlanInput {
    std::optional<std::vector<NetworkInput>> networks;  // replaces every saved network
    std::optional<NetworkInput> add;
    std::optional<std::string> forget;
    std::optional<std::string> ap_passphrase;
    bool ap_open = false;
    std::optional<std::string> ap_ssid;
    bool restart = true;

    // The checked plan; nothing is sent anywhere.
    std::expected<client::wifi::WifiPlan, std::string> plan() const;

    friend bool operator==(const WifiPlanInput&, const WifiPlanInput&) = default;
};

// The page's JSON as a plan input: an object of the keys "networks", "add", "forget",
// "apPassphrase", "apOpen", "apSsid", "restart", or an array of up to seven values in that
// order. A network is an object of "ssid", "passphrase", "open" or an array of one to three.
std::expected<WifiPlanInput, std::string> read_plan_input(const Json& json);

}  // namespace kavrel::gui
