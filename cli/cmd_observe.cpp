// The discover and status commands.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/commands.hpp"
#include "cli/discovery_run.hpp"
#include "cli/out.hpp"
#include "cli/print.hpp"
#include "client/address.hpp"
#include "client/session.hpp"
#include "client/spawn.hpp"
#include "client/xpico.hpp"

namespace kavrel::cli::commands {

namespace {

namespace asio = boost::asio;

// The Wi-Fi module gets this long, in all, to give the unit's name.
constexpr auto NAME_LIMIT = std::chrono::seconds(3);

// What a unit's session gave.
struct UnitRead {
    proto::Handshake handshake;
    proto::Dialect dialect = proto::Dialect::V1;
    client::DeviceState state;
};

// One unit's task result.
struct UnitStatus {
    std::size_t index = 0;  // position in the target list
    client::Endpoint addr;
    client::Result<UnitRead> outcome;
    std::optional<std::string> name;
};

// What every status task needs, copied so that no task shares anything with another.
struct TaskSettings {
    client::SessionOptions session;
    std::string xpico_user;
    std::string xpico_password;
    std::uint16_t http_port = 80;
    bool read_names = true;
};

asio::awaitable<client::Result<UnitRead>> read_unit(client::Endpoint addr,
                                                    client::SessionOptions options) {
    auto session = co_await client::Session::connect(addr, options);
    if (!session) {
        co_return client::fail(std::move(session.error()));
    }
    auto state = co_await session->refresh();
    if (!state) {
        co_return client::fail(std::move(state.error()));
    }
    // The session closes when this frame ends, before the name is read.
    co_return UnitRead{session->handshake(), session->dialect(), std::move(*state)};
}

// The name from the unit's Wi-Fi module; nothing when it cannot be had within NAME_LIMIT.
asio::awaitable<std::optional<std::string>> read_name(asio::ip::address ip, TaskSettings settings) {
    const auto client = client::xpico::XpicoClient::with_credentials(
        ip, settings.http_port, settings.xpico_user, settings.xpico_password);
    // The name is a nicety: a module that fails the read in any way leaves the unit unnamed.
    std::optional<std::string> name;
    auto reading = client::within(NAME_LIMIT, client.config());
    try {
        auto config = co_await std::move(reading);
        if (config && *config) {
            name = std::move((*config)->name);
        }
    } catch (...) {
    }
    co_return name;
}

// One unit: its session's outcome and, when asked for and the unit answered, its name. Never
// fails: whatever goes wrong is in the result.
asio::awaitable<UnitStatus> status_task(std::size_t index, client::Endpoint addr,
                                        TaskSettings settings) {
    UnitStatus result{.index = index, .addr = addr, .outcome = {}, .name = std::nullopt};
    auto reading = read_unit(addr, settings.session);
    result.outcome = co_await std::move(reading);
    if (settings.read_names && result.outcome) {
        auto naming = read_name(addr.address(), std::move(settings));
        result.name = co_await std::move(naming);
    }
    co_return result;
}

// Runs one task per unit, all at once, each on a strand of its own; the results in input order.
// Must itself run on a strand: the group still reads its list of tasks after starting the last
// one, and on a plain pool executor the finished group could resume this coroutine on another
// thread and free that list under it.
asio::awaitable<Result<std::vector<UnitStatus>>> gather(
    std::vector<client::Endpoint> addrs, TaskSettings settings,
    std::function<asio::any_io_executor()> spread) {
    const auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(
        asio::make_strand(executor), status_task(0, client::Endpoint(), settings), asio::deferred));
    std::vector<Op> tasks;
    tasks.reserve(addrs.size());
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        tasks.push_back(asio::co_spawn(asio::make_strand(spread ? spread() : executor),
                                       status_task(i, addrs[i], settings), asio::deferred));
    }
    // A task that dies instead of giving a result stops the others: the command fails anyway.
    auto group = asio::experimental::make_parallel_group(std::move(tasks));
    auto [order, thrown, results] = co_await std::move(group).async_wait(
        asio::experimental::wait_for_one_error(), asio::use_awaitable);
    (void)order;
    for (const auto& failure : thrown) {
        if (!failure) {
            continue;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            co_return fail(Error(fmt::format("a status task failed: {}", e.what())));
        } catch (...) {
            co_return fail(Error("a status task failed"));
        }
    }
    std::ranges::sort(results, {}, &UnitStatus::index);
    co_return std::move(results);
}

asio::awaitable<Result<std::vector<UnitStatus>>> read_all(
    const std::vector<client::Endpoint>& addrs, const TaskSettings& settings,
    const std::function<asio::any_io_executor()>& spread) {
    if (addrs.empty()) {
        // Nothing to wait for; a group of no tasks is better not started.
        co_return std::vector<UnitStatus>{};
    }
    const auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(executor), gather(addrs, settings, spread),
                                      asio::use_awaitable);
}

// The unit addresses typed, or the units that answer discovery on the control port.
asio::awaitable<Result<std::vector<client::Endpoint>>> status_targets(
    const std::vector<std::string>& targets, const DiscoverArgs& discover) {
    std::vector<client::Endpoint> addrs;
    if (!targets.empty()) {
        for (const auto& target : targets) {
            auto addr = unit_addr(target);
            if (!addr) {
                co_return fail(std::move(addr.error()));
            }
            addrs.push_back(*addr);
        }
        co_return addrs;
    }
    auto discovering = run_discovery(discover);
    auto found = co_await std::move(discovering);
    if (!found) {
        co_return fail(std::move(found.error()));
    }
    if (found->empty()) {
        co_return fail(Error("no units found (pass addresses to skip discovery)"));
    }
    for (const auto& device : *found) {
        addrs.emplace_back(device.ip, client::CONTROL_PORT);
    }
    co_return addrs;
}

}  // namespace

Task run(const Ctx&, Cmd::Discover cmd) {
    auto discovering = run_discovery(cmd.discover);
    auto found = co_await std::move(discovering);
    if (!found) {
        co_return fail(std::move(found.error()));
    }
    if (found->empty()) {
        out::line("No units answered. Is this computer on the same network as the units?");
        co_return Result<void>{};
    }
    for (const auto& device : *found) {
        out::line(
            fmt::format("{:<16} {}", device.ip.to_string(), device.mac_string().value_or("")));
    }
    co_return Result<void>{};
}

Task run(const Ctx& ctx, Cmd::Status cmd) {
    auto finding = status_targets(cmd.targets, cmd.discover);
    auto addrs = co_await std::move(finding);
    if (!addrs) {
        co_return fail(std::move(addrs.error()));
    }

    const TaskSettings settings{
        .session = ctx.session_options(),
        .xpico_user = ctx.xpico_user,
        .xpico_password = ctx.xpico_password,
        .http_port = ctx.http_port,
        .read_names = !cmd.no_names,
    };
    auto reading = read_all(*addrs, settings, ctx.spread);
    auto results = co_await std::move(reading);
    if (!results) {
        co_return fail(std::move(results.error()));
    }

    // One write for the whole report: it is complete only now, and a hundred units make a
    // thousand lines.
    std::string report;
    std::vector<print::SystemUnit> system;
    for (auto& unit : *results) {
        if (!unit.outcome) {
            report += fmt::format("{}: {}\n\n", client::to_string(unit.addr),
                                  unit.outcome.error().message());
            continue;
        }
        const auto& read = *unit.outcome;
        report += print::unit_text(unit.addr, unit.name, read.handshake, read.dialect, read.state);
        system.push_back(print::SystemUnit{
            .name = std::move(unit.name),
            .addr = unit.addr,
            .status = read.state.status,
            .signal = read.state.signal,
            .link_mac = read.state.link_mac,
        });
    }
    if (system.size() >= 2) {
        report += print::system_text(system);
    }
    out::write(report);
    co_return Result<void>{};
}

}  // namespace kavrel::cli::commands
