// The Wi-Fi procedures of a unit's module, built on its client: one overview of everything shown
// about the module, and the plan that changes its saved networks and its own access point,
// applied step by step with every change read back.
//
//     auto overview = co_await wifi::overview(client);
//     wifi::WifiPlan plan;
//     plan.add = xpico::WlanNetwork::wpa2("Office", "secret123");
//     plan.reboot = true;
//     auto report = co_await wifi::apply(client, plan, /*via_own_ap=*/false);
//
// Everything runs inside the caller's task and starts no task of its own; the client and the
// plan must outlive the awaiting. Nothing throws; failures are Error values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "client/address.hpp"
#include "client/error.hpp"
#include "client/text.hpp"
#include "client/xpico/client.hpp"
#include "client/xpico/reads.hpp"
#include "client/xpico/records.hpp"

namespace kavrel::client::wifi {

// Everything shown about one module, read in one go.
struct WifiOverview {
    std::vector<std::string> networks;  // saved names in the module's order; empty when unread
    xpico::ModuleStatus status;
    xpico::AccessPointConfig access_point;
    xpico::StationStatus station;

    // The network the module's client link is on now: its SSID unless that is absent or empty
    // or the connection state says "disconnected" (ASCII letters in any case, anywhere).
    std::optional<std::string_view> connected_to() const;

    friend bool operator==(const WifiOverview&, const WifiOverview&) = default;
};

// The changes one module is to receive.
struct WifiPlan {
    std::optional<std::vector<xpico::WlanNetwork>> networks;  // replaces every saved network
    std::optional<xpico::WlanNetwork> add;                    // saved beside, or over its namesake
    std::optional<std::string> forget;                        // name of a saved network to delete
    xpico::AccessPointSettings access_point;
    bool reboot = false;  // restart the module after a network change

    // The first refusal as Error::Other with the message alone. Sends nothing.
    Result<void> validate() const;
    // The names the replacing list keeps, in its order; absent without a replacing list.
    std::optional<std::vector<std::string_view>> kept() const;
    // Any of networks, add and forget is present.
    bool changes_networks() const;
    // A new access-point name, or a password change other than keep.
    bool changes_access_point() const;

    friend bool operator==(const WifiPlan&, const WifiPlan&) = default;
};

// What was done about restarting the module.
struct RestartOutcome {
    // The plan changes no network.
    struct NotNeeded {
        friend bool operator==(NotNeeded, NotNeeded) = default;
    };
    // The module was told to restart and accepted.
    struct Restarted {
        friend bool operator==(Restarted, Restarted) = default;
    };
    // The plan changes networks but asks for no restart.
    struct Skipped {
        friend bool operator==(Skipped, Skipped) = default;
    };
    // This computer lost the unit's access point to a password change: the user restarts it.
    struct NeedsManual {
        friend bool operator==(NeedsManual, NeedsManual) = default;
    };
    // The restart request failed; the display text of its error.
    struct Failed {
        std::string error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<NotNeeded, Restarted, Skipped, NeedsManual, Failed> value;

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    friend bool operator==(const RestartOutcome&, const RestartOutcome&) = default;
};

// "NotNeeded", "Restarted", "Skipped", "NeedsManual", "Failed(\"the error\")".
std::string debug(const RestartOutcome& outcome);

// The result of one apply.
struct WifiReport {
    // The network the client link is on now and that the plan removes, so that the module
    // leaves it when it restarts.
    std::optional<std::string> on_network;
    // The saved names read back after the last network step; absent when none ran.
    std::optional<std::vector<std::string>> saved;
    RestartOutcome restart;
    // The access-point change was read back and matched the plan.
    bool ap_checked = false;
    // The password of the access point through which this computer reaches the unit changed.
    bool disconnected = false;

    friend bool operator==(const WifiReport&, const WifiReport&) = default;
};

// Reads module status, access point, client link and saved names at once. The first failure
// in that order is the result; the saved names alone may fail, and then are empty.
boost::asio::awaitable<Result<WifiOverview>> overview(const xpico::XpicoClient& client);

// The address every unit has on its own access point: a computer joined to that access point
// reaches the unit there.
inline const boost::asio::ip::address_v4 OWN_AP_ADDRESS =
    boost::asio::ip::make_address_v4("192.168.0.1");

// This computer reaches the unit at `control` through the unit's own access point: the address
// is IPv4 OWN_AP_ADDRESS, whatever the port; an IPv6 address never is.
bool via_own_ap(const Endpoint& control);

// Carries the plan out on one module: validate, note the network being left, replace, add,
// forget, change the access point, restart; each change is read back. Stops at the first step
// that fails; what earlier steps wrote stays on the module. `via_own_ap`: this computer
// reaches the unit through the unit's own access point.
boost::asio::awaitable<Result<WifiReport>> apply(const xpico::XpicoClient& client,
                                                 const WifiPlan& plan, bool via_own_ap);

// Reads the saved names and checks that every expected name is among them and, when `exact`,
// that there are no others. Gives the saved names. The views must outlive the awaiting.
boost::asio::awaitable<Result<std::vector<std::string>>> check_saved(
    const xpico::XpicoClient& client, std::vector<std::string_view> expected, bool exact);

// The network the module's client link is on and that the plan removes; absent when unknown
// (a failed read included) or not affected.
boost::asio::awaitable<std::optional<std::string>> leaving(const xpico::XpicoClient& client,
                                                           const WifiPlan& plan);

// Error::Other "{step}: {the error's display text}".
Error step_error(std::string_view step, const Error& error);

}  // namespace kavrel::client::wifi
