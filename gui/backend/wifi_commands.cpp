// The page's Wi-Fi commands: each makes its own client of the unit's Wi-Fi module, uses it, and
// drops it; nothing of a call is kept in the back end.
#include "gui/backend/wifi_commands.hpp"

// GCC 12 mistakes the coroutine frames' own allocation functions for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

#include "client/channel/task_set.hpp"
#include "client/text.hpp"
#include "client/xpico/wifi.hpp"
#include "gui/backend/tasks.hpp"
#include "gui/backend/wifi_plan.hpp"
#include "gui/backend/wifi_view.hpp"

namespace kavrel::gui {

namespace asio = boost::asio;
using client::wifi::WifiPlan;
using client::xpico::XpicoClient;

namespace {

asio::awaitable<WifiOutcome> apply_to_unit(const Unit& unit, const WifiPlan& plan) {
    auto module = unit.xpico();
    if (!module) {
        co_return WifiOutcome::failed(unit.id(), std::move(module.error()));
    }
    const bool own_ap = via_own_ap(unit.addr(), unit.web().has_value());
    // No limit of its own: each request to the module has one.
    auto applying = client::wifi::apply(*module, plan, own_ap);
    auto report = co_await std::move(applying);
    if (!report) {
        co_return WifiOutcome::failed(unit.id(), report.error().message());
    }
    co_return WifiOutcome::from_report(unit.id(), std::move(*report));
}

// What the units' tasks hand back, by their position among the ids.
struct Gathered {
    explicit Gathered(std::size_t count) : outcomes(count) {}

    std::mutex mutex;
    std::vector<std::optional<WifiOutcome>> outcomes;
    std::optional<std::string> failure;  // the first task that ended without an outcome
};

asio::awaitable<void> apply_task(std::size_t index, std::shared_ptr<Unit> unit, WifiPlan plan,
                                 std::shared_ptr<Gathered> gathered,
                                 std::weak_ptr<client::TaskSet> tasks) {
    std::optional<WifiOutcome> outcome;
    std::optional<std::string> failure;
    try {
        auto applying = apply_to_unit(*unit, plan);
        outcome = co_await std::move(applying);
    } catch (...) {
        failure = fmt::format("task {} panicked with message {}", index,
                              client::quoted(thrown_text(std::current_exception())));
    }
    const bool broke = !outcome;
    {
        std::lock_guard lock(gathered->mutex);
        if (!broke) {
            gathered->outcomes[index] = std::move(outcome);
        } else if (!gathered->failure) {
            gathered->failure = std::move(failure);
        }
    }
    // The command ends at once with the failure: the others are stopped.
    if (broke) {
        if (const auto set = tasks.lock()) {
            set->abort_all();
        }
    }
}

// The unit of the id with a client of its Wi-Fi module, or why there is none.
struct UnitModule {
    std::shared_ptr<Unit> unit;
    XpicoClient module;
};

std::expected<UnitModule, std::string> unit_module(const Manager& m, const std::string& id) {
    auto unit = m.unit(id);
    if (!unit) {
        return std::unexpected(std::move(unit.error()));
    }
    auto module = (*unit)->xpico();
    if (!module) {
        return std::unexpected(std::move(module.error()));
    }
    return UnitModule{std::move(*unit), std::move(*module)};
}

}  // namespace

asio::awaitable<Outcome> wifi_status(std::shared_ptr<Manager> m, std::string id) {
    auto found = unit_module(*m, id);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    const auto& [unit, module] = *found;
    auto reading = within(m->options().wifi_status_limit, client::wifi::overview(module));
    auto read = co_await std::move(reading);
    if (!read) {
        co_return std::unexpected("the Wi-Fi module did not answer");
    }
    if (!*read) {
        co_return std::unexpected(
            fmt::format("reading the Wi-Fi settings failed: {}", read->error().message()));
    }
    const bool own_ap = via_own_ap(unit->addr(), unit->web().has_value());
    co_return to_json(view::wifi(**read, own_ap));
}

asio::awaitable<Outcome> wifi_scan(std::shared_ptr<Manager> m, std::string id) {
    auto found = unit_module(*m, id);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    auto scanning = found->module.scan(scan_wait(found->unit->web().has_value()));
    auto scanned = co_await std::move(scanning);
    if (!scanned) {
        co_return std::unexpected(fmt::format("scanning failed: {}", scanned.error().message()));
    }
    co_return to_json(view::nearby(std::move(*scanned)));
}

asio::awaitable<Outcome> wifi_apply(std::shared_ptr<Manager> m, std::vector<std::string> ids,
                                    WifiPlanInput input) {
    // Every check runs before any module is contacted.
    auto plan = input.plan();
    if (!plan) {
        co_return std::unexpected(std::move(plan.error()));
    }
    std::vector<std::shared_ptr<Unit>> units;
    units.reserve(ids.size());
    for (const auto& id : ids) {
        auto unit = m->unit(id);
        if (!unit) {
            co_return std::unexpected(std::move(unit.error()));
        }
        units.push_back(std::move(*unit));
    }
    // Two applies on one module at once would interleave their writes and read-backs and could
    // leave it with half of each.
    for (auto it = units.begin(); it != units.end(); ++it) {
        if (std::find(units.begin(), it, *it) != it) {
            co_return std::unexpected(fmt::format("unit {} is listed twice", (*it)->id()));
        }
    }
    if (units.empty()) {
        co_return std::unexpected("choose at least one unit");
    }
    if (units.size() > 1 && plan->access_point.ssid) {
        co_return std::unexpected("an access point name is for one unit at a time");
    }

    auto gathered = std::make_shared<Gathered>(units.size());
    // Dropped with this call: a command that is stopped stops its units' tasks.
    auto tasks = std::make_shared<client::TaskSet>(m->app().executor());
    for (std::size_t i = 0; i < units.size(); ++i) {
        tasks->spawn(apply_task(i, units[i], *plan, gathered, tasks));
    }
    auto waiting = tasks->async_wait_empty();
    if (auto ended = co_await std::move(waiting); !ended) {
        co_return std::unexpected("the Wi-Fi change was cancelled");
    }

    std::lock_guard lock(gathered->mutex);
    if (gathered->failure) {
        co_return std::unexpected(std::move(*gathered->failure));
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < gathered->outcomes.size(); ++i) {
        const auto& outcome = gathered->outcomes[i];
        if (!outcome) {
            co_return std::unexpected(fmt::format("task {} was cancelled", i));
        }
        out.push_back(to_json(*outcome));
    }
    co_return out;
}

asio::awaitable<Outcome> wifi_restart(std::shared_ptr<Manager> m, std::string id) {
    auto found = unit_module(*m, id);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    auto restarting = found->module.reboot();
    if (auto restarted = co_await std::move(restarting); !restarted) {
        co_return std::unexpected(
            fmt::format("restarting the Wi-Fi module failed: {}", restarted.error().message()));
    }
    co_return Json(nullptr);
}

}  // namespace kavrel::gui
