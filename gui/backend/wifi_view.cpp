/*
 * Turns what the module client reports about a unit's Wi-Fi into plain values for the page, and
 * those values into JSON. The work is in two steps: the functions in `view` and the two
 * WifiOutcome makers pick and copy the facts, then a to_json overload writes them under the page's
 * keys. Missing facts stay empty optionals through the first step and become null in the second,
 * so the page can tell "unknown" from false or an empty list. Nothing here talks to a unit or
 * keeps state between calls.
 */
#include "gui/backend/wifi_view.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "client/text.hpp"
#include "proto/overloaded.hpp"

namespace kavrel::gui {

namespace {

using client::wifi::RestartOutcome;

// How many networks a module keeps saved.
constexpr int MAX_SAVED = static_cast<int>(client::xpico::MAX_NETWORKS);

// A report without a strength sorts below any a module could give.
constexpr std::int32_t NO_RSSI = -200;

// Words in a network's security flags that mean it asks for a password, in any case.
constexpr std::array<std::string_view, 3> SECURED_FLAGS{"wpa", "wep", "rsn"};

// Tests presence, not truth: a stored false, 0 or empty string goes out as itself, and only an
// empty optional becomes null.
template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Finds the words anywhere in the flags: "[WPA2-PSK-CCMP][ESS]" contains "wpa" and counts as
// secured, while "[ESS]" or an empty text counts as open.
bool secured_flags(std::string_view flags) {
    const auto lower = client::ascii_lower(flags);
    return std::ranges::any_of(SECURED_FLAGS, [&](std::string_view word) {
        return lower.find(word) != std::string::npos;
    });
}

}  // namespace

// Takes the report by value and moves its texts out. `error` stays empty, which is how the page
// knows the plan was worked through.
WifiOutcome WifiOutcome::from_report(std::string id, client::wifi::WifiReport report) {
    WifiOutcome outcome;
    outcome.id = std::move(id);
    outcome.saved = std::move(report.saved);
    outcome.leaving = std::move(report.on_network);
    outcome.ap_checked = report.ap_checked;
    outcome.disconnected = report.disconnected;
    outcome.restart = std::move(report.restart);
    return outcome;
}

// `saved` and `leaving` stay empty and so go out as null: after a failure the saved list is
// unknown, not empty. The restart is set explicitly so that the page gets a definite word,
// "notNeeded".
WifiOutcome WifiOutcome::failed(std::string id, std::string error) {
    WifiOutcome outcome;
    outcome.id = std::move(id);
    outcome.error = std::move(error);
    outcome.restart.value = RestartOutcome::NotNeeded{};
    return outcome;
}

// The visit compiles only while every alternative has a case here, so a new outcome must be given
// its word. The words are literals, so the returned view stays valid after `restart` is gone.
std::string_view restart_word(const RestartOutcome& restart) {
    return std::visit(Overloaded{
                          [](const RestartOutcome::NotNeeded&) { return "notNeeded"; },
                          [](const RestartOutcome::Restarted&) { return "restarted"; },
                          [](const RestartOutcome::Skipped&) { return "skipped"; },
                          [](const RestartOutcome::NeedsManual&) { return "needsManual"; },
                          [](const RestartOutcome::Failed&) { return "failed"; },
                      },
                      restart.value);
}

Json to_json(const WifiView& view) {
    Json out = Json::object();
    out["moduleFirmware"] = or_null(view.module_firmware);
    out["apSsid"] = or_null(view.ap_ssid);
    out["apChannel"] = or_null(view.ap_channel);
    out["apVisible"] = or_null(view.ap_visible);
    out["apSecured"] = or_null(view.ap_secured);
    out["connectedTo"] = or_null(view.connected_to);
    out["saved"] = view.saved;
    out["maxSaved"] = MAX_SAVED;
    out["viaOwnAp"] = view.via_own_ap;
    return out;
}

Json to_json(const NearbyView& view) {
    Json out = Json::object();
    out["ssid"] = view.ssid;
    out["channel"] = or_null(view.channel);
    out["rssi"] = or_null(view.rssi);
    out["secured"] = view.secured;
    return out;
}

Json to_json(const std::vector<NearbyView>& views) {
    Json out = Json::array();
    for (const auto& view : views) {
        out.push_back(to_json(view));
    }
    return out;
}

// The restart is split over two keys: its word, and a text that is null unless the restart failed.
// That text is separate from "error", which is about the plan.
Json to_json(const WifiOutcome& outcome) {
    const auto* failed = outcome.restart.get<RestartOutcome::Failed>();
    Json out = Json::object();
    out["id"] = outcome.id;
    out["error"] = or_null(outcome.error);
    out["saved"] = or_null(outcome.saved);
    out["leaving"] = or_null(outcome.leaving);
    out["apChecked"] = outcome.ap_checked;
    out["disconnected"] = outcome.disconnected;
    out["restart"] = restart_word(outcome.restart);
    out["restartError"] = failed ? Json(failed->error) : Json(nullptr);
    return out;
}

bool via_own_ap(const client::Endpoint& control, bool has_web) {
    return !has_web && client::wifi::via_own_ap(control);
}

client::Duration scan_wait(bool has_web) {
    using namespace std::chrono_literals;
    return has_web ? client::Duration(400ms) : client::Duration(4s);
}

namespace view {

WifiView wifi(const client::wifi::WifiOverview& overview, bool via_own_ap) {
    WifiView view;
    view.module_firmware = overview.status.build_date;
    view.ap_ssid = overview.access_point.ssid;
    view.ap_channel = overview.status.channel;
    view.ap_visible = overview.access_point.visible;
    view.ap_secured = overview.access_point.secured();
    if (const auto connected = overview.connected_to()) {
        // Copied into a string of its own, so the view does not depend on the overview's lifetime.
        view.connected_to = std::string(*connected);
    }
    view.saved = overview.networks;
    view.via_own_ap = via_own_ap;
    return view;
}

std::vector<NearbyView> nearby(std::vector<client::xpico::ScannedNetwork> networks) {
    std::erase_if(networks, [](const auto& network) { return network.ssid.empty(); });
    // Must come before the loop below, which keeps the first report of each name. Office at -70,
    // Lobby at -50 and Office at -60 become Lobby, Office at -60, Office at -70, and the last is
    // then dropped.
    std::ranges::stable_sort(networks, std::ranges::greater(),
                             [](const auto& network) { return network.rssi.value_or(NO_RSSI); });
    std::vector<NearbyView> out;
    // Names match byte for byte: two that differ in letter case are two networks.
    std::unordered_set<std::string> kept;
    for (auto& network : networks) {
        // The set takes a copy of the name, since the original is moved into the result further
        // down.
        if (!kept.insert(network.ssid).second) {
            continue;
        }
        // Judged from the kept report alone; a weaker one of the same name with other flags has no
        // say.
        const bool secured = secured_flags(network.flags);
        out.push_back(NearbyView{std::move(network.ssid), network.channel, network.rssi, secured});
    }
    return out;
}

}  // namespace view
}  // namespace kavrel::gui
