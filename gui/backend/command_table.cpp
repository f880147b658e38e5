#include "gui/backend/command_table.hpp"

#include <array>
#include <exception>
#include <expected>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "client/text.hpp"
#include "gui/backend/action.hpp"
#include "gui/backend/json_read.hpp"
#include "gui/backend/wifi_commands.hpp"
#include "gui/backend/wifi_plan.hpp"

namespace kavrel::gui {

namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

// One key of a command's arguments, and the type its value is read as.
template <typename T>
struct Key {
    std::string_view name;
};

template <typename T>
std::expected<T, std::string> read(const Json& json);
template <>
std::expected<std::string, std::string> read(const Json& json) {
    return read_string(json);
}
template <>
std::expected<double, std::string> read(const Json& json) {
    return read_f64(json);
}
template <>
std::expected<Strings, std::string> read(const Json& json) {
    return read_strings(json);
}
template <>
std::expected<Action, std::string> read(const Json& json) {
    return read_action(json);
}
template <>
std::expected<WifiPlanInput, std::string> read(const Json& json) {
    return read_plan_input(json);
}

// The values of the keys, read in their order, or the refusal of the first that does not read;
// the keys after it are not looked at.
inline std::expected<std::tuple<>, std::string> read_keys(std::string_view, const Json&) {
    return std::tuple<>();
}

template <typename T, typename... Rest>
std::expected<std::tuple<T, Rest...>, std::string> read_keys(std::string_view command,
                                                             const Json& args, Key<T> key,
                                                             Key<Rest>... rest) {
    // Arguments that are no object hold no key at all.
    const auto found = args.is_object() ? args.find(key.name) : args.end();
    if (found == args.end()) {
        return std::unexpected(invalid_args(key.name, command, missing_key(command, key.name)));
    }
    auto value = read<T>(*found);
    if (!value) {
        return std::unexpected(invalid_args(key.name, command, value.error()));
    }
    auto others = read_keys(command, args, rest...);
    if (!others) {
        return std::unexpected(std::move(others.error()));
    }
    return std::tuple_cat(std::tuple<T>(std::move(*value)), std::move(*others));
}

template <typename... T>
std::expected<std::tuple<T...>, std::string> read_args(std::string_view command, const Json& args,
                                                       Key<T>... keys) {
    // A value the reader could not hold refuses the call, whichever keys the command reads.
    if (const auto fault = args_fault(args)) {
        return std::unexpected(invalid_args(client::excerpt(fault->key), command, fault->why));
    }
    return read_keys(command, args, keys...);
}

// What the page gets for each kind of result a body gives.
Json to_json(Json json) {
    return json;
}
Json to_json(std::string text) {
    return Json(std::move(text));
}
Json to_json(const update::UpdateView& view) {
    return view.to_json();
}
Json to_json(const std::vector<LinkOutcome>& outcomes) {
    Json out = Json::array();
    for (const auto& outcome : outcomes) {
        out.push_back(gui::to_json(outcome));
    }
    return out;
}

// Hands a body's result to the page: null for a body that only succeeds or fails.
template <typename T>
void answer(const Responder& reply, std::expected<T, std::string> result) {
    if (!result) {
        reply.answer(std::unexpected(std::move(result.error())));
    } else if constexpr (std::is_void_v<T>) {
        reply.answer(Json(nullptr));
    } else if constexpr (std::is_same_v<T, EndsApp>) {
        // The answer is on its way to the window before the window is asked to close.
        reply.answer(Json(nullptr));
        result->app.exit(0);
    } else {
        reply.answer(to_json(std::move(*result)));
    }
}
template <typename T>
void answer(const Responder& reply, T result) {
    answer(reply, std::expected<T, std::string>(std::move(result)));
}

std::string failed(std::string_view command, const std::exception& e) {
    return fmt::format("command {} failed: {}", command, e.what());
}

template <typename State, typename Body, typename... T>
asio::awaitable<void> run_task(std::string_view command, std::shared_ptr<State> state, Body body,
                               Json args, Responder reply, Key<T>... keys) {
    try {
        auto values = read_args(command, args, keys...);
        if (!values) {
            reply.reject(std::move(values.error()));
            co_return;
        }
        // The state is held here for as long as the body runs.
        auto running =
            std::apply([&](auto&&... v) { return std::invoke(body, state, std::move(v)...); },
                       std::move(*values));
        if constexpr (std::is_void_v<typename decltype(running)::value_type>) {
            co_await std::move(running);
            reply.answer(Json(nullptr));
        } else {
            answer(reply, co_await std::move(running));
        }
    } catch (const std::exception& e) {
        reply.reject(failed(command, e));
    }
}

struct TableCommand {
    std::string_view name;
    std::function<void(const Services&, Json, Responder)> run;
};

// A command that answers before the call returns, on the caller's thread.
template <typename State, typename Body, typename... T>
TableCommand at_once(std::string_view name, std::shared_ptr<State> Services::*state, Body body,
                     Key<T>... keys) {
    return {name, [=](const Services& services, Json args, Responder reply) {
                auto values = read_args(name, args, keys...);
                if (!values) {
                    reply.reject(std::move(values.error()));
                    return;
                }
                const auto& s = services.*state;
                if constexpr (std::is_void_v<std::invoke_result_t<Body, State&, T...>>) {
                    std::apply([&](auto&&... v) { std::invoke(body, *s, std::move(v)...); },
                               std::move(*values));
                    reply.answer(Json(nullptr));
                } else {
                    answer(reply,
                           std::apply(
                               [&](auto&&... v) { return std::invoke(body, *s, std::move(v)...); },
                               std::move(*values)));
                }
            }};
}

// A command that runs as a task of its own and answers when its body ends. The task gets a
// strand of its own: what its body reaches (a module's stream with its deadline) must never see
// the deadline's handler and the read's completion run at once on two of the runtime's threads.
template <typename State, typename Body, typename... T>
TableCommand as_task(std::string_view name, std::shared_ptr<State> Services::*state, Body body,
                     Key<T>... keys) {
    return {name, [=](const Services& services, Json args, Responder reply) {
                asio::co_spawn(asio::make_strand(services.manager->app().executor()),
                               run_task(name, services.*state, body, std::move(args),
                                        std::move(reply), keys...),
                               asio::detached);
            }};
}

using text = Key<std::string>;
using number = Key<double>;
using texts = Key<Strings>;
using action = Key<Action>;
using plan = Key<WifiPlanInput>;
constexpr auto M = &Services::manager;
constexpr auto U = &Services::updater;

// clang-format off
const auto COMMANDS = std::to_array<TableCommand>({
    at_once("list_units",     M, &Manager::views),
    as_task("find_units",     M, &Manager::find,        number{"seconds"}),
    at_once("add_unit",       M, &Manager::add_unit,    text{"address"}),
    at_once("remove_unit",    M, &Manager::remove,      text{"id"}),
    as_task("apply",          M, &Manager::apply,       text{"id"}, action{"action"}),
    as_task("link_units",     M, &Manager::link,        text{"tx"}, texts{"receivers"}),
    as_task("rename_unit",    M, &Manager::rename,      text{"id"}, text{"name"}),
    as_task("wifi_status",    M, &wifi_status,          text{"id"}),
    as_task("wifi_scan",      M, &wifi_scan,            text{"id"}),
    as_task("wifi_apply",     M, &wifi_apply,           texts{"ids"}, plan{"plan"}),
    as_task("wifi_restart",   M, &wifi_restart,         text{"id"}),
    as_task("start_demo",     M, &Manager::start_demo),
    as_task("stop_demo",      M, &Manager::stop_demo),
    at_once("update_status",  U, &update::Updater::view),
    as_task("update_check",   U, &update::update_check),
    as_task("update_restart", U, &update::update_restart),
});
// clang-format on

}  // namespace

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& command : COMMANDS) {
        names.push_back(command.name);
    }
    return names;
}

Dispatcher command_table(Services services) {
    return [services = std::move(services)](std::string_view name, Json args, Responder reply) {
        for (const auto& command : COMMANDS) {
            if (command.name == name) {
                command.run(services, std::move(args), std::move(reply));
                return true;
            }
        }
        return false;
    };
}

}  // namespace kavrel::gui
