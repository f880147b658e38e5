// `kavrel status --no-names` against N simulated units: the whole process, from spawn to exit,
// with the units simulated in this process on 127.0.0.1. The units are read at the same time,
// so N units should cost little more than one.
//
//   bench_status_units [RUNS [N...]]      (default 15 runs of 1 16 128)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "bench/process.hpp"
#include "client/address.hpp"
#include "client/sim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kavrel::client::sim::Simulator;
using kavrel::client::sim::SimUnitConfig;
using kavrel::proto::DeviceType;

// One transmitter in eight, the others receivers following the first transmitter.
std::vector<SimUnitConfig> configs(int n) {
    std::vector<SimUnitConfig> list;
    for (int i = 0; i < n; ++i) {
        SimUnitConfig c;
        c.device_type = i % 8 == 0 ? DeviceType::Tx : DeviceType::Rx;
        list.push_back(c);
    }
    return list;
}

// Runs kavrel once with its output to /dev/null; the time it took, or nothing when it did
// not exit with status 0.
std::optional<Clock::duration> run_once(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    if (!kavrel::bench::run_quietly(KAVREL_BIN, args)) {
        return std::nullopt;
    }
    return Clock::now() - start;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    int n = 0;
    double median = 0;
    double min = 0;
    double max = 0;
};

std::optional<Figures> measure(int n, int runs) {
    boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    std::optional<Figures> figures;
    {
        auto sim = Simulator::start(pool.get_executor(), configs(n));
        if (!sim) {
            std::fprintf(stderr, "cannot start %d units: %s\n", n, sim.error().message().c_str());
            return std::nullopt;
        }
        std::vector<std::string> args{"status", "--no-names"};
        for (const auto& unit : sim->units()) {
            args.push_back(kavrel::client::to_string(unit.addr));
        }
        // One run first, unmeasured: the page cache and the units' first connections.
        std::vector<double> times;
        for (int i = 0; i <= runs; ++i) {
            const auto took = run_once(args);
            if (!took) {
                std::fprintf(stderr, "kavrel status did not exit with status 0 (%d units)\n", n);
                break;
            }
            if (i > 0) {
                times.push_back(ms(*took));
            }
        }
        if (static_cast<int>(times.size()) == runs && runs > 0) {
            std::ranges::sort(times);
            figures = Figures{n, times[times.size() / 2], times.front(), times.back()};
        }
    }
    pool.stop();
    pool.join();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    std::vector<int> counts{1, 16, 128};
    if (argc > 1) {
        runs = std::max(1, std::atoi(argv[1]));
    }
    if (argc > 2) {
        counts.clear();
        for (int i = 2; i < argc; ++i) {
            counts.push_back(std::max(1, std::atoi(argv[i])));
        }
    }
    // Two sockets per unit on this side, one in kavrel.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::printf("kavrel status --no-names against N simulated units, %d runs each\n", runs);
    std::printf("%8s %12s %10s %10s\n", "units", "median ms", "min ms", "max ms");
    std::vector<Figures> all;
    for (const int n : counts) {
        const auto figures = measure(n, runs);
        if (!figures) {
            return 1;
        }
        std::printf("%8d %12.1f %10.1f %10.1f\n", figures->n, figures->median, figures->min,
                    figures->max);
        std::fflush(stdout);
        all.push_back(*figures);
    }
    if (all.size() >= 2) {
        const auto& first = all.front();
        const auto& last = all.back();
        std::printf("%d units take %.2fx the time of %d (goal: under 2x)\n", last.n,
                    last.median / first.median, first.n);
    }
    return 0;
}
