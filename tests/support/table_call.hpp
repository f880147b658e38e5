// One call of the page through a command table, the way the window makes it, and its answer:
//
//     const auto table = gui::command_table({.manager = manager, .updater = updater});
//     EXPECT_EQ(call(table, "add_unit", {{"address", "127.0.0.1:1"}}), Outcome("127.0.0.1:1"));
//
// The wait for the answer is bounded; a call that is never answered comes back as the error
// "no answer in time".
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "gui/backend/responder.hpp"

namespace kavrel::test {

// The call made; its answer comes later.
inline std::future<gui::Outcome> send(const gui::Dispatcher& table, std::string_view name,
                                      gui::Json args) {
    auto promise = std::make_shared<std::promise<gui::Outcome>>();
    auto answer = promise->get_future();
    gui::dispatch(table, name, std::move(args),
                  gui::Responder(std::string(name), [promise](gui::Outcome outcome) {
                      promise->set_value(std::move(outcome));
                  }));
    return answer;
}

inline gui::Outcome call(const gui::Dispatcher& table, std::string_view name, gui::Json args,
                         std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    auto answer = send(table, name, std::move(args));
    if (answer.wait_for(bound) != std::future_status::ready) {
        return std::unexpected("no answer in time");
    }
    return answer.get();
}

}  // namespace kavrel::test
