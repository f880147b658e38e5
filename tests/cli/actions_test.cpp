// kavrel identify, link, unlink, linking-mode, dravel, reboot, channels, name and raw, run as
// processes against `kavrel sim` units and, for names, against Wi-Fi modules of units simulated
// in this process on 127.0.0.1. Standard output is compared whole; with --trace, standard error
// shows exactly which requests a command sent.
#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/command_line.hpp"
#include "cli/parser/values.hpp"
#include "cli/print.hpp"
#include "client/sim.hpp"
#include "client/xpico.hpp"
#include "tests/support/process.hpp"
#include "unit_support.hpp"

namespace kavrel::test {
namespace {

namespace asio = boost::asio;
using client::Endpoint;
using client::sim::SimUnitConfig;
using client::xpico::DeviceConfig;
using proto::DeviceType;

// "error: connecting to 127.0.0.1:P: ..." for a port where nobody listens.
struct Unreachable {
    std::string addr;
    // The text without the leading "error: ", which expect_error() adds.
    std::string error;
};

// Takes a port that refuses connections. The last part of the message is the system's own text for
// a refused connection, fetched at run time, because its wording differs between platforms.
Unreachable unreachable() {
    const auto addr = fmt::format("127.0.0.1:{}", refusing_port());
    const auto refused = std::make_error_code(std::errc::connection_refused).message();
    return {addr, fmt::format("connecting to {}: I/O error: {}", addr, refused)};
}

// The requests a command sent, as the wire trace on standard error shows them, without the
// handshake.
std::vector<std::string> sent(const std::string& err) {
    // Matches trace lines that end in " -> " and exactly five bytes in hex, which is the form of a
    // request. The bytes are captured without the arrow, so they can be compared with plain
    // strings such as "56 00 00 00 00".
    static const std::regex request(R"( -> ([0-9A-F]{2}(?: [0-9A-F]{2}){4})\n)");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), request);
         it != std::sregex_iterator(); ++it) {
        // This request belongs to the handshake. Leaving it out lets the tests list just what the
        // command itself asked for.
        if ((*it)[1] != "79 00 00 00 00") {
            out.push_back((*it)[1]);
        }
    }
    return out;
}

// The trace lines of --trace are the only thing on standard error of a command that worked.
void expect_success(const Args& args, const Finished& f, const std::string& out) {
    // Works with and without --trace: lines marked TRACE are removed and nothing may be left. A
    // warning from a command that otherwise worked therefore fails the test.
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(f.out, out) << describe(args, f);
    static const std::regex trace_line(R"([^\n]* TRACE [^\n]*\n)");
    EXPECT_EQ(std::regex_replace(f.err, trace_line, ""), "") << describe(args, f);
}

// `out` is what the command had already printed when it failed, and is empty if it failed before
// printing. Standard error must be the one error line and nothing else, so this does not suit runs
// with --trace or with warnings; those tests check the end of standard error themselves.
void expect_error(const Args& args, const Finished& f, const std::string& out,
                  const std::string& message) {
    EXPECT_EQ(f.status, 1) << describe(args, f);
    EXPECT_EQ(f.out, out) << describe(args, f);
    EXPECT_EQ(f.err, "error: " + message + "\n") << describe(args, f);
}

// ---- identify

TEST(Identify, BlinksEveryUnitInTheGivenOrder) {
    // The strings give the kinds of the units, and addr(i) is the address of the i-th one. The
    // command below names them as 2, 0, 1, so output in the order of the simulation would fail.
    SimProcess sim({"tx", "rx", "rx"});
    const Args args{"--trace", "identify", sim.addr(2), sim.addr(0), sim.addr(1)};
    const auto f = kavrel(args);
    expect_success(args, f,
                   fmt::format("{}: identifying (LEDs blink for a few seconds)\n"
                               "{}: identifying (LEDs blink for a few seconds)\n"
                               "{}: identifying (LEDs blink for a few seconds)\n",
                               sim.addr(2), sim.addr(0), sim.addr(1)));
    // One request for each of the three units and no others: the command does not ask for their
    // status first.
    EXPECT_EQ(sent(f.err), (std::vector<std::string>(3, "56 00 00 00 00")));
}

TEST(Identify, StopsAtTheFirstUnitItCannotReach) {
    SimProcess sim({"tx", "rx"});
    const auto gone = unreachable();
    // The unit that cannot be reached stands in the middle. The first has been told by then and
    // its line stays, while the third, although it is there, gets no line.
    const Args args{"identify", sim.addr(0), gone.addr, sim.addr(1)};
    expect_error(args, kavrel(args),
                 fmt::format("{}: identifying (LEDs blink for a few seconds)\n", sim.addr(0)),
                 gone.error);
}

// ---- unlink

TEST(Unlink, UnlinksEachUnitAndSaysSo) {
    SimProcess sim({"tx", "rx", "rp"});
    const Args args{"--trace", "unlink", sim.addr(1), sim.addr(2)};
    const auto f = kavrel(args);
    expect_success(args, f, fmt::format("{}: unlinked\n{}: unlinked\n", sim.addr(1), sim.addr(2)));
    EXPECT_EQ(sent(f.err), (std::vector<std::string>(2, "37 00 00 00 00")));

    // The units are no longer linked.
    for (std::size_t i : {1, 2}) {
        // linking-mode is used as a probe here: it ends by printing the state the unit reports.
        const Args check{"linking-mode", sim.addr(i), "off"};
        expect_success(check, kavrel(check), fmt::format("{}: not linked\n", sim.addr(i)));
    }
}

// A transmitter ignores unlink and says it is still linked: that is no success.
TEST(Unlink, ATransmitterThatStaysLinkedFails) {
    SimProcess sim({"tx", "rx"});
    // The receiver comes first so that a success precedes the failure: its line is printed, then
    // the transmitter's reply ends the command with status 1.
    const Args args{"unlink", sim.addr(1), sim.addr(0)};
    expect_error(args, kavrel(args), fmt::format("{}: unlinked\n", sim.addr(1)),
                 fmt::format("{} is still linked: its reply to unlink says \"linked\" (a "
                             "transmitter keeps its link; unlink its receivers instead)",
                             sim.addr(0)));
}

TEST(Unlink, PrintsTheUnitsBeforeOneItCannotReach) {
    SimProcess sim({"tx", "rx"});
    const auto gone = unreachable();
    const Args args{"unlink", sim.addr(1), gone.addr};
    expect_error(args, kavrel(args), fmt::format("{}: unlinked\n", sim.addr(1)), gone.error);
}

// ---- linking-mode

// One on/off command after another on the same unit: the line each prints and the requests each
// sent.
struct Step {
    std::string state;
    std::string line;  // after "{address}: "
    // Without the handshake, in the order in which they were sent.
    std::vector<std::string> requests;
};

// Each step is a process of its own and the state lives in the simulated unit, so a step's
// expected line depends on the steps before it. Reordering or removing a step changes what the
// later ones should print and send.
void run_steps(const std::string& command, const std::string& addr,
               const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        const Args args{"--trace", command, addr, step.state};
        const auto f = kavrel(args);
        expect_success(args, f, fmt::format("{}: {}\n", addr, step.line));
        EXPECT_EQ(sent(f.err), step.requests) << describe(args, f);
    }
}

// Five zero bytes, which a unit answers with its status, as the empty row in the raw tests shows.
const std::string READY = "00 00 00 00 00";

// The request flips the mode and does not set it, so the command has to read the status first;
// sending it blindly would turn a unit that is already right the wrong way. A change takes three
// requests (read, toggle, read back) and no change takes two reads.
TEST(LinkingMode, TogglesOnlyWhenTheUnitIsNotAlreadyInTheWantedMode) {
    SimProcess sim({"tx", "rx"});
    const std::string toggle = "95 02 00 00 00";
    // The transmitter starts linked to the receiver.
    run_steps("linking-mode", sim.addr(0),
              {
                  {"on", "linking mode", {READY, toggle, READY}},
                  {"on", "linking mode", {READY, READY}},
                  {"off", "linked", {READY, toggle, READY}},
                  {"off", "linked", {READY, READY}},
              });
}

// ---- link

TEST(Link, LinksUnlinkedReceiversAndRepeaters) {
    SimProcess sim({"tx", "rx", "rp"});
    // The simulated units start out linked, so they are unlinked first to give the link command
    // something to do. If this fails the rest would say nothing about linking, hence the
    // assertion.
    const Args unlink{"unlink", sim.addr(1), sim.addr(2)};
    ASSERT_EQ(kavrel(unlink).status, 0);

    const Args args{"link", "--tx", sim.addr(0), sim.addr(1), sim.addr(2), "--timeout", "10"};
    expect_success(args, kavrel(args),
                   fmt::format("Linking 2 unit(s) to {} ...\n"
                               "  {}: linked\n"
                               "  {}: linked\n",
                               sim.addr(0), sim.addr(1), sim.addr(2)));

    // Every unit has left linking mode.
    for (std::size_t i : {0, 1, 2}) {
        const Args check{"linking-mode", sim.addr(i), "off"};
        expect_success(check, kavrel(check), fmt::format("{}: linked\n", sim.addr(i)));
    }
}

TEST(Link, AReceiverAlreadyLinkedIsNotSwitched) {
    SimProcess sim({"tx", "rx"});
    const Args args{"--trace", "link", "--tx", sim.addr(0), sim.addr(1)};
    const auto f = kavrel(args);
    expect_success(
        args, f,
        fmt::format("Linking 1 unit(s) to {} ...\n  {}: linked\n", sim.addr(0), sim.addr(1)));
    // The search is for the toggle sent to the receiver's address. Whether the transmitter was
    // switched is not looked at here.
    const auto receiver_trace = sim.addr(1) + " -> 95 02 00 00 00\n";
    EXPECT_EQ(f.err.find(receiver_trace), std::string::npos) << f.err;
}

TEST(Link, ATimeOutOfZeroLinksNobody) {
    SimProcess sim({"tx", "rx", "rx"});
    const Args args{"link", "--tx", sim.addr(0), sim.addr(1), sim.addr(2), "--timeout", "0"};
    const auto f = kavrel(args);
    // The checks are written out because standard error also holds the warnings, which
    // expect_error() would not accept.
    EXPECT_EQ(f.status, 1) << describe(args, f);
    EXPECT_EQ(f.out, fmt::format("Linking 2 unit(s) to {} ...\n"
                                 "  {}: FAILED\n"
                                 "  {}: FAILED\n",
                                 sim.addr(0), sim.addr(1), sim.addr(2)))
        << describe(args, f);
    // Even the receivers that were linked already; the warnings come from the procedure.
    for (std::size_t i : {1, 2}) {
        const auto warning =
            fmt::format(" WARN {}: did not link in time; leaving linking mode\n", sim.addr(i));
        EXPECT_NE(f.err.find(warning), std::string::npos) << describe(args, f);
    }
    // The newline in front makes sure that the error stands on a line of its own after the
    // warnings, as the last thing printed.
    EXPECT_TRUE(f.err.ends_with("\nerror: 2 unit(s) did not link\n")) << describe(args, f);
}

// The first row swaps the two roles, and the second offers a transmitter as the unit to be linked.
// In both the "Linking ..." line is already out when the kind is found to be wrong, but no line
// for a unit follows, not even for the receiver in the second row that would have been fine.
TEST(Link, RefusesUnitsOfTheWrongKind) {
    SimProcess sim({"tx", "rx", "tx"});
    struct Row {
        Args args;
        std::string out;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{"link", "--tx", sim.addr(1), sim.addr(0)},
         fmt::format("Linking 1 unit(s) to {} ...\n", sim.addr(1)),
         fmt::format("{} is not a transmitter", sim.addr(1))},
        {{"link", "--tx", sim.addr(0), sim.addr(1), sim.addr(2)},
         fmt::format("Linking 2 unit(s) to {} ...\n", sim.addr(0)),
         fmt::format("{} is not a receiver or repeater", sim.addr(2))},
    };
    for (const auto& row : rows) {
        Args args = row.args;
        // The trace is needed to see which requests went out. It also fills standard error, so the
        // error is looked for at its end.
        args.insert(args.begin(), "--trace");
        const auto f = kavrel(args);
        EXPECT_EQ(f.status, 1) << describe(args, f);
        EXPECT_EQ(f.out, row.out) << describe(args, f);
        EXPECT_TRUE(f.err.ends_with("error: " + row.error + "\n")) << describe(args, f);
        // Nothing was switched: only status, link MAC and battery requests went out.
        for (const auto& request : sent(f.err)) {
            // The prefix covers both toggles seen in these tests, "95 02" for linking mode and "95
            // 01" for Dravel mode.
            EXPECT_FALSE(request.starts_with("95 ")) << describe(args, f);
        }
    }
}

TEST(Link, EndsBeforeTheFirstLineWhenAUnitIsNotThere) {
    SimProcess sim({"tx", "rx"});
    const auto gone = unreachable();
    // The missing unit is tried as a receiver and as the transmitter. Not even the "Linking ..."
    // line appears, unlike with a unit of the wrong kind, so all units must have been reached
    // before that line is printed.
    for (const auto& args : {Args{"link", "--tx", sim.addr(0), sim.addr(1), gone.addr},
                             Args{"link", "--tx", gone.addr, sim.addr(1)}}) {
        expect_error(args, kavrel(args), "", gone.error);
    }
    const Args bad{"link", "--tx", sim.addr(0), "rx.local"};
    expect_error(bad, kavrel(bad), "", "\"rx.local\" is not an IP address (or IP:PORT)");
}

// ---- dravel

TEST(Dravel, TogglesOnlyWhenTheModeDiffers) {
    // As with linking mode the request is a toggle, so the status is read first and the toggle
    // goes out only on a difference. There is no read after it, because the unit is restarting by
    // then. The step that follows connects again and finds the new mode, so the mode outlives the
    // restart.
    SimProcess sim({"tx", "rx"});
    const std::string toggle = "95 01 00 00 00";
    // The mode starts off; each toggle restarts the unit, which takes new connections after.
    run_steps("dravel", sim.addr(1),
              {
                  {"off", "Dravel mode is already off", {READY}},
                  {"on", "Dravel mode on; the unit is restarting", {READY, toggle}},
                  {"on", "Dravel mode is already on", {READY}},
                  {"off", "Dravel mode off; the unit is restarting", {READY, toggle}},
                  {"off", "Dravel mode is already off", {READY}},
              });
}

// ---- reboot

TEST(Reboot, RestartsTheUnit) {
    SimProcess sim({"tx"});
    const Args args{"--trace", "reboot", sim.addr(0)};
    const auto f = kavrel(args);
    expect_success(args, f, fmt::format("{}: restarting\n", sim.addr(0)));
    // A single request: the command neither asks for the status first nor waits for the unit to
    // return.
    EXPECT_EQ(sent(f.err), std::vector<std::string>{"99 00 00 00 00"});

    // It comes back.
    const Args again{"reboot", sim.addr(0)};
    expect_success(again, kavrel(again), fmt::format("{}: restarting\n", sim.addr(0)));
}

// ---- every command

// Every command of the command line, with the arguments that send it to the unit "{}"; none
// where it reaches no unit (discover, sim) or where its own tests try a wrong address, because it
// tells of one in its own way: status in its table, watch by retrying, set, name and wifi with
// their own texts. A command added to the command line fails here until it has its row.
TEST(EveryCommand, AUnitThatIsNotThereOrNoAddress) {
    const auto gone = unreachable();
    // An argument that is exactly "{}" is replaced by each target in turn. In the row for link the
    // target is the transmitter and the receiver is a port that refuses. A target that is no
    // address must still give its own message, so the addresses are judged before any connection
    // is made.
    const std::map<std::string, std::optional<Args>> commands = {
        {"discover", std::nullopt},
        {"status", std::nullopt},
        {"watch", std::nullopt},
        {"set", std::nullopt},
        {"identify", Args{"identify", "{}"}},
        {"link", Args{"link", "--tx", "{}", gone.addr}},
        {"unlink", Args{"unlink", "{}"}},
        {"linking-mode", Args{"linking-mode", "{}", "on"}},
        {"dravel", Args{"dravel", "{}", "on"}},
        {"reboot", Args{"reboot", "{}"}},
        {"channels", Args{"channels", "{}"}},
        {"name", std::nullopt},
        {"wifi", std::nullopt},
        {"raw", Args{"raw", "{}", "16"}},
        {"sim", std::nullopt},
    };
    // Text that cannot be read as an address is quoted in its message, while an address that
    // refuses is shown bare. Spaces are not trimmed, host names are not looked up, and a bracketed
    // IPv6 address without a port is refused. Port 0 parses but has a message of its own.
    const std::vector<std::pair<std::string, std::string>> targets = {
        {gone.addr, gone.error},
        {" 127.0.0.1", "\" 127.0.0.1\" is not an IP address (or IP:PORT)"},
        {"unit-7.local", "\"unit-7.local\" is not an IP address (or IP:PORT)"},
        {"", "\"\" is not an IP address (or IP:PORT)"},
        {"127.0.0.1:0", "\"127.0.0.1:0\" is no unit's address: port 0 cannot be connected to"},
        {"[::1]", "\"[::1]\" is not an IP address (or IP:PORT)"},
    };
    for (const auto& command : cli::cli_command().subcommands) {
        const auto row = commands.find(command.name);
        ASSERT_NE(row, commands.end()) << "no row for the command " << command.name;
        if (!row->second) {
            continue;
        }
        for (const auto& [target, message] : targets) {
            // A copy, because the replacement below changes the arguments in place and the row is
            // used again for the next target.
            Args args = *row->second;
            std::replace(args.begin(), args.end(), std::string("{}"), target);
            expect_error(args, kavrel(args), "", message);
        }
    }
}

// The parser takes brackets around a value of a list positional for its own list syntax: "[::1]"
// arrives as "::1" and "[a,b]" as two addresses.
TEST(EveryCommand, ABracketedAddressInAListNeedsAPort) {
    SimProcess sim({"tx"});
    const std::vector<Args> commands = {
        {"identify", "[::1]"},
        {"unlink", "[::1]"},
        {"link", "--tx", sim.addr(0), "[::1]"},
    };
    // Although the parser takes the brackets off, the message has to show the argument as it was
    // typed.
    for (const auto& args : commands) {
        expect_error(args, kavrel(args), "", "\"[::1]\" is not an IP address (or IP:PORT)");
    }
    // The parser would make two addresses of this, yet the command refuses the whole argument as
    // one. The message is about the text, not about a refused connection, so neither port was
    // tried.
    const Args list{"identify", "[127.0.0.1:1,127.0.0.1:2]"};
    expect_error(list, kavrel(list), "",
                 "\"[127.0.0.1:1,127.0.0.1:2]\" is not an IP address (or IP:PORT)");
}

// ---- channels

TEST(Channels, ShowsTheZoneGivenWithoutAskingAnyUnit) {
    const auto gone = unreachable();
    const std::vector<std::pair<std::string, proto::Zone::Kind>> rows = {
        {"none", proto::Zone::None},           {"usa", proto::Zone::Usa},
        {"canada", proto::Zone::Canada},       {"europe", proto::Zone::EuropeUnlicensed},
        {"eu", proto::Zone::EuropeUnlicensed}, {"europe-licensed", proto::Zone::EuropeLicensed},
    };
    for (const auto& [word, zone] : rows) {
        // The expected text comes from the program's own printing function. The test therefore
        // shows that each word picks the right zone, with "europe" and "eu" meaning the same one,
        // and not that the table itself is right.
        const auto expected = cli::print::channel_plan_text(proto::Zone::of(zone));
        const Args alone{"channels", "--zone", word};
        expect_success(alone, kavrel(alone), expected);
        // A unit given as well is not asked, even one that is not there.
        const Args with_unit{"channels", gone.addr, "--zone", word};
        expect_success(with_unit, kavrel(with_unit), expected);
    }
}

TEST(Channels, ShowsTheZoneTheUnitReports) {
    // No zone is set for the simulation, so this relies on its units reporting the unlicensed
    // European zone by default.
    SimProcess sim({"tx", "rx"});
    const Args args{"channels", sim.addr(1)};
    expect_success(args, kavrel(args),
                   cli::print::channel_plan_text(proto::Zone::of(proto::Zone::EuropeUnlicensed)));
}

TEST(Channels, AUnitOfTheOldestDialectReportsNoZone) {
    SimProcess sim({"tx"}, {"--protocol", "1"});
    const Args args{"channels", sim.addr(0)};
    // The command does not fall back on a zone of its own when the unit gives none; it fails and
    // names the option that helps.
    expect_error(args, kavrel(args), "", "this unit does not report a zone; pass --zone");
    // --zone still works for it.
    const Args zone{"channels", sim.addr(0), "--zone", "usa"};
    expect_success(zone, kavrel(zone),
                   cli::print::channel_plan_text(proto::Zone::of(proto::Zone::Usa)));
}

TEST(Channels, NeedsAUnitOrAZone) {
    const Args args{"channels"};
    expect_error(args, kavrel(args), "", "give a unit address or --zone");
}

// ---- raw

// The first line of raw for a `kavrel sim` unit of protocol 4.0.
std::string banner(const std::string& addr, const std::string& protocol = "4.0",
                   const std::string& hmi = "4.0") {
    // The two versions are separate because they can differ: `protocol` is the dialect the tool
    // speaks and `hmi` is what the unit reports. A 4.0 unit spoken to with --dialect 1 shows HMI
    // 4.0 and protocol 1.
    return fmt::format("{}: HMI {} KAVREL 1.6 (protocol {})\n", addr, hmi, protocol);
}

// Short input is filled up with zeros to five bytes, so "02" and "02:00,00-00 00" send the same,
// and an empty argument sends five zeros. Colons, commas, dashes and spaces may separate bytes,
// and letters may be small. The answers can be checked by hand: 58 is 88 percent, DC 05 with the
// low byte first is 0x05DC or 1500, 95 is channel 149 and A1 is channel 161.
TEST(Raw, ShowsWhatTheUnitAnswers) {
    SimProcess sim({"tx", "rx"});
    struct Row {
        std::string hex;
        std::string lines;  // after the banner
    };
    const std::vector<Row> rows = {
        {"02", "-> 02 00 00 00 00\n<- 03 58 DC 05   battery 88% temperature raw 1500\n"},
        {"02:00,00-00 00",
         "-> 02 00 00 00 00\n<- 03 58 DC 05   battery 88% temperature raw 1500\n"},
        {"", "-> 00 00 00 00 00\n<- 01 95 06 58 30   status: TX ch 149 linked battery 88%\n"},
        {"38 a1", "-> 38 A1 00 00 00\n<- 2D A1   channel 161\n"},
        {"3b", "-> 3B 00 00 00 00\n<- 3D 02 4B 41 56 00 01   link MAC 02:4B:41:56:00:01\n"},
        // No unit knows 77: nothing comes back.
        {"77", "-> 77 00 00 00 00\n"},
    };
    for (const auto& row : rows) {
        // The output is compared whole, so half a second has to be enough for the answer to
        // arrive, and nothing else may turn up in that time.
        const Args args{"raw", sim.addr(0), row.hex, "--listen", "0.5"};
        expect_success(args, kavrel(args), banner(sim.addr(0)) + row.lines);
    }
}

TEST(Raw, ASignalReport) {
    SimProcess sim({"tx", "rx"});
    const Args args{"raw", sim.addr(1), "16", "--listen", "0.5"};
    const auto f = kavrel(args);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    const auto head = banner(sim.addr(1)) + "-> 16 00 00 00 00\n";
    // Must hold before the rest is cut off below: substr() throws if the output is shorter than
    // the head.
    ASSERT_TRUE(f.out.starts_with(head)) << describe(args, f);
    // The levels move with the clock.
    EXPECT_TRUE(std::regex_match(f.out.substr(head.size()),
                                 std::regex(R"(<- 18 [0-9A-F]{2} [0-9A-F]{2}   signal \d+/55 )"
                                            R"(from TX · \d+/55 via RP\n)")))
        << describe(args, f);
}

TEST(Raw, ShowsTheDisconnectionOfARestartingUnit) {
    SimProcess sim({"tx", "rx"});
    // The long listening time leaves room for the unit to answer and then to close the connection.
    // A close by the unit counts as a normal end: the command reports it on standard output and
    // exits with 0.
    const Args args{"raw", sim.addr(0), "99", "--listen", "10"};
    expect_success(args, kavrel(args),
                   banner(sim.addr(0)) +
                       "-> 99 00 00 00 00\n"
                       "<- 01 95 06 58 30   status: TX ch 149 linked battery 88%\n"
                       "disconnected: closed by the unit\n");
}

TEST(Raw, BytesTheDialectCannotFrameAreUnrecognised) {
    SimProcess sim({"tx"});
    // The unit speaks 4.0 and answers the auto-reboot query; forced to 1, the tool has no frame
    // for the answer.
    const Args args{"--dialect", "1", "raw", sim.addr(0), "9A", "--listen", "0.5"};
    const auto f = kavrel(args);
    EXPECT_EQ(f.status, 0) << describe(args, f);
    EXPECT_EQ(f.out, banner(sim.addr(0), "1") + "-> 9A 00 00 00 00\n<- 9C 00   (unrecognised)\n")
        << describe(args, f);
}

TEST(Raw, AUnitOfTheOldestDialectIgnoresANewerQuery) {
    SimProcess sim({"tx"}, {"--protocol", "1"});
    // The request goes out even though the dialect does not know it. No answer is not an error:
    // the output just ends after the line that was sent.
    const Args args{"raw", sim.addr(0), "2e", "--listen", "0.5"};
    expect_success(args, kavrel(args), banner(sim.addr(0), "1", "1.1") + "-> 2E 00 00 00 00\n");
}

TEST(Raw, KeepsListeningPastTheSessionsOwnBatteryQuery) {
    SimProcess sim({"tx"});
    // 6.5 is long enough for the session to send a battery query of its own. The answer is shown
    // like any other, but the query is not, as there is no second "->" line. With no receiver in
    // the simulation the third byte of the status is 05, not linked, where the units above gave
    // 06.
    const Args args{"raw", sim.addr(0), "00", "--listen", "6.5"};
    expect_success(args, kavrel(args),
                   banner(sim.addr(0)) +
                       "-> 00 00 00 00 00\n"
                       "<- 01 95 05 58 30   status: TX ch 149 not linked battery 88%\n"
                       "<- 03 58 DC 05   battery 88% temperature raw 1500\n");
}

TEST(Raw, RefusesBadBytesBeforeConnecting) {
    // Connecting to this one would fail, so a refusal shows that no connection was tried.
    const auto gone = unreachable();
    // Digits have to come in pairs, so "123" fails, and neither a "0x" prefix nor a semicolon is
    // accepted. Quotes and control characters in the argument are escaped in the message. Six
    // bytes are valid hex but one too many, with or without spaces.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"123", "\"123\" is not hex"},
        {"zz", "\"zz\" is not hex"},
        {"0x16", "\"0x16\" is not hex"},
        {"16;00", "\"16;00\" is not hex"},
        {"say \"hi\"\t", "\"say \\\"hi\\\"\\t\" is not hex"},
        {"01 02 03 04 05 06", "commands are 5 bytes"},
        {"010203040506", "commands are 5 bytes"},
    };
    for (const auto& [hex, message] : rows) {
        const Args args{"raw", gone.addr, hex};
        expect_error(args, kavrel(args), "", message);
    }
    // The bytes are read before the address.
    const Args both_bad{"raw", "unit-7", "16 0"};
    expect_error(both_bad, kavrel(both_bad), "", "\"16 0\" is not hex");
}

// ---- name

// Units simulated in this process, each with a Wi-Fi module on 127.0.0.1.
std::vector<SimUnitConfig> named(const std::vector<std::string>& names) {
    std::vector<SimUnitConfig> out;
    for (const auto& name : names) {
        SimUnitConfig c;
        c.name = name;
        c.device_type = DeviceType::Tx;
        // Port 0 lets the system pick a free port, so that tests running side by side do not
        // collide. web_port() gives the port that was picked.
        c.web = Endpoint(asio::ip::address_v4::loopback(), 0);
        out.push_back(c);
    }
    return out;
}

// Gives the port as text, ready for --http-port. `web` is dereferenced unchecked, so the unit must
// have been set up with a web address, as named() does.
std::string web_port(const SimInProcess& sim, std::size_t i) {
    return std::to_string(sim.unit(i).web->port());
}

// The client is taken by value so that the coroutine keeps its own for as long as it runs. `out`
// points into the caller, which must wait for the run to end. If the read fails, it stays empty.
asio::awaitable<void> read_config_into(client::xpico::XpicoClient client,
                                       std::optional<DeviceConfig>* out) {
    auto config = co_await client.config();
    if (config) {
        *out = std::move(*config);
    }
}

// `done` turns true only when the module has accepted the write. If the coroutine is cut short or
// throws, it keeps the caller's false.
asio::awaitable<void> write_config(client::xpico::XpicoClient client, DeviceConfig config,
                                   bool* done) {
    auto written = co_await client.set_config(std::move(config));
    *done = written.has_value();
}

client::xpico::XpicoClient module_client(const SimInProcess& sim, std::size_t i) {
    return client::xpico::XpicoClient::with_credentials(asio::ip::address_v4::loopback(),
                                                        sim.unit(i).web->port(), "admin", "unused");
}

// The module's name file as the client reads it.
std::optional<DeviceConfig> module_config(const SimInProcess& sim, std::size_t i) {
    // Runs the read on an event loop of its own and blocks until it finishes or BOUND has passed.
    // The completion handler drops exceptions, so an error, an exception and a time-out all come
    // back as an empty result; callers have to check it before use.
    asio::io_context io;
    std::optional<DeviceConfig> config;
    asio::co_spawn(io, read_config_into(module_client(sim, i), &config), [](std::exception_ptr) {});
    io.run_for(BOUND);
    return config;
}

// Writes the whole configuration, not just the name: a field left out of `config` goes to the
// module with its default. The result is false for a failed write and for a time-out alike.
bool set_module_config(const SimInProcess& sim, std::size_t i, DeviceConfig config) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, write_config(module_client(sim, i), std::move(config), &done),
                   [](std::exception_ptr) {});
    io.run_for(BOUND);
    return done;
}

TEST(Name, ShowsTheNameOnTheModule) {
    SimInProcess sim(named({"Stage left", "Sträßchen · 2"}));
    // The ports asked for below exist only if the simulation came up, so a failed start ends the
    // test here with its reason.
    ASSERT_EQ(sim.error(), "");
    for (std::size_t i : {0, 1}) {
        // The unit's control port in the target is not the module's: --http-port is.
        for (const auto& target : {std::string("127.0.0.1"), sim.addr(i)}) {
            // --http-port is what leads to the module, so a target with the control port and one
            // without must give the same name.
            const Args args{"--http-port", web_port(sim, i), "name", target};
            expect_success(args, kavrel(args), i == 0 ? "Stage left\n" : "Sträßchen · 2\n");
        }
    }
}

TEST(Name, RenamesTheUnitAndKeepsTheSampleText) {
    // The name shares its file with other settings, so renaming has to carry them over. The sample
    // text contains an ampersand and angle brackets, which need escaping in XML, so it would be
    // damaged if it were copied back without care.
    SimInProcess sim(named({"Stage left"}));
    ASSERT_EQ(sim.error(), "");
    ASSERT_TRUE(set_module_config(sim, 0, {.name = "Stage left", .delay_unit = "ft & <m>"}));
    struct Row {
        std::string name;
        std::string shown;  // after "renamed to "
        std::string read;   // when read back: a terminal never gets a control character raw
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"Front fill",       "\"Front fill\"",                "Front fill"},
        {"say \"hi\" \\o/",  "\"say \\\"hi\\\" \\\\o/\"",     "say \"hi\" \\o/"},
        {"a]]>b]]>",         "\"a]]>b]]>\"",                  "a]]>b]]>"},
        {"<b>&amp;</b>",     "\"<b>&amp;</b>\"",              "<b>&amp;</b>"},
        {"tab\there",        "\"tab\\there\"",               "tab\\u{9}here"},
        {"Bühne ½ — links",  "\"Bühne ½ — links\"",           "Bühne ½ — links"},
        {"x\x7Fy",           "\"x\\u{7f}y\"",                "x\\u{7f}y"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const Args args{"--http-port", web_port(sim, 0), "name", "127.0.0.1", row.name};
        expect_success(args, kavrel(args), "renamed to " + row.shown + "\n");

        const Args read{"--http-port", web_port(sim, 0), "name", "127.0.0.1"};
        expect_success(read, kavrel(read), row.read + "\n");
        // Reads the file through the client library, not the command, because the command shows
        // just the name.
        const auto config = module_config(sim, 0);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->delay_unit, "ft & <m>") << row.name;
    }

    // An empty name is a name like any other; reading it back gives an empty line.
    const Args clear{"--http-port", web_port(sim, 0), "name", "127.0.0.1", ""};
    expect_success(clear, kavrel(clear), "renamed to \"\"\n");
    const Args read{"--http-port", web_port(sim, 0), "name", "127.0.0.1"};
    expect_success(read, kavrel(read), "\n");
}

TEST(Name, RefusesWhatTheNameFileCannotHold) {
    SimInProcess sim(named({"Stage left"}));
    ASSERT_EQ(sim.error(), "");
    // XML 1.0 has no way to write most control characters, nor U+FFFE and U+FFFF, not even
    // escaped. Tab and newline are allowed, so in "ok\n\x1F" the message names U+001F and not the
    // newline before it. The last row is one character over the limit of 40.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a\x01z",
         "\"a\\u{1}z\" cannot be a unit name: the Wi-Fi module's name file cannot hold "
         "the character U+0001"},
        {"\x1B[31mred",
         "\"\\u{1b}[31mred\" cannot be a unit name: the Wi-Fi module's name file "
         "cannot hold the character U+001B"},
        {"ok\n\x1F",
         "\"ok\\n\\u{1f}\" cannot be a unit name: the Wi-Fi module's name file cannot "
         "hold the character U+001F"},
        {"x\xEF\xBF\xBE",
         "\"x\xEF\xBF\xBE\" cannot be a unit name: the Wi-Fi module's name file "
         "cannot hold the character U+FFFE"},
        {"\xEF\xBF\xBF",
         "\"\xEF\xBF\xBF\" cannot be a unit name: the Wi-Fi module's name file "
         "cannot hold the character U+FFFF"},
        {std::string(41, 'n'), "\"" + std::string(41, 'n') +
                                   "\" cannot be a unit name: a unit name holds at most 40 "
                                   "characters (this one has 41)"},
    };
    // The noncharacters pass through the quoted form unchanged.
    for (const auto& [name, message] : rows) {
        const Args args{"--http-port", web_port(sim, 0), "name", "127.0.0.1", name};
        expect_error(args, kavrel(args), "", message);
    }
    // Nothing was written.
    const auto config = module_config(sim, 0);
    // An empty result means that the read failed, and the name could not be compared below.
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->name, "Stage left");

    // Nor is anything asked of a module that is not there.
    const Args gone{"--http-port", std::to_string(refusing_port()), "name", "127.0.0.1", "a\x02"};
    expect_error(gone, kavrel(gone), "",
                 "\"a\\u{2}\" cannot be a unit name: the Wi-Fi module's name file cannot hold the "
                 "character U+0002");
}

TEST(Name, AModuleThatIsNotThereOrNoAddress) {
    const auto port = refusing_port();
    const auto refused = std::make_error_code(std::errc::connection_refused).message();
    // The message is the same for showing and for renaming, because a rename begins by reading the
    // file. With the module gone it therefore fails before it tries to write anything.
    const auto reading = fmt::format(
        "reading the name from the Wi-Fi module: HTTP: connecting to "
        "http://127.0.0.1:{}/ajax/fs/config.xml: {}",
        port, refused);
    // The last row has both a bad address and a name the file cannot hold, and the address is
    // reported. Together with the test above this gives the order: address, then name, then the
    // module.
    const std::vector<std::pair<Args, std::string>> rows = {
        {{"--http-port", std::to_string(port), "name", "127.0.0.1"}, reading},
        {{"--http-port", std::to_string(port), "name", "127.0.0.1", "New"}, reading},
        {{"name", "stage-left"}, "\"stage-left\" is not an IP address (or IP:PORT)"},
        {{"name", "stage-left", "a\x01"}, "\"stage-left\" is not an IP address (or IP:PORT)"},
    };
    for (const auto& [args, message] : rows) {
        expect_error(args, kavrel(args), "", message);
    }
}

}  // namespace
}  // namespace kavrel::test
