// How a call from the page reaches the command table, and how its answer goes back.
//
//     Dispatcher table = [manager](std::string_view name, Json args, Responder reply) {
//         if (name == "list_units") {
//             reply.answer(manager->views());            // on the calling thread, at once
//             return true;
//         }
//         if (name == "find_units") {
//             co_spawn(executor, find(manager, std::move(args), reply), detached);  // later
//             return true;
//         }
//         return false;                                   // "Command {} not found"
//     };
//
// The shell calls the table on the window's thread, once per call of the page. A Responder is a
// small value: copy it into the task that will answer. Copies share one answer: the first
// answer wins and the rest are ignored, and when the last copy is dropped unanswered (a task
// that ended early, or was destroyed with the runtime) the page still gets an error, so that
// no call of the page waits for ever.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gui/backend/app_handle.hpp"

namespace kavrel::gui {

class Responder {
  public:
    // `deliver` receives the one answer, on the thread that gives it.
    Responder(std::string command, std::function<void(Outcome)> deliver);

    // The first answer of all copies goes to the page; false when one had gone already.
    bool answer(Outcome outcome) const;
    bool reject(std::string message) const { return answer(std::unexpected(std::move(message))); }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The command table: true when `name` is one of its commands (it then answers through the
// responder, now or later), false when it is not (nothing ran).
using Dispatcher = std::function<bool(std::string_view name, Json args, Responder responder)>;

// Hands one call to the table and answers what the table does not: a name outside it, and a
// table that throws.
void dispatch(const Dispatcher& table, std::string_view name, Json args,
              const Responder& responder);

// The one way in for the page's bridge: `message` is the JSON text of [command, args] as the
// bridge script sends it; it is read (refused when it is no call, or nested too deep) and handed
// to the table. The answer goes to `reply`, once, from whichever thread gives it, as the JSON
// text of [true, result] or [false, "error text"].
void handle_message(const Dispatcher& table, std::string_view message,
                    std::function<void(std::string answer)> reply);

// The refusal texts of the window layer.
std::string command_not_found(std::string_view name);
std::string command_unanswered(std::string_view name);

}  // namespace kavrel::gui
