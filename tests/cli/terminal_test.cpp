// Every command of the command line, run as the executable against units and Wi-Fi modules on
// loopback whose every text holds what a terminal acts on: escape and control sequences, C1
// controls as UTF-8 and as raw bytes, bidirectional overrides and isolates, bytes that are not
// UTF-8. Not one such byte may reach standard output or standard error, on any route. The table
// is walked from the command line's definition, so a command added there fails here until it has
// its row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "cli/wifi_text.hpp"
#include "client/sim.hpp"
#include "client/text.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/process.hpp"
#include "unit_support.hpp"

namespace kavrel::test::terminal {
namespace {

namespace asio = boost::asio;
using client::Endpoint;
using namespace std::chrono_literals;

// What every text of the hostile peers holds. XML has no way to escape most of it, and the
// module sends it raw all the same.
const std::string HOSTILE =
    "\x1B[31mred\x1B]0;PWNED\x07"  // CSI colour, OSC title with BEL
    "\x1B]8;;x\x1B\\"              // OSC hyperlink ended by ST
    "\x08\r\x7F\t\n"               // BS, CR, DEL, tab, line feed
    "\xC2\x9B"
    "2J\x9B"
    "2J\xC2\x85"                  // C1 CSI as UTF-8 and as a raw byte, NEL
    "\xE2\x80\xAE\xE2\x80\xAA"    // right-to-left override, left-to-right embedding
    "\xE2\x81\xA6\xE2\x81\xA9"    // isolates
    "\xFF\xC3(\xED\xA0\x80\xF8";  // bytes that are not UTF-8

// A Wi-Fi module's ways to answer: every field of every document hostile, or every request an
// error page, a login challenge or a redirect whose every part is.
enum class Module { Fields, ErrorPage, Challenge, Redirect };

std::string status_item(const std::string& name) {
    return fmt::format(R"(<statusitem name="{}"><value>{}</value></statusitem>)", name,
                       HOSTILE + name);
}

std::string config_item(const std::string& name) {
    return fmt::format(R"(<configitem name="{}"><value>{}</value></configitem>)", name,
                       HOSTILE + name);
}

// The status and configuration exports, the unit's name file and the scan results, every
// value and name hostile; more saved networks than any message should list.
std::string document(const std::string& target) {
    if (target.starts_with("/export/status")) {
        return "<?xml version=\"1.0\"?><statusrecord>"
               "<statusgroup name=\"Device\">" +
               status_item("Build Date") +
               "</statusgroup><statusgroup name=\"Access Point\" instance=\"ap0\">" +
               status_item("Channel") +
               "</statusgroup><statusgroup name=\"WLAN\" instance=\"wlan0\">" +
               status_item("Connection State") + status_item("SSID") + status_item("BSSID") +
               "</statusgroup></statusrecord>";
    }
    if (target.starts_with("/export/config")) {
        std::string doc =
            "<?xml version=\"1.0\"?><configrecord>"
            "<configgroup name=\"Access Point\" instance=\"ap0\">" +
            config_item("SSID") + config_item("Guest") + config_item("Suite") +
            config_item("Encryption") + config_item("Passphrase") + config_item("Mode") +
            "</configgroup>";
        for (int i = 0; i < 30; ++i) {
            doc += fmt::format(
                R"(<configgroup name="WLAN Profile" instance="{0}{1}"><configitem name="Basic">)"
                R"(<value name="Network Name">{0}{1}</value></configitem></configgroup>)",
                HOSTILE, i);
        }
        return doc + "</configrecord>";
    }
    if (target.starts_with("/ajax/fs/config.xml")) {
        return "<xml><name>" + HOSTILE + "</name><delay_unit>" + HOSTILE + "</delay_unit></xml>";
    }
    if (target.starts_with("/ajax/quickconnect/results")) {
        return "<r><network><ssid>" + HOSTILE + "</ssid><bssid>" + HOSTILE +
               "</bssid><channel>6</channel><rssi>-40</rssi><flags>" + HOSTILE +
               "</flags></network></r>";
    }
    // A page where the module answers with HTML: an import, a reboot, a scan started.
    return "<html><title>" + HOSTILE + "</title><body>" + HOSTILE + "</body></html>";
}

// What an HTTP parser lets through in a reason phrase or a header value: no control
// characters, but C1 as UTF-8, a right-to-left override and a byte that is not UTF-8.
const std::string HOSTILE_HEADER =
    "\xC2\x9B"
    "2J\xE2\x80\xAE\xFF";

Answer module_answer(Module module, const HttpRequest& r) {
    const auto page = "<html><body>" + HOSTILE + "</body></html>";
    switch (module) {
        case Module::Fields:
            return Answer::reply(200, document(r.target));
        case Module::ErrorPage:
            return Answer::raw(
                fmt::format("HTTP/1.1 500 {}\r\nContent-Type: text/html\r\n"
                            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                            HOSTILE_HEADER, page.size(), page));
        case Module::Challenge:
            return Answer::reply(
                401, page,
                {{"WWW-Authenticate", "Digest realm=\"" + HOSTILE_HEADER + "\", nonce=\"" +
                                          HOSTILE_HEADER + "\", qop=\"" + HOSTILE_HEADER + "\""},
                 {"WWW-Authenticate",
                  "Digest realm=\"r\", nonce=\"n\", algorithm=" + HOSTILE_HEADER}});
        case Module::Redirect:
            return Answer::reply(302, page, {{"Location", "http://127.0.0.1/" + HOSTILE_HEADER}});
    }
    return Answer::close();
}

// A unit that answers every connection with hostile bytes and then hangs up.
class HostileUnit {
  public:
    explicit HostileUnit(const Endpoint& at) : acceptor_(io_, at) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    HostileUnit(const HostileUnit&) = delete;
    HostileUnit& operator=(const HostileUnit&) = delete;
    ~HostileUnit() {
        io_.stop();
        thread_.join();
    }

  private:
    asio::awaitable<void> accept() {
        while (true) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        std::array<char, 5> query{};
        co_await asio::async_read(socket, asio::buffer(query), asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(HOSTILE), asio::use_awaitable);
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// Where a run of a command goes: the unit, a second unit, the discovery responder and the
// module's port, all on loopback addresses of this test's own.
struct Route {
    std::string what;
    std::string unit;
    std::string other;
    std::string discovery;
    std::uint16_t http_port;
};

// Simulated units whose modules answer in each hostile way, and a hostile unit with a module
// whose fields are hostile.
class HostileNetwork {
  public:
    HostileNetwork()
        : sims_({sim_unit(proto::DeviceType::Tx, 10001, true),
                 sim_unit(proto::DeviceType::Rx, 10002, false)},
                still_signal()),
          hostile_unit_(Endpoint(HOSTILE_IP, 10001)),
          hostile_responder_(HOSTILE_IP, std::vector<std::uint8_t>(HOSTILE.begin(), HOSTILE.end())),
          hostile_module_([](const HttpRequest& r) { return module_answer(Module::Fields, r); },
                          HOSTILE_IP) {
        for (const auto& [module, what] :
             std::map<Module, std::string>{{Module::Fields, "fields"},
                                           {Module::ErrorPage, "error pages"},
                                           {Module::Challenge, "login challenges"},
                                           {Module::Redirect, "redirects"}}) {
            const auto& server = modules_.emplace_back(std::make_unique<HttpTestServer>(
                [module](const HttpRequest& r) { return module_answer(module, r); }, SIM_IP));
            const auto& responder = *sims_.unit(0).discovery;
            routes_.push_back({"simulated units, module with hostile " + what, sims_.addr(0),
                               sims_.addr(1),
                               client::to_string(Endpoint(responder.address(), responder.port())),
                               server->port()});
        }
        routes_.push_back({"hostile unit and its module",
                           client::to_string(Endpoint(HOSTILE_IP, 10001)),
                           client::to_string(Endpoint(HOSTILE_IP, 10001)),
                           hostile_responder_.target(), hostile_module_.port()});
    }

    bool started() const { return sims_.started(); }
    const std::vector<Route>& routes() const { return routes_; }

  private:
    static inline const auto SIM_IP = own_loopback(40);
    static inline const auto HOSTILE_IP = own_loopback(41);

    static client::sim::SimUnitConfig sim_unit(proto::DeviceType type, std::uint16_t port,
                                               bool discovery) {
        client::sim::SimUnitConfig c;
        c.addr = Endpoint(SIM_IP, port);
        if (discovery) {
            c.discovery = client::sim::UdpEndpoint(SIM_IP, 0);
        }
        c.device_type = type;
        return c;
    }

    SimInProcess sims_;
    HostileUnit hostile_unit_;
    Responder hostile_responder_;
    HttpTestServer hostile_module_;
    std::vector<std::unique_ptr<HttpTestServer>> modules_;
    std::vector<Route> routes_;
};

// How each command runs: the argument lists, with "{unit}", "{other}" and "{discovery}" taken
// from the route. A command that reaches no unit and no module says why, and runs once (a group
// of subcommands not at all). A command that runs until it is stopped is stopped after
// `stop_after`.
struct Row {
    std::vector<Args> runs;
    std::string offline = {};
    std::chrono::milliseconds stop_after{0};
};

std::map<std::string, Row> rows(const std::string& apply_file) {
    const std::string group = "only chooses one of its subcommands, each run with its own row";
    auto setting = [](Args words) {
        Args args{"set", "{unit}"};
        args.insert(args.end(), words.begin(), words.end());
        return Row{std::vector<Args>{args}};
    };
    return {
        {"", {{}, group}},
        {"discover", {{{"discover", "--target", "{discovery}", "--time", "0.3"}}}},
        {"status",
         {{{"status", "{unit}", "{other}"},
           {"status", "--target", "{discovery}", "--time", "0.3"}}}},
        {"watch", {{{"watch", "{unit}"}}, {}, 1500ms}},
        {"set", {{}, group}},
        {"set channel", setting({"channel", "36"})},
        {"set tpc", setting({"tpc", "3"})},
        {"set delay", setting({"delay", "12.5ms"})},
        {"set mute", setting({"mute", "on"})},
        {"set zone", setting({"zone", "usa"})},
        {"set rx-attenuator", setting({"rx-attenuator", "on"})},
        {"set auto-reboot", setting({"auto-reboot", "on"})},
        {"identify", {{{"identify", "{unit}", "{other}"}}}},
        {"link", {{{"link", "--tx", "{unit}", "{other}", "--timeout", "1"}}}},
        {"unlink", {{{"unlink", "{other}"}}}},
        {"linking-mode", {{{"linking-mode", "{unit}", "on"}}}},
        {"dravel", {{{"dravel", "{other}", "on"}}}},
        {"reboot", {{{"reboot", "{other}"}}}},
        {"channels", {{{"channels", "{unit}"}}}},
        {"name", {{{"name", "{unit}"}, {"name", "{unit}", "Stage"}}}},
        {"wifi", {{}, group}},
        {"wifi status", {{{"wifi", "status", "{unit}"}}}},
        {"wifi scan", {{{"wifi", "scan", "--wait", "0", "{unit}"}}}},
        {"wifi join",
         {{{"wifi", "join", "--ssid", "Venue", "--passphrase", "stage lock tip", "{unit}"}}}},
        {"wifi add",
         {{{"wifi", "add", "--ssid", "Venue", "--passphrase", "stage lock tip", "{unit}"}}}},
        {"wifi forget", {{{"wifi", "forget", "--ssid", "Venue", "{unit}"}}}},
        {"wifi apply", {{{"wifi", "apply", apply_file, "{unit}"}}}},
        {"wifi template", {{{"wifi", "template"}}, "prints a fixed example file"}},
        {"wifi ap",
         {{{"wifi", "ap", "--open", "{unit}"}, {"wifi", "ap", "--ssid", "Mine", "{unit}"}}}},
        {"wifi ssid-visible", {{{"wifi", "ssid-visible", "{unit}", "on"}}}},
        {"wifi export",
         {{{"wifi", "export", "{unit}"},
           {"wifi", "export", "--status", "{unit}"},
           {"wifi", "export", "--group", "Access Point:ap0", "{unit}"}}}},
        {"wifi reboot", {{{"wifi", "reboot", "{unit}"}}}},
        {"raw", {{{"raw", "{unit}", "16", "--listen", "0.3"}}}},
        {"sim",
         {{{"sim", "--port", "0"}},
          "serves simulated units of its own and talks to no other",
          1000ms}},
    };
}

struct Invocation {
    std::string what;
    Args args;
    std::chrono::milliseconds limit;
};

Args with_route(const Args& args, const Route& route) {
    Args out{"-vv", "--http-port", std::to_string(route.http_port)};
    for (const auto& arg : args) {
        out.push_back(arg == "{unit}"        ? route.unit
                      : arg == "{other}"     ? route.other
                      : arg == "{discovery}" ? route.discovery
                                             : arg);
    }
    return out;
}

// Runs every command on every route, several at a time, and checks every byte either stream
// carried.
TEST(EveryCommand, NothingFromTheNetworkDrivesTheTerminal) {
    DiscoveryLock discovery_lock;
    HostileNetwork network;
    ASSERT_TRUE(network.started());
    const auto apply_file =
        std::filesystem::temp_directory_path() / fmt::format("kavrel-terminal-{}.toml", ::getpid());
    std::ofstream(apply_file) << cli::wifi_text::TEMPLATE;
    const auto table = rows(apply_file.string());

    std::vector<Invocation> runs;
    for (const auto& path : every_command()) {
        const auto name = fmt::format("{}", fmt::join(path, " "));
        const auto row = table.find(name);
        ASSERT_NE(row, table.end()) << "no row for the command \"" << name << "\"";
        const auto limit = row->second.stop_after.count() > 0 ? row->second.stop_after : BOUND;
        for (const auto& args : row->second.runs) {
            if (!row->second.offline.empty()) {
                runs.push_back({name, args, limit});
                continue;
            }
            for (const auto& route : network.routes()) {
                runs.push_back({name + ", " + route.what, with_route(args, route), limit});
            }
        }
    }
    EXPECT_EQ(table.size(), every_command().size()) << "a row for a command that is not there";

    std::vector<Finished> finished(runs.size());
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < 6; ++i) {
        workers.emplace_back([&] {
            for (auto at = next++; at < runs.size(); at = next++) {
                finished[at] = run_kavrel(runs[at].args, QUIET, runs[at].limit);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::filesystem::remove(apply_file);

    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& f = finished[i];
        SCOPED_TRACE(runs[i].what);
        EXPECT_EQ(acted_on(f.out), "") << describe(runs[i].args, f);
        EXPECT_EQ(acted_on(f.err), "") << describe(runs[i].args, f);
        // Only what is stopped on purpose may run into its limit, and nothing may crash.
        if (runs[i].limit == BOUND) {
            EXPECT_FALSE(f.timed_out) << describe(runs[i].args, f);
            EXPECT_EQ(f.signal, 0) << describe(runs[i].args, f);
        }
        EXPECT_TRUE(f.out.size() + f.err.size() < 64 * 1024) << describe(runs[i].args, f);
    }
}

}  // namespace
}  // namespace kavrel::test::terminal
