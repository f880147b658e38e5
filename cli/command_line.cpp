/*
 * Describes the command line as tables and turns the arguments into a Cli record. Each row pairs a
 * definition, used by the parser and the help, with a function that reads the parsed values into a
 * record. parse_cli hands the definitions to the parser, then reads the global options from the
 * first level of the result and the command from the levels after it. Only the argument ids tie
 * the two halves of a row together, so both must change at once. A failed reading is noted by the
 * reader and reported by parse_cli at the end.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/parser/reader.hpp"
#include "client/xpico.hpp"
#include "kavrel/version.hpp"
#include "proto/channels.hpp"

namespace kavrel::cli {

namespace {

using parser::Arg;
using parser::CommandDef;
using Kind = parser::Arg::Kind;

// The list of units that several commands take. It is required by default; status_options lifts
// that for its own copy. The id is what the readers pass to in.texts.
Arg targets(std::string help = {}) {
    return {.id = "targets",
            .value_name = "TARGETS",
            .positional = true,
            .multiple = true,
            .required = true,
            .help = std::move(help)};
}

// Read by parse_cli from the top level under the same ids. The check functions use the parsers
// that parse_cli reads with, so a value that passed the check can also be read there. dialect has
// no default, and its absence leaves the choice to the unit's firmware; user, password and port
// have one.
std::vector<Arg> global_options() {
    return {
        {.id = "trace",
         .long_name = "trace",
         .kind = Kind::Flag,
         .global = true,
         .help = "Log every byte sent and received"},
        {.id = "verbose",
         .long_name = "verbose",
         .short_name = 'v',
         .kind = Kind::Count,
         .global = true,
         .help = "More logging (-v, -vv)"},
        {.id = "dialect",
         .long_name = "dialect",
         .value_name = "DIALECT",
         .global = true,
         .help = "Force a protocol version (1, 2.0, 2.1, 3.0, 4.0) instead of the one the "
                 "firmware implies",
         .check = check_with(&parse_dialect)},
        {.id = "xpico_user",
         .long_name = "xpico-user",
         .value_name = "XPICO_USER",
         .global = true,
         .defaults = {std::string(client::xpico::DEFAULT_USER)},
         .help = "Wi-Fi module web login (the app's built-in one by default)"},
        {.id = "xpico_password",
         .long_name = "xpico-password",
         .value_name = "XPICO_PASSWORD",
         .global = true,
         .defaults = {std::string(client::xpico::DEFAULT_PASSWORD)},
         .show_default = false,
         .env = std::string(XPICO_PASSWORD_ENV),
         .secret = true},
        {.id = "http_port",
         .long_name = "http-port",
         .value_name = "HTTP_PORT",
         .global = true,
         .defaults = default_text(XpicoArgs{}.http_port),
         .check = check_with(&parse_u16)},
    };
}

// Shared by discover and status, and read back by read_discover in both. The default time is taken
// from a fresh DiscoverArgs, so the help and the record cannot disagree.
std::vector<Arg> discover_options() {
    return {
        {.id = "time",
         .long_name = "time",
         .value_name = "TIME",
         .defaults = default_text(DiscoverArgs{}.time),
         .help = "Seconds to listen for units",
         .check = check_with(&parse_seconds)},
        {.id = "query_targets",
         .long_name = "target",
         .value_name = "IP[:PORT]",
         .multiple = true,
         .help = "Send the discovery query here instead of broadcasting (repeatable)"},
    };
}

// The subcommands of `set`, one per setting.
const std::vector<Row<decltype(Setting::value)>>& settings() {
    const auto one = [](std::string name, std::string about, Arg arg) {
        return CommandDef{
            .name = std::move(name), .about = std::move(about), .args = {std::move(arg)}};
    };
    // Built on the first call and kept, so the definitions and the reading work from the same
    // rows. The checks here only ask for the right type: 256 is refused as a channel because it
    // does not fit eight bits, while 255 gets through and is judged later by setting_command. A
    // delay carries no check and stays text until delay_command reads it. TPC accepts negative
    // numbers, which could otherwise be taken for options.
    static const std::vector<Row<decltype(Setting::value)>> rows{
        {one("channel", fmt::format("5 GHz channel: {}", fmt::join(proto::channels::CHANNELS, " ")),
             {.id = "channel",
              .value_name = "CHANNEL",
              .positional = true,
              .required = true,
              .check = check_with(&parse_u8)}),
         [](Reader& in) {
             return Setting::Channel{in.value<std::uint8_t>("channel", &parse_u8, 0)};
         }},
        {one("tpc",
             fmt::format("Transmit power, {} to {} (TX and RP only)", proto::channels::TPC_MIN,
                         proto::channels::TPC_MAX),
             {.id = "value",
              .value_name = "VALUE",
              .positional = true,
              .required = true,
              .negative_numbers = true,
              .check = check_with(&parse_i8)}),
         [](Reader& in) { return Setting::Tpc{in.value<std::int8_t>("value", &parse_i8, 0)}; }},
        {one("delay",
             "Audio delay: \"12.5ms\", \"600\" or \"600spl\" (samples), \"10m\", \"33ft\", or "
             "\"on\"/\"off\"",
             {.id = "value", .value_name = "VALUE", .positional = true, .required = true}),
         [](Reader& in) { return Setting::Delay{in.text("value")}; }},
        {one("mute", "", state_arg()),
         [](Reader& in) { return Setting::Mute{in.word<OnOff>("state")}; }},
        {one("zone", "Regulatory region. Only use the one you are actually in",
             {.id = "zone",
              .value_name = "ZONE",
              .positional = true,
              .required = true,
              .possible_values = words<ZoneArg>(),
              .check = check_word<ZoneArg>()}),
         [](Reader& in) { return Setting::Zone{in.word<ZoneArg>("zone")}; }},
        {one("rx-attenuator", "Receiver input attenuator (for very short distances)", state_arg()),
         [](Reader& in) { return Setting::RxAttenuator{in.word<OnOff>("state")}; }},
        {one("auto-reboot", "", state_arg()),
         [](Reader& in) { return Setting::AutoReboot{in.word<OnOff>("state")}; }},
    };
    return rows;
}

// Starts from the record's defaults and works for status as well, because status_options adds the
// same arguments under the same ids.
DiscoverArgs read_discover(Reader& in) {
    DiscoverArgs discover;
    in.value_into(discover.time, "time", &parse_seconds);
    discover.query_targets = in.texts("query_targets");
    return discover;
}

std::vector<Arg> status_options() {
    auto args = std::vector<Arg>{targets("Unit addresses (IP or IP:PORT)")};
    // Has to run while targets is still the front entry. Without it the parser would refuse status
    // with no address, which stands for all discovered units.
    args.front().required = false;
    for (auto& arg : discover_options()) {
        args.push_back(std::move(arg));
    }
    args.push_back({.id = "no_names",
                    .long_name = "no-names",
                    .kind = Kind::Flag,
                    .help = "Don't read unit names from the Wi-Fi modules"});
    return args;
}

// Ports for every unit from the first one on; the last must still be a port.
std::optional<std::string> check_sim_ports(const Cmd::Sim& sim) {
    // Port 0 lets the system pick each port, so there is no range to check. The empty list has to
    // leave here too, or size() - 1 below would wrap round.
    if (sim.port == 0 || sim.units.empty()) {
        return std::nullopt;
    }
    // Added in 32 bits, because a 16-bit sum would wrap and look valid. Port 65534 with two units
    // ends at 65535 and passes; with three it ends at 65536 and is refused. The sim command relies
    // on this when it casts each unit's port to 16 bits.
    const auto last = std::uint32_t{sim.port} + static_cast<std::uint32_t>(sim.units.size() - 1);
    if (last <= std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    return fmt::format(
        "invalid value '{}' for '--port <PORT>': {} units need the ports {} to {}, past 65535",
        sim.port, sim.units.size(), sim.port, last);
}

// The subcommands, one row each: the definition the parser and the help use, and the reading of
// its parsed level into its record. A brace list reads its values in order, so the first
// failure is the first argument's.
const std::vector<Row<decltype(Cmd::value)>>& commands() {
    // Built once, like settings(), and used twice by parse_cli: in the definition it parses with
    // and in read_row afterwards. A new command needs a row here and an alternative in Cmd::value
    // for its reader to return.
    static const std::vector<Row<decltype(Cmd::value)>> rows{
        {{.name = "discover", .about = "Find units on the network", .args = discover_options()},
         [](Reader& in) { return Cmd::Discover{read_discover(in)}; }},
        {{.name = "status",
          .about = "Show units' status and how they are linked (all discovered units if none are "
                   "given)",
          .args = status_options()},
         [](Reader& in) {
             return Cmd::Status{in.texts("targets"), read_discover(in), in.flag("no_names")};
         }},
        {{.name = "watch",
          .about = "Stay connected to a unit and print every change (Ctrl-C to stop)",
          .args = {parser::target_arg()}},
         [](Reader& in) { return Cmd::Watch{in.text("target")}; }},
        {{.name = "set",
          .about = "Change a setting",
          .args = {parser::target_arg(),
                   {.id = "force",
                    .long_name = "force",
                    .kind = Kind::Flag,
                    .help = "Skip the channel-plan checks"}},
          .subcommands = definitions(settings()),
          .subcommand_required = true},
         [](Reader& in) {
             // in.below reads the next level with the table whose definitions form the subcommands
             // above, so the two must stay the same. The inner braces wrap the result in a
             // Setting.
             return Cmd::Set{in.text("target"), {in.below(settings())}, in.flag("force")};
         }},
        {{.name = "identify",
          .about = "Blink units' LEDs so you can find them",
          .args = {targets()}},
         [](Reader& in) { return Cmd::Identify{in.texts("targets")}; }},
        {{.name = "link",
          .about = "Link receivers and repeaters to a transmitter",
          .args =
              {
                  {.id = "tx",
                   .long_name = "tx",
                   .value_name = "TX",
                   .required = true,
                   .help = "The transmitter"},
                  {.id = "receivers",
                   .value_name = "RECEIVERS",
                   .positional = true,
                   .multiple = true,
                   .required = true,
                   .help = "Receivers / repeaters to link to it"},
                  {.id = "timeout",
                   .long_name = "timeout",
                   .value_name = "TIMEOUT",
                   .defaults = default_text(Cmd::Link{}.timeout),
                   .help = "Seconds to wait for the links",
                   .check = check_with(&parse_u64)},
              }},
         [](Reader& in) {
             // Only tx and receivers are given here, so timeout keeps the record's default until
             // value_into fills it. The default text in the definition comes from the same field.
             Cmd::Link link{in.text("tx"), in.texts("receivers")};
             in.value_into(link.timeout, "timeout", &parse_u64);
             return link;
         }},
        {{.name = "unlink",
          .about = "Unlink receivers or repeaters from their transmitter",
          .args = {targets()}},
         [](Reader& in) { return Cmd::Unlink{in.texts("targets")}; }},
        {{.name = "linking-mode",
          .about = "Turn linking mode on or off (like the link button on the unit)",
          .args = {parser::target_arg(), state_arg()}},
         [](Reader& in) {
             return Cmd::LinkingMode{in.text("target"), in.word<OnOff>("state")};
         }},
        {{.name = "dravel",
          .about = "Turn Dravel mode on or off. The unit restarts",
          .args = {parser::target_arg(), state_arg()}},
         [](Reader& in) {
             return Cmd::Dravel{in.text("target"), in.word<OnOff>("state")};
         }},
        {{.name = "reboot", .about = "Restart a unit", .args = {parser::target_arg()}},
         [](Reader& in) { return Cmd::Reboot{in.text("target")}; }},
        {{.name = "channels",
          .about = "Show which channels a zone allows (the unit's zone if a unit is given)",
          .args =
              {
                  {.id = "target", .value_name = "TARGET", .positional = true},
                  {.id = "zone",
                   .long_name = "zone",
                   .value_name = "ZONE",
                   .possible_values = words<ZoneArg>(),
                   .check = check_word<ZoneArg>()},
              }},
         [](Reader& in) {
             // Both may be missing or both given; the record keeps absence visible and leaves the
             // choice to the command.
             return Cmd::Channels{in.maybe_text("target"), in.maybe_word<ZoneArg>("zone")};
         }},
        {{.name = "name",
          .about = "Show or change a unit's name (stored on its Wi-Fi module)",
          .args = {parser::target_arg(),
                   {.id = "new_name", .value_name = "NEW_NAME", .positional = true}}},
         [](Reader& in) {
             // A missing NEW_NAME stays an empty optional, which sets showing the name apart from
             // changing it.
             return Cmd::Name{in.text("target"), in.maybe_text("new_name")};
         }},
        {{.name = "wifi",
          .about = "Wi-Fi module setup: the networks units join, their own access point",
          .subcommands = definitions(wifi_commands()),
          .subcommand_required = true},
         [](Reader& in) { return Cmd::Wifi{{in.below(wifi_commands())}}; }},
        {{.name = "raw",
          .about = "Send a raw 5-byte command and print everything that comes back",
          .args =
              {
                  parser::target_arg(),
                  {.id = "hex",
                   .value_name = "HEX",
                   .positional = true,
                   .required = true,
                   .help = "Command bytes, e.g. \"16 00 00 00 00\" (padded with zeros to 5 bytes)"},
                  {.id = "listen",
                   .long_name = "listen",
                   .value_name = "LISTEN",
                   .defaults = default_text(Cmd::Raw{}.listen),
                   .help = "Seconds to keep listening",
                   .check = check_with(&parse_seconds)},
              }},
         [](Reader& in) {
             // HEX has no check in its definition, so the text is passed on as typed.
             Cmd::Raw raw{in.text("target"), in.text("hex")};
             in.value_into(raw.listen, "listen", &parse_seconds);
             return raw;
         }},
        {{.name = "sim",
          .about = "Run simulated units to try the tool without hardware",
          .args =
              {
                  {.id = "units",
                   .long_name = "unit",
                   .value_name = "UNITS",
                   .multiple = true,
                   .defaults = default_text(Cmd::Sim{}.units),
                   .help = "Units to simulate, in order (tx, rx, rp). The first TX starts linked "
                           "to the others",
                   .possible_values = words<UnitArg>(),
                   .check = check_word<UnitArg>()},
                  {.id = "protocol",
                   .long_name = "protocol",
                   .value_name = "PROTOCOL",
                   .defaults = default_text(Cmd::Sim{}.protocol),
                   .help = "Protocol version to simulate",
                   .check = check_with(&parse_dialect)},
                  {.id = "bind",
                   .long_name = "bind",
                   .value_name = "BIND",
                   .defaults = default_text(Cmd::Sim{}.bind),
                   .help = "Address to listen on",
                   .check = check_with(&parse_ip)},
                  {.id = "port",
                   .long_name = "port",
                   .value_name = "PORT",
                   .defaults = default_text(Cmd::Sim{}.port),
                   .help = "Port of the first unit; further units use the following ports",
                   .check = check_with(&parse_u16)},
              }},
         [](Reader& in) {
             Cmd::Sim sim;
             sim.units = in.words<UnitArg>("units");
             in.value_into(sim.protocol, "protocol", &parse_dialect);
             in.value_into(sim.bind, "bind", &parse_ip);
             in.value_into(sim.port, "port", &parse_u16);
             // Concerns port and units together, so no check on a single argument can do it and it
             // runs after both are read. An earlier failure is kept, being the first one.
             if (auto failure = check_sim_ports(sim); failure && !in.failure()) {
                 in.fail(*failure);
             }
             return sim;
         }},
    };
    return rows;
}

}  // namespace

// Made anew on each call: parse_cli uses one copy to parse and, if reading fails, another to word
// the error.
parser::CommandDef cli_command() {
    return {
        .name = "kavrel",
        .about = "Control Borvane KAVREL PRO wireless audio units",
        .after_help = "Run kavrel without a command to open the app.",
        .version = std::string(kavrel::VERSION),
        .args = global_options(),
        .subcommands = definitions(commands()),
        .subcommand_required = true,
    };
}

// Gives either the record to run or an Output to show instead; parse errors and errors found while
// reading take the same way out.
std::variant<Cli, parser::Output> parse_cli(std::span<const std::string> args) {
    auto outcome = parser::parse(cli_command(), args);
    if (auto* output = std::get_if<parser::Output>(&outcome)) {
        return std::move(*output);
    }
    const auto& matches = std::get<parser::Matches>(outcome);
    // path holds one entry per level: for "kavrel set UNIT mute on" these are the program, set and
    // mute. The front one carries the global options.
    Reader top(matches.path.front());
    Cli cli;
    cli.trace = top.flag("trace");
    // Capped before the cast: 256 repeats would otherwise wrap to 0 and turn the logging back
    // down.
    cli.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(top.count("verbose"), 255));
    cli.dialect = top.maybe<proto::Dialect>("dialect", &parse_dialect);
    cli.xpico.xpico_user = top.text("xpico_user");
    cli.xpico.xpico_password = top.text("xpico_password");
    top.value_into(cli.xpico.http_port, "http_port", &parse_u16);
    // Skips the top level just read. The command is read even after a failed global option, and
    // the test below decides which failure counts.
    auto cmd = read_row(commands(), std::span(matches.path).subspan(1));
    if (top.failure() || !cmd) {
        // Formatted against a fresh definition, like any other argument error.
        const auto program = parser::program_name(args.empty() ? "kavrel" : args.front());
        // A top-level failure goes first, and cmd.error() is touched only without one: with one,
        // cmd may hold a value and have no error to read.
        const auto& failure = top.failure() ? *top.failure() : cmd.error();
        return parser::error(cli_command(), program, failure.path, failure.message);
    }
    cli.cmd = {std::move(*cmd)};
    return cli;
}

}  // namespace kavrel::cli
