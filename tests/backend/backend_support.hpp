// What the back end's tests share: the app's runtime (an event loop on a few threads and a pool
// for blocking work), a manager on it that emits into a recorder, short times, simulated units
// on their own threads, and the log lines the tests capture.
//
//     Backend b;
//     Sims sims({tx(), rx_of(0)});
//     const auto id = b.add(sims.addr(0));
//     ASSERT_TRUE(b.wait_view(id, online));
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "client/address.hpp"
#include "client/log.hpp"
#include "client/sim.hpp"
#include "gui/backend/command_table.hpp"
#include "gui/backend/manager.hpp"
#include "gui/backend/runtime.hpp"
#include "gui/backend/update/updater.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/run.hpp"
#include "tests/support/sim_units.hpp"
#include "tests/support/table_call.hpp"

namespace kavrel::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gui::Json;
using Events = std::vector<RecordedEvent>;

inline constexpr auto BOUND = std::chrono::milliseconds(10s);

// Keeps whoever passes it while it is held, until it is released or BOUND has passed: a window
// busy drawing, a module slow to answer.
class Gate {
  public:
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Whether someone is kept at the gate within the limit.
    bool wait_holding(std::chrono::milliseconds limit = BOUND) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return holding_; });
    }
    void pass() {
        std::unique_lock lock(mutex_);
        if (!held_) {
            return;
        }
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, BOUND, [&] { return !held_; });
        holding_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool holding_ = false;
};

// Times short enough that no test waits long, long enough for a loaded machine.
inline gui::ManagerOptions short_options() {
    gui::ManagerOptions options;
    options.session.connect_timeout = 1s;
    options.session.reply_timeout = 500ms;
    options.session.poll_interval.reset();
    options.session.idle_timeout.reset();
    options.retry_wait = 100ms;
    options.tick = 150ms;
    options.name_timeout = 500ms;
    options.link_timeout = 1500ms;
    options.xpico.connect_timeout = 1s;
    options.xpico.name_file_timeout = 1s;
    options.demo_sim.link_delay = 50ms;
    return options;
}

// The app's runtime, a recorder for the window, a manager over them and the page's command
// table over the manager (and an updater of a copy that is not installed). The manager goes
// first, then the runtime stops, and what its tasks still hold is destroyed with it.
class Backend {
  public:
    explicit Backend(gui::ManagerOptions options = short_options(),
                     std::shared_ptr<RecordingHost> recorder = std::make_shared<RecordingHost>(),
                     unsigned threads = 3)
        : host(std::move(recorder)),
          runtime_(threads, 1),
          app(host, runtime_.executor(), runtime_.blocking()),
          manager(std::make_shared<gui::Manager>(app, std::move(options))),
          table(gui::command_table(
              {.manager = manager, .updater = gui::update::Updater::create(app)})) {}
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    ~Backend() {
        table = nullptr;
        manager.reset();
        runtime_.stop();
    }

    asio::any_io_executor executor() { return runtime_.executor(); }

    // Runs one task on a strand of the loop, as the app runs a command, and waits for its result.
    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds bound = BOUND) {
        return run_on(asio::make_strand(runtime_.executor()), std::move(task), bound);
    }

    // One call of the page through the command table, and its answer.
    gui::Outcome call(std::string_view name, Json args = Json::object()) {
        return test::call(table, name, std::move(args), BOUND);
    }
    // The same without waiting for the answer.
    std::future<gui::Outcome> send(std::string_view name, Json args = Json::object()) {
        return test::send(table, name, std::move(args));
    }

    // Adds a unit as the page does; its id.
    std::string add(const std::string& address) {
        const auto id = call("add_unit", {{"address", address}});
        EXPECT_TRUE(id) << id.error();
        return id ? id->get<std::string>() : std::string();
    }

    // The payloads of the "unit" events of one unit, in order.
    std::vector<Json> views(const std::string& id) const { return views_in(host->events(), id); }
    static std::vector<Json> views_in(const Events& events, const std::string& id) {
        std::vector<Json> out;
        for (const auto& event : events) {
            if (event.name == "unit" && event.payload["id"] == id) {
                out.push_back(event.payload);
            }
        }
        return out;
    }

    // Waits for a "unit" event of the unit for which `want` holds, among the events recorded
    // after the first `after`; the last such view.
    std::optional<Json> wait_view(const std::string& id,
                                  const std::function<bool(const Json&)>& want,
                                  std::size_t after = 0,
                                  std::chrono::milliseconds limit = BOUND) const {
        std::optional<Json> found;
        host->wait_for(
            [&](const Events& events) {
                for (auto i = events.size(); i > after; --i) {
                    const auto& e = events[i - 1];
                    if (e.name == "unit" && e.payload["id"] == id && want(e.payload)) {
                        found = e.payload;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    // How many events have been recorded so far: a mark for wait_view.
    std::size_t mark() const { return host->events().size(); }

    // Waits until `done` holds for the events so far; `done` gets them, and must not ask the
    // recorder itself.
    bool wait_events(const std::function<bool(const Events&)>& done,
                     std::chrono::milliseconds limit = BOUND) const {
        return host->wait_for(done, limit);
    }

    std::shared_ptr<RecordingHost> host;

  private:
    gui::AppRuntime runtime_;

  public:
    gui::AppHandle app;
    std::shared_ptr<gui::Manager> manager;
    gui::Dispatcher table;
};

inline bool online(const Json& view) {
    return view["online"] == true;
}

// Online and with the status read.
inline bool reporting(const Json& view) {
    return online(view) && !view["kind"].is_null();
}

// The view of a unit whose connection attempt failed.
inline bool failed(const Json& view) {
    return view["error"].is_string() && view["connecting"] == false;
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = BOUND) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits until the unit has a session, without looking at the events.
inline bool eventually_online(const gui::Manager& manager, const std::string& id,
                              std::chrono::milliseconds limit = BOUND) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!manager.session(id)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Simulated units on threads of their own, so that stopping the back end leaves them be.
class Sims : public SimUnits {
  public:
    explicit Sims(const std::vector<client::sim::SimUnitConfig>& configs,
                  client::sim::SimOptions options = fixed_clock())
        : SimUnits(configs, std::move(options)) {
        if (!started()) {
            ADD_FAILURE() << "the simulated units did not start: " << error();
        }
    }

    // Signal readings that do not move with the wall clock.
    static client::sim::SimOptions fixed_clock() {
        auto options = still_signal();
        options.link_delay = 50ms;
        return options;
    }
};

inline client::sim::SimUnitConfig unit_config(proto::DeviceType kind, client::sim::SimLink link,
                                              proto::Dialect::Value dialect = proto::Dialect::V4_0,
                                              bool web = false) {
    client::sim::SimUnitConfig config;
    config.device_type = kind;
    config.link = link;
    config.dialect = dialect;
    config.name = "simulated";
    if (web) {
        config.web = client::Endpoint(asio::ip::address_v4::loopback(), 0);
    }
    return config;
}

inline client::sim::SimUnitConfig tx(proto::Dialect::Value dialect = proto::Dialect::V4_0) {
    return unit_config(proto::DeviceType::Tx, client::sim::SimLink::unlinked(), dialect);
}
inline client::sim::SimUnitConfig rx_of(std::size_t i,
                                        proto::Dialect::Value dialect = proto::Dialect::V4_0) {
    return unit_config(proto::DeviceType::Rx, client::sim::SimLink::to(i), dialect);
}
inline client::sim::SimUnitConfig rx_alone(proto::Dialect::Value dialect = proto::Dialect::V4_0) {
    return unit_config(proto::DeviceType::Rx, client::sim::SimLink::unlinked(), dialect);
}

// The wire's trace lines, and warnings of everything else.
inline log::Filter wire_filter() {
    return log::Filter(spdlog::level::warn).set("kavrel::wire", spdlog::level::trace);
}

}  // namespace kavrel::test
