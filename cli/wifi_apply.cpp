/*
 * Takes one Wi-Fi plan through three stages: check it, turn the chosen units into address texts,
 * then change each unit and print what happened. `apply_all` drives the stages; `resolve` supplies
 * the texts and `apply_one` handles a single unit, from parsing its address to writing its report.
 * `report_lines` and `describe_ap` only build text and send nothing. No state is kept between
 * units except the list of those that failed, which decides the final result.
 */
#include "cli/wifi_apply.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cli/discovery_run.hpp"
#include "cli/out.hpp"
#include "client/text.hpp"

namespace kavrel::cli {

namespace {

using client::wifi::RestartOutcome;
using client::wifi::WifiPlan;
using client::wifi::WifiReport;
using client::xpico::AccessPointSettings;

// Both a new password and `Open` count as a change, since either alters what a computer needs to
// join; only `Keep` does not.
bool changes_ap_password(const AccessPointSettings& settings) {
    return !std::holds_alternative<AccessPointSettings::Keep>(settings.passphrase);
}

// Changes one unit and prints its report lines.
boost::asio::awaitable<Result<void>> apply_one(const Ctx& ctx, const std::string& unit,
                                               const WifiPlan& plan) {
    // The text is parsed here and not up front for all units, so a mistyped address fails this
    // unit alone and the caller goes on with the next.
    const auto addr = unit_addr(unit);
    if (!addr) {
        co_return fail(addr.error());
    }
    // Decided once from the address and used twice: for the warning below and by `apply`, so both
    // go by the same answer.
    const bool own_ap = client::wifi::via_own_ap(*addr);
    // Said before anything is sent: the link may be gone before there is a report.
    if (own_ap && changes_ap_password(plan.access_point)) {
        out::line(
            fmt::format("{}: changing the password of the access point this computer is "
                        "joined to; expect to be disconnected",
                        unit));
    }
    auto module = ctx.xpico(unit);
    if (!module) {
        co_return fail(std::move(module.error()));
    }
    auto applying = client::wifi::apply(*module, plan, own_ap);
    auto report = co_await std::move(applying);
    if (!report) {
        co_return fail(Error(std::move(report.error())));
    }
    // The lines come without line ends. Joining them first lets the whole report go out in one
    // write: "a" and "b" become "a\nb\n".
    std::string lines;
    for (const auto& line : report_lines(unit, plan, *report)) {
        lines += line;
        lines += '\n';
    }
    out::write(lines);
    co_return Result<void>{};
}

}  // namespace

// The defaults of `DiscoverArgs` are the search settings of `--all`, so changing them changes
// which units it finds.
DiscoverArgs all_units_discovery() {
    return DiscoverArgs{};
}

// The name comes first, then the password: a rename to Stage with `Open` gives `renamed to
// "Stage", open (no password)`. `Keep` matches neither password branch and adds nothing.
std::string describe_ap(const AccessPointSettings& settings) {
    std::vector<std::string> parts;
    if (settings.ssid) {
        parts.push_back(fmt::format("renamed to {}", client::quoted(*settings.ssid)));
    }
    if (std::holds_alternative<AccessPointSettings::Open>(settings.passphrase)) {
        parts.emplace_back("open (no password)");
    } else if (std::holds_alternative<std::string>(settings.passphrase)) {
        parts.emplace_back("password set (WPA2)");
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::vector<std::string> report_lines(std::string_view unit, const WifiPlan& plan,
                                      const WifiReport& report) {
    std::vector<std::string> lines;
    // Comes first because it tells the reader how to reach the unit again once the restart has cut
    // the present path.
    if (report.on_network) {
        lines.push_back(fmt::format(
            "{}: note: the unit is on {} now and will leave it after the restart; reach it again "
            "on one of its saved networks or its own access point ({})",
            unit, client::quoted(client::excerpt(*report.on_network)),
            client::wifi::OWN_AP_ADDRESS.to_string()));
    }
    // An absent list means no line at all, while a present but empty one is a result worth
    // telling: forgetting Hall, the last network, gives `forgot "Hall"; saved networks none`.
    if (report.saved) {
        std::string prefix;
        // A plan that replaces the whole list sets neither field and gets no prefix, as the list
        // itself then says what was done.
        if (plan.add) {
            prefix = fmt::format("added {}; ", client::quoted(plan.add->ssid));
        } else if (plan.forget) {
            prefix = fmt::format("forgot {}; ", client::quoted(*plan.forget));
        }
        const auto list = report.saved->empty()
                              ? std::string("none")
                              : client::listed_names(*report.saved, client::Listed::Quoted);
        lines.push_back(fmt::format("{}: {}saved networks {}", unit, prefix, list));
    }
    // The same two conditions make `describe_ap` return text, so this line never ends in an empty
    // description. A new kind of access point change has to be added in both places.
    if (plan.access_point.ssid || changes_ap_password(plan.access_point)) {
        lines.push_back(fmt::format("{}: access point {}{}", unit, describe_ap(plan.access_point),
                                    report.ap_checked ? " (checked)" : ""));
    }
    const auto& restart = report.restart;
    // At most one restart line is given; an outcome that matches no branch adds none.
    if (restart.is<RestartOutcome::Restarted>()) {
        lines.push_back(fmt::format("{}: Wi-Fi module restarting (about 20 s)", unit));
    } else if (restart.is<RestartOutcome::Skipped>()) {
        lines.push_back(fmt::format(
            "{0}: takes effect when the Wi-Fi module next restarts (`kavrel wifi reboot {0}`)",
            unit));
    } else if (restart.is<RestartOutcome::NeedsManual>()) {
        lines.push_back(
            fmt::format("{0}: rejoin the access point with its new password and run `kavrel wifi "
                        "reboot {0}` (or power-cycle the unit) so it starts using the saved "
                        "networks",
                        unit));
    } else if (const auto* failed = restart.get<RestartOutcome::Failed>()) {
        lines.push_back(fmt::format(
            "{}: the changes are saved, but the Wi-Fi module did not restart ({}); if the unit "
            "does not join the network, switch it off and on",
            unit, failed->error));
    }
    // Independent of the restart outcome, so it can follow any of the lines above.
    if (report.disconnected) {
        lines.push_back(
            fmt::format("{}: this computer was disconnected from the unit's access point", unit));
    }
    return lines;
}

// `all` is looked at first, so typed addresses are ignored when both are set.
boost::asio::awaitable<Result<std::vector<std::string>>> resolve(const Units& units,
                                                                 const DiscoverArgs& discovery) {
    if (units.all) {
        auto discovering = run_discovery(discovery);
        auto found = co_await std::move(discovering);
        if (!found) {
            co_return fail(std::move(found.error()));
        }
        // An empty result is an error here. Passed on as an empty list it would make `apply_all`
        // loop over nothing and report success.
        if (found->empty()) {
            co_return fail(Error("no units answered discovery; give their addresses instead"));
        }
        out::line(fmt::format("found {} unit(s)", found->size()));
        std::vector<std::string> texts;
        for (const auto& device : *found) {
            texts.push_back(device.ip.to_string());
        }
        co_return texts;
    }
    if (!units.targets.empty()) {
        // This copies the list, in the order typed. Repeated addresses stay, and such a unit is
        // changed once for each mention.
        co_return units.targets;
    }
    co_return fail(Error("give unit addresses, or --all for every unit on this network"));
}

boost::asio::awaitable<Result<void>> apply_all(const Ctx& ctx, const Units& units,
                                               const WifiPlan& plan) {
    // Kept in this coroutine's frame because the other overload takes it by reference. The inner
    // call is therefore awaited here; handing its awaitable back unawaited would leave it
    // referring to a dead local.
    const auto discovery = all_units_discovery();
    auto applying = apply_all(ctx, units, plan, discovery);
    co_return co_await std::move(applying);
}

boost::asio::awaitable<Result<void>> apply_all(const Ctx& ctx, const Units& units,
                                               const WifiPlan& plan,
                                               const DiscoverArgs& discovery) {
    // Checked before discovery and before any unit is contacted, so a bad plan changes nothing
    // anywhere.
    if (auto valid = plan.validate(); !valid) {
        co_return fail(Error(std::move(valid.error())));
    }
    auto resolving = resolve(units, discovery);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
        co_return fail(std::move(resolved.error()));
    }
    std::vector<std::string> failed;
    for (const auto& unit : *resolved) {
        auto applying = apply_one(ctx, unit, plan);
        auto done = co_await std::move(applying);
        // A failure is noted and the loop goes on. Units already changed are not rolled back.
        if (!done) {
            out::line(fmt::format("{}: FAILED: {}", unit, done.error().to_string()));
            failed.push_back(unit);
        }
    }
    // With three units of which the second fails, the message starts "1 of 3 unit(s) failed:" and
    // names that one, so the command can be repeated for it alone.
    if (!failed.empty()) {
        co_return fail(Error(fmt::format("{} of {} unit(s) failed: {}", failed.size(),
                                         resolved->size(), fmt::join(failed, ", "))));
    }
    co_return Result<void>{};
}

}  // namespace kavrel::cli
