/*
 * Holds the table of `wifi` subcommands, in which every row pairs a definition for the parser with
 * a function that turns the parsed values into one `WifiCmd` alternative. The two halves meet only
 * through the argument ids: a reader must ask for the same string the definition declares, and the
 * compiler does not check that. Required values, conflicts and word lists are declared in the
 * definitions, and the readers do not check them again. Subcommands that change several units
 * share the helpers for units and networks, on both the defining and the reading side.
 */
#include "cli/wifi_args.hpp"

namespace kavrel::cli {

namespace {

using parser::Arg;
using Kind = parser::Arg::Kind;

// The id keeps its underscores for the readers, while the option's name gets hyphens: `no_reboot`
// is typed as `--no-reboot` but read as `in.flag("no_reboot")`.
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

// Unlike `flag`, this uses the id unchanged as the long name, so an underscore in an id would show
// on the command line. It sets no kind and so relies on the default of `Arg`.
Arg option(std::string id, std::string value_name, std::string help = {}) {
    auto long_name = id;
    return {.id = std::move(id),
            .long_name = std::move(long_name),
            .value_name = std::move(value_name),
            .help = std::move(help)};
}

// The units a subcommand changes: addresses, or --all.
void add_units(std::vector<Arg>& args) {
    // Not marked as required, because `--all` may stand in for it. When both are missing, it is
    // `resolve` in wifi_apply.cpp that refuses.
    args.push_back({.id = "targets",
                    .value_name = "TARGETS",
                    .positional = true,
                    .multiple = true,
                    .help = "Unit addresses (IP or IP:PORT)"});
    auto all = flag("all", "Every unit that answers discovery on this network");
    all.conflicts = {"targets"};
    args.push_back(std::move(all));
}

// Offered by join, add, forget and apply. The access point command goes without it, as its change
// takes effect at once.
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
    // Not required at this stage: a network with security none has no pass phrase. Whether one is
    // needed depends on the security and is checked in `network()`.
    auto passphrase = option("passphrase", "PASSPHRASE");
    // Differs from the variable of `ap`, so a pass phrase set for joining a network is not taken
    // as a unit's own access point password.
    passphrase.env = "KAVREL_WIFI_PASSPHRASE";
    passphrase.secret = true;
    args.push_back(std::move(passphrase));
    auto security = option("security", "SECURITY");
    // Taken from the record's own initializer, so the default of the command line and that of
    // `NetworkArgs` cannot drift apart.
    security.defaults = default_text(NetworkArgs{}.security);
    security.possible_values = words<SecurityArg>();
    security.check = check_word<SecurityArg>();
    args.push_back(std::move(security));
    // Has no default value on purpose: absence must reach `network()`, which then picks tkip for
    // WPA and ccmp otherwise. A fixed default here would override that choice.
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

// The `maybe_` calls keep "not given" apart from a value, which matters for the pass phrase and
// the encryption. The security has a default and can be read directly.
NetworkArgs read_network(Reader& in) {
    NetworkArgs network;
    network.ssid = in.text("ssid");
    network.passphrase = in.maybe_text("passphrase");
    network.security = in.word<SecurityArg>("security");
    network.encryption = in.maybe_word<EncryptionArg>("encryption");
    return network;
}

std::vector<Arg> forget_args() {
    std::vector<Arg> args;
    add_units(args);
    auto ssid = option("ssid", "SSID");
    ssid.required = true;
    args.push_back(std::move(ssid));
    args.push_back(no_reboot());
    return args;
}

std::vector<Arg> apply_args() {
    // The file must be declared before the units: both are positional and the units take any
    // number of words. `apply wifi.toml A B` thus gives the file wifi.toml and the targets A and
    // B. A path need not be valid UTF-8, hence `any_bytes`.
    std::vector<Arg> args{{.id = "file",
                           .value_name = "FILE",
                           .positional = true,
                           .required = true,
                           .any_bytes = true,
                           .help = "The file, e.g. wifi.toml"}};
    add_units(args);
    args.push_back(no_reboot());
    return args;
}

// Nothing here is required, so a rename alone is possible. The password and `--open` exclude each
// other, but the new name goes with either.
std::vector<Arg> ap_args() {
    std::vector<Arg> args;
    add_units(args);
    auto passphrase = option("passphrase", "PASSPHRASE", "New WPA2 password, 8 to 63 characters");
    passphrase.env = "KAVREL_AP_PASSPHRASE";
    passphrase.secret = true;
    passphrase.conflicts = {"open"};
    args.push_back(std::move(passphrase));
    auto open =
        flag("open", "Remove the password, so anyone in range can join (how the units ship)");
    open.conflicts = {"passphrase"};
    args.push_back(std::move(open));
    args.push_back(option("ssid", "SSID", "New name for the access point (one unit at a time)"));
    return args;
}

Arg scan_wait() {
    auto wait = option("wait", "WAIT");
    // Comes from the record, so the 5 seconds are written down in one place.
    wait.defaults = default_text(WifiCmd::Scan{}.wait);
    // The reader of `scan` uses the same `parse_u64`, so what passes this check is also what can
    // be read.
    wait.check = check_with(&parse_u64);
    return wait;
}

}  // namespace

const std::vector<Row<decltype(WifiCmd::value)>>& wifi_commands() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::vector<Row<decltype(WifiCmd::value)>> rows{
        {{.name = "status",
          .about = "Module firmware, its own access point and its connection to your network",
          .args = {parser::target_arg()}},
         [](Reader& in) { return WifiCmd::Status{in.text("target")}; }},
        {{.name = "scan",
          .about = "List the networks the module can see",
          .args = {parser::target_arg(), scan_wait()}},
         [](Reader& in) {
             // Only the target is given here, leaving `wait` at its initializer until the next
             // line stores the parsed value in it.
             WifiCmd::Scan scan{in.text("target")};
             in.value_into(scan.wait, "wait", &parse_u64);
             return scan;
         }},
        {{.name = "join",
          .about = "Make units join one Wi-Fi network (replaces their saved networks; the module "
                   "restarts)",
          .args = network_args()},
         [](Reader& in) {
             // `Join` and `Add` have the same fields and arguments; the alternative returned is
             // all that later tells replacing the saved networks from adding to them.
             return WifiCmd::Join{read_units(in), read_network(in), in.flag("no_reboot")};
         }},
        {{.name = "add",
          .about = "Save one more network for units to join when it is in range, keeping the "
                   "others (at most 4 per unit; the module restarts)",
          .args = network_args()},
         [](Reader& in) {
             return WifiCmd::Add{read_units(in), read_network(in), in.flag("no_reboot")};
         }},
        {{.name = "forget",
          .about = "Delete a saved network from units (the module restarts)",
          .args = forget_args()},
         [](Reader& in) {
             return WifiCmd::Forget{read_units(in), in.text("ssid"), in.flag("no_reboot")};
         }},
        {{.name = "apply",
          .about = "Give units the networks (and access point password) listed in a file; see "
                   "`wifi template`",
          .args = apply_args()},
         [](Reader& in) {
             return WifiCmd::Apply{std::filesystem::path(in.text("file")), read_units(in),
                                   in.flag("no_reboot")};
         }},
        {{.name = "template", .about = "Print a commented example file for `wifi apply`"},
         [](Reader&) { return WifiCmd::Template{}; }},
        {{.name = "ap",
          .about = "Set or remove the password of units' own access points, or rename one. Takes "
                   "effect at once; a computer joined to that access point is disconnected",
          .args = ap_args()},
         [](Reader& in) {
             // The values follow the field order of `Ap`. The password and the name have the same
             // type, so swapping them would still compile and would use the password as the
             // visible network name.
             return WifiCmd::Ap{read_units(in), in.maybe_text("passphrase"), in.flag("open"),
                                in.maybe_text("ssid")};
         }},
        {{.name = "ssid-visible",
          .about = "Show or hide the SSID of the unit's own access point",
          .args = {parser::target_arg(), state_arg()}},
         [](Reader& in) {
             return WifiCmd::SsidVisible{in.text("target"), in.word<OnOff>("state")};
         }},
        {{.name = "export",
          .about = "Print the module's configuration (or status) as XML. Passwords are not "
                   "included",
          .args = {parser::target_arg(),
                   option("group", "GROUP",
                          "Only these groups, e.g. \"Access Point:ap0\" or \"WLAN Profile;Radio\""),
                   flag("status", "Export status instead of configuration")}},
         [](Reader& in) {
             return WifiCmd::Export{in.text("target"), in.maybe_text("group"), in.flag("status")};
         }},
        {{.name = "reboot", .about = "Restart the Wi-Fi module", .args = {parser::target_arg()}},
         [](Reader& in) { return WifiCmd::Reboot{in.text("target")}; }},
    };
    return rows;
}

}  // namespace kavrel::cli
