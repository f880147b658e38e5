// What the page's Wi-Fi section is shown of a unit's Wi-Fi module: the module as read
// (WifiView), the networks it can see (NearbyView) and what applying a plan did (WifiOutcome).
// Each is a JSON object whose keys are all always there, in a fixed order, null where the module
// said nothing.
//
//     auto overview = co_await client::wifi::overview(module);
//     Json shown = to_json(view::wifi(*overview, via_own_ap(unit.addr(), unit.web().has_value())));
//     Json nearby = to_json(view::nearby(std::move(*scanned)));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/address.hpp"
#include "client/xpico/reads.hpp"
#include "client/xpico/wifi.hpp"
#include "gui/backend/json_read.hpp"

namespace kavrel::gui {

// The module of one unit as its Wi-Fi section shows it.
struct WifiView {
    std::optional<std::string> module_firmware;
    std::optional<std::string> ap_ssid;
    std::optional<std::string> ap_channel;  // as the module writes it
    std::optional<bool> ap_visible;
    std::optional<bool> ap_secured;
    std::optional<std::string> connected_to;
    std::vector<std::string> saved;
    bool via_own_ap = false;
};

// One network a scan found, once per name.
struct NearbyView {
    std::string ssid;
    std::optional<std::uint32_t> channel;
    std::optional<std::int32_t> rssi;  // dBm
    bool secured = false;
};

// What applying a plan did on one unit.
struct WifiOutcome {
    std::string id;
    std::optional<std::string> error;  // nothing or not all was applied
    std::optional<std::vector<std::string>> saved;
    std::optional<std::string> leaving;
    bool ap_checked = false;
    bool disconnected = false;
    client::wifi::RestartOutcome restart;

    // A unit on which the plan was worked through to the end.
    static WifiOutcome from_report(std::string id, client::wifi::WifiReport report);
    // A unit on which it was not: nothing of a report.
    static WifiOutcome failed(std::string id, std::string error);
};

Json to_json(const WifiView& view);
Json to_json(const NearbyView& view);
Json to_json(const std::vector<NearbyView>& views);
Json to_json(const WifiOutcome& outcome);

// The page's word for what was done about restarting: "notNeeded", "restarted", "skipped",
// "needsManual", "failed".
std::string_view restart_word(const client::wifi::RestartOutcome& restart);

// This computer reaches the unit through the unit's own access point: a unit without a web
// address of its own (not a demo unit) whose control address is the own access point's
// (client::wifi::via_own_ap).
bool via_own_ap(const client::Endpoint& control, bool has_web);

// How long a scan runs before its results are read: a real module needs seconds to hear every
// channel, a simulated one (a unit with its own web address) has its list at once.
client::Duration scan_wait(bool has_web);

namespace view {

// Pure: copies what it shows and leaves the overview as it was.
WifiView wifi(const client::wifi::WifiOverview& overview, bool via_own_ap);

// The named networks, strongest first (no strength counts as -200 dBm; equal ones keep the
// module's order), each name once with its strongest report.
std::vector<NearbyView> nearby(std::vector<client::xpico::ScannedNetwork> networks);

}  // namespace view
}  // namespace kavrel::gui
