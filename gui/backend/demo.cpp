#include "gui/backend/demo.hpp"

#include <fmt/format.h>

#include "gui/backend/manager.hpp"

namespace kavrel::gui {

namespace asio = boost::asio;

std::vector<client::sim::SimUnitConfig> demo_configs(const client::Endpoint& bind) {
    std::vector<client::sim::SimUnitConfig> configs;
    for (const auto& row : DEMO_UNITS) {
        client::sim::SimUnitConfig config;
        config.link = row.follows;
        config.name = std::string(row.name);
        config.addr = bind;
        config.discovery = std::nullopt;
        config.web = bind;
        config.device_type = row.kind;
        config.interface = row.interface;
        config.dialect = row.dialect;
        config.channel = row.channel;
        config.rp_signal = row.name == REPEATER_PATH_UNIT ? REPEATER_PATH_SIGNAL : 0;
        configs.push_back(std::move(config));
    }
    return configs;
}

asio::awaitable<std::expected<void, std::string>> Manager::start_demo() {
    // Held for the whole start: a second start waits, then finds the demo running.
    auto locking = demo_.async_lock();
    auto slot = co_await std::move(locking);
    if (!slot) {
        co_return std::unexpected(std::string("could not start the demo: it was cancelled"));
    }
    if ((*slot)->has_value()) {
        co_return std::expected<void, std::string>();
    }
    const auto configs = demo_configs(options_->demo_bind);
    auto started = client::sim::Simulator::start(app_.executor(), configs, options_->demo_sim);
    if (!started) {
        co_return std::unexpected(
            fmt::format("could not start the demo: {}", started.error().message()));
    }
    const auto& units = started->units();
    for (std::size_t i = 0; i < units.size(); ++i) {
        add(units[i].addr, true, units[i].web, std::string(DEMO_UNITS[i].name));
    }
    (*slot)->emplace(std::move(*started));
    co_return std::expected<void, std::string>();
}

asio::awaitable<void> Manager::stop_demo() {
    // The units go first, so that the page hears of their removal while they still answer.
    for (const auto& id : demo_ids()) {
        remove(id);
    }
    auto locking = demo_.async_lock();
    auto slot = co_await std::move(locking);
    // A start that was still adding units when the ids were taken has finished by now: what it
    // added goes too, before its simulator stops.
    for (const auto& id : demo_ids()) {
        remove(id);
    }
    if (slot) {
        (*slot)->reset();
    }
}

}  // namespace kavrel::gui
