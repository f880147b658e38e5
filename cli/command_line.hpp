// The kavrel command line: every command, subcommand and option, and the records a parsed
// command line becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "cli/parser/parser.hpp"
#include "cli/parser/values.hpp"
#include "cli/wifi_args.hpp"
#include "proto/version.hpp"

namespace kavrel::cli {

inline constexpr std::string_view XPICO_PASSWORD_ENV = "KAVREL_XPICO_PASSWORD";

// The login to the units' Wi-Fi modules.
struct XpicoArgs {
    std::string xpico_user;
    std::string xpico_password;
    std::uint16_t http_port = 80;
    friend bool operator==(const XpicoArgs&, const XpicoArgs&) = default;
};

// How to look for units.
struct DiscoverArgs {
    double time = 3;                         // seconds to listen
    std::vector<std::string> query_targets;  // empty: broadcast
    friend bool operator==(const DiscoverArgs&, const DiscoverArgs&) = default;
};

// The one setting `set` changes.
struct Setting {
    struct Channel {
        std::uint8_t channel;
        friend bool operator==(const Channel&, const Channel&) = default;
    };
    struct Tpc {
        std::int8_t value;
        friend bool operator==(const Tpc&, const Tpc&) = default;
    };
    struct Delay {
        std::string value;  // as typed; the set command reads it
        friend bool operator==(const Delay&, const Delay&) = default;
    };
    struct Mute {
        OnOff state;
        friend bool operator==(const Mute&, const Mute&) = default;
    };
    struct Zone {
        ZoneArg zone;
        friend bool operator==(const Zone&, const Zone&) = default;
    };
    struct RxAttenuator {
        OnOff state;
        friend bool operator==(const RxAttenuator&, const RxAttenuator&) = default;
    };
    struct AutoReboot {
        OnOff state;
        friend bool operator==(const AutoReboot&, const AutoReboot&) = default;
    };

    std::variant<Channel, Tpc, Delay, Mute, Zone, RxAttenuator, AutoReboot> value;

    friend bool operator==(const Setting&, const Setting&) = default;
};

// The chosen subcommand. Unit addresses stay text: each command reads them when it uses them.
struct Cmd {
    struct Discover {
        DiscoverArgs discover;
        friend bool operator==(const Discover&, const Discover&) = default;
    };
    struct Status {
        std::vector<std::string> targets;
        DiscoverArgs discover;
        bool no_names = false;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Watch {
        std::string target;
        friend bool operator==(const Watch&, const Watch&) = default;
    };
    struct Set {
        std::string target;
        Setting setting;
        bool force = false;
        friend bool operator==(const Set&, const Set&) = default;
    };
    struct Identify {
        std::vector<std::string> targets;
        friend bool operator==(const Identify&, const Identify&) = default;
    };
    struct Link {
        std::string tx;
        std::vector<std::string> receivers;
        std::uint64_t timeout = 60;  // seconds
        friend bool operator==(const Link&, const Link&) = default;
    };
    struct Unlink {
        std::vector<std::string> targets;
        friend bool operator==(const Unlink&, const Unlink&) = default;
    };
    struct LinkingMode {
        std::string target;
        OnOff state;
        friend bool operator==(const LinkingMode&, const LinkingMode&) = default;
    };
    struct Dravel {
        std::string target;
        OnOff state;
        friend bool operator==(const Dravel&, const Dravel&) = default;
    };
    struct Reboot {
        std::string target;
        friend bool operator==(const Reboot&, const Reboot&) = default;
    };
    struct Channels {
        std::optional<std::string> target;
        std::optional<ZoneArg> zone;
        friend bool operator==(const Channels&, const Channels&) = default;
    };
    struct Name {
        std::string target;
        std::optional<std::string> new_name;
        friend bool operator==(const Name&, const Name&) = default;
    };
    struct Wifi {
        WifiCmd cmd;
        friend bool operator==(const Wifi&, const Wifi&) = default;
    };
    struct Raw {
        std::string target;
        std::string hex;
        double listen = 2;  // seconds
        friend bool operator==(const Raw&, const Raw&) = default;
    };
    struct Sim {
        std::vector<UnitArg> units = {UnitArg::Tx, UnitArg::Rx};
        proto::Dialect protocol = proto::Dialect::V4_0;
        boost::asio::ip::address bind = boost::asio::ip::address_v4::loopback();
        std::uint16_t port = 10001;
        friend bool operator==(const Sim&, const Sim&) = default;
    };

    std::variant<Discover, Status, Watch, Set, Identify, Link, Unlink, LinkingMode, Dravel, Reboot,
                 Channels, Name, Wifi, Raw, Sim>
        value;

    friend bool operator==(const Cmd&, const Cmd&) = default;
};

// The whole parsed command line.
struct Cli {
    bool trace = false;
    std::uint8_t verbose = 0;
    std::optional<proto::Dialect> dialect;
    XpicoArgs xpico;
    Cmd cmd;
    friend bool operator==(const Cli&, const Cli&) = default;
};

// The complete definition: the command, its global options and every subcommand.
parser::CommandDef cli_command();

// The process arguments (program path first) as a Cli, or the text to print instead: help,
// the version, or an argument error.
std::variant<Cli, parser::Output> parse_cli(std::span<const std::string> args);

}  // namespace kavrel::cli
