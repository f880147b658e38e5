// Simulated units on 127.0.0.1, on a thread pool of their own, and their addresses.
//
//     SimUnits sims({tx, rx});
//     ASSERT_TRUE(sims.started()) << sims.error();
//     connect(sims.endpoint(1));
//
// The pool is the units' alone, so stopping whatever the test connects to them leaves them be.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "client/address.hpp"
#include "client/sim.hpp"

namespace kavrel::test {

// Signal readings that do not move: the jitter comes from the wall clock, here stopped.
inline client::sim::SimOptions still_signal() {
    client::sim::SimOptions options;
    options.wall_clock = [] { return std::chrono::system_clock::time_point(); };
    return options;
}

class SimUnits {
  public:
    explicit SimUnits(std::size_t threads = 2) : pool_(std::in_place, threads) {}
    explicit SimUnits(const std::vector<client::sim::SimUnitConfig>& configs,
                      client::sim::SimOptions options = {}, std::size_t threads = 2)
        : SimUnits(threads) {
        start(configs, std::move(options));
    }
    SimUnits(const SimUnits&) = delete;
    SimUnits& operator=(const SimUnits&) = delete;
    ~SimUnits() { stop(); }

    // Starts the units; false when they did not start, with the reason in error().
    bool start(const std::vector<client::sim::SimUnitConfig>& configs,
               client::sim::SimOptions options = {}) {
        auto started =
            client::sim::Simulator::start(pool_->get_executor(), configs, std::move(options));
        if (!started) {
            error_ = started.error().message();
            return false;
        }
        sim_.emplace(std::move(*started));
        return true;
    }

    bool started() const { return sim_.has_value(); }
    // Empty when the units started, else why not.
    const std::string& error() const { return error_; }

    // The units as started; none when they did not start.
    const std::vector<client::sim::SimUnitInfo>& units() const {
        static const std::vector<client::sim::SimUnitInfo> none;
        return sim_ ? sim_->units() : none;
    }
    std::size_t size() const { return units().size(); }
    const client::sim::SimUnitInfo& unit(std::size_t i) const { return units().at(i); }
    client::Endpoint endpoint(std::size_t i) const { return unit(i).addr; }
    // "127.0.0.1:PORT" of unit i.
    std::string addr(std::size_t i) const { return client::to_string(endpoint(i)); }

    client::sim::Simulator& simulator() { return *sim_; }
    boost::asio::thread_pool& pool() { return *pool_; }

    // Drops the simulator: its listeners close, and connections already open are served until
    // they end.
    void drop() { sim_.reset(); }

    // Drops the units and waits for their tasks to end on their own, at most `bound`; false
    // when some were still running then (they are stopped).
    bool drain(std::chrono::milliseconds bound) {
        sim_.reset();
        if (!pool_) {
            return true;
        }
        auto joined = std::async(std::launch::async, [this] { pool_->join(); });
        const bool ended = joined.wait_for(bound) == std::future_status::ready;
        if (!ended) {
            pool_->stop();
        }
        joined.wait();
        pool_.reset();
        return ended;
    }

    // The units vanish: listeners and open connections close at once.
    void stop() {
        sim_.reset();
        if (pool_) {
            pool_->stop();
            pool_->join();
            pool_.reset();
        }
    }

  private:
    std::optional<boost::asio::thread_pool> pool_;
    std::optional<client::sim::Simulator> sim_;
    std::string error_;
};

}  // namespace kavrel::test
