/*
 * Carries the page's calls to the Manager and turns what comes back into an Outcome: JSON on
 * success, one message text on failure. The plain functions borrow the manager by reference
 * because they finish before returning. The coroutines take a shared_ptr and own their strings, so
 * that both stay alive while they are suspended. Error texts from the manager pass through
 * unchanged; only an unreadable address or action gets its text here.
 */
#include "gui/backend/commands.hpp"

#include <fmt/format.h>

#include "client/address.hpp"
#include "client/text.hpp"

namespace kavrel::gui {

namespace asio = boost::asio;

namespace {

Outcome failed(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view fault) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, fault);
}

Outcome list_units(Manager& m) {
    return m.views();
}

Outcome add_unit(Manager& m, const std::string& address) {
    const auto addr = client::control_addr(client::trim_white_space(address));
    if (!addr) {
        return failed(fmt::format("\"{}\" is not an IP address", client::excerpt(address)));
    }
    // An address the board already holds gives the id it has and adds no second unit, so repeating
    // the command is harmless to the board.
    return Json(m.add(*addr, false, std::nullopt, std::nullopt));
}

Outcome remove_unit(Manager& m, const std::string& id) {
    m.remove(id);
    return Json(nullptr);
}

asio::awaitable<Outcome> find_units(std::shared_ptr<Manager> m, double seconds) {
    auto finding = m->find(seconds);
    auto found = co_await std::move(finding);
    if (!found) {
        co_return failed(std::move(found.error()));
    }
    co_return Json(*found);
}

asio::awaitable<Outcome> apply(std::shared_ptr<Manager> m, std::string id, Json action) {
    // Read before the unit is looked up: an action that does not read reaches no unit.
    auto read = read_action(action);
    if (!read) {
        co_return failed(invalid_args("action", "apply", read.error()));
    }
    auto applying = m->apply(std::move(id), std::move(*read));
    if (auto applied = co_await std::move(applying); !applied) {
        co_return failed(std::move(applied.error()));
    }
    co_return Json(nullptr);
}

asio::awaitable<Outcome> link_units(std::shared_ptr<Manager> m, std::string tx,
                                    std::vector<std::string> receivers) {
    auto linking = m->link(std::move(tx), std::move(receivers));
    auto linked = co_await std::move(linking);
    // An error here ends the whole call, as for an unknown or offline unit. A receiver that merely
    // did not link is no error: it appears in the array with "linked" false.
    if (!linked) {
        co_return failed(std::move(linked.error()));
    }
    Json out = Json::array();
    for (const auto& outcome : *linked) {
        out.push_back(to_json(outcome));
    }
    co_return out;
}

asio::awaitable<Outcome> rename_unit(std::shared_ptr<Manager> m, std::string id, std::string name) {
    auto renaming = m->rename(std::move(id), std::move(name));
    if (auto renamed = co_await std::move(renaming); !renamed) {
        co_return failed(std::move(renamed.error()));
    }
    co_return Json(nullptr);
}

asio::awaitable<Outcome> start_demo(std::shared_ptr<Manager> m) {
    auto starting = m->start_demo();
    if (auto started = co_await std::move(starting); !started) {
        co_return failed(std::move(started.error()));
    }
    co_return Json(nullptr);
}

asio::awaitable<Outcome> stop_demo(std::shared_ptr<Manager> m) {
    auto stopping = m->stop_demo();
    // Manager::stop_demo yields no result to check, so the answer is null even when no demo was
    // running.
    co_await std::move(stopping);
    co_return Json(nullptr);
}

}  // namespace kavrel::gui
