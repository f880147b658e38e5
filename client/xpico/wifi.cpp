// The Wi-Fi overview of one module and the plan applied to it with read-back checks.
#include "client/xpico/wifi.hpp"

// GCC 12 mistakes the coroutine frames' own allocation functions for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/log.hpp"
#include "client/text.hpp"

namespace kavrel::client::wifi {

namespace asio = boost::asio;
using xpico::AccessPointSettings;
using xpico::WlanNetwork;
using xpico::XpicoClient;

namespace {

// Only the text is lowered, so the word must be passed in lower case or it is never found.
bool contains_ascii_lower(std::string_view text, std::string_view lower_word) {
    return ascii_lower(text).find(lower_word) != std::string::npos;
}

// A read that ended with an exception ends the overview the same way a direct await would.
template <typename T>
Result<T> taken(std::exception_ptr thrown, Result<T> result) {
    // The pointer is null when the read returned normally. A failure that was returned, not
    // thrown, passes through in the result for the caller to judge.
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    return result;
}

// The access point as read back must show the plan's change.
asio::awaitable<Result<void>> check_access_point(const XpicoClient& client,
                                                 const AccessPointSettings& wanted) {
    auto read = co_await client.access_point_config();
    if (!read) {
        co_return fail(
            Error::other(fmt::format("reading the access point back: {}", read.error().message())));
    }
    // A reply without an SSID item compares unequal to the wanted name, so it fails as well and is
    // reported with an empty name.
    if (wanted.ssid && read->ssid != wanted.ssid) {
        co_return fail(Error::other(fmt::format("the access point is still called {}",
                                                client::quoted(excerpt(read->ssid.value_or(""))))));
    }
    // With the security kept, the name was the only thing to compare.
    if (std::holds_alternative<AccessPointSettings::Keep>(wanted.passphrase)) {
        co_return Result<void>{};
    }
    const auto secured = read->secured();
    // Without a Suite item the change can be neither confirmed nor denied, so this is an error of
    // its own and not taken as open.
    if (!secured) {
        co_return fail(Error::other("could not read the access point security back"));
    }
    // Only secured against open is compared. AccessPointConfig holds no pass phrase, so the phrase
    // itself cannot be checked this way.
    const bool wants_secured = std::holds_alternative<std::string>(wanted.passphrase);
    if (*secured != wants_secured) {
        co_return fail(Error::other(
            fmt::format("the module accepted the change but its access point security is still {}",
                        client::quoted(excerpt(read->suite.value_or(""))))));
    }
    co_return Result<void>{};
}

}  // namespace

// --- records ---

std::optional<std::string_view> WifiOverview::connected_to() const {
    // An empty name is treated like a missing one.
    if (!station.ssid || station.ssid->empty()) {
        return std::nullopt;
    }
    // Modules word the state differently ("Disconnected", "Link disconnected"); the word is
    // what counts.
    if (station.connection_state &&
        contains_ascii_lower(*station.connection_state, "disconnected")) {
        return std::nullopt;
    }
    // A module that gives a name but no state counts as connected. The view points into this
    // overview's station record and is valid only while that stays unchanged.
    return std::string_view(*station.ssid);
}

bool WifiPlan::changes_networks() const {
    // Tests presence only: an empty name to forget counts as a change here and is refused in
    // validate.
    return networks || add || forget;
}

bool WifiPlan::changes_access_point() const {
    return !access_point.asks_nothing();
}

// apply runs this before its first request, so a plan refused here has touched nothing on the
// module. The three network fields do not exclude one another; apply works through those that are
// set.
Result<void> WifiPlan::validate() const {
    if (!changes_networks() && !changes_access_point()) {
        return fail(Error::other("nothing to change"));
    }
    if (networks) {
        if (networks->empty() || networks->size() > xpico::MAX_NETWORKS) {
            return fail(Error::other(fmt::format("give 1 to {} networks ({} given)",
                                                 xpico::MAX_NETWORKS, networks->size())));
        }
        for (auto it = networks->begin(); it != networks->end(); ++it) {
            if (auto valid = it->validate(); !valid) {
                return valid;
            }
            const auto same = [&](const WlanNetwork& earlier) { return earlier.ssid == it->ssid; };
            // The range ends before the current entry, so a network is never compared with itself.
            if (std::any_of(networks->begin(), it, same)) {
                return fail(Error::other(
                    fmt::format("network {} is listed twice", client::quoted(it->ssid))));
            }
        }
    }
    if (add) {
        if (auto valid = add->validate(); !valid) {
            return valid;
        }
    }
    if (forget && forget->empty()) {
        return fail(Error::other("say which network to forget"));
    }
    return access_point.validate();
}

// Absent when the plan gives no list, which differs from a list that keeps nothing. The views
// point into the plan's own networks, so the plan must outlive them.
std::optional<std::vector<std::string_view>> WifiPlan::kept() const {
    if (!networks) {
        return std::nullopt;
    }
    std::vector<std::string_view> names;
    names.reserve(networks->size());
    for (const auto& network : *networks) {
        names.emplace_back(network.ssid);
    }
    return names;
}

std::string debug(const RestartOutcome& outcome) {
    if (outcome.is<RestartOutcome::NotNeeded>()) {
        return "NotNeeded";
    }
    if (outcome.is<RestartOutcome::Restarted>()) {
        return "Restarted";
    }
    if (outcome.is<RestartOutcome::Skipped>()) {
        return "Skipped";
    }
    if (outcome.is<RestartOutcome::NeedsManual>()) {
        return "NeedsManual";
    }
    // Whatever is left must be Failed, since its value is read without a test. A new outcome needs
    // its own branch above.
    return fmt::format("Failed({})", client::quoted(outcome.get<RestartOutcome::Failed>()->error));
}

// The result is always Error::Other with the step in front of the message. Code that needs to know
// the kind of failure must look at the original error before wrapping it.
Error step_error(std::string_view step, const Error& error) {
    return Error::other(fmt::format("{}: {}", step, error.message()));
}

// --- overview ---

asio::awaitable<Result<WifiOverview>> overview(const XpicoClient& client) {
    const auto executor = co_await asio::this_coro::executor;
    // All four run to their end, whichever fails first: the error reported is chosen by order
    // below, not by speed. The group is built before the co_await because it holds the reads'
    // frames, which GCC 12 destroys twice when they are temporaries of the awaited expression.
    auto reads = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, client.module_status(), asio::deferred),
        asio::co_spawn(executor, client.access_point_config(), asio::deferred),
        asio::co_spawn(executor, client.station_status(), asio::deferred),
        asio::co_spawn(executor, client.wlan_profiles(), asio::deferred));
    // The group yields the completion order, then an exception and a result for each read in the
    // order they were passed in. Moving a read above means moving its pair of names here.
    auto [order, module_thrown, module, ap_thrown, ap, station_thrown, station, names_thrown,
          names] = co_await std::move(reads).async_wait(asio::experimental::wait_for_all(),
                                                        asio::use_awaitable);
    (void)order;

    // All four are unpacked before a returned failure is looked at, so an exception from any read,
    // the profile list included, wins over an ordinary error.
    auto module_read = taken(module_thrown, std::move(module));
    auto ap_read = taken(ap_thrown, std::move(ap));
    auto station_read = taken(station_thrown, std::move(station));
    auto names_read = taken(names_thrown, std::move(names));
    if (!module_read) {
        co_return fail(std::move(module_read.error()));
    }
    if (!ap_read) {
        co_return fail(std::move(ap_read.error()));
    }
    if (!station_read) {
        co_return fail(std::move(station_read.error()));
    }
    WifiOverview result;
    // A module that will not list its profiles still has a status worth showing.
    if (names_read) {
        // When the list could not be read, networks keeps its default value and the failure is
        // dropped.
        result.networks = std::move(*names_read);
    }
    result.status = std::move(*module_read);
    result.access_point = std::move(*ap_read);
    result.station = std::move(*station_read);
    co_return result;
}

// --- plan ---

asio::awaitable<Result<std::vector<std::string>>> check_saved(
    const XpicoClient& client, std::vector<std::string_view> expected, bool exact) {
    // The expected names are views that are used after this wait, so the strings behind them must
    // live until the coroutine ends.
    auto saved = co_await client.wlan_profiles();
    if (!saved) {
        co_return fail(Error::other(
            fmt::format("reading the saved networks back: {}", saved.error().message())));
    }
    // All missing names are gathered first, so that one message can list them together.
    std::vector<std::string_view> missing;
    for (const auto name : expected) {
        if (std::find(saved->begin(), saved->end(), name) == saved->end()) {
            missing.push_back(name);
        }
    }
    if (!missing.empty()) {
        co_return fail(
            Error::other(fmt::format("the module accepted the change but does not list {}",
                                     listed_names(missing, Listed::Quoted))));
    }
    // Every expected name has been found by now and validate has ruled out duplicates, so a
    // different count means extra networks: A and B expected, with A, B and C saved, gives 3
    // against 2. The message lists all saved names, not just the extra ones.
    if (exact && saved->size() != expected.size()) {
        co_return fail(Error::other(fmt::format("the module still lists other networks: {}",
                                                listed_names(*saved, Listed::Quoted))));
    }
    co_return std::move(*saved);
}

// Gives the name of the network the module's client link uses when the plan removes it, else
// nothing. It must run before the writes, while the link still shows the old state. A name to
// forget decides alone; otherwise the new list does, and a plan that only adds never removes
// anything.
asio::awaitable<std::optional<std::string>> leaving(const XpicoClient& client,
                                                    const WifiPlan& plan) {
    // Only a note for the report: a module that does not say where it is leaves it unknown.
    auto station = co_await client.station_status();
    if (!station || !station->ssid || station->ssid->empty()) {
        co_return std::nullopt;
    }
    auto& ssid = *station->ssid;
    if (plan.forget) {
        if (ssid == *plan.forget) {
            co_return std::move(ssid);
        }
        co_return std::nullopt;
    }
    if (const auto kept = plan.kept()) {
        if (std::find(kept->begin(), kept->end(), ssid) == kept->end()) {
            co_return std::move(ssid);
        }
    }
    co_return std::nullopt;
}

bool via_own_ap(const Endpoint& control) {
    const auto& address = control.address();
    // The is_v4 test has to come first, because to_v4 throws for an IPv6 address. A control
    // address in IPv6 therefore gives false.
    return address.is_v4() && address.to_v4() == OWN_AP_ADDRESS;
}

// Carries out the plan in a fixed order: replace the list, add, forget, change the access point,
// restart. The access point comes after the network steps because changing it may cut the link
// they need. The first failure ends the run, and steps already written are not undone. Client and
// plan are references used across every wait, so both must outlive the coroutine.
asio::awaitable<Result<WifiReport>> apply(const XpicoClient& client, const WifiPlan& plan,
                                          bool via_own_ap) {
    if (auto valid = plan.validate(); !valid) {
        co_return fail(std::move(valid.error()));
    }
    WifiReport report;
    const bool networks_change = plan.changes_networks();

    // Through the unit's own access point the client link says nothing about this computer.
    if (networks_change && !via_own_ap) {
        report.on_network = co_await leaving(client, plan);
    }

    if (plan.networks) {
        // A copy is moved into the call because the plan is still needed: kept() below returns
        // views into the plan's own list.
        auto networks = *plan.networks;
        auto written = co_await client.set_networks(std::move(networks));
        if (!written) {
            co_return fail(step_error("saving the networks", written.error()));
        }
        auto expected = *plan.kept();
        // Exact, because the list was meant to replace all that was saved. kept() holds a value
        // here since plan.networks does.
        auto saved = co_await check_saved(client, std::move(expected), true);
        if (!saved) {
            co_return fail(std::move(saved.error()));
        }
        report.saved = std::move(*saved);
    }

    if (plan.add) {
        auto network = *plan.add;
        auto written = co_await client.add_network(std::move(network));
        if (!written) {
            co_return fail(step_error("saving the network", written.error()));
        }
        // Other saved networks may stay beside the added one.
        std::vector<std::string_view> expected{plan.add->ssid};
        auto saved = co_await check_saved(client, std::move(expected), false);
        if (!saved) {
            co_return fail(std::move(saved.error()));
        }
        report.saved = std::move(*saved);
    }

    if (plan.forget) {
        auto name = *plan.forget;
        auto forgotten = co_await client.forget_network(std::move(name));
        if (!forgotten) {
            co_return fail(std::move(forgotten.error()));
        }
        auto saved = co_await client.wlan_profiles();
        if (!saved) {
            co_return fail(step_error("reading the saved networks back", saved.error()));
        }
        // Each network step overwrites the saved list, so the report ends with the one read after
        // the last step.
        report.saved = std::move(*saved);
    }

    if (plan.changes_access_point()) {
        auto changed = co_await client.set_access_point(plan.access_point);
        if (via_own_ap) {
            // Changing the access point this computer came through may cut the request off
            // before the module answers; that is the change taking effect, not a failure. A
            // reply that refuses the change is a failure all the same.
            if (!changed) {
                // The test needs the original error, so it comes before step_error wraps it.
                if (!xpico::connection_failed(changed.error())) {
                    co_return fail(step_error("changing the access point", changed.error()));
                }
                log::get(log::WIFI)->debug("access point change: {}", changed.error().message());
            }
            // Set for a new phrase or for opening the access point, whether or not an answer came;
            // a change of name alone leaves it false. No read-back is tried on this path, so
            // ap_checked is not set.
            report.disconnected =
                !std::holds_alternative<AccessPointSettings::Keep>(plan.access_point.passphrase);
        } else {
            if (!changed) {
                co_return fail(step_error("changing the access point", changed.error()));
            }
            // Over another link the module stays reachable after the change, so it can be asked to
            // confirm it.
            if (auto checked = co_await check_access_point(client, plan.access_point); !checked) {
                co_return fail(std::move(checked.error()));
            }
            report.ap_checked = true;
        }
    }

    // The order of the tests decides whether a restart is sent at all: only for changed networks,
    // when the plan asks for it and the link still stands. An access-point change alone gives
    // NotNeeded even with reboot set; new networks plus a new phrase sent through the unit's own
    // access point give NeedsManual.
    if (!networks_change) {
        report.restart.value = RestartOutcome::NotNeeded{};
    } else if (!plan.reboot) {
        report.restart.value = RestartOutcome::Skipped{};
    } else if (report.disconnected) {
        // The restart would go out over the link the password change has just cut.
        report.restart.value = RestartOutcome::NeedsManual{};
    } else if (auto restarted = co_await client.reboot(); restarted) {
        report.restart.value = RestartOutcome::Restarted{};
    } else {
        // By now the changes are written, so a failed restart is recorded in the report and does
        // not make the whole run fail.
        report.restart.value = RestartOutcome::Failed{restarted.error().message()};
    }
    co_return report;
}

}  // namespace kavrel::client::wifi
