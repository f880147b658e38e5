#include "cli/wifi_args.hpp"

#include <fmt/format.h>

#include "cli/parser/reader.hpp"

namespace kavrel::cli {

namespace {

using parser::Arg;
using parser::CommandDef;
using Kind = parser::Arg::Kind;

Arg flag(std::string id, std::string help = {}) {
    auto long_name = id;
    for (auto& c : long_name) {
        c = c == '_' ? '-' : c;
    }
    return {.id = std::move(id),
            .long_name = std::move(long_name),
            .kind = Kind::Flag,
            .help = std::move(help)};
}

Arg option(std::string id, std::string value_name, std::string help = {}) {
    auto long_name = id;
    return {.id = std::move(id),
            .long_name = std::move(long_name),
            .value_name = std::move(value_name),
            .help = std::move(help)};
}

// The units a subcommand changes: addresses, or --all.
void add_units(std::vector<Arg>& args) {
    args.push_back({.id = "targets",
                    .value_name = "TARGETS",
                    .positional = true,
                    .multiple = true,
                    .help = "Unit addresses (IP or IP:PORT)"});
    auto all = flag("all", "Every unit that answers discovery on this network");
    all.conflicts = {"targets"};
    args.push_back(std::move(all));
}

Arg no_reboot() {
    return flag("no_reboot",
                "Don't restart the module afterwards (the change waits for the next restart)");
}

std::vector<Arg> network_args() {
    std::vector<Arg> args;
    add_units(args);
    auto ssid = option("ssid", "SSID");
    ssid.required = true;
    args.push_back(std::move(ssid));
    auto passphrase = option("passphrase", "PASSPHRASE");
    passphrase.env = "KAVREL_WIFI_PASSPHRASE";
    passphrase.secret = true;
    args.push_back(std::move(passphrase));
    auto security = option("security", "SECURITY");
    security.defaults = default_text(NetworkArgs{}.security);
    security.possible_values = words<SecurityArg>();
    security.check = check_word<SecurityArg>();
    args.push_back(std::move(security));
    auto encryption =
        option("encryption", "ENCRYPTION", "Defaults to ccmp for WPA2 and tkip for WPA");
    encryption.possible_values = words<EncryptionArg>();
    encryption.check = check_word<EncryptionArg>();
    args.push_back(std::move(encryption));
    args.push_back(no_reboot());
    return args;
}

Units read_units(Reader& in) {
    return {.targets = in.texts("targets"), .all = in.flag("all")};
}

NetworkArgs read_network(Reader& in) {
    NetworkArgs network;
    network.ssid = in.text("ssid");
    network.passphrase = in.maybe_text("passphrase");
    network.security = in.word<SecurityArg>("security");
    network.encryption = in.maybe_word<EncryptionArg>("encryption");
    return network;
}

}  // namespace

void add_wifi_subcommands(CommandDef& wifi) {
    auto scan_wait = option("wait", "WAIT");
    scan_wait.defaults = default_text(WifiCmd::Scan{}.wait);
    scan_wait.check = check_with(&parse_u64);

    std::vector<Arg> forget_args;
    add_units(forget_args);
    auto forget_ssid = option("ssid", "SSID");
    forget_ssid.required = true;
    forget_args.push_back(std::move(forget_ssid));
    forget_args.push_back(no_reboot());

    std::vector<Arg> apply_args{{.id = "file",
                                 .value_name = "FILE",
                                 .positional = true,
                                 .required = true,
                                 .any_bytes = true,
                                 .help = "The file, e.g. wifi.toml"}};
    add_units(apply_args);
    apply_args.push_back(no_reboot());

    std::vector<Arg> ap_args;
    add_units(ap_args);
    auto ap_passphrase =
        option("passphrase", "PASSPHRASE", "New WPA2 password, 8 to 63 characters");
    ap_passphrase.env = "KAVREL_AP_PASSPHRASE";
    ap_passphrase.secret = true;
    ap_passphrase.conflicts = {"open"};
    ap_args.push_back(std::move(ap_passphrase));
    auto open =
        flag("open", "Remove the password, so anyone in range can join (how the units ship)");
    open.conflicts = {"passphrase"};
    ap_args.push_back(std::move(open));
    ap_args.push_back(option("ssid", "SSID", "New name for the access point (one unit at a time)"));

    auto state = Arg{.id = "state",
                     .value_name = "STATE",
                     .positional = true,
                     .required = true,
                     .possible_values = words<OnOff>(),
                     .check = check_word<OnOff>()};

    wifi.subcommands = {
        {.name = "status",
         .about = "Module firmware, its own access point and its connection to your network",
         .args = {parser::target_arg()}},
        {.name = "scan",
         .about = "List the networks the module can see",
         .args = {parser::target_arg(), std::move(scan_wait)}},
        {.name = "join",
         .about = "Make units join one Wi-Fi network (replaces their saved networks; the module "
                  "restarts)",
         .args = network_args()},
        {.name = "add",
         .about = "Save one more network for units to join when it is in range, keeping the "
                  "others (at most 4 per unit; the module restarts)",
         .args = network_args()},
        {.name = "forget",
         .about = "Delete a saved network from units (the module restarts)",
         .args = std::move(forget_args)},
        {.name = "apply",
         .about = "Give units the networks (and access point password) listed in a file; see "
                  "`wifi template`",
         .args = std::move(apply_args)},
        {.name = "template", .about = "Print a commented example file for `wifi apply`"},
        {.name = "ap",
         .about = "Set or remove the password of units' own access points, or rename one. Takes "
                  "effect at once; a computer joined to that access point is disconnected",
         .args = std::move(ap_args)},
        {.name = "ssid-visible",
         .about = "Show or hide the SSID of the unit's own access point",
         .args = {parser::target_arg(), std::move(state)}},
        {.name = "export",
         .about = "Print the module's configuration (or status) as XML. Passwords are not "
                  "included",
         .args = {parser::target_arg(),
                  option("group", "GROUP",
                         "Only these groups, e.g. \"Access Point:ap0\" or \"WLAN Profile;Radio\""),
                  flag("status", "Export status instead of configuration")}},
        {.name = "reboot", .about = "Restart the Wi-Fi module", .args = {parser::target_arg()}},
    };
}

std::expected<WifiCmd, std::string> read_wifi(const parser::Level& sub) {
    Reader in(sub);
    const auto& name = in.name();
    WifiCmd cmd;
    if (name == "status") {
        cmd.value = WifiCmd::Status{in.text("target")};
    } else if (name == "scan") {
        WifiCmd::Scan scan;
        scan.target = in.text("target");
        in.value_into(scan.wait, "wait", &parse_u64);
        cmd.value = std::move(scan);
    } else if (name == "join" || name == "add") {
        auto units = read_units(in);
        auto network = read_network(in);
        const bool no_reboot = in.flag("no_reboot");
        if (name == "join") {
            cmd.value = WifiCmd::Join{std::move(units), std::move(network), no_reboot};
        } else {
            cmd.value = WifiCmd::Add{std::move(units), std::move(network), no_reboot};
        }
    } else if (name == "forget") {
        auto units = read_units(in);
        auto ssid = in.text("ssid");
        cmd.value = WifiCmd::Forget{std::move(units), std::move(ssid), in.flag("no_reboot")};
    } else if (name == "apply") {
        std::filesystem::path file(in.text("file"));
        auto units = read_units(in);
        cmd.value = WifiCmd::Apply{std::move(file), std::move(units), in.flag("no_reboot")};
    } else if (name == "template") {
        cmd.value = WifiCmd::Template{};
    } else if (name == "ap") {
        auto units = read_units(in);
        auto passphrase = in.maybe_text("passphrase");
        cmd.value = WifiCmd::Ap{std::move(units), std::move(passphrase), in.flag("open"),
                                in.maybe_text("ssid")};
    } else if (name == "ssid-visible") {
        auto target = in.text("target");
        cmd.value = WifiCmd::SsidVisible{std::move(target), in.word<OnOff>("state")};
    } else if (name == "export") {
        auto target = in.text("target");
        auto group = in.maybe_text("group");
        cmd.value = WifiCmd::Export{std::move(target), std::move(group), in.flag("status")};
    } else if (name == "reboot") {
        cmd.value = WifiCmd::Reboot{in.text("target")};
    } else {
        return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", name));
    }
    if (in.failure()) {
        return std::unexpected(*in.failure());
    }
    return cmd;
}

}  // namespace kavrel::cli
