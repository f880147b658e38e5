// Carrying out one of the page's actions on a unit's session (read in action_read.cpp).
#include "gui/backend/action.hpp"

#include <algorithm>
#include <vector>

#include "client/session/link.hpp"
#include "gui/backend/manager.hpp"
#include "proto/overloaded.hpp"

namespace kavrel::gui {

namespace {

namespace asio = boost::asio;
using proto::Command;

// The commands of an action that sends them one after the other whatever the unit answers.
std::vector<Command> commands_of(const Action& action) {
    // There is no catch-all, so a new alternative in Action does not compile until it is given its
    // commands here. Each lambda spells out its return type because std::visit needs the same one
    // from all of them.
    return std::visit(
        Overloaded{
            [](const action::Channel& a) -> std::vector<Command> {
                return {Command::SetChannel{a.value}};
            },
            [](const action::Tpc& a) -> std::vector<Command> { return {Command::SetTpc{a.value}}; },
            [](const action::Delay& a) -> std::vector<Command> {
                // Read back, so that the view shows what the unit now holds.
                return {Command::SetDelay{std::min(a.value, proto::Delay::MAX_SAMPLES)},
                        Command::GetDelay{}};
            },
            [](const action::DelayActive& a) -> std::vector<Command> {
                return {Command::SetDelayActive{a.value}};
            },
            [](const action::Mute& a) -> std::vector<Command> { return {Command::Mute{a.value}}; },
            [](const action::Zone& a) -> std::vector<Command> {
                return {Command::SetZone{proto::Zone::from_code(a.value)}};
            },
            [](const action::RxAttenuator& a) -> std::vector<Command> {
                return {Command::SetRxAttenuator{a.value}};
            },
            [](const action::AutoReboot& a) -> std::vector<Command> {
                return {Command::SetAutoReboot{a.value}};
            },
            [](const action::Identify&) -> std::vector<Command> { return {Command::Identify{}}; },
            [](const action::Unlink&) -> std::vector<Command> { return {Command::Unlink{}}; },
            [](const action::Reboot&) -> std::vector<Command> { return {Command::Reboot{}}; },
            // Read first, then toggled only when needed: carried out below.
            [](const action::LinkingMode&) -> std::vector<Command> { return {}; },
            [](const action::Dravel&) -> std::vector<Command> { return {}; },
        },
        action);
}

// Waits for one command and keeps only whether it failed, so any command fits the same
// Result<void>. The session is held by reference and must stay alive until the task ends.
asio::awaitable<client::Result<void>> send(const client::Session& session, Command command) {
    auto sending = session.send(command);
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return client::fail(std::move(sent.error()));
    }
    co_return client::Result<void>();
}

// The unit has no command that sets Dravel mode, only one that toggles it (and restarts the
// unit): the mode is read first.
asio::awaitable<client::Result<void>> set_dravel(const client::Session& session, bool on) {
    auto reading = send(session, Command::GetReady{});
    // A failed read ends here with its error: toggling without knowing the mode could switch it
    // the wrong way.
    if (auto read = co_await std::move(reading); !read) {
        co_return read;
    }
    // send dropped the answer itself, so the mode is taken from the session's state, and only
    // after the read has finished.
    const auto state = session.state();
    // The unit is already in the mode asked for, so nothing is sent and it does not restart. With
    // on = true and dravel = true this is a success without a toggle.
    if (state.status && state.status->dravel == on) {
        co_return client::Result<void>();
    }
    auto toggling = send(session, Command::ToggleDravel{});
    co_return co_await std::move(toggling);
}

// Linking mode and Dravel mode must be picked out before the loop. commands_of gives an empty list
// for both, so in the loop they would count as a success with nothing sent.
asio::awaitable<client::Result<void>> carry_out(const client::Session& session,
                                                const Action& action) {
    if (const auto* linking = std::get_if<action::LinkingMode>(&action)) {
        auto switching = client::link::set_linking_mode(session, linking->value);
        co_return co_await std::move(switching);
    }
    if (const auto* dravel = std::get_if<action::Dravel>(&action)) {
        auto switching = set_dravel(session, dravel->value);
        co_return co_await std::move(switching);
    }
    // Commands go out strictly one at a time, and the first failure ends the list. A delay gives
    // two, the setting and the reading back, so if the setting fails the unit is not asked for its
    // delay.
    for (const auto& command : commands_of(action)) {
        auto sending = send(session, command);
        if (auto sent = co_await std::move(sending); !sent) {
            co_return sent;
        }
    }
    co_return client::Result<void>();
}

}  // namespace

// The id and the action are taken by value, because the coroutine may still need them after its
// caller's own copies are gone.
asio::awaitable<std::expected<void, std::string>> Manager::apply(std::string id, Action action) {
    auto found = session(id);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    // Stays in this coroutine's frame while carry_out runs, since carry_out holds only references
    // to the session and to the action.
    const auto session = std::move(*found);
    auto carrying = carry_out(*session, action);
    if (auto done = co_await std::move(carrying); !done) {
        // The page gets the error as plain text; its type ends here.
        co_return std::unexpected(done.error().message());
    }
    co_return std::expected<void, std::string>();
}

}  // namespace kavrel::gui
