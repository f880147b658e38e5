// The bodies of the page's Wi-Fi commands: a unit's Wi-Fi module read, scanned, set up from a
// plan, and restarted. Each answers with the JSON value the page expects, or with the one
// message text the page shows.
//
//     auto view = co_await wifi_status(manager, "192.168.1.20:10001");   // a WifiView
//     auto outcomes = co_await wifi_apply(manager, {id_a, id_b}, *read_plan_input(plan_json));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gui/backend/json_read.hpp"
#include "gui/backend/manager.hpp"
#include "gui/backend/wifi_plan.hpp"

namespace kavrel::gui {

// The unit's Wi-Fi module as the page's Wi-Fi section shows it (a WifiView).
boost::asio::awaitable<Outcome> wifi_status(std::shared_ptr<Manager> m, std::string id);
// The networks the unit's Wi-Fi module can see (a list of NearbyView).
boost::asio::awaitable<Outcome> wifi_scan(std::shared_ptr<Manager> m, std::string id);
// The plan applied to every unit at once; one WifiOutcome per unit, in id order.
boost::asio::awaitable<Outcome> wifi_apply(std::shared_ptr<Manager> m, std::vector<std::string> ids,
                                           WifiPlanInput plan);
// null once the unit's Wi-Fi module was told to restart.
boost::asio::awaitable<Outcome> wifi_restart(std::shared_ptr<Manager> m, std::string id);

}  // namespace kavrel::gui
