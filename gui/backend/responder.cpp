/*
 * Turns one text message from the page into a command call and sends back one text answer.
 * handle_message parses the message, wraps the reply function in a Responder and passes both to
 * dispatch, which runs the table and turns an exception or an unknown name into an error answer.
 * Copies of a Responder share one State, so a handler may keep a copy and answer after dispatch
 * has returned. The first answer wins, and dropping the last copy unanswered sends an error.
 */
#include "gui/backend/responder.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "client/text.hpp"
#include "gui/backend/json_read.hpp"

namespace kavrel::gui {

namespace {

// An answer as the bridge script reads it: [true, result] or [false, "error text"].
std::string answer_text(const Outcome& outcome) {
    // The error goes through Json too, so quotes in it are escaped: the text a"b travels as
    // [false,"a\"b"].
    return outcome ? fmt::format("[true,{}]", json_text(*outcome))
                   : fmt::format("[false,{}]", json_text(Json(outcome.error())));
}

}  // namespace

struct Responder::State {
    State(std::string command, std::function<void(Outcome)> deliver)
        : command(std::move(command)), deliver(std::move(deliver)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The last copy is gone: a call the page still waits for ends with an error.
    ~State() { give(std::unexpected(command_unanswered(command))); }

    bool give(Outcome outcome) {
        // The atomic exchange lets one caller through when copies answer from several threads. The
        // flag is set before delivery, so an answer whose delivery throws still counts as given.
        if (answered.exchange(true)) {
            return false;
        }
        try {
            deliver(std::move(outcome));
        } catch (...) {
            // The page is gone or the answer could not travel; nobody is left to tell.
        }
        return true;
    }

    const std::string command;
    const std::function<void(Outcome)> deliver;
    std::atomic<bool> answered{false};
};

Responder::Responder(std::string command, std::function<void(Outcome)> deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver))) {}

bool Responder::answer(Outcome outcome) const {
    return state_->give(std::move(outcome));
}

void dispatch(const Dispatcher& table, std::string_view name, Json args,
              const Responder& responder) {
    bool handled = false;
    try {
        // An empty table counts as not handled. True means only that the command was taken on; its
        // answer may come later.
        handled = table && table(name, std::move(args), responder);
    } catch (const std::exception& e) {
        responder.reject(fmt::format("command {} failed: {}", client::excerpt(name), e.what()));
        return;
    } catch (...) {
        responder.reject(fmt::format("command {} failed", client::excerpt(name)));
        return;
    }
    if (!handled) {
        responder.reject(command_not_found(name));
    }
}

void handle_message(const Dispatcher& table, std::string_view message,
                    std::function<void(std::string)> reply) {
    auto call = read_call(message);
    if (!call) {
        // No Responder exists yet, so reply is called directly.
        reply(answer_text(std::unexpected(std::move(call.error()))));
        return;
    }
    const Responder responder(
        call->name, [reply = std::move(reply)](Outcome outcome) { reply(answer_text(outcome)); });
    dispatch(table, call->name, std::move(call->args), responder);
}

std::string command_not_found(std::string_view name) {
    return fmt::format("Command {} not found", client::excerpt(name));
}

std::string command_unanswered(std::string_view name) {
    return fmt::format("command {} ended without an answer", name);
}

}  // namespace kavrel::gui
