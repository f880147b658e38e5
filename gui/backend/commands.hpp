// The bodies of the page's commands on units and on the demo. The command table reads each
// call's arguments, checks their JSON types, and runs the body: the first three at once, the
// others as tasks on the runtime. Each answers with the JSON value the page expects, or with
// the one message text the page shows.
//
//     auto id = add_unit(*manager, " 192.168.1.20 ");           // "192.168.1.20:10001"
//     auto done = co_await apply(manager, *id, action_json);    // null, or the error text
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gui/backend/app_handle.hpp"
#include "gui/backend/manager.hpp"

namespace kavrel::gui {

// Every unit's view, in id order.
Outcome list_units(Manager& m);
// The id of the unit at `address` (an IP address, with or without a port), now supervised.
Outcome add_unit(Manager& m, const std::string& address);
// null; an unknown id is no error.
Outcome remove_unit(Manager& m, const std::string& id);

// How many Wi-Fi modules answered within `seconds` (1 to 15); every one is now supervised.
boost::asio::awaitable<Outcome> find_units(std::shared_ptr<Manager> m, double seconds);
// null once the unit has carried out the action (the page's JSON, read here).
boost::asio::awaitable<Outcome> apply(std::shared_ptr<Manager> m, std::string id, Json action);
// One {"id", "linked"} per receiver, in the order given.
boost::asio::awaitable<Outcome> link_units(std::shared_ptr<Manager> m, std::string tx,
                                           std::vector<std::string> receivers);
// null once the unit's Wi-Fi module holds the new name.
boost::asio::awaitable<Outcome> rename_unit(std::shared_ptr<Manager> m, std::string id,
                                            std::string name);
// null once the demo runs.
boost::asio::awaitable<Outcome> start_demo(std::shared_ptr<Manager> m);
// null; the demo's units are gone and its simulator stopped.
boost::asio::awaitable<Outcome> stop_demo(std::shared_ptr<Manager> m);

// The refusal of an argument that does not read: "invalid args `action` for command `apply`:
// missing field `value`".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view fault);

}  // namespace kavrel::gui
