/*
 * Checks how kavrel command lines are turned into a Cli value or into an Output holding help,
 * version or error text. Each case goes through one helper that puts a program path in front of
 * the words and calls parse_cli. Layered helpers then unwrap the result down to a command or a
 * wifi subcommand, or insist that it was an error. Because options can also take their value from
 * environment variables, a test creates an environment guard first and keeps it in a local until
 * the end of its scope. Message texts, usage lines and exit statuses are compared literally, so a
 * change of wording in the parser shows up here.
 */
#include "cli/command_line.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "client/xpico.hpp"
#include "env_guard.hpp"

namespace kavrel::cli {
namespace {

using Args = std::vector<std::string>;

// Takes the words by value because it inserts the program path in front of them, leaving the
// caller's list free for failure messages. The usage checks below expect plain "kavrel", so the
// directory part of this path must not reach the output.
std::variant<Cli, parser::Output> parse(Args args) {
    args.insert(args.begin(), "/usr/local/bin/kavrel");
    return parse_cli(args);
}

// For command lines that must be accepted. On an Output it records a non-fatal failure along with
// the parser's own text and returns a default Cli, so the calling test runs on and may report
// further mismatches that follow from the first.
Cli parsed(const Args& args) {
    auto result = parse(args);
    if (auto* output = std::get_if<parser::Output>(&result)) {
        ADD_FAILURE() << testing::PrintToString(args) << " did not parse:\n" << output->text;
        return {};
    }
    // The variant has just two alternatives and Output was ruled out above, so this get cannot
    // throw.
    return std::get<Cli>(result);
}

// The text of an argument error.
std::string refused(const Args& args) {
    // The result needs a name, since get_if hands back a pointer into it that is used until the
    // return.
    auto result = parse(args);
    auto* output = std::get_if<parser::Output>(&result);
    if (output == nullptr) {
        ADD_FAILURE() << testing::PrintToString(args) << " was accepted";
        return {};
    }
    // Help text also arrives as an Output, so holding one is not proof of a refusal: the error
    // flag and exit status 2 are what separate the two.
    EXPECT_TRUE(output->error) << testing::PrintToString(args);
    EXPECT_EQ(output->status(), 2);
    return output->text;
}

// Unwraps a parsed command to the alternative T. A wrong alternative is a non-fatal failure and
// yields an empty T, so checks on its fields may then fail as well.
template <typename T>
T command(const Args& args) {
    // Kept in a local because cmd points into it; for the same reason the function returns a copy
    // and not a reference.
    const auto cli = parsed(args);
    const auto* cmd = std::get_if<T>(&cli.cmd.value);
    if (cmd == nullptr) {
        ADD_FAILURE() << testing::PrintToString(args) << " gave another command";
        return {};
    }
    return *cmd;
}

// Same as the helper above, one level deeper: it first requires the wifi command and then looks
// for T among the wifi subcommands.
template <typename T>
T wifi(const Args& args) {
    const auto outer = command<Cmd::Wifi>(args);
    const auto* cmd = std::get_if<T>(&outer.cmd.value);
    if (cmd == nullptr) {
        ADD_FAILURE() << testing::PrintToString(args) << " gave another wifi command";
        return {};
    }
    return *cmd;
}

// The clean environment matters here, as the password default gives way to a variable when one is
// set.
TEST(ParseCli, DefaultsOfTheGlobalOptions) {
    auto env = test::clean_env();
    const auto cli = parsed({"discover"});
    EXPECT_FALSE(cli.trace);
    EXPECT_EQ(cli.verbose, 0);
    EXPECT_FALSE(cli.dialect);
    EXPECT_EQ(cli.xpico.xpico_user, "admin");
    EXPECT_EQ(cli.xpico.xpico_password, client::xpico::DEFAULT_PASSWORD);
    EXPECT_EQ(cli.xpico.http_port, 80);
}

// A global option may stand before the subcommand, after it, or between its positionals, in the
// two-word or the "=" form. Whole Cli values are compared, so an option that landed in the wrong
// place or shifted a positional would show.
TEST(ParseCli, GlobalOptionsGiveTheSameCliAtEveryLevel) {
    auto env = test::clean_env();
    const std::vector<Args> same_status = {
        {"--xpico-user", "bob", "status", "10.0.0.5"},
        {"status", "--xpico-user", "bob", "10.0.0.5"},
        {"status", "10.0.0.5", "--xpico-user", "bob"},
    };
    for (const auto& args : same_status) {
        // The first row is compared with itself and passes trivially; the check for "bob" below is
        // what ties the group to a real value.
        EXPECT_EQ(parsed(args), parsed(same_status.front())) << testing::PrintToString(args);
        EXPECT_EQ(parsed(args).xpico.xpico_user, "bob");
    }
    const std::vector<Args> same_set = {
        {"--dialect", "2", "--http-port", "8080", "set", "10.0.0.5", "channel", "36"},
        {"set", "--dialect", "2", "10.0.0.5", "--http-port", "8080", "channel", "36"},
        {"set", "10.0.0.5", "channel", "36", "--dialect", "2", "--http-port", "8080"},
        {"set", "10.0.0.5", "channel", "--dialect=2", "--http-port=8080", "36"},
    };
    for (const auto& args : same_set) {
        const auto cli = parsed(args);
        EXPECT_EQ(cli, parsed(same_set.front())) << testing::PrintToString(args);
        // The short spelling "2" means 2.1 and not 2.0, though "2.0" is a separate accepted
        // spelling.
        EXPECT_EQ(cli.dialect, proto::Dialect::V2_1);
        EXPECT_EQ(cli.xpico.http_port, 8080);
    }
    // `wifi status` takes --http-port after its address too.
    EXPECT_EQ(parsed({"wifi", "status", "10.0.0.5", "--http-port", "8081"}).xpico.http_port, 8081);
}

TEST(ParseCli, TheLastOccurrenceOfAGlobalOptionWins) {
    auto env = test::clean_env();
    // The two occurrences sit at different levels, before and after the subcommand, and the later
    // one wins. The next check repeats this with both at the same level.
    EXPECT_EQ(parsed({"--dialect", "1", "status", "--dialect", "3"}).dialect, proto::Dialect::V3_0);
    EXPECT_EQ(parsed({"--http-port", "1", "--http-port", "2", "status"}).xpico.http_port, 2);
}

TEST(ParseCli, VerboseCountsEveryOccurrence) {
    auto env = test::clean_env();
    // Occurrences add up over all levels and spellings. In the last row "-v" after set gives 1 and
    // "-vv" after mute gives 2 more, so 3.
    const std::vector<std::pair<Args, int>> rows = {
        {{"status"}, 0},
        {{"-v", "status"}, 1},
        {{"-vv", "status"}, 2},
        {{"-vvv", "status"}, 3},
        {{"-v", "-v", "-v", "status"}, 3},
        {{"-v", "status", "-v", "--verbose"}, 3},
        {{"set", "-v", "10.0.0.5", "mute", "-vv", "on"}, 3},
    };
    for (const auto& [args, count] : rows) {
        EXPECT_EQ(parsed(args).verbose, count) << testing::PrintToString(args);
    }
    EXPECT_TRUE(parsed({"status", "--trace"}).trace);
}

TEST(ParseCli, PasswordFromTheCommandLineThenTheEnvironmentThenTheFactory) {
    {
        // The inner block ends this guard's lifetime before the one with a variable set is
        // created, so the two do not overlap.
        auto env = test::clean_env();
        EXPECT_EQ(parsed({"status"}).xpico.xpico_password, client::xpico::DEFAULT_PASSWORD);
        EXPECT_EQ(parsed({"status", "--xpico-password", "given"}).xpico.xpico_password, "given");
    }
    auto env = test::env_with({{"KAVREL_XPICO_PASSWORD", "from-env"}});
    EXPECT_EQ(parsed({"status"}).xpico.xpico_password, "from-env");
    // A typed password beats the variable even when it stands before the subcommand, which is
    // where a merge of levels could lose it.
    EXPECT_EQ(parsed({"--xpico-password", "given", "status"}).xpico.xpico_password, "given");
}

TEST(ParseCli, DiscoveryOptions) {
    auto env = test::clean_env();
    const auto plain = command<Cmd::Status>({"status"});
    EXPECT_TRUE(plain.targets.empty());
    EXPECT_EQ(plain.discover.time, 3.0);
    EXPECT_TRUE(plain.discover.query_targets.empty());
    EXPECT_FALSE(plain.no_names);

    // Positionals and repeated --target values go to separate lists, each in the order typed. A
    // port such as ":7" stays part of the text, as the parser does not split addresses.
    const auto full =
        command<Cmd::Status>({"status", "10.0.0.5", "10.0.0.6:7", "--target", "10.0.0.255",
                              "--time", "0.5", "--target", "10.0.1.255:30718", "--no-names"});
    EXPECT_EQ(full.targets, (std::vector<std::string>{"10.0.0.5", "10.0.0.6:7"}));
    EXPECT_EQ(full.discover.query_targets,
              (std::vector<std::string>{"10.0.0.255", "10.0.1.255:30718"}));
    // Exact comparison of floating-point values works because 0.5 has an exact binary form; pick
    // such values when adding rows.
    EXPECT_EQ(full.discover.time, 0.5);
    EXPECT_TRUE(full.no_names);

    // Zero is the lowest time accepted; the error table holds the matching refusal of -1.
    EXPECT_EQ(command<Cmd::Discover>({"discover", "--time", "0"}).discover.time, 0.0);
    // A word that is also a command name is an address here.
    EXPECT_EQ(command<Cmd::Status>({"status", "discover", "sim"}).targets,
              (std::vector<std::string>{"discover", "sim"}));
}

TEST(ParseCli, SimDefaultsAndUnits) {
    auto env = test::clean_env();
    const auto plain = command<Cmd::Sim>({"sim"});
    // With no --unit the list is a transmitter-side Tx followed by Rx, and this count of two also
    // decides which ports are allowed.
    EXPECT_EQ(plain.units, (std::vector<UnitArg>{UnitArg::Tx, UnitArg::Rx}));
    EXPECT_EQ(plain.protocol, proto::Dialect::V4_0);
    EXPECT_EQ(plain.bind, boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(plain.port, 10001);

    // The first --unit given replaces the default pair instead of adding to it.
    EXPECT_EQ(command<Cmd::Sim>({"sim", "--unit", "rp"}).units,
              (std::vector<UnitArg>{UnitArg::Rp}));
    const auto full = command<Cmd::Sim>({"sim", "--unit", "rx", "--unit=rx", "--unit", "tx",
                                         "--protocol", "2.1", "--bind", "::1", "--port", "0"});
    // Repeats are kept, in order: two Rx and one Tx make three units, not two.
    EXPECT_EQ(full.units, (std::vector<UnitArg>{UnitArg::Rx, UnitArg::Rx, UnitArg::Tx}));
    EXPECT_EQ(full.protocol, proto::Dialect::V2_1);
    EXPECT_EQ(full.bind, boost::asio::ip::make_address("::1"));
    // Port 0 is accepted and passed on unchanged.
    EXPECT_EQ(full.port, 0);
    // The last unit's port is 65535.
    EXPECT_EQ(command<Cmd::Sim>({"sim", "--port", "65534"}).port, 65534);
}

TEST(ParseCli, Settings) {
    auto env = test::clean_env();
    struct Row {
        Args args;
        Setting setting;
    };
    // "-3" after tpc is read as a number, although it looks like an option; channel and delay
    // refuse "-5" in the error table. Delay text keeps its case and unit as typed, and "eu" is a
    // second spelling of "europe".
    const std::vector<Row> rows = {
        {{"channel", "36"}, {Setting::Channel{36}}},
        {{"channel", "37"}, {Setting::Channel{37}}},
        {{"tpc", "-3"}, {Setting::Tpc{-3}}},
        {{"tpc", "10"}, {Setting::Tpc{10}}},
        {{"delay", "10MS"}, {Setting::Delay{"10MS"}}},
        {{"delay", "600spl"}, {Setting::Delay{"600spl"}}},
        {{"mute", "on"}, {Setting::Mute{OnOff::On}}},
        {{"zone", "eu"}, {Setting::Zone{ZoneArg::Europe}}},
        {{"zone", "europe"}, {Setting::Zone{ZoneArg::Europe}}},
        {{"zone", "europe-licensed"}, {Setting::Zone{ZoneArg::EuropeLicensed}}},
        {{"rx-attenuator", "off"}, {Setting::RxAttenuator{OnOff::Off}}},
        {{"auto-reboot", "on"}, {Setting::AutoReboot{OnOff::On}}},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so words of one setting cannot leak into the next.
        Args args{"set", "10.0.0.5"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto set = command<Cmd::Set>(args);
        EXPECT_EQ(set.target, "10.0.0.5");
        EXPECT_EQ(set.setting, row.setting) << testing::PrintToString(args);
        EXPECT_FALSE(set.force);
    }
    // --force belongs to set and not to the global options: it may stand on either side of the
    // target, but after the setting's own words it is refused, as the "tpc -3 --force" row of the
    // error table shows.
    EXPECT_TRUE(command<Cmd::Set>({"set", "10.0.0.5", "--force", "channel", "36"}).force);
    EXPECT_TRUE(command<Cmd::Set>({"set", "--force", "10.0.0.5", "channel", "36"}).force);
}

TEST(ParseCli, UnitCommands) {
    auto env = test::clean_env();
    EXPECT_EQ(command<Cmd::Watch>({"watch", "10.0.0.5"}).target, "10.0.0.5");
    EXPECT_EQ(command<Cmd::Identify>({"identify", "a", "b"}).targets,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(command<Cmd::Unlink>({"unlink", "a"}).targets, (std::vector<std::string>{"a"}));

    // Receivers are collected from both sides of --tx, so the option and its value must not end or
    // split the list.
    const auto link = command<Cmd::Link>({"link", "r1", "--tx", "t", "r2"});
    EXPECT_EQ(link.tx, "t");
    EXPECT_EQ(link.receivers, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(link.timeout, 60u);
    // The largest 64-bit value has to pass unchanged; a detour through a signed or floating-point
    // type would reject or round it.
    EXPECT_EQ(
        command<Cmd::Link>({"link", "--tx", "t", "r", "--timeout", "18446744073709551615"}).timeout,
        std::numeric_limits<std::uint64_t>::max());

    const auto mode = command<Cmd::LinkingMode>({"linking-mode", "10.0.0.5", "on"});
    EXPECT_EQ(mode.target, "10.0.0.5");
    EXPECT_EQ(mode.state, OnOff::On);
    EXPECT_EQ(command<Cmd::Dravel>({"dravel", "10.0.0.5", "off"}).state, OnOff::Off);
    EXPECT_EQ(command<Cmd::Reboot>({"reboot", "10.0.0.5"}).target, "10.0.0.5");

    const auto bare = command<Cmd::Channels>({"channels"});
    // Target and zone are optionals: leaving them out gives an empty one, which stays distinct
    // from any typed word.
    EXPECT_FALSE(bare.target);
    EXPECT_FALSE(bare.zone);
    const auto zoned = command<Cmd::Channels>({"channels", "--zone", "eu"});
    EXPECT_EQ(zoned.zone, ZoneArg::Europe);
    EXPECT_EQ(command<Cmd::Channels>({"channels", "10.0.0.5"}).target, "10.0.0.5");

    // No new name is a valid form of the command and leaves the optional empty; it must not turn
    // into an empty string.
    EXPECT_FALSE(command<Cmd::Name>({"name", "10.0.0.5"}).new_name);
    EXPECT_EQ(command<Cmd::Name>({"name", "10.0.0.5", "Stage left"}).new_name, "Stage left");

    const auto raw = command<Cmd::Raw>({"raw", "10.0.0.5", "16 00"});
    // The hex stays text at this stage, space included.
    EXPECT_EQ(raw.hex, "16 00");
    EXPECT_EQ(raw.listen, 2.0);
    EXPECT_EQ(command<Cmd::Raw>({"raw", "10.0.0.5", "16", "--listen=0.25"}).listen, 0.25);
}

// Brackets are not list syntax here: every word arrives as typed, in lists and options alike.
TEST(ParseCli, WordsInBracketsArriveAsTyped) {
    auto env = test::clean_env();
    // Besides brackets, some words hold the control byte 0x01, alone, doubled or after a bracket,
    // to show that no byte is dropped or treated as a marker.
    const std::vector<std::string> words = {"[::1]", "[a,b]",  "[]",       "x]",
                                            "a\x01", "a]\x01", "a\x01\x01"};
    for (const auto& word : words) {
        // The same word goes through three routes: a list of positionals, a single optional
        // positional and an option value joined with "=". The extra "b" here shows that a
        // bracketed word neither swallows its neighbour nor splits into several.
        EXPECT_EQ(command<Cmd::Identify>({"identify", word, "b"}).targets,
                  (std::vector<std::string>{word, "b"}))
            << testing::PrintToString(word);
        EXPECT_EQ(command<Cmd::Name>({"name", "10.0.0.5", word}).new_name, word)
            << testing::PrintToString(word);
        EXPECT_EQ(command<Cmd::Discover>({"discover", "--target=" + word}).discover.query_targets,
                  (std::vector<std::string>{word}))
            << testing::PrintToString(word);
    }
}

TEST(ParseCli, WifiCommands) {
    auto env = test::clean_env();
    EXPECT_EQ(wifi<WifiCmd::Status>({"wifi", "status", "10.0.0.5"}).target, "10.0.0.5");
    EXPECT_EQ(wifi<WifiCmd::Scan>({"wifi", "scan", "10.0.0.5"}).wait, 5u);
    // Zero is a legal wait and must not fall back to the default of 5.
    EXPECT_EQ(wifi<WifiCmd::Scan>({"wifi", "scan", "10.0.0.5", "--wait", "0"}).wait, 0u);

    const auto join = wifi<WifiCmd::Join>({"wifi", "join", "a", "--ssid", "Venue", "b"});
    // Units pairs the list of targets with the --all flag. Here the list is filled and the flag is
    // off; for "add --all" below it is the reverse, and the error table shows that giving both is
    // refused.
    EXPECT_EQ(join.units, (Units{{"a", "b"}, false}));
    EXPECT_EQ(join.network.ssid, "Venue");
    EXPECT_FALSE(join.network.passphrase);
    EXPECT_EQ(join.network.security, SecurityArg::Wpa2);
    // Encryption has no default of its own, unlike security, so an omitted option stays visible as
    // an empty optional.
    EXPECT_FALSE(join.network.encryption);
    EXPECT_FALSE(join.no_reboot);

    const auto add =
        wifi<WifiCmd::Add>({"wifi", "add", "--all", "--ssid", "Venue", "--security", "wpa",
                            "--encryption", "both", "--no-reboot", "--passphrase", "secret123"});
    EXPECT_EQ(add.units, (Units{{}, true}));
    EXPECT_EQ(add.network.security, SecurityArg::Wpa);
    EXPECT_EQ(add.network.encryption, EncryptionArg::Both);
    EXPECT_EQ(add.network.passphrase, "secret123");
    EXPECT_TRUE(add.no_reboot);

    const auto forget = wifi<WifiCmd::Forget>({"wifi", "forget", "--all", "--ssid", "Old"});
    EXPECT_EQ(forget.units, (Units{{}, true}));
    EXPECT_EQ(forget.ssid, "Old");

    // The first positional is the file and the rest are targets, and the targets may be absent:
    // neither units nor --all is required here.
    const auto apply = wifi<WifiCmd::Apply>({"wifi", "apply", "wifi.toml"});
    EXPECT_EQ(apply.file, "wifi.toml");
    EXPECT_TRUE(apply.units.targets.empty());
    // "status" is also a wifi subcommand, but after the file it is just another target.
    EXPECT_EQ(wifi<WifiCmd::Apply>({"wifi", "apply", "w.toml", "a", "status"}).units.targets,
              (std::vector<std::string>{"a", "status"}));
    // A path is taken as the system gives it, UTF-8 or not.
    EXPECT_EQ(wifi<WifiCmd::Apply>({"wifi", "apply", "caf\xE9.toml"}).file.native(),
              "caf\xE9.toml");

    // The alternative itself is the whole result here, so the test asks which one is held and does
    // not unwrap it.
    EXPECT_TRUE(std::holds_alternative<WifiCmd::Template>(
        command<Cmd::Wifi>({"wifi", "template"}).cmd.value));

    const auto ap = wifi<WifiCmd::Ap>({"wifi", "ap", "10.0.0.5", "--ssid", "Stage"});
    EXPECT_EQ(ap.units.targets, (std::vector<std::string>{"10.0.0.5"}));
    EXPECT_FALSE(ap.passphrase);
    EXPECT_FALSE(ap.open);
    EXPECT_EQ(ap.ssid, "Stage");
    EXPECT_TRUE(wifi<WifiCmd::Ap>({"wifi", "ap", "--all", "--open"}).open);

    const auto visible = wifi<WifiCmd::SsidVisible>({"wifi", "ssid-visible", "10.0.0.5", "on"});
    EXPECT_EQ(visible.state, OnOff::On);

    const auto exported = wifi<WifiCmd::Export>(
        {"wifi", "export", "10.0.0.5", "--group", "WLAN Profile;Radio", "--status"});
    // The semicolon and the space belong to the single group text; the parser does not split it.
    EXPECT_EQ(exported.group, "WLAN Profile;Radio");
    EXPECT_TRUE(exported.status);
    EXPECT_FALSE(wifi<WifiCmd::Export>({"wifi", "export", "10.0.0.5"}).status);
    EXPECT_EQ(wifi<WifiCmd::Reboot>({"wifi", "reboot", "10.0.0.5"}).target, "10.0.0.5");
}

TEST(ParseCli, PassphrasesFromTheirOwnVariables) {
    // Both variables are set at once with different texts, so a command reading the wrong one
    // fails. Join and add take the network phrase, while ap takes the access point's.
    auto env = test::env_with({{"KAVREL_WIFI_PASSPHRASE", "network-phrase"},
                               {"KAVREL_AP_PASSPHRASE", "access-point-phrase"}});
    EXPECT_EQ(wifi<WifiCmd::Join>({"wifi", "join", "a", "--ssid", "V"}).network.passphrase,
              "network-phrase");
    EXPECT_EQ(wifi<WifiCmd::Add>({"wifi", "add", "a", "--ssid", "V"}).network.passphrase,
              "network-phrase");
    // As with the xpico password, a typed phrase wins over the variable.
    EXPECT_EQ(
        wifi<WifiCmd::Join>({"wifi", "join", "a", "--ssid", "V", "--passphrase", "typed-phrase"})
            .network.passphrase,
        "typed-phrase");
    EXPECT_EQ(wifi<WifiCmd::Ap>({"wifi", "ap", "a"}).passphrase, "access-point-phrase");
    // --open asks for no password: the variable does not supply one behind its back.
    const auto open = wifi<WifiCmd::Ap>({"wifi", "ap", "a", "--open"});
    EXPECT_TRUE(open.open);
    EXPECT_FALSE(open.passphrase);
}

TEST(ParseCli, HelpAndVersionGoToStandardOutput) {
    auto env = test::clean_env();
    const std::vector<Args> rows = {
        {"--help"},
        {"-h"},
        {"help"},
        {"-V"},
        {"--version"},
        {"status", "--help"},
        {"set", "help"},
        {"help", "set", "channel"},
        {"set", "10.0.0.5", "channel", "-h"},
        {"wifi", "help", "join"},
        {"-h", "set"},
    };
    for (const auto& args : rows) {
        auto result = parse(args);
        auto* output = std::get_if<parser::Output>(&result);
        // A fatal assertion, because the lines after it dereference the pointer.
        ASSERT_NE(output, nullptr) << testing::PrintToString(args);
        EXPECT_FALSE(output->error) << testing::PrintToString(args);
        EXPECT_EQ(output->status(), 0);
    }
    // std::get throws if the words parsed as a command, which the test framework reports as a
    // failure. The text is returned by value since result ends with the call.
    const auto text = [&](const Args& args) {
        auto result = parse(args);
        return std::get<parser::Output>(result).text;
    };
    // Holds the version literally, so it has to change whenever the program's version does.
    EXPECT_EQ(text({"-V"}), "kavrel 0.1.1\n");
    EXPECT_EQ(text({"help"}), text({"--help"}));
    // Help reached through the word help needs no target, yet must match the flag form typed after
    // one.
    EXPECT_EQ(text({"help", "set", "channel"}), text({"set", "10.0.0.5", "channel", "--help"}));
    EXPECT_EQ(text({"wifi", "help", "join"}), text({"help", "wifi", "join"}));
    // A help flag before the subcommand belongs to the top level, so "set" after it has no effect
    // on the text.
    EXPECT_EQ(text({"-h", "set"}), text({"--help"}));
}

// Covers refusals by the first line of their text, which is compared whole, plus the presence of a
// usage line.
TEST(ParseCli, ArgumentErrors) {
    auto env = test::clean_env();
    struct Row {
        Args args;
        std::string message;  // the first line after "error: "
    };
    // Value words are case-sensitive: "On", "EU" and "TX" fail. Invalid UTF-8 is shown with the
    // replacement character, bytes EF BF BD, but passwords and passphrases are left out of the
    // message entirely. An option that takes a value accepts "-1" as that value and then rejects
    // its range, whereas a positional such as channel treats "-5" as an unknown argument. For sim,
    // port 65535 with the default two units would need 65536 as well, so it is refused while 65534
    // passes.
    const std::vector<Row> rows = {
        {{"--trace"}, "a subcommand is required but one was not provided"},
        {{"-v"}, "a subcommand is required but one was not provided"},
        {{"bogus"}, "unrecognized subcommand 'bogus'"},
        {{"status", "--bogus"}, "unexpected argument '--bogus' found"},
        {{"set", "10.0.0.5"}, "a subcommand is required but one was not provided"},
        {{"set", "10.0.0.5", "tpc", "-3", "--force"}, "unexpected argument '--force' found"},
        {{"set", "10.0.0.5", "channel", "300"},
         "invalid value '300' for '<CHANNEL>': expected a whole number from 0 to 255"},
        {{"set", "10.0.0.5", "channel", "-5"}, "unexpected argument '-5' found"},
        {{"set", "10.0.0.5", "delay", "-5"}, "unexpected argument '-5' found"},
        {{"set", "10.0.0.5", "tpc", "200"},
         "invalid value '200' for '<VALUE>': expected a whole number from -128 to 127"},
        {{"set", "10.0.0.5", "mute"}, "the following required arguments were not provided:"},
        {{"set", "10.0.0.5", "mute", "On"}, "invalid value 'On' for '<STATE>'"},
        {{"set", "10.0.0.5", "zone", "EU"}, "invalid value 'EU' for '<ZONE>'"},
        {{"set", "channel", "36"}, "the following required arguments were not provided:"},
        {{"--http-port", "65536", "status"},
         "invalid value '65536' for '--http-port <HTTP_PORT>': expected a whole number from 0 "
         "to 65535"},
        {{"--http-port", "x", "status"},
         "invalid value 'x' for '--http-port <HTTP_PORT>': expected a whole number from 0 to "
         "65535"},
        {{"status", "--http-port"},
         "a value is required for '--http-port <HTTP_PORT>' but none was supplied"},
        {{"--dialect", "2.2", "status"},
         "invalid value '2.2' for '--dialect <DIALECT>': expected 1, 2.0, 2.1, 3.0 or 4.0"},
        {{"--dialect", "v4.0", "status"},
         "invalid value 'v4.0' for '--dialect <DIALECT>': expected 1, 2.0, 2.1, 3.0 or 4.0"},
        {{"sim", "--protocol", "4.00"},
         "invalid value '4.00' for '--protocol <PROTOCOL>': expected 1, 2.0, 2.1, 3.0 or 4.0"},
        {{"sim", "--port", "70000"},
         "invalid value '70000' for '--port <PORT>': expected a whole number from 0 to 65535"},
        {{"sim", "--port", "65535"},
         "invalid value '65535' for '--port <PORT>': 2 units need the ports 65535 to 65536, "
         "past 65535"},
        {{"sim", "--unit", "TX"}, "invalid value 'TX' for '--unit <UNITS>'"},
        {{"sim", "--bind", "localhost"},
         "invalid value 'localhost' for '--bind <BIND>': expected an IPv4 or IPv6 address"},
        {{"discover", "--time", "-1"},
         "invalid value '-1' for '--time <TIME>': expected a number of seconds, 0 or more"},
        {{"discover", "--time=-1"},
         "invalid value '-1' for '--time <TIME>': expected a number of seconds, 0 or more"},
        {{"status", "--time", "inf"},
         "invalid value 'inf' for '--time <TIME>': the longest time allowed is 3155760000 "
         "seconds"},
        {{"raw", "a", "00", "--listen", "NaN"},
         "invalid value 'NaN' for '--listen <LISTEN>': expected a number of seconds, 0 or more"},
        {{"raw", "a", "00", "--listen", "1e12"},
         "invalid value '1e12' for '--listen <LISTEN>': the longest time allowed is 3155760000 "
         "seconds"},
        {{"identify"}, "the following required arguments were not provided:"},
        {{"unlink"}, "the following required arguments were not provided:"},
        {{"link", "10.0.0.5"}, "the following required arguments were not provided:"},
        {{"link", "--tx", "10.0.0.5"}, "the following required arguments were not provided:"},
        {{"link", "--tx", "t", "r", "--timeout", "-1"},
         "invalid value '-1' for '--timeout <TIMEOUT>': expected a whole number from 0 to "
         "18446744073709551615"},
        {{"linking-mode", "10.0.0.5", "yes"}, "invalid value 'yes' for '<STATE>'"},
        {{"watch", "a", "b"}, "unexpected argument 'b' found"},
        {{"--trace=1", "status"},
         "unexpected value '1' for '--trace' found; no more were expected"},
        {{"status", "\xFF"}, "invalid value '\xEF\xBF\xBD' for '[TARGETS]...': invalid UTF-8"},
        {{"--xpico-user", "a\xC3", "status"},
         "invalid value 'a\xEF\xBF\xBD' for '--xpico-user <XPICO_USER>': invalid UTF-8"},
        {{"--xpico-password", "pass\xFF", "status"},
         "invalid value for '--xpico-password <XPICO_PASSWORD>': invalid UTF-8"},
        {{"wifi", "scan", "a", "--wait", "-1"},
         "invalid value '-1' for '--wait <WAIT>': expected a whole number from 0 to "
         "18446744073709551615"},
        {{"wifi", "scan", "a", "--wait", "2.5"},
         "invalid value '2.5' for '--wait <WAIT>': expected a whole number from 0 to "
         "18446744073709551615"},
        {{"wifi", "forget", "a", "--all", "--ssid", "x"},
         "the argument '--all' cannot be used with '[TARGETS]...'"},
        {{"wifi", "ap", "a", "--open", "--passphrase", "12345678"},
         "the argument '--passphrase <PASSPHRASE>' cannot be used with '--open'"},
        {{"wifi", "template", "extra"}, "unexpected argument 'extra' found"},
        {{"wifi", "ssid-visible", "a", "On"}, "invalid value 'On' for '<STATE>'"},
        {{"wifi", "join", "a"}, "the following required arguments were not provided:"},
        {{"wifi", "join", "a", "--ssid", "x", "--security", "WPA2"},
         "invalid value 'WPA2' for '--security <SECURITY>'"},
        {{"wifi", "join", "a", "--ssid", "x", "--passphrase", "p\xFF"},
         "invalid value for '--passphrase <PASSPHRASE>': invalid UTF-8"},
        {{"wifi", "apply"}, "the following required arguments were not provided:"},
        {{"wifi", "bogus"}, "unrecognized subcommand 'bogus'"},
        {{"help", "bogus"}, "unrecognized subcommand 'bogus'"},
    };
    for (const auto& row : rows) {
        const auto text = refused(row.args);
        // If there is no line break, find returns npos and substr yields the whole text, so a
        // one-line message still compares properly.
        const auto first = text.substr(0, text.find('\n'));
        EXPECT_EQ(first, "error: " + row.message) << testing::PrintToString(row.args);
        // The leading line break requires the usage to start a line of its own.
        EXPECT_NE(text.find("\nUsage: kavrel"), std::string::npos) << text;
    }
}

TEST(ParseCli, ArgumentErrorsListTheWordsOfTheirValueList) {
    auto env = test::clean_env();
    // "europe" is listed but its short form "eu" is not, although it is accepted. The closing
    // bracket and line break pin the end of the list, so an added word fails here.
    EXPECT_NE(refused({"channels", "--zone", "EU"})
                  .find("  [possible values: none, usa, canada, europe, europe-licensed]\n"),
              std::string::npos);
    EXPECT_NE(refused({"dravel", "a", "yes"}).find("  [possible values: on, off]\n"),
              std::string::npos);
}

// A usage line is a command line that can work: a subcommand's holds its parents' positionals.
TEST(ParseCli, ErrorsShowTheUsageOfTheCommandConcerned) {
    auto env = test::clean_env();
    // The usage depends on how far parsing got. A bad or missing state for mute shows mute's line,
    // with <TARGET> ahead of it; an unknown setting stays at the level of set, and a bad global
    // option shows the top level.
    const std::vector<std::pair<Args, std::string>> rows = {
        {{"link", "a"}, "kavrel link [OPTIONS] --tx <TX> <RECEIVERS>..."},
        {{"set", "a", "mute", "x"}, "kavrel set <TARGET> mute [OPTIONS] <STATE>"},
        {{"set", "a", "mute"}, "kavrel set <TARGET> mute [OPTIONS] <STATE>"},
        {{"set", "a", "bogus"}, "kavrel set [OPTIONS] <TARGET> <COMMAND>"},
        {{"--http-port", "x", "status"}, "kavrel [OPTIONS] <COMMAND>"},
    };
    for (const auto& [args, usage] : rows) {
        const auto err = refused(args);
        // The line break at the end makes this a match of the full line, not just of its
        // beginning.
        EXPECT_NE(err.find("\nUsage: " + usage + "\n"), std::string::npos) << err;
    }
}

TEST(ParseCli, HelpInsteadOfAnErrorWhenACommandGetsNoArguments) {
    auto env = test::clean_env();
    // Returns the whole Output, as the error flag and status are checked along with the text.
    const auto help = [&](const Args& args) {
        auto result = parse(args);
        return std::get<parser::Output>(result);
    };
    struct Row {
        Args args;
        Args help_of;
    };
    // A command that needs more words and gets none shows its help. "-v set" counts as such a
    // case, because the flag is not an argument of set; "-v" alone does not, and appears in the
    // error table as a missing subcommand.
    const std::vector<Row> rows = {
        {{}, {"--help"}},
        {{"set"}, {"set", "--help"}},
        {{"-v", "set"}, {"set", "--help"}},
        {{"wifi"}, {"wifi", "--help"}},
    };
    for (const auto& row : rows) {
        const auto shown = help(row.args);
        // The text equals that of a requested help, but it is still flagged as an error with
        // status 2, so a script can tell that nothing was run.
        EXPECT_TRUE(shown.error) << testing::PrintToString(row.args);
        EXPECT_EQ(shown.status(), 2);
        EXPECT_EQ(shown.text, help(row.help_of).text) << testing::PrintToString(row.args);
    }
}

}  // namespace
}  // namespace kavrel::cli
