// kavrel watch, run as a process against `kavrel sim` units: the unit block, the event lines,
// the retries, the reconnection and Ctrl-C.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "unit_support.hpp"

namespace kavrel::test {
namespace {

// Lines of a text, each with its line end.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const auto stop = end == std::string::npos ? text.size() : end + 1;
        out.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count && i < parts.size(); ++i) {
        out += parts[i];
    }
    return out;
}

// Reads standard output until it holds `count` lines; false when the child ended first or the
// time ran out.
bool read_lines(Child& child, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + BOUND;
    while (static_cast<std::size_t>(std::ranges::count(child.out(), '\n')) < count) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        // A marker that never comes: this only reads for a while.
        child.read_until("\x01", 100ms);
    }
    return true;
}

// The first time stamp of the process is 0.0 seconds, right after the watching line.
bool starts_at_zero(const std::string& out) {
    return out.find(" (Ctrl-C to stop)\n     0.0s  ") != std::string::npos;
}

// Starts watching, waits for `marker` on standard output, then presses Ctrl-C.
Finished watch_until(const Args& args, const std::string& marker) {
    auto child = Child::start(KAVREL_BIN, args, QUIET);
    EXPECT_TRUE(child.read_until(marker, BOUND)) << child.out();
    child.send(SIGINT);
    return child.wait(BOUND);
}

// The transmitter's block, as status prints it, and the line that starts the watch.
std::string watch_block(const std::string& addr, const std::string& link) {
    return tx_block(addr, "", link) + fmt::format("watching {} (Ctrl-C to stop)\n", addr);
}

TEST(Watch, ATransmitterShowsItsBlockAndTheRepliesToTheRefresh) {
    SimProcess sim({"tx", "rx"});
    const Args args{"watch", sim.addr(0)};
    // The link MAC is the last reply of the refresh that is shown without -v.
    const auto f = watch_until(args, "link MAC");
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(f.signal, 0) << describe(args, f);
    EXPECT_EQ(f.err, "") << describe(args, f);
    EXPECT_TRUE(starts_at_zero(f.out)) << f.out;
    EXPECT_EQ(steady(f.out), watch_block(sim.addr(0), "linked") +
                                 "T  status: TX ch 149 linked battery 88%\n"
                                 "T  TPC 5\n"
                                 "T  link MAC 02:4B:41:56:00:01\n")
        << describe(args, f);
}

TEST(Watch, BatteryReportsShowOnlyWithVerbose) {
    SimProcess sim({"tx"});
    const Args args{"-v", "watch", sim.addr(0)};
    const auto f = watch_until(args, "battery 88% temperature");
    EXPECT_EQ(f.status, 0) << describe(args, f);
    const auto out = lines(steady(f.out));
    ASSERT_GE(out.size(), 15u) << f.out;
    EXPECT_EQ(joined(out, 11, 4),
              "T  status: TX ch 149 not linked battery 88%\n"
              "T  TPC 5\n"
              "T  link MAC 02:4B:41:56:00:01\n"
              "T  battery 88% temperature normal (raw 1500)\n")
        << f.out;
}

TEST(Watch, ALinkedReceiverIsAskedToReportItsSignal) {
    SimProcess sim({"tx", "rx"});
    const Args args{"watch", sim.addr(1)};
    // After the refresh: the reply to the signal request, then reports of the unit's own.
    auto child = Child::start(KAVREL_BIN, args, QUIET);
    EXPECT_TRUE(read_lines(child, 18)) << child.out();
    child.send(SIGINT);
    const auto f = child.wait(BOUND);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(f.err, "") << describe(args, f);
    EXPECT_TRUE(starts_at_zero(f.out)) << f.out;
    const auto out = lines(steady(f.out));
    ASSERT_GE(out.size(), 18u) << f.out;
    EXPECT_EQ(joined(out, 0, 18),
              fmt::format("RX  {0}\n"
                          "    firmware     HMI 4.0 · KAVREL 1.6 (protocol 4.0)\n"
                          "    link         linked · to TX 02:4B:41:56:00:01\n"
                          "    channel      149 · zone Europe (unlicensed)\n"
                          "    interface    Analog\n"
                          "    battery      64% (charging) · temperature normal (raw 1500)\n"
                          "    audio        mute off · delay 0.00 ms (0 samples) [off] · RX "
                          "attenuator off\n"
                          "    options      Dravel off · auto reboot off\n"
                          "    signal       N/55 from TX · N/55 via RP\n"
                          "\n"
                          "watching {0} (Ctrl-C to stop)\n"
                          "T  status: RX ch 149 linked battery 64% (charging) delay 0.00 "
                          "ms (0 samples) [off]\n"
                          "T  RX attenuator off\n"
                          "T  signal N/55 from TX · N/55 via RP\n"
                          "T  link MAC 02:4B:41:56:00:01\n"
                          "T  signal N/55 from TX · N/55 via RP\n"
                          "T  signal N/55 from TX · N/55 via RP\n"
                          "T  signal N/55 from TX · N/55 via RP\n",
                          sim.addr(1)))
        << f.out;
}

TEST(Watch, ReportsALostConnectionAndReconnects) {
    SimProcess sim({"tx"});
    const auto port = sim.port(0);
    const Args args{"watch", sim.addr(0)};
    auto child = Child::start(KAVREL_BIN, args, QUIET);
    ASSERT_TRUE(child.read_until("link MAC", BOUND)) << child.out();
    sim.kill();
    ASSERT_TRUE(child.read_until("; reconnecting\n", BOUND)) << child.out();
    // The same unit back on the same port; the watch finds it within its waits.
    SimProcess again({"tx"}, {}, port);
    ASSERT_EQ(again.addr(0), sim.addr(0));
    // The block and the watching line again, and the replies to the new refresh.
    EXPECT_TRUE(read_lines(child, lines(child.out()).size() + 14)) << child.out();
    child.send(SIGINT);
    const auto f = child.wait(BOUND);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(f.signal, 0) << describe(args, f);
    const auto out = steady(f.out);
    const auto block = watch_block(sim.addr(0), "not linked");
    const auto lost = out.find("T  disconnected: ");
    ASSERT_NE(lost, std::string::npos) << out;
    EXPECT_TRUE(out.starts_with(block)) << out;
    // After the disconnection line: the block again, then the replies of the new refresh.
    const auto after = out.substr(out.find('\n', lost) + 1);
    EXPECT_TRUE(after.starts_with(block + "T  status: TX ch 149 not linked battery 88%\n"
                                          "T  TPC 5\n"))
        << out;
    // Attempts while the unit was away are retried, each reported once on standard error.
    for (const auto& line : lines(f.err)) {
        EXPECT_EQ(line.find(fmt::format("connecting to {}: ", sim.addr(0))), 0u) << f.err;
        EXPECT_TRUE(line.ends_with("; retrying in 3 s\n")) << f.err;
    }
}

TEST(Watch, RetriesAnAddressThatFailsUntilCtrlC) {
    struct Row {
        std::string target;
        std::string err_line;
    };
    const auto port = refusing_port();
    const auto refused = std::make_error_code(std::errc::connection_refused).message();
    const std::vector<Row> rows = {
        {"unit.local", "\"unit.local\" is not an IP address (or IP:PORT); retrying in 3 s\n"},
        {fmt::format("127.0.0.1:{}", port),
         fmt::format("connecting to 127.0.0.1:{0}: I/O error: {1}; retrying in 3 s\n", port,
                     refused)},
    };
    for (const auto& row : rows) {
        // Standard error joins standard output, so that the first retry line can be waited for.
        const Args args{"-c", "exec \"$0\" watch \"$1\" 2>&1", KAVREL_BIN, row.target};
        auto child = Child::start("/bin/sh", args, QUIET);
        EXPECT_TRUE(child.read_until(row.err_line, BOUND)) << child.out();
        // Ctrl-C ends the wait before the next attempt.
        child.send(SIGINT);
        const auto f = child.wait(BOUND);
        EXPECT_EQ(f.status, 0) << describe(args, f);
        EXPECT_EQ(f.signal, 0) << describe(args, f);
        EXPECT_EQ(f.out, row.err_line) << describe(args, f);
        EXPECT_EQ(f.err, "") << describe(args, f);
    }
}

}  // namespace
}  // namespace kavrel::test
