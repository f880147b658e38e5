// What the tests of the unit commands share: simulated units in a `kavrel sim` child process or
// in this process (with Wi-Fi modules and discovery responders), loopback addresses of their
// own, and the normalising of the few output parts that follow the clock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cli/command_line.hpp"
#include "client/address.hpp"
#include "client/sim.hpp"
#include "client/text.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/run.hpp"
#include "tests/support/sim_units.hpp"

namespace kavrel::test {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

inline constexpr auto BOUND = std::chrono::milliseconds(20s);

// Log lines at the default level, without colours, and no password from the environment.
inline const EnvChanges QUIET = {
    {"KAVREL_LOG", std::nullopt},
    {"NO_COLOR", "1"},
    {"KAVREL_XPICO_PASSWORD", std::nullopt},
};

inline std::string describe(const Args& args, const Finished& f) {
    return fmt::format("kavrel {}\nstatus {} signal {} timed out {}\n--- stdout\n{}--- stderr\n{}",
                       fmt::join(args, " "), f.status, f.signal, f.timed_out, f.out, f.err);
}

inline Finished kavrel(const Args& args, std::chrono::milliseconds limit = BOUND) {
    return run_kavrel(args, QUIET, limit);
}

// The error line of a failed command, checked with the rest of its outcome.
inline void expect_failure(const Args& args, const std::string& message) {
    const auto f = kavrel(args);
    EXPECT_EQ(f.status, 1) << describe(args, f);
    EXPECT_EQ(f.out, "") << describe(args, f);
    EXPECT_EQ(f.err, "error: " + message + "\n") << describe(args, f);
}

// A loopback address that no test running beside this one uses: 127.N.x.y with x.y from the
// process id. The unit commands reach a unit's Wi-Fi module on the unit's IP address and a
// discovered unit on port 10001, so units that need those get addresses of their own.
inline boost::asio::ip::address_v4 own_loopback(unsigned n) {
    const auto pid = static_cast<unsigned>(::getpid());
    return boost::asio::ip::address_v4({127, static_cast<unsigned char>(100 + n),
                                        static_cast<unsigned char>(1 + pid / 250 % 250),
                                        static_cast<unsigned char>(1 + pid % 250)});
}

// Time stamps ("     1.3s  ") and signal levels ("42/55") move with the clock; everything
// else of a report is fixed.
inline std::string steady(const std::string& text) {
    static const std::regex stamp(R"((^|\n) *\d+\.\ds  )");
    static const std::regex level(R"(\d+/55)");
    return std::regex_replace(std::regex_replace(text, stamp, "$1T  "), level, "N/55");
}

// How a unit's block in status begins after the address: two spaces and the name in quotes, or
// nothing for a unit without a name.
inline std::string name_part(const std::string& name) {
    return name.empty() ? "" : "  \"" + name + "\"";
}

// The block status prints for the simulator's TX, and watch before its events.
inline std::string tx_block(const std::string& addr, const std::string& name = "",
                            const std::string& link = "not linked") {
    return fmt::format(
        "TX  {0}{1}\n"
        "    firmware     HMI 4.0 · KAVREL 1.6 (protocol 4.0)\n"
        "    link         {2} · own MAC 02:4B:41:56:00:01\n"
        "    channel      149 · zone Europe (unlicensed)\n"
        "    power (TPC)  5\n"
        "    interface    Analog\n"
        "    battery      88% · temperature normal (raw 1500)\n"
        "    audio        mute off\n"
        "    options      Dravel off · auto reboot off\n"
        "\n",
        addr, name_part(name), link);
}

// Units announced by a running `kavrel sim`.
class SimProcess {
  public:
    // `kavrel sim --port PORT --unit K...` plus `extra` arguments.
    explicit SimProcess(const std::vector<std::string>& kinds, const Args& extra = {},
                        std::uint16_t port = 0) {
        Args args{"sim", "--port", std::to_string(port)};
        for (const auto& kind : kinds) {
            args.push_back("--unit");
            args.push_back(kind);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        child_.emplace(Child::start(KAVREL_BIN, args, QUIET));
        if (!child_->read_until("Ctrl-C to stop.\n", BOUND)) {
            ADD_FAILURE() << "the simulator did not start:\n" << child_->out();
            return;
        }
        const std::regex line(R"(  (?:TX|RX|RP)  (\S+)\n)");
        const auto& out = child_->out();
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line);
             it != std::sregex_iterator(); ++it) {
            addrs_.push_back((*it)[1]);
        }
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The control address of unit i, "127.0.0.1:PORT".
    const std::string& addr(std::size_t i) const { return addrs_.at(i); }
    std::uint16_t port(std::size_t i) const {
        return static_cast<std::uint16_t>(std::stoi(addr(i).substr(addr(i).rfind(':') + 1)));
    }
    // Ends the simulator at once, closing every connection it served.
    void kill() {
        if (child_) {
            child_->send(SIGKILL);
            child_->wait(BOUND);
            child_.reset();
        }
    }

  private:
    std::optional<Child> child_;
    std::vector<std::string> addrs_;
};

// Simulated units in this process, on a thread pool of their own, with signal readings that do
// not move.
class SimInProcess : public SimUnits {
  public:
    explicit SimInProcess(const std::vector<client::sim::SimUnitConfig>& configs,
                          client::sim::SimOptions options = still_signal())
        : SimUnits(configs, std::move(options)) {}

    // "IP:PORT" of unit i's discovery responder.
    std::string discovery(std::size_t i) const {
        const auto& d = *unit(i).discovery;
        return client::to_string(client::Endpoint(d.address(), d.port()));
    }
};

// Discovery listens on UDP port 30718 with address reuse, and the system hands a unicast
// answer to only one of the sockets bound there: two runs at the same time could take each
// other's answers. Tests that run discovery hold this lock while they do.
class DiscoveryLock {
  public:
    DiscoveryLock() : fd_(::open("/tmp/kavrel-test-discovery.lock", O_CREAT | O_RDWR, 0666)) {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    DiscoveryLock(const DiscoveryLock&) = delete;
    DiscoveryLock& operator=(const DiscoveryLock&) = delete;
    ~DiscoveryLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

  private:
    int fd_;
};

// Standard error without the warning discovery gives when port 30718 is taken (another test
// may hold it on purpose).
inline std::string without_port_warning(const std::string& err) {
    static const std::regex warning(R"([^\n]* WARN cannot bind UDP port 30718 \([^\n]*\); using )"
                                    R"(an ephemeral port\n)");
    return std::regex_replace(err, warning, "");
}

// The path of words to each command of the command line's definition, the top level first, so
// that a command added there is covered by every test that walks them.
inline void command_paths(const cli::parser::CommandDef& command, const Args& path,
                          std::vector<Args>& out) {
    out.push_back(path);
    for (const auto& sub : command.subcommands) {
        if (!sub.is_help) {
            Args below = path;
            below.push_back(sub.name);
            command_paths(sub, below, out);
        }
    }
}

inline std::vector<Args> every_command() {
    std::vector<Args> out;
    command_paths(cli::cli_command(), {}, out);
    return out;
}

// The first byte of an output stream that a terminal would act on (a line end or a tab aside),
// described; empty when none.
inline std::string acted_on(const std::string& text) {
    if (client::lossy_utf8(text) != text) {
        const auto found =
            client::find_char(text, [](char32_t c, char32_t) { return c == 0xFFFD; });
        return fmt::format("a byte that is not UTF-8 near byte {}", found ? found->offset : 0);
    }
    const auto found = client::find_char(text, [](char32_t c, char32_t) {
        return c != '\n' && c != '\t' && client::drives_terminal(c);
    });
    return found ? fmt::format("U+{:04X} at byte {}", static_cast<std::uint32_t>(found->code),
                               found->offset)
                 : std::string();
}

// Answers every discovery query with `answer`, from its own address, until stopped.
class Responder {
  public:
    Responder(boost::asio::ip::address_v4 ip, std::vector<std::uint8_t> answer)
        : socket_(io_, boost::asio::ip::udp::endpoint(ip, 0)),
          local_(socket_.local_endpoint()),
          answer_(std::move(answer)) {
        thread_ = std::thread([this] {
            std::array<std::uint8_t, 64> buf{};
            boost::asio::ip::udp::endpoint sender;
            boost::system::error_code ec;
            while (!stop_) {
                const auto n = socket_.receive_from(boost::asio::buffer(buf), sender, 0, ec);
                if (ec || stop_) {
                    break;
                }
                if (n == 4) {
                    socket_.send_to(boost::asio::buffer(answer_), sender, 0, ec);
                }
            }
        });
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder() {
        stop_ = true;
        // A datagram of its own wakes the receive.
        boost::system::error_code ec;
        boost::asio::ip::udp::socket poke(io_, boost::asio::ip::udp::v4());
        poke.send_to(boost::asio::buffer("x", 1), local_, 0, ec);
        thread_.join();
    }

    std::string target() const {
        return fmt::format("{}:{}", local_.address().to_string(), local_.port());
    }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint local_;
    std::vector<std::uint8_t> answer_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

}  // namespace kavrel::test
