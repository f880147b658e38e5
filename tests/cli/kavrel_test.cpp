// The kavrel executable run as a process: what it prints on which stream, and its exit status.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/command_line.hpp"
#include "client/address.hpp"
#include "client/session.hpp"
#include "client/xpico.hpp"
#include "tests/support/process.hpp"
#include "unit_support.hpp"

namespace kavrel::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
const std::string XPICO_SECRET = "xpico-secret-7QW";
const std::string WIFI_SECRET = "wifi-secret-8RT";
const std::string AP_SECRET = "ap-secret-9ZU";

const EnvChanges SECRETS = {
    {"KAVREL_XPICO_PASSWORD", XPICO_SECRET},
    {"KAVREL_WIFI_PASSPHRASE", WIFI_SECRET},
    {"KAVREL_AP_PASSPHRASE", AP_SECRET},
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One case per command: each starts the executable twice, and a sanitizer build on a busy
// machine can take seconds per start, which all commands together would spend past any limit.
class HelpOfEveryCommand : public ::testing::TestWithParam<Args> {};

TEST_P(HelpOfEveryCommand, ShowsTheGlobalOptionsButNoSecret) {
    const std::vector<std::string> globals = {
        "      --trace ",
        "  -v, --verbose... ",
        "      --dialect <DIALECT> ",
        "      --xpico-user <XPICO_USER> ",
        "      --xpico-password <XPICO_PASSWORD>  [env: KAVREL_XPICO_PASSWORD]\n",
        "      --http-port <HTTP_PORT> ",
        "  -h, --help ",
    };
    Args args = GetParam();
    args.push_back("--help");
    const auto f = run_kavrel(args, SECRETS, BOUND);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(f.err, "") << describe(args, f);
    EXPECT_TRUE(contains(f.out, "Usage: kavrel")) << describe(args, f);
    for (const auto& global : globals) {
        EXPECT_TRUE(contains(f.out, global)) << global << "\n" << describe(args, f);
    }
    for (const auto& secret :
         {XPICO_SECRET, WIFI_SECRET, AP_SECRET, std::string(client::xpico::DEFAULT_PASSWORD)}) {
        EXPECT_FALSE(contains(f.out, secret)) << describe(args, f);
    }
    // The help subcommand shows the same page.
    Args via_help{"help"};
    via_help.insert(via_help.end(), GetParam().begin(), GetParam().end());
    EXPECT_EQ(run_kavrel(via_help, SECRETS, BOUND).out, f.out) << describe(via_help, f);
}

INSTANTIATE_TEST_SUITE_P(Kavrel, HelpOfEveryCommand, ::testing::ValuesIn(every_command()),
                         [](const auto& info) {
                             std::string name = info.param.empty() ? "kavrel" : "";
                             for (const auto& word : info.param) {
                                 for (char c : word) {
                                     if (std::isalnum(static_cast<unsigned char>(c)))
                                         name += c;
                                 }
                                 name += '_';
                             }
                             if (name.ends_with('_'))
                                 name.pop_back();
                             return name;
                         });

TEST(Kavrel, HelpNamesThePassphraseVariables) {
    for (const auto& [args, variable] : std::vector<std::pair<Args, std::string>>{
             {{"wifi", "join", "-h"}, "KAVREL_WIFI_PASSPHRASE"},
             {{"wifi", "add", "-h"}, "KAVREL_WIFI_PASSPHRASE"},
             {{"wifi", "ap", "-h"}, "KAVREL_AP_PASSPHRASE"}}) {
        const auto f = run_kavrel(args, SECRETS, BOUND);
        EXPECT_TRUE(contains(f.out, fmt::format("[env: {}]", variable))) << describe(args, f);
    }
}

TEST(Kavrel, TopLevelHelp) {
    const auto f = run_kavrel({"--help"}, {}, BOUND);
    EXPECT_TRUE(
        f.out.starts_with("Control Borvane KAVREL PRO wireless audio units\n\n"
                          "Usage: kavrel [OPTIONS] <COMMAND>\n"))
        << f.out;
    EXPECT_TRUE(f.out.ends_with("\nRun kavrel without a command to open the app.\n")) << f.out;
    // The commands in their order, the help subcommand last.
    std::vector<std::string> names;
    for (const auto& command : cli::cli_command().subcommands) {
        names.push_back(command.name);
    }
    names.push_back("help");
    std::size_t at = 0;
    for (const auto& name : names) {
        const auto found = f.out.find(fmt::format("\n  {} ", name), at);
        ASSERT_NE(found, std::string::npos) << name << "\n" << f.out;
        at = found + 1;
    }
    EXPECT_TRUE(contains(f.out, "  -V, --version  ")) << f.out;
}

TEST(Kavrel, Version) {
    for (const auto* flag : {"--version", "-V"}) {
        const auto f = run_kavrel({flag}, {}, BOUND);
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.out, "kavrel 0.1.1\n");
        EXPECT_EQ(f.err, "");
    }
}

// The mode choice as the executable makes it: where the app would open, without a display it
// ends at once with the app's start-up failure; everything else is the command line.
TEST(Kavrel, WithoutArgumentsOrWithDemoAloneTheAppStarts) {
    const EnvChanges no_display = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    const std::vector<Args> app = {
        {}, {"--demo"}, {"-psn_0_12345"}, {"-psn_0_12345", "--demo"}, {"--kavrel-update-x", "y"}};
    for (const auto& args : app) {
        const auto f = run_kavrel(args, no_display, BOUND);
        EXPECT_EQ(f.status, 101) << describe(args, f);
        EXPECT_EQ(f.out, "") << describe(args, f);
        EXPECT_TRUE(f.err.starts_with("error while starting Kavrel: cannot open the display"))
            << describe(args, f);
    }
    const std::vector<Args> command_line = {{"--demo", "status"}, {"-psn"}, {"--demo", "--demo"}};
    for (const auto& args : command_line) {
        const auto f = run_kavrel(args, no_display, BOUND);
        EXPECT_EQ(f.status, 2) << describe(args, f);
        EXPECT_TRUE(contains(f.err, "Usage: kavrel")) << describe(args, f);
    }
}

TEST(Kavrel, ArgumentErrorsExitWithStatusTwo) {
    const std::vector<Args> rows = {
        {"--bogus", "status"},                          // unknown option
        {"bogus"},                                      // unknown subcommand
        {"status", "--time"},                           // missing value
        {"link", "10.0.0.5"},                           // missing required option
        {"identify"},                                   // missing positional
        {"set", "10.0.0.5"},                            // missing subcommand
        {"--trace"},                                    // only global options
        {"set"},                                        // help in place of an error
        {"wifi"},                                       // help in place of an error
        {"--http-port", "65536", "status"},             // out of range
        {"sim", "--port", "-1"},                        // no wrap into an unsigned
        {"set", "10.0.0.5", "tpc", "128"},              // out of range
        {"--dialect", "2.2", "status"},                 // not a dialect
        {"channels", "--zone", "EU"},                   // value lists are exact
        {"status", "\xC3("},                            // invalid UTF-8
        {"wifi", "ap", "--all", "10.0.0.5", "--open"},  // conflict
        {"--verbose=2", "status"},                      // a flag with a value
        {"set", "10.0.0.5", "--force", "channel", "36", "--force"},
        {"status", "--time", "nan"},
        {"raw", "10.0.0.5", "16", "--listen=-2"},
        {"help", "nothing"},
    };
    for (const auto& args : rows) {
        const auto f = run_kavrel(args, {}, BOUND);
        EXPECT_EQ(f.status, 2) << describe(args, f);
        EXPECT_EQ(f.out, "") << describe(args, f);
        EXPECT_TRUE(contains(f.err, "Usage: kavrel")) << describe(args, f);
    }
}

TEST(Kavrel, ValueListErrorsListTheWordsAndEuIsEurope) {
    const auto f = run_kavrel({"set", "10.0.0.5", "zone", "Europe"}, {}, BOUND);
    EXPECT_EQ(f.status, 2);
    EXPECT_TRUE(
        f.err.starts_with("error: invalid value 'Europe' for '<ZONE>'\n"
                          "  [possible values: none, usa, canada, europe, "
                          "europe-licensed]\n"))
        << f.err;
    // "eu" passes the parser; whatever the command then does, it is no argument error.
    for (const auto* zone : {"eu", "europe", "europe-licensed"}) {
        const auto g = run_kavrel({"set", "not-an-address", "zone", zone}, {}, BOUND);
        EXPECT_EQ(g.status, 1) << describe({"set", "not-an-address", "zone", zone}, g);
        EXPECT_FALSE(contains(g.err, "Usage:")) << g.err;
    }
}

TEST(Kavrel, APasswordInAnErrorIsNotRepeated) {
    const Args args{"--xpico-password", "pass\xFFsecretvalue", "status"};
    const auto f = run_kavrel(args, {}, BOUND);
    EXPECT_EQ(f.status, 2);
    EXPECT_TRUE(
        f.err.starts_with("error: invalid value for '--xpico-password <XPICO_PASSWORD>': "
                          "invalid UTF-8\n"))
        << f.err;
    EXPECT_FALSE(contains(f.err, "secretvalue"));
}

TEST(Kavrel, ABrokenPipeEndsTheProgramQuietly) {
    auto help = Child::start(KAVREL_BIN, {"--help"}, {}, true).wait(BOUND);
    EXPECT_EQ(help.signal, 0);
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.err, "");

    // The same from a task of the runtime.
    auto sim =
        Child::start(KAVREL_BIN, {"sim", "--port", "0", "--unit", "tx"}, {}, true).wait(BOUND);
    EXPECT_EQ(sim.signal, 0);
    EXPECT_EQ(sim.status, 1);
    EXPECT_EQ(sim.err, "");
}

struct SimUnit {
    std::string kind;
    std::string addr;
};

// The units a running `kavrel sim` announced.
std::vector<SimUnit> announced(const std::string& out) {
    std::vector<SimUnit> units;
    const std::regex line(R"(  (TX|RX|RP)  (\S+)\n)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        units.push_back({(*it)[1], (*it)[2]});
    }
    return units;
}

// Opens a session to a simulated unit and reads its status: "TX linked", say.
asio::awaitable<std::string> unit_status(std::string target) {
    const auto addr = client::control_addr(target);
    if (!addr) {
        co_return "bad address " + target;
    }
    client::SessionOptions options;
    options.poll_interval = std::nullopt;
    options.idle_timeout = std::nullopt;
    auto session = co_await client::Session::connect(*addr, options);
    if (!session) {
        co_return "connect failed: " + session.error().message();
    }
    auto state = co_await session->refresh();
    if (!state) {
        co_return "refresh failed: " + state.error().message();
    }
    co_return fmt::format("{} {} {}", state->status->device_type, state->status->link,
                          session->dialect());
}

std::string unit_status_now(const std::string& target) {
    asio::io_context io;
    std::string result = "did not finish";
    asio::co_spawn(io, unit_status(target), [&](std::exception_ptr thrown, std::string text) {
        result = thrown ? "threw" : std::move(text);
    });
    io.run_for(BOUND);
    return result;
}

TEST(Kavrel, SimServesSessionsUntilCtrlC) {
    auto sim = Child::start(
        KAVREL_BIN, {"sim", "--port", "0", "--unit", "tx", "--unit", "rx", "--protocol", "2.1"});
    ASSERT_TRUE(sim.read_until("Ctrl-C to stop.\n", BOUND)) << sim.out();
    const auto units = announced(sim.out());
    ASSERT_EQ(units.size(), 2u) << sim.out();
    EXPECT_EQ(units[0].kind, "TX");
    EXPECT_EQ(units[1].kind, "RX");
    EXPECT_EQ(sim.out(), fmt::format("Simulating protocol 2.1:\n"
                                     "  TX  {0}\n"
                                     "  RX  {1}\n"
                                     "\n"
                                     "Try:  kavrel status {0} {1}\n"
                                     "Ctrl-C to stop.\n",
                                     units[0].addr, units[1].addr));
    EXPECT_TRUE(units[0].addr.starts_with("127.0.0.1:"));
    // Port 0 lets the system choose a port for every unit.
    EXPECT_NE(units[1].addr, "127.0.0.1:1");

    EXPECT_EQ(unit_status_now(units[0].addr), "TX linked 2.1");
    EXPECT_EQ(unit_status_now(units[1].addr), "RX linked 2.1");

    // A second simulator cannot have the same port.
    const auto port = units[0].addr.substr(units[0].addr.rfind(':') + 1);
    const Args second_args{"sim", "--port", port, "--unit", "tx"};
    const auto second = run_kavrel(second_args, {}, BOUND);
    EXPECT_EQ(second.status, 1) << describe(second_args, second);
    EXPECT_EQ(second.out, "") << describe(second_args, second);
    EXPECT_TRUE(second.err.starts_with("error: starting the simulator: I/O error: "))
        << describe(second_args, second);
    EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;

    // A connection still open does not keep the simulator from ending.
    asio::io_context io;
    asio::ip::tcp::socket open(io);
    const auto tx = client::control_addr(units[0].addr);
    ASSERT_TRUE(tx);
    open.connect(*tx);

    sim.send(SIGINT);
    const auto ended = sim.wait(BOUND);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.err, "");
}

// Runs a one-unit simulator until it has started, stops it and gives what it printed.
Finished sim_run(const Args& options, const EnvChanges& env) {
    Args args = options;
    for (const auto* word : {"sim", "--port", "0", "--unit", "tx"}) {
        args.push_back(word);
    }
    auto sim = Child::start(KAVREL_BIN, args, env);
    EXPECT_TRUE(sim.read_until("Ctrl-C to stop.\n", BOUND)) << sim.out();
    sim.send(SIGINT);
    return sim.wait(BOUND);
}

TEST(Kavrel, LogLinesFollowTheOptionsAndTheEnvironment) {
    const EnvChanges plain = {{"NO_COLOR", "1"}, {"KAVREL_LOG", std::nullopt}};
    struct Row {
        Args options;
        EnvChanges env;
        bool info_shown;
    };
    const std::vector<Row> rows = {
        {{}, plain, false},
        {{"-v"}, plain, true},
        {{"-vv"}, plain, true},
        {{"-v"}, {{"NO_COLOR", "1"}, {"KAVREL_LOG", "warn"}}, false},
        {{}, {{"NO_COLOR", "1"}, {"KAVREL_LOG", "info"}}, true},
        {{"-v"}, {{"NO_COLOR", "1"}, {"KAVREL_LOG", "no;filter"}}, true},
        {{}, {{"NO_COLOR", "1"}, {"KAVREL_LOG", "no;filter"}}, false},
    };
    for (const auto& row : rows) {
        const auto f = sim_run(row.options, row.env);
        EXPECT_EQ(f.status, 0) << f.err;
        const bool shown = contains(f.err, " INFO simulated TX on 127.0.0.1:");
        EXPECT_EQ(shown, row.info_shown) << fmt::format("{}", fmt::join(row.options, " ")) << "\n"
                                         << f.err;
        // Lines carry time, level and message, not the target.
        EXPECT_FALSE(contains(f.err, "kavrel_client::")) << f.err;
        EXPECT_FALSE(contains(f.err, "\x1b[")) << f.err;
        if (shown) {
            EXPECT_TRUE(std::regex_search(
                f.err, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO simulated TX)")))
                << f.err;
        }
    }
}

TEST(Kavrel, LogLinesAreColouredUnlessNoColorIsSet) {
    const auto coloured =
        sim_run({"-v"}, {{"NO_COLOR", std::nullopt}, {"KAVREL_LOG", std::nullopt}});
    EXPECT_TRUE(contains(coloured.err, "\x1b[")) << coloured.err;
    const auto empty = sim_run({"-v"}, {{"NO_COLOR", ""}, {"KAVREL_LOG", std::nullopt}});
    EXPECT_TRUE(contains(empty.err, "\x1b[")) << empty.err;
    const auto off = sim_run({"-v"}, {{"NO_COLOR", "yes"}, {"KAVREL_LOG", std::nullopt}});
    EXPECT_FALSE(contains(off.err, "\x1b[")) << off.err;
    EXPECT_TRUE(contains(off.err, " INFO ")) << off.err;
}

}  // namespace
}  // namespace kavrel::test
