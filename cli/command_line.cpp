#include "cli/command_line.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/parser/reader.hpp"
#include "client/xpico.hpp"
#include "proto/channels.hpp"

namespace kavrel::cli {

namespace {

using parser::Arg;
using parser::CommandDef;
using Kind = parser::Arg::Kind;

Arg targets(std::string help = {}) {
    return {.id = "targets",
            .value_name = "TARGETS",
            .positional = true,
            .multiple = true,
            .required = true,
            .help = std::move(help)};
}

Arg state() {
    return {.id = "state",
            .value_name = "STATE",
            .positional = true,
            .required = true,
            .possible_values = words<OnOff>(),
            .check = check_word<OnOff>()};
}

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

CommandDef set_command() {
    CommandDef set{.name = "set", .about = "Change a setting", .subcommand_required = true};
    set.args = {
        parser::target_arg(),
        {.id = "force",
         .long_name = "force",
         .kind = Kind::Flag,
         .help = "Skip the channel-plan checks"},
    };
    const auto one = [](std::string name, std::string about, Arg arg) {
        return CommandDef{
            .name = std::move(name), .about = std::move(about), .args = {std::move(arg)}};
    };
    set.subcommands = {
        one("channel", fmt::format("5 GHz channel: {}", fmt::join(proto::channels::CHANNELS, " ")),
            {.id = "channel",
             .value_name = "CHANNEL",
             .positional = true,
             .required = true,
             .check = check_with(&parse_u8)}),
        one("tpc",
            fmt::format("Transmit power, {} to {} (TX and RP only)", proto::channels::TPC_MIN,
                        proto::channels::TPC_MAX),
            {.id = "value",
             .value_name = "VALUE",
             .positional = true,
             .required = true,
             .negative_numbers = true,
             .check = check_with(&parse_i8)}),
        one("delay",
            "Audio delay: \"12.5ms\", \"600\" or \"600spl\" (samples), \"10m\", \"33ft\", or "
            "\"on\"/\"off\"",
            {.id = "value", .value_name = "VALUE", .positional = true, .required = true}),
        one("mute", "", state()),
        one("zone", "Regulatory region. Only use the one you are actually in",
            {.id = "zone",
             .value_name = "ZONE",
             .positional = true,
             .required = true,
             .possible_values = words<ZoneArg>(),
             .check = check_word<ZoneArg>()}),
        one("rx-attenuator", "Receiver input attenuator (for very short distances)", state()),
        one("auto-reboot", "", state()),
    };
    return set;
}

CommandDef sim_command() {
    return {
        .name = "sim",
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
            },
    };
}

Setting read_setting(Reader& in) {
    const auto& name = in.name();
    if (name == "channel") {
        return {Setting::Channel{in.value<std::uint8_t>("channel", &parse_u8, 0)}};
    }
    if (name == "tpc") {
        return {Setting::Tpc{in.value<std::int8_t>("value", &parse_i8, 0)}};
    }
    if (name == "delay") {
        return {Setting::Delay{in.text("value")}};
    }
    if (name == "mute") {
        return {Setting::Mute{in.word<OnOff>("state")}};
    }
    if (name == "zone") {
        return {Setting::Zone{in.word<ZoneArg>("zone")}};
    }
    if (name == "rx-attenuator") {
        return {Setting::RxAttenuator{in.word<OnOff>("state")}};
    }
    if (name == "auto-reboot") {
        return {Setting::AutoReboot{in.word<OnOff>("state")}};
    }
    in.fail(fmt::format("the subcommand '{}' wasn't recognized", name));
    return {};
}

DiscoverArgs read_discover(Reader& in) {
    DiscoverArgs discover;
    in.value_into(discover.time, "time", &parse_seconds);
    discover.query_targets = in.texts("query_targets");
    return discover;
}

// Ports for every unit from the first one on; the last must still be a port.
std::optional<std::string> check_sim_ports(const Cmd::Sim& sim) {
    if (sim.port == 0 || sim.units.empty()) {
        return std::nullopt;
    }
    const auto last = std::uint32_t{sim.port} + static_cast<std::uint32_t>(sim.units.size() - 1);
    if (last <= std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    return fmt::format(
        "invalid value '{}' for '--port <PORT>': {} units need the ports {} to {}, past 65535",
        sim.port, sim.units.size(), sim.port, last);
}

struct Failure {
    std::vector<std::string> path;
    std::string message;
};

std::expected<Cmd, Failure> read_cmd(const parser::Matches& matches) {
    if (matches.path.size() < 2) {
        return std::unexpected(Failure{{}, "a subcommand is required but one was not provided"});
    }
    const auto& name = matches.path[1].name;
    Reader in(matches.path[1]);
    Cmd cmd;
    std::vector<std::string> failed_at{name};
    const auto below = [&]() -> std::optional<Reader> {
        if (matches.path.size() < 3) {
            in.fail("a subcommand is required but one was not provided");
            return std::nullopt;
        }
        return Reader(matches.path[2]);
    };
    if (name == "discover") {
        cmd.value = Cmd::Discover{read_discover(in)};
    } else if (name == "status") {
        auto targets = in.texts("targets");
        auto discover = read_discover(in);
        cmd.value = Cmd::Status{std::move(targets), std::move(discover), in.flag("no_names")};
    } else if (name == "watch") {
        cmd.value = Cmd::Watch{in.text("target")};
    } else if (name == "set") {
        auto target = in.text("target");
        const bool force = in.flag("force");
        if (auto sub = below()) {
            auto setting = read_setting(*sub);
            if (sub->failure()) {
                return std::unexpected(Failure{{name, sub->name()}, *sub->failure()});
            }
            cmd.value = Cmd::Set{std::move(target), std::move(setting), force};
        }
    } else if (name == "identify") {
        cmd.value = Cmd::Identify{in.texts("targets")};
    } else if (name == "link") {
        Cmd::Link link;
        link.tx = in.text("tx");
        link.receivers = in.texts("receivers");
        in.value_into(link.timeout, "timeout", &parse_u64);
        cmd.value = std::move(link);
    } else if (name == "unlink") {
        cmd.value = Cmd::Unlink{in.texts("targets")};
    } else if (name == "linking-mode") {
        auto target = in.text("target");
        cmd.value = Cmd::LinkingMode{std::move(target), in.word<OnOff>("state")};
    } else if (name == "dravel") {
        auto target = in.text("target");
        cmd.value = Cmd::Dravel{std::move(target), in.word<OnOff>("state")};
    } else if (name == "reboot") {
        cmd.value = Cmd::Reboot{in.text("target")};
    } else if (name == "channels") {
        auto target = in.maybe_text("target");
        cmd.value = Cmd::Channels{std::move(target), in.maybe_word<ZoneArg>("zone")};
    } else if (name == "name") {
        auto target = in.text("target");
        cmd.value = Cmd::Name{std::move(target), in.maybe_text("new_name")};
    } else if (name == "wifi") {
        if (auto sub = below()) {
            auto wifi = read_wifi(matches.path[2]);
            if (!wifi) {
                return std::unexpected(Failure{{name, sub->name()}, wifi.error()});
            }
            cmd.value = Cmd::Wifi{std::move(*wifi)};
        }
    } else if (name == "raw") {
        Cmd::Raw raw;
        raw.target = in.text("target");
        raw.hex = in.text("hex");
        in.value_into(raw.listen, "listen", &parse_seconds);
        cmd.value = std::move(raw);
    } else if (name == "sim") {
        Cmd::Sim sim;
        sim.units = in.words<UnitArg>("units");
        in.value_into(sim.protocol, "protocol", &parse_dialect);
        in.value_into(sim.bind, "bind", &parse_ip);
        in.value_into(sim.port, "port", &parse_u16);
        if (auto failure = check_sim_ports(sim); failure && !in.failure()) {
            in.fail(*failure);
        }
        cmd.value = std::move(sim);
    } else {
        return std::unexpected(
            Failure{{}, fmt::format("the subcommand '{}' wasn't recognized", name)});
    }
    if (in.failure()) {
        return std::unexpected(Failure{std::move(failed_at), *in.failure()});
    }
    return cmd;
}

}  // namespace

parser::CommandDef cli_command() {
    CommandDef root{
        .name = "kavrel",
        .about = "Control Borvane KAVREL PRO wireless audio units",
        .after_help = "Run kavrel without a command to open the app.",
        .version = KAVREL_VERSION,
        .args = global_options(),
        .subcommand_required = true,
    };
    auto status_args = std::vector<Arg>{targets("Unit addresses (IP or IP:PORT)")};
    status_args.front().required = false;
    for (auto& arg : discover_options()) {
        status_args.push_back(std::move(arg));
    }
    status_args.push_back({.id = "no_names",
                           .long_name = "no-names",
                           .kind = Kind::Flag,
                           .help = "Don't read unit names from the Wi-Fi modules"});

    CommandDef wifi{.name = "wifi",
                    .about = "Wi-Fi module setup: the networks units join, their own access point",
                    .subcommand_required = true};
    add_wifi_subcommands(wifi);

    root.subcommands = {
        {.name = "discover", .about = "Find units on the network", .args = discover_options()},
        {.name = "status",
         .about = "Show units' status and how they are linked (all discovered units if none are "
                  "given)",
         .args = std::move(status_args)},
        {.name = "watch",
         .about = "Stay connected to a unit and print every change (Ctrl-C to stop)",
         .args = {parser::target_arg()}},
        set_command(),
        {.name = "identify",
         .about = "Blink units' LEDs so you can find them",
         .args = {targets()}},
        {.name = "link",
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
        {.name = "unlink",
         .about = "Unlink receivers or repeaters from their transmitter",
         .args = {targets()}},
        {.name = "linking-mode",
         .about = "Turn linking mode on or off (like the link button on the unit)",
         .args = {parser::target_arg(), state()}},
        {.name = "dravel",
         .about = "Turn Dravel mode on or off. The unit restarts",
         .args = {parser::target_arg(), state()}},
        {.name = "reboot", .about = "Restart a unit", .args = {parser::target_arg()}},
        {.name = "channels",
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
        {.name = "name",
         .about = "Show or change a unit's name (stored on its Wi-Fi module)",
         .args = {parser::target_arg(),
                  {.id = "new_name", .value_name = "NEW_NAME", .positional = true}}},
        std::move(wifi),
        {.name = "raw",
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
        sim_command(),
    };
    return root;
}

std::variant<Cli, parser::Output> parse_cli(std::span<const std::string> args) {
    auto outcome = parser::parse(cli_command(), args);
    if (auto* output = std::get_if<parser::Output>(&outcome)) {
        return std::move(*output);
    }
    const auto& matches = std::get<parser::Matches>(outcome);
    Reader top(matches.path.front());
    Cli cli;
    cli.trace = top.flag("trace");
    cli.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(top.count("verbose"), 255));
    cli.dialect = top.maybe<proto::Dialect>("dialect", &parse_dialect);
    cli.xpico.xpico_user = top.text("xpico_user");
    cli.xpico.xpico_password = top.text("xpico_password");
    top.value_into(cli.xpico.http_port, "http_port", &parse_u16);
    auto cmd = read_cmd(matches);
    if (top.failure() || !cmd) {
        // Formatted against a fresh definition, like any other argument error.
        const auto program = parser::program_name(args.empty() ? "kavrel" : args.front());
        auto failure = top.failure() ? Failure{{}, *top.failure()} : cmd.error();
        return parser::error(cli_command(), program, failure.path, failure.message);
    }
    cli.cmd = std::move(*cmd);
    return cli;
}

}  // namespace kavrel::cli
