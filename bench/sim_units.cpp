// N simulated units on 127.0.0.1, and at once a session to each that connects and refreshes:
// how long until every session has its state, and how much resident memory each unit costs.
// Each N runs in a process of its own, so that one run's freed memory does not hide the next
// one's growth.
//
//   bench_sim_units [N...]      (default 1 64 256)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/process.hpp"
#include "client/session.hpp"
#include "client/sim.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using kavrel::client::Session;
using kavrel::client::SessionOptions;
using kavrel::client::sim::Simulator;
using kavrel::client::sim::SimUnitConfig;
using kavrel::proto::DeviceType;
using kavrel::proto::Dialect;

namespace {

// Resident set size of this process, in KiB.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One transmitter in eight, the rest receivers and repeaters following the first transmitter,
// every dialect in turn.
std::vector<SimUnitConfig> configs(int n) {
    constexpr Dialect dialects[] = {Dialect::V1, Dialect::V2_0, Dialect::V2_1, Dialect::V3_0,
                                    Dialect::V4_0};
    std::vector<SimUnitConfig> list;
    for (int i = 0; i < n; ++i) {
        SimUnitConfig c;
        c.device_type = i % 8 == 0 ? DeviceType::Tx : i % 3 == 0 ? DeviceType::Rp : DeviceType::Rx;
        c.dialect = dialects[i % 5];
        list.push_back(c);
    }
    return list;
}

// What one run measured, handed from the child process to the parent.
struct Figures {
    int n = 0;
    long units_kib = 0;     // resident growth from starting the units
    long sessions_kib = 0;  // further growth from the connected, refreshed sessions
};

int run(int n, int report_fd) {
    // Three sockets per unit: the listener and both ends of the session's connection.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    const long before = resident_kib();

    auto started_sim = Simulator::start(pool.get_executor(), configs(n));
    if (!started_sim) {
        std::fprintf(stderr, "N=%d: could not start: %s\n", n,
                     started_sim.error().message().c_str());
        return 1;
    }
    std::optional<Simulator> sim(std::move(*started_sim));
    const long started = resident_kib();

    SessionOptions options;
    options.poll_interval.reset();
    options.idle_timeout.reset();

    std::atomic<int> failures{0};
    std::vector<std::optional<Session>> sessions(static_cast<std::size_t>(n));
    std::vector<std::future<void>> done;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        const auto addr = sim->units()[static_cast<std::size_t>(i)].addr;
        auto& slot = sessions[static_cast<std::size_t>(i)];
        done.push_back(asio::co_spawn(
            pool,
            [addr, options, &slot, &failures]() -> asio::awaitable<void> {
                auto session = co_await Session::connect(addr, options);
                if (!session) {
                    ++failures;
                    co_return;
                }
                auto state = co_await session->refresh();
                if (!state || !state->status)
                    ++failures;
                slot.emplace(std::move(*session));
            },
            asio::use_future));
    }
    for (auto& f : done)
        f.get();
    const auto elapsed = Clock::now() - t0;
    const long connected = resident_kib();

    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    std::printf("N=%4d  connect+refresh all: %8.1f ms  failures: %d\n", n, ms, failures.load());
    std::printf("        resident: %ld KiB at start, +%ld KiB with units, +%ld KiB with sessions\n",
                before, started - before, connected - started);
    std::printf(
        "        per unit: %.1f KiB simulated unit, %.1f KiB both ends of its session, "
        "%.1f KiB in all\n",
        double(started - before) / n, double(connected - started) / n,
        double(connected - before) / n);
    if (n == 256)
        std::printf("        goal for N=256: under 1000 ms -> %s\n", ms < 1000 ? "met" : "MISSED");
    std::fflush(stdout);
    const Figures figures{n, started - before, connected - started};
    if (write(report_fd, &figures, sizeof figures) != sizeof figures)
        std::perror("write");

    sessions.clear();
    sim.reset();
    pool.stop();
    pool.join();
    return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty())
        counts = {1, 64, 256};

    const auto runs = kavrel::bench::each_in_child<Figures>(counts, run);
    const auto& results = runs.figures;

    // The first unit also pays for what is made once (loggers, the runtime's services); the
    // slope between the smallest and the largest run is what each further unit costs.
    if (results.size() >= 2 && results.back().n > results.front().n) {
        const auto& a = results.front();
        const auto& b = results.back();
        const double units = b.n - a.n;
        std::printf(
            "each further unit, N=%d to N=%d: %.1f KiB simulated unit, %.1f KiB both ends "
            "of its session\n",
            a.n, b.n, double(b.units_kib - a.units_kib) / units,
            double(b.sessions_kib - a.sessions_kib) / units);
    }
    return runs.succeeded ? 0 : 1;
}
