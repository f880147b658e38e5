#include "gui/backend/command_table.hpp"

#include <array>
#include <exception>
#include <expected>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "gui/backend/commands.hpp"
#include "gui/backend/json_read.hpp"
#include "gui/backend/wifi_commands.hpp"

namespace kavrel::gui {

namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

// One key of a command's arguments, and the type its value is read as. A record (an action, a
// Wi-Fi plan) is read as any JSON here and by its body, which knows its fields.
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
std::expected<Json, std::string> read(const Json& json) {
    return json;
}

// The values of the keys, read in their order, or the refusal of the first that does not read;
// the keys after it are not looked at.
inline std::expected<std::tuple<>, std::string> read_args(std::string_view, const Json&) {
    return std::tuple<>();
}

template <typename T, typename... Rest>
std::expected<std::tuple<T, Rest...>, std::string> read_args(std::string_view command,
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
    auto others = read_args(command, args, rest...);
    if (!others) {
        return std::unexpected(std::move(others.error()));
    }
    return std::tuple_cat(std::tuple<T>(std::move(*value)), std::move(*others));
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
        auto running =
            std::apply([&](auto&&... v) { return body(std::move(state), std::move(v)...); },
                       std::move(*values));
        reply.answer(co_await std::move(running));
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
                State& s = *(services.*state);
                reply.answer(std::apply([&](auto&&... v) { return body(s, std::move(v)...); },
                                        std::move(*values)));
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
using record = Key<Json>;
constexpr auto M = &Services::manager;
constexpr auto U = &Services::updater;

// clang-format off
const std::array<TableCommand, 16> COMMANDS{{
    at_once("list_units",     M, &list_units),
    as_task("find_units",     M, &find_units,     number{"seconds"}),
    at_once("add_unit",       M, &add_unit,       text{"address"}),
    at_once("remove_unit",    M, &remove_unit,    text{"id"}),
    as_task("apply",          M, &apply,          text{"id"}, record{"action"}),
    as_task("link_units",     M, &link_units,     text{"tx"}, texts{"receivers"}),
    as_task("rename_unit",    M, &rename_unit,    text{"id"}, text{"name"}),
    as_task("wifi_status",    M, &wifi_status,    text{"id"}),
    as_task("wifi_scan",      M, &wifi_scan,      text{"id"}),
    as_task("wifi_apply",     M, &wifi_apply,     texts{"ids"}, record{"plan"}),
    as_task("wifi_restart",   M, &wifi_restart,   text{"id"}),
    as_task("start_demo",     M, &start_demo),
    as_task("stop_demo",      M, &stop_demo),
    at_once("update_status",  U, &update_status),
    as_task("update_check",   U, &update_check),
    as_task("update_restart", U, &update_restart),
}};
// clang-format on

}  // namespace

std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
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
