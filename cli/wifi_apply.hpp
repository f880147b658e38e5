// One Wi-Fi plan carried to several units, strictly one after another, with a short report per
// unit on standard output. A failing unit gets its "FAILED" line and never stops the others;
// the command fails at the end when any unit did.
//
//     auto done = co_await apply_all(ctx, units, plan);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/command_line.hpp"
#include "cli/ctx.hpp"
#include "cli/error.hpp"
#include "client/xpico/wifi.hpp"

namespace kavrel::cli {

// How `--all` looks for units: a broadcast query, answers taken for 3 s.
DiscoverArgs all_units_discovery();

// Checks the plan, resolves the units and applies the plan to each in turn. The plan and the
// units must outlive the awaiting.
boost::asio::awaitable<Result<void>> apply_all(const Ctx& ctx, const Units& units,
                                               const client::wifi::WifiPlan& plan);
// The same with the discovery that `--all` runs given.
boost::asio::awaitable<Result<void>> apply_all(const Ctx& ctx, const Units& units,
                                               const client::wifi::WifiPlan& plan,
                                               const DiscoverArgs& discovery);

// The unit texts in processing order: the IP addresses discovery found with `--all` (after
// printing how many), else the addresses as typed.
boost::asio::awaitable<Result<std::vector<std::string>>> resolve(const Units& units,
                                                                 const DiscoverArgs& discovery);

// "renamed to \"Stage\"", "open (no password)", "password set (WPA2)", joined by ", "; empty
// for no change. Never the password itself.
std::string describe_ap(const client::xpico::AccessPointSettings& settings);

// The report lines of one unit after the plan was applied, without line ends.
std::vector<std::string> report_lines(std::string_view unit, const client::wifi::WifiPlan& plan,
                                      const client::wifi::WifiReport& report);

}  // namespace kavrel::cli
