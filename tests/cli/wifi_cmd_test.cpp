// The wifi command: its texts, and the real executable against simulated units whose Wi-Fi
// modules run in this process, each on a loopback address of its own and all on one HTTP port,
// as the units of one network are.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/wifi_apply.hpp"
#include "cli/wifi_text.hpp"
#include "client/xpico.hpp"
#include "client/xpico/wifi.hpp"
#include "unit_support.hpp"

namespace kavrel::test {
namespace {

namespace asio = boost::asio;
using client::wifi::RestartOutcome;
using client::wifi::WifiOverview;
using client::wifi::WifiPlan;
using client::wifi::WifiReport;
using client::xpico::AccessPointSettings;
using client::xpico::ScannedNetwork;
using client::xpico::WlanNetwork;

// No pass phrase from the test's own environment either.
const EnvChanges PLAIN = {
    {"KAVREL_LOG", std::nullopt},
    {"NO_COLOR", "1"},
    {"KAVREL_XPICO_PASSWORD", std::nullopt},
    {"KAVREL_WIFI_PASSPHRASE", std::nullopt},
    {"KAVREL_AP_PASSPHRASE", std::nullopt},
};

// The additions go behind the base list, so a variable that PLAIN clears and a step sets is in the
// result twice, the step's value last. The steps that pass a pass phrase through the environment
// depend on that later entry taking effect, so keep this order.
EnvChanges with(EnvChanges env, const EnvChanges& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// ---- texts

TEST(WifiText, StatusLines) {
    // Three overviews cover the ranges of the text: everything known, the opposite choices for the
    // access point, and nothing known at all.
    WifiOverview full;
    full.networks = {"Office", "Stage"};
    full.status = {.build_date = "Aug 12 2016", .channel = "6"};
    full.access_point.ssid = "KAVREL-TX-0001";
    full.access_point.suite = "WPA2";
    full.access_point.visible = true;
    full.station = {
        .connection_state = "Connected", .ssid = "Office", .bssid = "02:00:00:00:01:02"};
    // Copied from the full overview, so that a difference in the text can come from just the three
    // fields changed below.
    WifiOverview open_hidden = full;
    // The odd capitals check that the suite name is compared without regard to case: "nOnE" must
    // still read as "open, no password" and not as the name of a suite.
    open_hidden.access_point.suite = "nOnE";
    open_hidden.access_point.visible = false;
    open_hidden.networks = {};
    // Left as constructed, with no field filled in. Each missing value must print as "?" or
    // "unknown", and the empty list of networks as "none", the same as for a unit known to have
    // none saved.
    WifiOverview unknown;

    struct Row {
        WifiOverview overview;
        std::string text;
    };
    const Row rows[] = {
        {full,
         "module firmware   Aug 12 2016\n"
         "own access point  SSID KAVREL-TX-0001 on channel 6 (visible, WPA2 password)\n"
         "client link       Connected to Office (02:00:00:00:01:02)\n"
         "saved networks    Office, Stage (2 of 4)\n"},
        {open_hidden,
         "module firmware   Aug 12 2016\n"
         "own access point  SSID KAVREL-TX-0001 on channel 6 (hidden, open, no password)\n"
         "client link       Connected to Office (02:00:00:00:01:02)\n"
         "saved networks    none\n"},
        {unknown,
         "module firmware   ?\n"
         "own access point  SSID ? on channel ? (visibility unknown, security unknown)\n"
         "client link       ? to ? (?)\n"
         "saved networks    none\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(cli::wifi_text::status(row.overview), row.text);
    }
}

// Builds a scan result from the values a row cares about. The BSSID is the same for each network,
// so the rows of the table tell them apart by SSID, and the order of the output can be read from
// the first column.
ScannedNetwork seen(std::string ssid, std::optional<std::int32_t> rssi,
                    std::optional<std::uint32_t> channel = 6, std::string flags = "WPA2") {
    return {.ssid = std::move(ssid),
            .bssid = "02:00:00:00:01:01",
            .channel = channel,
            .rssi = rssi,
            .flags = std::move(flags)};
}

// The columns are 32 characters for the SSID, 17 for the BSSID, 4 for the channel and 5 for the
// strength, the last two set to the right after two spaces. Text wider than its column is not cut:
// channel 12345 takes 5 places instead of 4 and moves the rest of its own line by one.
TEST(WifiText, ScanTableSortsByStrengthAndPadsByCharacters) {
    const std::string header =
        "SSID                             BSSID                ch   rssi  flags\n";
    struct Row {
        std::string name;
        std::vector<ScannedNetwork> networks;
        // An empty string here stands for a table that is the header alone, which is still printed
        // when no network was found.
        std::string lines;  // after the header
    };
    // A network without a strength sorts as if it had -200. In the second row that puts B after
    // -70; in the third, C (-200), D (none) and E (-200) count as equal and stay in the order
    // given, which needs a stable sort. Padding counts characters after escaping: "Café 日" is 9
    // bytes but 6 characters, so 26 spaces fill its column. The escaped control text is 30
    // characters long and gets 2. Its literal is split because "\x9b2" would otherwise be read as
    // one longer hex escape.
    const Row rows[] = {
        {"nothing found", {}, ""},
        {"strongest first, none last",
         {seen("A", -50), seen("B", std::nullopt), seen("C", -70)},
         "A                                02:00:00:00:01:01     6    -50  WPA2\n"
         "C                                02:00:00:00:01:01     6    -70  WPA2\n"
         "B                                02:00:00:00:01:01     6         WPA2\n"},
        {"equal strength keeps the module's order",
         {seen("B", -60), seen("A", -60), seen("C", -200), seen("D", std::nullopt),
          seen("E", -200)},
         "B                                02:00:00:00:01:01     6    -60  WPA2\n"
         "A                                02:00:00:00:01:01     6    -60  WPA2\n"
         "C                                02:00:00:00:01:01     6   -200  WPA2\n"
         "D                                02:00:00:00:01:01     6         WPA2\n"
         "E                                02:00:00:00:01:01     6   -200  WPA2\n"},
        {"a wide channel pushes its own line only",
         {seen("A", -40, 12345), seen("B", -41, std::nullopt, "")},
         "A                                02:00:00:00:01:01  12345    -40  WPA2\n"
         "B                                02:00:00:00:01:01          -41  \n"},
        {"32 characters fill the column, more push on",
         {seen(std::string(32, 'x'), 5), seen(std::string(33, 'y'), 4)},
         std::string(32, 'x') + " 02:00:00:00:01:01     6      5  WPA2\n" + std::string(33, 'y') +
             " 02:00:00:00:01:01     6      4  WPA2\n"},
        {"characters, not bytes",
         {seen("Caf\xC3\xA9 \xE6\x97\xA5", -1), seen("", -2)},
         "Caf\xC3\xA9 \xE6\x97\xA5                           02:00:00:00:01:01     6     -1  WPA2\n"
         "                                 02:00:00:00:01:01     6     -2  WPA2\n"},
        {"control characters are escaped, not sent to the terminal",
         {seen("\x1b]0;x\x07\x7f\xC2\x9b"
               "2J\\",
               -1)},
         "\\u{1b}]0;x\\u{7}\\u{7f}\\u{9b}2J\\   02:00:00:00:01:01     6     -1  WPA2\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(cli::wifi_text::scan_table(row.networks), header + row.lines) << row.name;
    }
}

// The expected text is spelled out here in full, so any change to the template has to be made in
// both places. ApplyTheTemplateToTwoUnits feeds the same text back to the command, so it must also
// stay a file that `wifi apply` accepts.
TEST(WifiText, TemplateIsTheCommentedExample) {
    const char* const lines[] = {
        "# Wi-Fi settings for KAVREL PRO units, for `kavrel wifi apply FILE UNIT...` (or "
        "`--all`).",
        "# This file holds passwords in plain text: keep it somewhere private.",
        "",
        "# Networks each unit may join, at most 4. They replace the unit's saved networks.",
        "# While a unit is not connected, its Wi-Fi module looks for each of these in turn and "
        "joins",
        "# the first one it finds. There is no priority order. The module is 2.4 GHz only.",
        "# Leave out every [[network]] to keep the saved networks and only change [access_point].",
        "",
        "[[network]]",
        "ssid = \"Venue Wi-Fi\"",
        "passphrase = \"stage lock tip\"",
        "# security = \"wpa2\"       # wpa2 (the default), wpa or none",
        "# encryption = \"ccmp\"     # ccmp (the default for wpa2), tkip (the default for wpa) or "
        "both",
        "",
        "[[network]]",
        "ssid = \"Office\"",
        "passphrase = \"desk gate cloud\"",
        "",
        "# Optional: each unit's own access point (the one it serves at 192.168.0.1).",
        "# Units ship with it open. A password takes effect at once, before the restart.",
        "# If you lose the password, you can only reach a unit through a saved network.",
        "[access_point]",
        "passphrase = \"amber fox run\"   # WPA2, 8 to 63 characters",
        "# open = true                  # instead: remove the password again",
    };
    // Each line gets its own line end, the last one included, so the template has to end with a
    // newline.
    std::string text;
    for (const auto* line : lines) {
        text += line;
        text += '\n';
    }
    EXPECT_EQ(cli::wifi_text::TEMPLATE, text);
    // The constant and the printed text are checked separately: the command must write the
    // template as it is, with nothing added before or after it and nothing on standard error.
    const auto f = run_kavrel({"wifi", "template"}, PLAIN);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, text);
    EXPECT_EQ(f.err, "");
}

// Without a second argument the pass phrase is Keep, meaning that the security of the access point
// is not part of the change. Open removes the password, and a string sets one.
AccessPointSettings settings(
    std::optional<std::string> ssid,
    AccessPointSettings::Passphrase passphrase = AccessPointSettings::Keep{}) {
    AccessPointSettings out;
    out.ssid = std::move(ssid);
    out.passphrase = std::move(passphrase);
    return out;
}

// The name comes first, then the security, joined with a comma. Settings that change nothing give
// an empty text. A name is quoted and its own quotes escaped, while a pass phrase is reduced to
// "password set (WPA2)", so the text may go to a terminal or a log.
TEST(WifiApplyText, DescribeApNamesTheChangeButNeverThePassword) {
    struct Row {
        AccessPointSettings settings;
        std::string text;
    };
    const Row rows[] = {
        {settings(std::nullopt), ""},
        {settings("Stage \"B\""), "renamed to \"Stage \\\"B\\\"\""},
        {settings(std::nullopt, AccessPointSettings::Open{}), "open (no password)"},
        {settings(std::nullopt, "zqsecret1"), "password set (WPA2)"},
        {settings("Stage", "zqsecret1"), "renamed to \"Stage\", password set (WPA2)"},
        {settings("Stage", AccessPointSettings::Open{}),
         "renamed to \"Stage\", open (no password)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(cli::describe_ap(row.settings), row.text);
    }
}

// The lines come in a fixed order: the note about leaving the current network, the saved networks,
// the access point, the restart, and last the lost connection. Each is left out when the plan or
// the report has nothing for it.
TEST(WifiApplyText, ReportLinesInTheirOrder) {
    // Each plan sets just the part that its rows are about. The verb of the saved-networks line
    // comes from the plan: a replaced list prints "saved networks", add prints "added ...;" and
    // forget prints "forgot ...;" in front of it.
    WifiPlan join;
    join.networks = std::vector{WlanNetwork::wpa2("Stage", "zqsecret1")};
    WifiPlan add;
    add.add = WlanNetwork::wpa2("Office", "zqsecret1");
    WifiPlan forget;
    forget.forget = "Office";
    WifiPlan open_ap;
    open_ap.access_point.passphrase = AccessPointSettings::Open{};
    // A copy of the join plan with access point changes on top, so one report has to describe both
    // parts.
    WifiPlan everything = join;
    everything.access_point = settings("Mine", "zqsecret2");

    // The arguments that most rows leave alone come last and default to false. For `saved`, no
    // value and an empty list differ: no value prints no line at all, while an empty list prints
    // "saved networks none".
    const auto report = [](std::optional<std::string> on,
                           std::optional<std::vector<std::string>> saved, RestartOutcome restart,
                           bool checked = false, bool disconnected = false) {
        return WifiReport{.on_network = std::move(on),
                          .saved = std::move(saved),
                          .restart = std::move(restart),
                          .ap_checked = checked,
                          .disconnected = disconnected};
    };
    // One value for each way a restart can end. NotNeeded prints nothing; the others each have a
    // line of their own, and Failed carries the reason that is shown in brackets.
    const RestartOutcome restarted{RestartOutcome::Restarted{}};
    const RestartOutcome skipped{RestartOutcome::Skipped{}};
    const RestartOutcome manual{RestartOutcome::NeedsManual{}};
    const RestartOutcome not_needed{RestartOutcome::NotNeeded{}};
    const RestartOutcome failed{RestartOutcome::Failed{"POST /reboot: 500 Internal Server Error"}};

    // The plan is held by reference, so the plans above have to stay alive, and be declared,
    // before the rows that name them.
    struct Row {
        std::string name;
        const WifiPlan& plan;
        WifiReport report;
        std::vector<std::string> lines;
    };
    // The note appears when the network the unit is on now is missing from the saved list: a unit
    // on Office "1" with just "Stage" saved will lose its link at the restart. The row that goes
    // through the unit's own access point asks for a manual reboot, because the new name and
    // password have cut this computer off before it could send one.
    const Row rows[] = {
        {"join, restarted",
         join,
         report(std::nullopt, std::vector<std::string>{"Stage"}, restarted),
         {"U: saved networks \"Stage\"", "U: Wi-Fi module restarting (about 20 s)"}},
        {"join, leaving a network",
         join,
         report("Office \"1\"", std::vector<std::string>{"Stage"}, skipped),
         {"U: note: the unit is on \"Office \\\"1\\\"\" now and will leave it after the restart; "
          "reach it again on one of its saved networks or its own access point (192.168.0.1)",
          "U: saved networks \"Stage\"",
          "U: takes effect when the Wi-Fi module next restarts (`kavrel wifi reboot U`)"}},
        {"add",
         add,
         report(std::nullopt, std::vector<std::string>{"Stage", "Office"}, restarted),
         {"U: added \"Office\"; saved networks \"Stage\", \"Office\"",
          "U: Wi-Fi module restarting (about 20 s)"}},
        {"forget the last",
         forget,
         report(std::nullopt, std::vector<std::string>{}, failed),
         {"U: forgot \"Office\"; saved networks none",
          "U: the changes are saved, but the Wi-Fi module did not restart (POST /reboot: 500 "
          "Internal Server Error); if the unit does not join the network, switch it off and on"}},
        {"access point only, checked",
         open_ap,
         report(std::nullopt, std::nullopt, not_needed, true),
         {"U: access point open (no password) (checked)"}},
        {"access point through itself",
         open_ap,
         report(std::nullopt, std::nullopt, not_needed, false, true),
         {"U: access point open (no password)",
          "U: this computer was disconnected from the unit's access point"}},
        {"everything through the unit's own access point",
         everything,
         report(std::nullopt, std::vector<std::string>{"Stage"}, manual, false, true),
         {"U: saved networks \"Stage\"", "U: access point renamed to \"Mine\", password set (WPA2)",
          "U: rejoin the access point with its new password and run `kavrel wifi reboot U` (or "
          "power-cycle the unit) so it starts using the saved networks",
          "U: this computer was disconnected from the unit's access point"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(cli::report_lines("U", row.plan, row.report), row.lines) << row.name;
    }
}

// ---- the executable against simulated modules

// Simulated units, one per loopback address, whose Wi-Fi modules share one HTTP port.
class Modules {
  public:
    // The first unit asks for port 0 and gets a free port from the system. The units after it are
    // given that same port on their own loopback addresses, since one --http-port has to reach
    // them all. If a unit does not start, the failure is recorded and the rest are not started.
    explicit Modules(std::size_t count) {
        std::uint16_t port = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Unit i gets loopback number 20 + i, so two units are 20 and 21. ApplyAll below uses
            // 30 and stays clear of them as long as no test here starts more than ten.
            const auto ip = own_loopback(static_cast<unsigned>(20 + i));
            client::sim::SimUnitConfig config;
            config.name = fmt::format("Unit {}", i);
            config.addr = client::Endpoint(ip, 0);
            // For the first unit the port is still 0 here; from the second on it is the one read
            // back below.
            config.web = client::Endpoint(ip, port);
            sims_.push_back(
                std::make_unique<SimInProcess>(std::vector<client::sim::SimUnitConfig>{config}));
            if (!sims_.back()->error().empty()) {
                ADD_FAILURE() << "the simulated unit did not start: " << sims_.back()->error();
                return;
            }
            // The port has to be read back from the running module, as the configuration of the
            // first unit holds just the 0 that asked for one.
            port = sims_.back()->unit(0).web->port();
            ips_.push_back(ip.to_string());
        }
        port_ = port;
    }

    // at() makes the lookup of a unit that did not start throw, instead of reading past the end of
    // the list.
    const std::string& ip(std::size_t i) const { return ips_.at(i); }
    std::string port() const { return std::to_string(port_); }

    // `kavrel --http-port PORT wifi ARGS...`
    Finished wifi(const Args& args, const EnvChanges& env = {}) const {
        // The port goes in front of the word wifi and the caller's arguments behind it, so a step
        // lists just what follows `kavrel wifi`.
        Args all{"--http-port", port(), "wifi"};
        all.insert(all.end(), args.begin(), args.end());
        // The step's variables are laid over PLAIN, so a pass phrase from the shell that runs the
        // tests cannot reach the command, while one that the step sets can.
        return run_kavrel(all, with(PLAIN, env), BOUND);
    }

  private:
    // Held through pointers, so that growing the list moves the pointers and leaves the running
    // units where they are. They run as long as this object lives, which is why each test keeps
    // its Modules until the last command is done.
    std::vector<std::unique_ptr<SimInProcess>> sims_;
    std::vector<std::string> ips_;
    // Set once all units have started; 0 before that.
    std::uint16_t port_ = 0;
};

// One step of a scenario: the command, what it prints and how it ends.
struct WifiStep {
    // The arguments after `wifi`; Modules::wifi() puts the rest in front.
    Args args;
    // Compared for failing steps too: the line of each unit, "FAILED" included, goes to standard
    // output, and just the closing summary goes to standard error.
    std::string out;
    std::string error = {};  // the error line's message; empty for success
    // Variables for this step alone; the next step starts again from PLAIN.
    EnvChanges env = {};
};

// The steps run in order against the same modules, so each one starts from what the earlier ones
// saved or restarted. A step that goes wrong is reported and the run continues, so the first
// failure in the log is the one to look at; those after it may just follow from it.
void run_wifi_steps(const Modules& modules, const std::vector<WifiStep>& steps) {
    for (const auto& step : steps) {
        const auto f = modules.wifi(step.args, step.env);
        const auto what = describe(step.args, f);
        EXPECT_EQ(f.out, step.out) << what;
        if (step.error.empty()) {
            EXPECT_EQ(f.status, 0) << what;
            EXPECT_EQ(f.err, "") << what;
        } else {
            EXPECT_EQ(f.status, 1) << what;
            EXPECT_EQ(f.err, "error: " + step.error + "\n") << what;
        }
    }
}

// Mind the order of the arguments: `ap` comes first here but is printed after the channel. The
// SSID is fixed to the name a simulated unit starts with, so a test that renames the access point
// needs a text of its own.
std::string status_text(const std::string& ap, const std::string& channel, const std::string& link,
                        const std::string& saved) {
    return fmt::format(
        "module firmware   Aug 12 2016\n"
        "own access point  SSID {} on channel {} ({})\n"
        "client link       {}\n"
        "saved networks    {}\n",
        "KAVREL-TX-0001", channel, ap, link, saved);
}

// Starts with the colon, so that the address of the unit is written directly in front of it.
const std::string RESTARTING = ": Wi-Fi module restarting (about 20 s)\n";

// Follows one module from no network to two and back. The channel shows which network it is really
// on: 1 while unconnected, 6 on Venue Wi-Fi, 11 on Office. Adding Office with --no-reboot changes
// the saved list but not the link. Forgetting Venue Wi-Fi then restarts the module, and it comes
// up on Office. Forgetting Office a second time must fail, as nothing of that name is left.
TEST(WifiCommand, JoinAddForgetAndReadTheModuleBack) {
    const Modules modules(1);
    const auto& u = modules.ip(0);
    const std::string venue_link = "Connected to Venue Wi-Fi (02:00:00:00:01:01)";
    const std::string office_link = "Connected to Office (02:00:00:00:01:02)";
    // Expected when the network being forgotten is the one the unit is connected to. It comes
    // before the other lines of the unit, since it warns how to reach the unit afterwards.
    const std::string leaving_venue =
        u +
        ": note: the unit is on \"Venue Wi-Fi\" now and will leave it after the restart; "
        "reach it again on one of its saved networks or its own access point (192.168.0.1)\n";
    run_wifi_steps(
        modules,
        {
            {{"status", u},
             status_text("visible, open, no password", "1", "Disconnected to  ()", "none")},
            {{"join", u, "--ssid", "Venue Wi-Fi", "--passphrase", "zqsecret1"},
             u + ": saved networks \"Venue Wi-Fi\"\n" + u + RESTARTING},
            {{"status", u},
             status_text("visible, open, no password", "6", venue_link, "Venue Wi-Fi (1 of 4)")},
            {{"add", u, "--ssid", "Office", "--no-reboot"},
             u + ": added \"Office\"; saved networks \"Venue Wi-Fi\", \"Office\"\n" + u +
                 ": takes effect when the Wi-Fi module next restarts (`kavrel wifi reboot " + u +
                 "`)\n",
             "",
             {{"KAVREL_WIFI_PASSPHRASE", "zqsecret2"}}},
            {{"status", u},
             status_text("visible, open, no password", "6", venue_link,
                         "Venue Wi-Fi, Office (2 of 4)")},
            {{"forget", u, "--ssid", "Venue Wi-Fi"},
             leaving_venue + u + ": forgot \"Venue Wi-Fi\"; saved networks \"Office\"\n" + u +
                 RESTARTING},
            {{"status", u},
             status_text("visible, open, no password", "11", office_link, "Office (1 of 4)")},
            {{"forget", u, "--ssid", "Office"},
             u +
                 ": note: the unit is on \"Office\" now and will leave it after the restart; "
                 "reach it again on one of its saved networks or its own access point "
                 "(192.168.0.1)\n" +
                 u + ": forgot \"Office\"; saved networks none\n" + u + RESTARTING},
            {{"forget", u, "--ssid", "Office"},
             u + ": FAILED: no saved network is called \"Office\"\n",
             "1 of 1 unit(s) failed: " + u},
            {{"status", u},
             status_text("visible, open, no password", "1", "Disconnected to  ()", "none")},
        });
}

// Fills the module to its limit of four, then tries a fifth name and an already saved one. The
// limit counts names and not calls: "E" is refused, while "C" replaces its own entry and keeps its
// place in the list.
TEST(WifiCommand, AddRefusesAFifthNetworkAndKeepsTheSavedOnes) {
    const Modules modules(1);
    const auto& u = modules.ip(0);
    std::vector<WifiStep> steps;
    std::string saved;
    for (const auto* name : {"A", "B", "C", "D"}) {
        // Grows with each round to match the list the command prints: "A" after the first, then
        // "A", "B", up to all four. The comma is left out while the text is still empty.
        saved += fmt::format("{}\"{}\"", saved.empty() ? "" : ", ", name);
        // Without a restart the module saves the networks but joins none of them, so none of the
        // later steps has to expect a note about leaving a network.
        steps.push_back({{"add", u, "--ssid", name, "--passphrase", "zqsecret1", "--no-reboot"},
                         fmt::format("{0}: added \"{1}\"; saved networks {2}\n{0}: takes effect "
                                     "when the Wi-Fi module next restarts (`kavrel wifi reboot "
                                     "{0}`)\n",
                                     u, name, saved)});
    }
    // The refusal names the networks that are saved, so the user can pick one to forget. That
    // nothing was lost shows in the next step, which still lists all four.
    steps.push_back(
        {{"add", u, "--ssid", "E", "--passphrase", "zqsecret1"},
         u + ": FAILED: saving the network: the module already has 4 saved networks (A, B, C, D); "
             "forget one first\n",
         "1 of 1 unit(s) failed: " + u});
    // Saving under a saved name overwrites it, so a full module takes that.
    steps.push_back(
        {{"add", u, "--ssid", "C", "--passphrase", "zqsecret2"},
         u + ": added \"C\"; saved networks \"A\", \"B\", \"C\", \"D\"\n" + u + RESTARTING});
    run_wifi_steps(modules, steps);
}

// Takes the path a user would: print the template to a file, then apply that file unedited. The
// template's values must therefore be valid as they stand, with its two networks and its access
// point password.
TEST(WifiCommand, ApplyTheTemplateToTwoUnits) {
    const Modules modules(2);
    // The process number in the name keeps test processes that run at the same time out of each
    // other's files.
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / fmt::format("kavrel-wifi-cmd-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto file = (dir / "wifi.toml").string();
    {
        const auto f = run_kavrel({"wifi", "template"}, PLAIN);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before the command below opens it.
        std::ofstream(file) << f.out;
    }
    const auto& a = modules.ip(0);
    const auto& b = modules.ip(1);
    // What one unit prints for the template with a restart. The output for two units is this text
    // twice, in the order of the arguments, because the lines of different units are not mixed.
    const auto applied = [](const std::string& u) {
        return u + ": saved networks \"Venue Wi-Fi\", \"Office\"\n" + u +
               ": access point password set (WPA2) (checked)\n" + u + RESTARTING;
    };
    // Applying the file to the first unit again prints no note about leaving a network: Venue
    // Wi-Fi, which the units joined after the first apply, is still in the new list.
    run_wifi_steps(
        modules,
        {
            {{"apply", file, a, b}, applied(a) + applied(b)},
            {{"status", b},
             status_text("visible, WPA2 password", "6",
                         "Connected to Venue Wi-Fi (02:00:00:00:01:01)",
                         "Venue Wi-Fi, Office (2 of 4)")},
            {{"apply", file, a, "--no-reboot"},
             a + ": saved networks \"Venue Wi-Fi\", \"Office\"\n" + a +
                 ": access point password set (WPA2) (checked)\n" + a +
                 ": takes effect when the Wi-Fi module next restarts (`kavrel wifi reboot " + a +
                 "`)\n"},
        });
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A unit that fails does not stop the ones after it: "abc" is refused between two units that are
// both changed, and the command still ends with status 1 and a summary that counts all three.
TEST(WifiCommand, UnitsOneAfterAnotherWithFailuresReported) {
    const Modules modules(2);
    const auto& a = modules.ip(0);
    const auto& b = modules.ip(1);
    const auto joined = [](const std::string& u) {
        return u + ": saved networks \"Office\"\n" + u + RESTARTING;
    };
    // For a unit that the first step has put on Office. The label repeats the address as it was
    // typed, with its port if it had one.
    const auto again = [](const std::string& u) {
        return u +
               ": note: the unit is on \"Office\" now and will leave it after the restart; "
               "reach it again on one of its saved networks or its own access point "
               "(192.168.0.1)\n" +
               u + ": saved networks \"Venue Wi-Fi\"\n" + u + RESTARTING;
    };
    // In the second step the same unit is named twice. The first pass finds it on Office and
    // prints the note. By the second pass it has restarted onto Venue Wi-Fi, which stays saved, so
    // there is no note. This works just because one unit is finished before the next is started.
    // The 10002 shows up in the label, but the HTTP port still comes from --http-port.
    run_wifi_steps(
        modules,
        {
            {{"join", a, "abc", b, "--ssid", "Office", "--passphrase", "zqsecret1"},
             joined(a) + "abc: FAILED: \"abc\" is not an IP address (or IP:PORT)\n" + joined(b),
             "1 of 3 unit(s) failed: abc"},
            // The same unit twice is changed twice; a port in the text changes nothing.
            {{"join", a + ":10002", a, "--ssid", "Venue Wi-Fi", "--passphrase", "zqsecret1"},
             again(a + ":10002") + a + ": saved networks \"Venue Wi-Fi\"\n" + a + RESTARTING},
        });
}

TEST(WifiCommand, AccessPointChangesAreReadBack) {
    const Modules modules(1);
    const auto& u = modules.ip(0);
    // Like status_text(), but with the SSID left open, because this test renames the access point.
    // The channel stays 1 and the link disconnected throughout, as no network is ever saved here.
    const auto status_of = [&](const std::string& ssid, const std::string& ap) {
        return fmt::format(
            "module firmware   Aug 12 2016\n"
            "own access point  SSID {} on channel 1 ({})\n"
            "client link       Disconnected to  ()\n"
            "saved networks    none\n",
            ssid, ap);
    };
    // No step restarts the module, and each status must already show the change before it. The
    // step without options takes its password from KAVREL_AP_PASSPHRASE. The network's variable is
    // set beside it to "zqno", which at 4 characters is below the minimum of 8, so the step would
    // fail if the command picked up the wrong one.
    run_wifi_steps(
        modules,
        {
            {{"ap", u, "--ssid", "Stage Left"},
             u + ": access point renamed to \"Stage Left\" (checked)\n"},
            {{"status", u}, status_of("Stage Left", "visible, open, no password")},
            {{"ap", u, "--passphrase", "zqsecret1"},
             u + ": access point password set (WPA2) (checked)\n"},
            {{"status", u}, status_of("Stage Left", "visible, WPA2 password")},
            {{"ap", u, "--open", "--ssid", "Back"},
             u + ": access point renamed to \"Back\", open (no password) (checked)\n"},
            {{"status", u}, status_of("Back", "visible, open, no password")},
            {{"ap", u},
             u + ": access point password set (WPA2) (checked)\n",
             "",
             {{"KAVREL_AP_PASSPHRASE", "zqsecret2"}, {"KAVREL_WIFI_PASSPHRASE", "zqno"}}},
            {{"ssid-visible", u, "off"},
             "SSID hidden (takes effect after the module restarts: `kavrel wifi reboot`)\n"},
            {{"status", u}, status_of("Back", "hidden, WPA2 password")},
            {{"ssid-visible", u, "on"},
             "SSID visible (takes effect after the module restarts: `kavrel wifi "
             "reboot`)\n"},
            {{"status", u}, status_of("Back", "visible, WPA2 password")},
        });
}

TEST(WifiCommand, ScanExportAndReboot) {
    const Modules modules(1);
    const auto& u = modules.ip(0);
    // The access point of a fresh module as it is exported: open, so the suite is None and the
    // pass phrase empty. With no network saved, it is the one group in the full export.
    const std::string ap_group =
        "<configgroup name=\"Access Point\" instance=\"ap0\"><configitem "
        "name=\"SSID\"><value>KAVREL-TX-0001</value></configitem><configitem "
        "name=\"Guest\"><value>Enabled</value></configitem><configitem "
        "name=\"Suite\"><value>None</value></configitem><configitem "
        "name=\"Encryption\"><value>CCMP</value></configitem><configitem "
        "name=\"Passphrase\"><value></value></configitem><configitem "
        "name=\"Mode\"><value>Always Up</value></configitem></configgroup>";
    // The records of the settings and of the status differ in their root element, so an export
    // that mixes up the two kinds fails at its first line.
    const std::string config_start =
        "<?xml version=\"1.0\" standalone=\"yes\"?><configrecord version=\"0.1.0.1\">";
    const std::string status_start =
        "<?xml version=\"1.0\" standalone=\"yes\"?><statusrecord version=\"0.1.0.1\">";
    // A wait of 0 keeps the scan from holding up the test; the simulated module has its three
    // networks ready at once. The open network has no flags, so its line ends in the two spaces
    // before that column. The exported profile shows the word Configured, in escaped angle
    // brackets, where the pass phrase was saved. Office is added without a restart, so it takes
    // the separate reboot step before the status shows it as connected.
    run_wifi_steps(
        modules,
        {
            {{"scan", u, "--wait", "0"},
             "scanning for 0 s ...\n"
             "SSID                             BSSID                ch   rssi  flags\n"
             "Venue Wi-Fi                      02:00:00:00:01:01     6    -48  WPA2\n"
             "Office                           02:00:00:00:01:02    11    -63  WPA2\n"
             "Guest                            02:00:00:00:01:03     1    -79  \n"},
            {{"export", u}, config_start + ap_group + "</configrecord>\n"},
            {{"export", u, "--group", "Access Point:ap0", "--status"},
             status_start +
                 "<statusgroup name=\"Access Point\" instance=\"ap0\"><statusitem "
                 "name=\"Channel\"><value>1</value></statusitem></statusgroup></statusrecord>\n"},
            {{"add", u, "--ssid", "Office", "--passphrase", "zqsecret1", "--no-reboot"},
             u + ": added \"Office\"; saved networks \"Office\"\n" + u +
                 ": takes effect when the Wi-Fi module next restarts (`kavrel wifi reboot " + u +
                 "`)\n"},
            {{"export", u, "--group", "WLAN Profile"},
             config_start +
                 "<configgroup name=\"WLAN Profile\" instance=\"Office\"><configitem "
                 "name=\"Basic\"><value name=\"Network Name\">Office</value><value "
                 "name=\"State\">Enabled</value></configitem><configitem name=\"Security\"><value "
                 "name=\"Suite\">WPA2</value><value name=\"WPAx "
                 "Passphrase\">&lt;Configured&gt;</value></configitem></configgroup>"
                 "</configrecord>\n"},
            {{"reboot", u}, "Wi-Fi module restarting\n"},
            {{"status", u},
             status_text("visible, open, no password", "11",
                         "Connected to Office (02:00:00:00:01:02)", "Office (1 of 4)")},
        });
}

// Mistakes that can be found from the arguments, the environment or the file have to be reported
// before any connection is opened. Otherwise a command for several units could change some of them
// and then stop.
TEST(WifiCommand, RefusalsContactNoUnit) {
    // A module that must never hear from these commands.
    asio::io_context io;
    // Listening is enough to catch a contact: the system completes a connection and queues it even
    // though nobody is accepting at that moment. Port 0 picks a free port, read back below for
    // --http-port.
    asio::ip::tcp::acceptor module(io, {asio::ip::address_v4::loopback(), 0});
    // Lets the accept() after each command return at once when the queue is empty, instead of
    // waiting for a connection that should never come.
    module.non_blocking(true);
    const auto port = std::to_string(module.local_endpoint().port());
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     fmt::format("kavrel-wifi-refusals-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto twice = (dir / "twice.toml").string();
    std::ofstream(twice) << "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\n"
                            "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret2\"\n";
    // This file is never written; the command has to report that it cannot be read.
    const auto missing = (dir / "missing.toml").string();

    const std::string u = "127.0.0.1";
    // Ends each complaint about the network's security from join and add, even when a pass phrase
    // was given and is just too short. The complaints about the access point do not carry it.
    const std::string hint = " (give --passphrase or set KAVREL_WIFI_PASSPHRASE)";
    struct Row {
        Args args;
        std::string error;
        EnvChanges env = {};
    };
    // Some rows fix which check comes first. `apply` with a bad file and no unit complains about
    // the file, and `ap --ssid X` without a unit asks for a single address instead of giving the
    // general hint about --all. Addresses are taken literally: a leading space, a host name and
    // "[::1]" are all refused.
    const Row rows[] = {
        {{"scan", "abc"}, "\"abc\" is not an IP address (or IP:PORT)"},
        {{"status", " 127.0.0.1"}, "\" 127.0.0.1\" is not an IP address (or IP:PORT)"},
        {{"export", "[::1]"}, "\"[::1]\" is not an IP address (or IP:PORT)"},
        {{"reboot", "host.local"}, "\"host.local\" is not an IP address (or IP:PORT)"},
        {{"ssid-visible", "", "on"}, "\"\" is not an IP address (or IP:PORT)"},
        {{"join", u, "--ssid", "X"},
         "network \"X\" needs a passphrase (or set its security to none)" + hint},
        // The access point's variable is not the network's.
        {{"add", u, "--ssid", "X"},
         "network \"X\" needs a passphrase (or set its security to none)" + hint,
         {{"KAVREL_AP_PASSPHRASE", "zqsecret1"}}},
        {{"join", u, "--ssid", "X", "--passphrase", "zqsecret1", "--security", "wpa",
          "--encryption", "ccmp"},
         "network \"X\": WPA (version 1) only works with TKIP encryption" + hint},
        {{"add", u, "--ssid", "X", "--passphrase", "zqsec"},
         "network \"X\": the passphrase must be 8 to 63 characters (it has 5)" + hint},
        {{"join", "--ssid", "X", "--passphrase", "zqsecret1"},
         "give unit addresses, or --all for every unit on this network"},
        {{"forget", u, "--ssid", ""}, "say which network to forget"},
        {{"apply", twice, u}, "network \"A\" is listed twice"},
        {{"apply", missing, u}, "reading " + missing + ": No such file or directory"},
        {{"apply", twice}, "network \"A\" is listed twice"},
        {{"ap", u}, "give --passphrase, --open or --ssid"},
        {{"ap", u}, "give --passphrase, --open or --ssid", {{"KAVREL_WIFI_PASSPHRASE", "zqx"}}},
        {{"ap", u, "127.0.0.2", "--ssid", "X"},
         "--ssid renames one unit's access point; give a single address"},
        {{"ap", "--all", "--ssid", "X"},
         "--ssid renames one unit's access point; give a single address"},
        {{"ap", "--ssid", "X"}, "--ssid renames one unit's access point; give a single address"},
        {{"ap", u, "--passphrase", "zqsec"},
         "access point: the passphrase must be 8 to 63 characters (it has 5)"},
        {{"ap", u},
         "access point: the passphrase must be 8 to 63 characters (it has 5)",
         {{"KAVREL_AP_PASSPHRASE", "zqsec"}}},
        {{"ap", u, "--ssid", ""}, "network name \"\" must be 1 to 32 bytes long"},
        {{"ap", "--open"}, "give unit addresses, or --all for every unit on this network"},
    };
    for (const auto& row : rows) {
        Args args{"--http-port", port, "wifi"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        // The command has ended by the time this returns, so a connection it made would already be
        // waiting in the queue.
        const auto f = run_kavrel(args, with(PLAIN, row.env), BOUND);
        EXPECT_EQ(f.status, 1) << describe(args, f);
        EXPECT_EQ(f.out, "") << describe(args, f);
        EXPECT_EQ(f.err, "error: " + row.error + "\n") << describe(args, f);
        // A new socket for each row, as accept() needs one that is not open yet.
        asio::ip::tcp::socket contact(io);
        boost::system::error_code ec;
        module.accept(contact, ec);
        // would_block means that the queue was empty. Success would mean that the command had
        // connected, and any other error that the check itself did not work.
        EXPECT_EQ(ec, asio::error::would_block) << describe(args, f) << "the module was contacted";
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Nothing listens on the port, so each command fails at its first request, and the path in the
// message shows which request that is.
TEST(WifiCommand, AModuleThatIsNotThere) {
    const auto port = std::to_string(refusing_port());
    const auto refused = [&](const std::string& path) {
        return fmt::format("HTTP: connecting to http://127.0.0.1:{}{}: Connection refused", port,
                           path);
    };
    struct Row {
        Args args;
        std::string out;
        std::string error;
    };
    // The commands for a single unit put the error on standard error directly. Those that take
    // several units print a FAILED line for each one and end with the summary. The scan has
    // already announced itself when its upload fails, so that line is expected on standard output.
    const Row rows[] = {
        {{"status", "127.0.0.1"}, "", refused("/export/status")},
        {{"export", "127.0.0.1"}, "", refused("/export/config")},
        {{"export", "127.0.0.1", "--status"}, "", refused("/export/status")},
        {{"reboot", "127.0.0.1"}, "", refused("/reboot")},
        // Uploads first learn the module's login kind.
        {{"ssid-visible", "127.0.0.1", "off"}, "", refused("/export/status")},
        {{"scan", "127.0.0.1", "--wait", "0"}, "scanning for 0 s ...\n", refused("/export/status")},
        {{"join", "127.0.0.1", "127.0.0.1:7", "--ssid", "X", "--passphrase", "zqsecret1"},
         "127.0.0.1: FAILED: saving the networks: " + refused("/export/status") +
             "\n127.0.0.1:7: FAILED: saving the networks: " + refused("/export/status") + "\n",
         "2 of 2 unit(s) failed: 127.0.0.1, 127.0.0.1:7"},
        {{"forget", "127.0.0.1", "--ssid", "X"},
         "127.0.0.1: FAILED: " + refused("/export/status") + "\n",
         "1 of 1 unit(s) failed: 127.0.0.1"},
    };
    for (const auto& row : rows) {
        Args args{"--http-port", port, "wifi"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto f = run_kavrel(args, PLAIN, BOUND);
        EXPECT_EQ(f.status, 1) << describe(args, f);
        EXPECT_EQ(f.out, row.out) << describe(args, f);
        EXPECT_EQ(f.err, "error: " + row.error + "\n") << describe(args, f);
    }
}

// Every way a pass phrase reaches the command, at every log level: none may show up on either
// stream, whatever the command prints or logs.
TEST(WifiCommand, PassPhrasesNeverShowInOutputOrLogs) {
    // One module serves all the runs, so the status and the exports at the end read a module that
    // has already been given several of the pass phrases.
    const Modules modules(1);
    const auto& u = modules.ip(0);
    // Each way in has a word of its own, so a failure tells which one leaked. "zqShort" has 7
    // characters, one below the minimum: the refusal may say how long it is but must not repeat
    // it.
    const std::vector<std::string> secrets = {"zqOption-7f3a", "zqWifiEnv-1c9d", "zqApOpt-5e2b",
                                              "zqApEnv-8d4c",  "zqFileNet-2a6f", "zqFileAp-9b1e",
                                              "zqShort"};
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     fmt::format("kavrel-wifi-secrets-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto file = (dir / "wifi.toml").string();
    std::ofstream(file) << "[[network]]\nssid = \"Office\"\npassphrase = \"zqFileNet-2a6f\"\n"
                           "[access_point]\npassphrase = \"zqFileAp-9b1e\"\n";
    const auto bad_file = (dir / "bad.toml").string();
    // The value of `open` has the wrong type, so reading the file fails right next to a pass
    // phrase. The message about it must not quote that part of the file.
    std::ofstream(bad_file) << "[access_point]\npassphrase = \"zqFileAp-9b1e\"\nopen = \"x\"\n";

    struct Run {
        Args args;
        EnvChanges env;
    };
    // The order matters: the runs that save pass phrases come first, and status and export last,
    // so that there is something for them to give away.
    const std::vector<Run> runs = {
        {{"join", u, "--ssid", "Office", "--passphrase", "zqOption-7f3a"}, {}},
        {{"add", u, "--ssid", "Venue Wi-Fi"}, {{"KAVREL_WIFI_PASSPHRASE", "zqWifiEnv-1c9d"}}},
        {{"ap", u, "--passphrase", "zqApOpt-5e2b"}, {}},
        {{"ap", u}, {{"KAVREL_AP_PASSPHRASE", "zqApEnv-8d4c"}}},
        {{"apply", file, u}, {}},
        {{"apply", bad_file, u}, {}},
        {{"ap", u, "--passphrase", "zqShort"}, {}},
        {{"status", u}, {}},
        {{"export", u}, {}},
        {{"export", u, "--group", "WLAN Profile"}, {}},
    };
    // Guards against a search that passes because nothing was logged. It becomes true once any run
    // has logged an upload.
    bool logged = false;
    for (const auto& run : runs) {
        // Each run is made twice, since full logging can be asked for with options or with
        // KAVREL_LOG. That makes 20 commands for the 10 runs.
        for (const auto& [flags, env] : std::vector<std::pair<Args, EnvChanges>>{
                 {{"--trace", "-vv"}, {}},
                 {{}, {{"KAVREL_LOG", "trace"}}},
             }) {
            // The logging options go ahead of the command, which here means between the words wifi
            // and join, as Modules::wifi() has already put wifi in front.
            Args args = flags;
            args.insert(args.end(), run.args.begin(), run.args.end());
            // The logging variable and the run's own are both kept, so a pass phrase from the
            // environment is also tried with KAVREL_LOG set to trace.
            auto all_env = env;
            all_env.insert(all_env.end(), run.env.begin(), run.env.end());
            const auto f = modules.wifi(args, all_env);
            logged = logged || f.err.find("import record") != std::string::npos;
            // All the words are looked for after each run, not just the run's own, because a later
            // command could show what an earlier one saved.
            for (const auto& secret : secrets) {
                EXPECT_EQ(f.out.find(secret), std::string::npos) << secret << "\n"
                                                                 << describe(args, f);
                EXPECT_EQ(f.err.find(secret), std::string::npos) << secret << "\n"
                                                                 << describe(args, f);
            }
        }
    }
    // The uploads, which carry the pass phrases, were logged: the search above looked at them.
    EXPECT_TRUE(logged);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// ---- every unit discovery finds, kept on loopback by asking the simulated responder alone

asio::awaitable<std::string> apply_all_outcome(cli::Ctx ctx, cli::Units units, WifiPlan plan,
                                               cli::DiscoverArgs discovery) {
    // The arguments were taken by value, so they live in the frame of this coroutine until the
    // awaited work has finished, even if it holds on to references to them.
    auto applying = cli::apply_all(ctx, units, plan, discovery);
    auto done = co_await std::move(applying);
    // Turns the result into one text, "ok" or the error's message, so that a test can compare both
    // cases with a plain string.
    co_return done ? std::string("ok") : done.error().to_string();
}

// Calls apply_all() in this process instead of running the executable, because the discovery has
// to be pointed at the simulated responder. Three cases follow: a unit that answers, nobody
// answering, and a plan that is refused.
TEST(ApplyAll, AllTakesTheUnitsDiscoveryFinds) {
    const DiscoveryLock lock;
    const auto ip = own_loopback(30);
    // All the ports are 0, so the system picks free ones; the HTTP port and the discovery address
    // are read back from the running unit below.
    client::sim::SimUnitConfig config;
    config.addr = client::Endpoint(ip, 0);
    config.web = client::Endpoint(ip, 0);
    config.discovery = client::sim::UdpEndpoint(ip, 0);
    const SimInProcess sim({config});
    ASSERT_EQ(sim.error(), "");
    // The HTTP port comes from the simulated module, because discovery says where a unit is while
    // the port of its module is taken from the context.
    const cli::Ctx ctx{.xpico_user = "admin",
                       .xpico_password = "pw",
                       .http_port = sim.unit(0).web->port(),
                       .dialect = std::nullopt,
                       .spread = {}};
    WifiPlan plan;
    plan.networks = std::vector{WlanNetwork::wpa2("Office", "zqsecret1")};
    // Asks for the restart after saving, which is why the expected output ends with the restarting
    // line.
    plan.reboot = true;
    // The query goes to the simulated responder alone, so real units on the network of the machine
    // are neither asked nor changed.
    const cli::DiscoverArgs found{.time = 0.5, .query_targets = {sim.discovery(0)}};
    // Sent to a port where nobody listens, so the time runs out without an answer.
    const cli::DiscoverArgs nobody{.time = 0.3,
                                   .query_targets = {fmt::format("127.0.0.1:{}", refusing_port())}};
    const auto u = ip.to_string();

    ::testing::internal::CaptureStdout();
    // The output is captured around this call alone, so each case is compared with just what it
    // printed itself.
    const auto outcome =
        run(apply_all_outcome(ctx, cli::Units{.targets = {}, .all = true}, plan, found));
    // The number of units found is printed before the first change, then come the same lines as
    // for a unit given by its address.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "found 1 unit(s)\n" + u + ": saved networks \"Office\"\n" + u + RESTARTING);
    EXPECT_EQ(outcome, "ok");

    ::testing::internal::CaptureStdout();
    // Finding nobody is an error and not a success with zero units, and the count line is not
    // printed in that case.
    EXPECT_EQ(run(apply_all_outcome(ctx, cli::Units{.targets = {}, .all = true}, plan, nobody)),
              "no units answered discovery; give their addresses instead");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // A refused plan stops before discovery.
    ::testing::internal::CaptureStdout();
    // The unit would answer here, as in the first case, so a discovery that ran would have printed
    // "found 1 unit(s)". The empty output checked below shows that the plan was turned down before
    // that.
    EXPECT_EQ(
        run(apply_all_outcome(ctx, cli::Units{.targets = {}, .all = true}, WifiPlan{}, found)),
        "nothing to change");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // The discovery used for --all outside the tests: 3 seconds and no targets of its own. The
    // cases above replace it, so its values are checked here without sending anything.
    EXPECT_EQ(cli::all_units_discovery(), (cli::DiscoverArgs{.time = 3.0, .query_targets = {}}));
}

}  // namespace
}  // namespace kavrel::test
