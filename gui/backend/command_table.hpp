// The page's commands: each name with the keys of its arguments and their JSON types,
// where it runs, and its body in the back end.
//
//     const Dispatcher table = command_table({.manager = manager, .updater = updater});
//     dispatch(table, "list_units", Json::object(), responder);      // answered at once
//     dispatch(table, "find_units", {{"seconds", 3}}, responder);    // answered by a task
//
// The four commands that only look at the back end's own data (list_units, add_unit,
// remove_unit, update_status) run at once on the caller's thread; the others run as tasks on
// the manager's executor, each on a strand of its own, concurrently with each other and with
// themselves. A command's keys are
// read one after the other; the first that is missing, or whose value is not of its type, ends
// the call with "invalid args `{key}` for command `{name}`: {why}" and no body runs. Nothing the
// page sends is logged: a Wi-Fi plan holds pass phrases.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/backend/manager.hpp"
#include "gui/backend/responder.hpp"
#include "gui/backend/update/updater.hpp"

namespace kavrel::gui {

// The app's two services, which the commands act on.
struct Services {
    std::shared_ptr<Manager> manager;
    std::shared_ptr<update::Updater> updater;
};

Dispatcher command_table(Services services);

// The names of the table's commands, in its order.
std::vector<std::string_view> command_names();

}  // namespace kavrel::gui
