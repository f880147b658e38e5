// The `wifi` subcommands: their definitions for the parser and the record a parsed one becomes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/error.hpp"
#include "cli/parser/reader.hpp"
#include "cli/parser/values.hpp"

namespace kavrel::cli {

// The units a multi-unit subcommand changes: these addresses, or every unit discovery finds.
struct Units {
    std::vector<std::string> targets;
    bool all = false;
    friend bool operator==(const Units&, const Units&) = default;
};

// One network for `join` and `add`.
struct NetworkArgs {
    std::string ssid;
    std::optional<std::string> passphrase;
    SecurityArg security = SecurityArg::Wpa2;
    std::optional<EncryptionArg> encryption;  // absent: chosen by the security

    // The checked network, built as the setup file builds its entries (wifi_setup.cpp); a
    // refusal ends with a hint at the two ways to give a pass phrase.
    Result<client::xpico::WlanNetwork> network() const;

    friend bool operator==(const NetworkArgs&, const NetworkArgs&) = default;
};

struct WifiCmd {
    struct Status {
        std::string target;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Scan {
        std::string target;
        std::uint64_t wait = 5;  // seconds
        friend bool operator==(const Scan&, const Scan&) = default;
    };
    struct Join {
        Units units;
        NetworkArgs network;
        bool no_reboot = false;
        friend bool operator==(const Join&, const Join&) = default;
    };
    struct Add {
        Units units;
        NetworkArgs network;
        bool no_reboot = false;
        friend bool operator==(const Add&, const Add&) = default;
    };
    struct Forget {
        Units units;
        std::string ssid;
        bool no_reboot = false;
        friend bool operator==(const Forget&, const Forget&) = default;
    };
    struct Apply {
        std::filesystem::path file;
        Units units;
        bool no_reboot = false;
        friend bool operator==(const Apply&, const Apply&) = default;
    };
    struct Template {
        friend bool operator==(const Template&, const Template&) = default;
    };
    struct Ap {
        Units units;
        std::optional<std::string> passphrase;
        bool open = false;
        std::optional<std::string> ssid;
        friend bool operator==(const Ap&, const Ap&) = default;
    };
    struct SsidVisible {
        std::string target;
        OnOff state = OnOff::On;
        friend bool operator==(const SsidVisible&, const SsidVisible&) = default;
    };
    struct Export {
        std::string target;
        std::optional<std::string> group;
        bool status = false;
        friend bool operator==(const Export&, const Export&) = default;
    };
    struct Reboot {
        std::string target;
        friend bool operator==(const Reboot&, const Reboot&) = default;
    };

    std::variant<Status, Scan, Join, Add, Forget, Apply, Template, Ap, SsidVisible, Export, Reboot>
        value;

    friend bool operator==(const WifiCmd&, const WifiCmd&) = default;
};

// The subcommands of `wifi`, one row each: the definition and the reading into its record.
const std::vector<Row<decltype(WifiCmd::value)>>& wifi_commands();

}  // namespace kavrel::cli
