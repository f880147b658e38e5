// N simulated units added to one Manager on one runtime, supervised with the app's own times:
// how long until every unit's view shows it online, how much of one core the whole process
// uses over 10 s of idle supervision (the 6 s tick, the signal reports of the linked receivers,
// the sessions' idle polling), and how much resident memory each supervised unit costs with its
// simulated unit. Each N runs in a process of its own.
//
//   bench_manager_units [N...]      (default 1 256)
//
// With --find, a search through the page's find_units that hears N answers, each from an address
// of its own in 127.100.0.0/16 (a host answering for addresses that are no units), none of
// which has a unit behind its control port: how long find_units and then list_units take to
// answer, the slowest list_units over the 10 s after, the events the window got, and the
// resident memory at the end.
//
//   bench_manager_units --find [N...]      (default 1000 2000 10000)
//
// With --searches S after the counts, a host that answers each query from addresses it never used
// before, searched S times one after another: for each search how long find_units and list_units
// take, how many units are listed, and the resident memory.
//
//   bench_manager_units --find 512 --searches 12
//
// The runtime is the app's (gui/backend/runtime.hpp) with KAVREL_BENCH_THREADS threads on its
// loop (default 2). More threads on one loop cost more when idle: every hand-over may wake a
// sleeping thread.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <atomic>
#include <future>

#include "bench/find_responder.hpp"
#include "bench/process.hpp"
#include "client/sim.hpp"
#include "gui/backend/command_table.hpp"
#include "gui/backend/json_read.hpp"
#include "gui/backend/manager.hpp"
#include "gui/backend/responder.hpp"
#include "gui/backend/runtime.hpp"

using Clock = std::chrono::steady_clock;
using kavrel::client::sim::SimLink;
using kavrel::client::sim::Simulator;
using kavrel::client::sim::SimUnitConfig;
using kavrel::gui::Json;
using kavrel::proto::DeviceType;
using kavrel::proto::Dialect;

namespace {

constexpr auto IDLE = std::chrono::seconds(10);
constexpr long KIB_GOAL = 64;
constexpr double CPU_GOAL = 2.0;  // percent of one core
constexpr double ONLINE_GOAL_MS = 1000;

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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
        c.link = SimLink::first_tx();
        list.push_back(c);
    }
    return list;
}

// The window: keeps whether each unit's latest view shows it online, and counts the events.
class Window : public kavrel::gui::AppHost {
  public:
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        ++events_;
        if (event == "unit") {
            online_[payload["id"].get<std::string>()] = payload["online"].get<bool>();
            changed_.notify_all();
        }
        return {};
    }
    std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }
    void exit(int) override {}

    bool wait_all_online(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            if (online_.size() < n) {
                return false;
            }
            for (const auto& [id, online] : online_) {
                if (!online) {
                    return false;
                }
            }
            return true;
        });
    }
    long events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, bool> online_;
    long events_ = 0;
};

struct Figures {
    int n = 0;
    long kib = 0;  // resident growth from the units and their supervision
};

int run(int n, int report_fd) {
    // Three sockets per unit: the listener and both ends of the supervision's connection.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    const char* asked = std::getenv("KAVREL_BENCH_THREADS");
    const unsigned threads = asked != nullptr ? unsigned(std::max(1, std::atoi(asked))) : 2;
    kavrel::gui::AppRuntime runtime(threads, 1);
    auto window = std::make_shared<Window>();
    auto manager = std::make_shared<kavrel::gui::Manager>(
        kavrel::gui::AppHandle(window, runtime.executor(), runtime.blocking()));
    const long before = resident_kib();

    auto started = Simulator::start(runtime.executor(), configs(n));
    if (!started) {
        std::fprintf(stderr, "N=%d: could not start: %s\n", n, started.error().message().c_str());
        return 1;
    }
    std::optional<Simulator> sim(std::move(*started));

    const auto t0 = Clock::now();
    for (const auto& unit : sim->units()) {
        // As demo units: no name fetch goes looking for a Wi-Fi module nobody simulates.
        manager->add(unit.addr, true, std::nullopt, "unit");
    }
    const bool all_online = window->wait_all_online(std::size_t(n), std::chrono::seconds(30));
    const double online_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const long online_kib = resident_kib();

    const long events_before = window->events();
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(IDLE);
    const double cpu = (cpu_seconds() - cpu_before) / std::chrono::duration<double>(IDLE).count();
    const long idle_kib = resident_kib();
    const long idle_events = window->events() - events_before;

    const double per_unit = double(idle_kib - before) / n;
    std::printf("N=%4d  all online: %8.1f ms%s  (%d runtime threads)\n", n, online_ms,
                all_online ? "" : "  NOT ALL ONLINE", threads);
    std::printf("        idle %lld s: %.2f %% of one core, %ld events\n",
                static_cast<long long>(IDLE.count()), cpu * 100, idle_events);
    std::printf("        resident: %ld KiB at start, +%ld KiB online, +%ld KiB after idling\n",
                before, online_kib - before, idle_kib - before);
    std::printf("        per supervised unit (simulated unit included): %.1f KiB\n", per_unit);
    if (n == 256) {
        std::printf(
            "        goals for N=256: online under %.0f ms -> %s; idle under %.0f %% -> %s; "
            "under %ld KiB per unit -> %s\n",
            ONLINE_GOAL_MS, online_ms < ONLINE_GOAL_MS && all_online ? "met" : "MISSED", CPU_GOAL,
            cpu * 100 < CPU_GOAL ? "met" : "MISSED", KIB_GOAL,
            per_unit < double(KIB_GOAL) ? "met" : "MISSED");
    }
    std::fflush(stdout);
    const Figures figures{n, idle_kib - before};
    if (write(report_fd, &figures, sizeof figures) != sizeof figures) {
        std::perror("write");
    }

    manager.reset();
    sim.reset();
    runtime.stop();
    return all_online ? 0 : 1;
}

// ---- --find

// The window as the app's: every event encoded as the page gets it.
class SearchWindow : public kavrel::gui::AppHost {
  public:
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        const auto text = kavrel::gui::json_text(payload);
        events_ += 1;
        bytes_ += long(event.size() + text.size());
        return {};
    }
    std::optional<std::filesystem::path> log_dir() const override { return std::nullopt; }
    void exit(int) override {}

    std::atomic<long> events_{0};
    std::atomic<long> bytes_{0};
};

// The answer of one call of the page and the seconds it took.
std::pair<kavrel::gui::Outcome, double> timed_call(const kavrel::gui::Dispatcher& table,
                                                   std::string_view name, Json args) {
    auto promise = std::make_shared<std::promise<kavrel::gui::Outcome>>();
    auto answered = promise->get_future();
    const auto t0 = Clock::now();
    kavrel::gui::dispatch(
        table, name, std::move(args),
        kavrel::gui::Responder(std::string(name), [promise](kavrel::gui::Outcome outcome) {
            promise->set_value(std::move(outcome));
        }));
    if (answered.wait_for(std::chrono::seconds(600)) != std::future_status::ready) {
        std::fprintf(stderr, "%.*s: no answer in 600 s\n", int(name.size()), name.data());
        std::exit(1);
    }
    return {answered.get(), std::chrono::duration<double>(Clock::now() - t0).count()};
}

constexpr double SEARCH_SECONDS = 4;  // what the page asks for

// S searches, each hearing n answers per query from addresses never heard before.
int run_fresh_finds(int n, int searches);

int run_find(int n, int searches) {
    if (searches > 0) {
        return run_fresh_finds(n, searches);
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    kavrel::bench::FindResponder responder(n);
    kavrel::gui::AppRuntime runtime(4, 4);  // as the app on a machine of four cores or more
    auto window = std::make_shared<SearchWindow>();
    kavrel::gui::ManagerOptions options;
    options.discover = [target = responder.endpoint()](kavrel::client::DiscoveryOptions o) {
        o.targets = {target};
        o.port = 0;
        return kavrel::client::discovery::discover(std::move(o));
    };
    auto manager = std::make_shared<kavrel::gui::Manager>(
        kavrel::gui::AppHandle(window, runtime.executor(), runtime.blocking()), std::move(options));
    const auto table = kavrel::gui::command_table({.manager = manager, .updater = nullptr});
    const long before = resident_kib();

    const auto [found, find_s] = timed_call(table, "find_units", {{"seconds", SEARCH_SECONDS}});
    const auto [listed, list_s] = timed_call(table, "list_units", Json::object());
    double slowest = list_s;
    long peak = resident_kib();
    const long events_before = window->events_;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < IDLE) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        slowest = std::max(slowest, timed_call(table, "list_units", Json::object()).second);
        peak = std::max(peak, resident_kib());
    }
    const double rate =
        double(window->events_ - events_before) / std::chrono::duration<double>(IDLE).count();

    std::printf("N=%5d answers (%ld sent): find_units %s in %.2f s (search %.0f s)\n", n,
                responder.sent(), found ? found->dump().c_str() : found.error().c_str(), find_s,
                SEARCH_SECONDS);
    std::printf("        list_units: %zu units in %.3f s, slowest over %lld s after: %.3f s\n",
                listed ? listed->size() : 0, list_s, static_cast<long long>(IDLE.count()), slowest);
    std::printf("        events after: %.0f a second; window got %.1f MB in all\n", rate,
                double(window->bytes_) / 1e6);
    std::printf("        resident: %ld KiB at start, peak %ld MiB\n", before, peak / 1024);
    std::fflush(stdout);
    manager.reset();
    runtime.stop();
    return 0;
}

int run_fresh_finds(int n, int searches) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    kavrel::bench::FindResponder responder(n, true);
    kavrel::gui::AppRuntime runtime(4, 4);
    auto window = std::make_shared<SearchWindow>();
    kavrel::gui::ManagerOptions options;
    options.discover = [target = responder.endpoint()](kavrel::client::DiscoveryOptions o) {
        o.targets = {target};
        o.port = 0;
        return kavrel::client::discovery::discover(std::move(o));
    };
    auto manager = std::make_shared<kavrel::gui::Manager>(
        kavrel::gui::AppHandle(window, runtime.executor(), runtime.blocking()), std::move(options));
    const auto table = kavrel::gui::command_table({.manager = manager, .updater = nullptr});
    std::printf("N=%d answers to each query, from new addresses every time\n", n);
    for (int search = 1; search <= searches; ++search) {
        const auto [found, find_s] = timed_call(table, "find_units", {{"seconds", SEARCH_SECONDS}});
        const auto [listed, list_s] = timed_call(table, "list_units", Json::object());
        std::printf(
            "  search %2d: find_units %s in %.2f s; list_units %zu units in %.3f s; "
            "resident %ld MiB\n",
            search, found ? found->dump().c_str() : found.error().c_str(), find_s,
            listed ? listed->size() : 0, list_s, resident_kib() / 1024);
        std::fflush(stdout);
    }
    manager.reset();
    runtime.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    const bool find = argc > 1 && std::string_view(argv[1]) == "--find";
    int searches = 0;
    for (int i = find ? 2 : 1; i < argc; ++i) {
        if (find && std::string_view(argv[i]) == "--searches" && i + 1 < argc) {
            searches = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        counts.push_back(std::max(1, std::atoi(argv[i])));
    }
    if (find) {
        if (counts.empty()) {
            counts = {1000, 2000, 10000};
        }
        int status = 0;
        for (const int n : counts) {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                std::exit(run_find(n, searches));
            }
            int child_status = 0;
            if (child < 0 || waitpid(child, &child_status, 0) < 0 || !WIFEXITED(child_status) ||
                WEXITSTATUS(child_status) != 0) {
                status = 1;
            }
        }
        return status;
    }
    if (counts.empty()) {
        counts = {1, 256};
    }

    const auto runs = kavrel::bench::each_in_child<Figures>(counts, run);
    const auto& results = runs.figures;

    // The first unit also pays for what is made once; the slope between the smallest and the
    // largest run is what each further unit costs.
    if (results.size() >= 2 && results.back().n > results.front().n) {
        const auto& a = results.front();
        const auto& b = results.back();
        std::printf("each further unit, N=%d to N=%d: %.1f KiB\n", a.n, b.n,
                    double(b.kib - a.kib) / double(b.n - a.n));
    }
    return runs.succeeded ? 0 : 1;
}
