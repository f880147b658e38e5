// The Wi-Fi overview and the plan applied with read-back checks, against a scripted module on
// 127.0.0.1 that keeps its saved networks and access point the way a module does.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "client/text.hpp"
#include "client/xpico.hpp"
#include "client/xpico/wifi.hpp"
#include "http_test_server.hpp"
#include "xpico_test_util.hpp"

namespace {

namespace asio = boost::asio;
namespace xpico = kavrel::client::xpico;
namespace wifi = kavrel::client::wifi;
using kavrel::client::Error;
using kavrel::test::Answer;
using kavrel::test::HttpRequest;
using kavrel::test::HttpTestServer;
using wifi::RestartOutcome;
using wifi::WifiOverview;
using wifi::WifiPlan;
using wifi::WifiReport;
using xpico::AccessPointSettings;
using xpico::WlanNetwork;
using xpico::XpicoClient;
using namespace kavrel::test::xpico_client;
using namespace std::chrono_literals;

using Names = std::vector<std::string>;

WlanNetwork net(std::string name, std::string passphrase = "secret123") {
    return WlanNetwork::wpa2(std::move(name), std::move(passphrase));
}

std::vector<WlanNetwork> nets(const Names& names) {
    std::vector<WlanNetwork> out;
    for (const auto& name : names) {
        out.push_back(net(name));
    }
    return out;
}

template <typename Change>
WifiPlan with(Change change) {
    WifiPlan plan;
    change(plan);
    return plan;
}

WifiPlan replacing(const Names& names) {
    return with([&](WifiPlan& p) { p.networks = nets(names); });
}

WifiPlan adding(WlanNetwork network) {
    return with([&](WifiPlan& p) { p.add = std::move(network); });
}

WifiPlan forgetting(std::string name) {
    return with([&](WifiPlan& p) { p.forget = std::move(name); });
}

std::string describe(const std::optional<std::string>& text) {
    return text ? kavrel::client::quoted(*text) : "none";
}

std::string describe(const WifiReport& report) {
    return fmt::format("on_network {}, saved {}, restart {}, ap_checked {}, disconnected {}",
                       describe(report.on_network),
                       report.saved ? "[" + wifi::quoted(*report.saved) + "]" : "none",
                       wifi::debug(report.restart), report.ap_checked, report.disconnected);
}

std::string describe(const kavrel::client::Result<WifiReport>& result) {
    return result ? describe(*result) : result.error().message();
}

WifiReport report_of(std::optional<std::string> on_network, std::optional<Names> saved,
                     RestartOutcome restart, bool ap_checked, bool disconnected) {
    WifiReport report;
    report.on_network = std::move(on_network);
    report.saved = std::move(saved);
    report.restart = std::move(restart);
    report.ap_checked = ap_checked;
    report.disconnected = disconnected;
    return report;
}

const RestartOutcome NOT_NEEDED{RestartOutcome::NotNeeded{}};
const RestartOutcome RESTARTED{RestartOutcome::Restarted{}};
const RestartOutcome SKIPPED{RestartOutcome::Skipped{}};
const RestartOutcome NEEDS_MANUAL{RestartOutcome::NeedsManual{}};

// --- the scripted module ---

// What a request asks of the module, by path and form.
std::string kind_of(const HttpRequest& r) {
    if (r.target == "/export/status") {
        if (r.body == "optionalGroupList=Device") {
            return "probe";
        }
        if (r.body == "optionalGroupList=Device;Access Point:ap0") {
            return "module status";
        }
        if (r.body == "optionalGroupList=WLAN:wlan0") {
            return "station";
        }
    }
    if (r.target == "/export/config") {
        if (r.body == "optionalGroupList=Access Point:ap0") {
            return "access point";
        }
        if (r.body == "optionalGroupList=WLAN Profile") {
            return "profiles";
        }
    }
    if (r.target == "/import/config") {
        return "import";
    }
    if (r.target == "/reboot") {
        return "reboot";
    }
    return r.method + " " + r.target;
}

std::string value_item(std::string_view element, std::string_view name,
                       const std::optional<std::string>& value) {
    if (!value) {
        return "";
    }
    return fmt::format(R"(<{0} name="{1}"><value>{2}</value></{0}>)", element, name,
                       xpico::xml_escape(*value));
}

std::string profiles_xml(const Names& names) {
    std::string out = std::string(xpico::RECORD_HEADER);
    for (const auto& name : names) {
        out += fmt::format(R"(<configgroup name="WLAN Profile" instance="{}"><configitem )"
                           R"(name="Basic"><value name="State">Enabled</value></configitem>)"
                           R"(</configgroup>)",
                           xpico::xml_escape(name));
    }
    return out + std::string(xpico::RECORD_END);
}

// A module that keeps its saved networks and access point and changes them as uploads say.
class FakeModule {
  public:
    struct Profile {
        std::string name;
        std::string passphrase;
    };

    std::vector<Profile> profiles;
    std::optional<std::string> ap_ssid = "Unit-AP";
    std::optional<std::string> ap_suite = "WPA2";
    std::optional<std::string> ap_passphrase;
    xpico::StationStatus station{"Connected", std::nullopt, std::nullopt};
    xpico::ModuleStatus status{"Aug 12 2016 (09:30:00)", "6"};
    // Firmware that accepts the control deleting one profile and keeps the profile.
    bool ignores_forget = false;
    // Firmware that accepts access-point changes and keeps its old settings.
    bool ignores_access_point = false;
    // Replaces the module's answer to the nth request (from 1) of a kind; the module's state
    // stays as it was.
    std::function<std::optional<Answer>(const std::string& kind, int nth)> script;

    void keep(const Names& names) {
        profiles.clear();
        for (const auto& name : names) {
            profiles.push_back({name, "secret123"});
        }
    }

    Answer handle(const HttpRequest& r) {
        std::lock_guard lock(mutex_);
        const auto kind = kind_of(r);
        const int nth = ++counts_[kind];
        if (kind != "probe") {
            kinds_.push_back(kind);
        }
        if (script) {
            if (auto answer = script(kind, nth)) {
                return *answer;
            }
        }
        if (kind == "probe") {
            return Answer::reply(200, "<statusrecord/>");
        }
        if (kind == "module status") {
            return Answer::reply(200,
                                 "<statusrecord><statusgroup name=\"Device\">" +
                                     value_item("statusitem", "Build Date", status.build_date) +
                                     "</statusgroup><statusgroup name=\"Access Point\" "
                                     "instance=\"ap0\">" +
                                     value_item("statusitem", "Channel", status.channel) +
                                     "</statusgroup></statusrecord>");
        }
        if (kind == "station") {
            return Answer::reply(
                200, "<statusrecord><statusgroup name=\"WLAN\" instance=\"wlan0\">" +
                         value_item("statusitem", "Connection State", station.connection_state) +
                         value_item("statusitem", "SSID", station.ssid) +
                         value_item("statusitem", "BSSID", station.bssid) +
                         "</statusgroup></statusrecord>");
        }
        if (kind == "access point") {
            return Answer::reply(200, std::string(xpico::RECORD_HEADER) +
                                          "<configgroup name=\"Access Point\" instance=\"ap0\">" +
                                          value_item("configitem", "SSID", ap_ssid) +
                                          value_item("configitem", "Suite", ap_suite) +
                                          "</configgroup></configrecord>");
        }
        if (kind == "profiles") {
            return Answer::reply(200, profiles_xml(names_locked()));
        }
        if (kind == "import") {
            apply_import(r.body);
            return Answer::reply(200, "<html><body>Import successful</body></html>");
        }
        if (kind == "reboot") {
            return Answer::reply(200, "<html><body>Please wait while the device reboots</body>");
        }
        return Answer::reply(404, "");
    }

    // Every request but the login probes, in arrival order.
    std::vector<std::string> kinds() const {
        std::lock_guard lock(mutex_);
        return kinds_;
    }
    Names names() const {
        std::lock_guard lock(mutex_);
        return names_locked();
    }

  private:
    Names names_locked() const {
        Names out;
        for (const auto& p : profiles) {
            out.push_back(p.name);
        }
        return out;
    }

    void apply_import(const std::string& body) {
        const auto start = body.find("<?xml");
        const auto end = body.rfind(xpico::RECORD_END);
        if (start == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << "no record in the upload: " << body;
            return;
        }
        auto doc = xpico::parse_xml(body.substr(start, end + xpico::RECORD_END.size() - start));
        if (!doc) {
            ADD_FAILURE() << doc.error().message();
            return;
        }
        for (const auto group : doc->child("configrecord").children("configgroup")) {
            const std::string_view name = group.attribute("name").value();
            if (name == "XML Import Control") {
                for (const auto control : group.children("configitem")) {
                    const std::string_view control_name = control.attribute("name").value();
                    if (control_name == "Delete WLAN Profiles") {
                        profiles.clear();
                    } else if (control_name == "WLAN Profile delete" && !ignores_forget) {
                        const std::string gone =
                            control.find_child_by_attribute("value", "name", "name").text().get();
                        std::erase_if(profiles, [&](const Profile& p) { return p.name == gone; });
                    }
                }
            } else if (name == "WLAN Profile") {
                const std::string instance = group.attribute("instance").value();
                const std::string passphrase =
                    group
                        .find_node([](const pugi::xml_node& n) {
                            return std::string_view(n.name()) == "value" &&
                                   std::string_view(n.attribute("name").value()) ==
                                       "WPAx Passphrase";
                        })
                        .text()
                        .get();
                auto it = std::find_if(profiles.begin(), profiles.end(),
                                       [&](const Profile& p) { return p.name == instance; });
                if (it != profiles.end()) {
                    it->passphrase = passphrase;
                } else {
                    profiles.push_back({instance, passphrase});
                }
            } else if (name == "Access Point" && !ignores_access_point) {
                for (const auto item : group.children("configitem")) {
                    const std::string_view item_name = item.attribute("name").value();
                    const std::string value = item.child("value").text().get();
                    if (item_name == "SSID") {
                        ap_ssid = value;
                    } else if (item_name == "Suite") {
                        ap_suite = value;
                    } else if (item_name == "Passphrase") {
                        ap_passphrase = value;
                    }
                }
            }
        }
    }

    mutable std::mutex mutex_;
    std::vector<std::string> kinds_;
    std::map<std::string, int> counts_;
};

// A scripted module on a server of its own and a client for it.
struct Unit {
    explicit Unit(xpico::XpicoOptions options = {})
        : server([this](const HttpRequest& r) { return module.handle(r); }),
          client(client_for(server, options)) {}

    FakeModule module;
    HttpTestServer server;
    XpicoClient client;
};

Answer refused(unsigned status) {
    return Answer::reply(status, "");
}

// --- records and texts ---

TEST(Wifi, Quoted) {
    const struct {
        Names names;
        std::string expected;
    } rows[] = {
        {{}, ""},
        {{"Office"}, R"("Office")"},
        {{"Office", "Venue Wi-Fi"}, R"("Office", "Venue Wi-Fi")"},
        {{"a\"b", "c\\d"}, R"("a\"b", "c\\d")"},
        {{"t\tr\rn\n", std::string("nul\0", 4)}, R"("t\tr\rn\n", "nul\0")"},
        {{"bell\x07"}, R"("bell\u{7}")"},
        {{""}, R"("")"},
        {{"", ""}, R"("", "")"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(wifi::quoted(row.names), row.expected);
        const std::vector<std::string_view> views(row.names.begin(), row.names.end());
        EXPECT_EQ(wifi::quoted(views), row.expected);
    }
}

TEST(Wifi, StepError) {
    const auto wrapped =
        wifi::step_error("saving the networks", Error(Error::Http{"POST /import/config: 500 X"}));
    EXPECT_TRUE(wrapped.is<Error::Other>());
    EXPECT_EQ(message(wrapped), "saving the networks: HTTP: POST /import/config: 500 X");
    EXPECT_EQ(message(wifi::step_error("changing the access point",
                                       Error::timeout("waiting for HTTP response (x)"))),
              "changing the access point: timed out waiting for HTTP response (x)");
}

TEST(Wifi, ConnectedTo) {
    const struct {
        std::optional<std::string> ssid;
        std::optional<std::string> state;
        std::optional<std::string> expected;
    } rows[] = {
        {"Office", "Connected", "Office"},
        {"Office", "Disconnected", std::nullopt},
        {"Office", "DISCONNECTED", std::nullopt},
        {"Office", "dIsCoNnEcTeD", std::nullopt},
        {"Office", std::nullopt, "Office"},
        {"Office", "", "Office"},
        {"Office", "Link disconnected (beacon loss)", std::nullopt},
        {"Office", "wasdisconnectedbefore", std::nullopt},
        {"Office", "Disconnect pending", "Office"},
        {"Office", "Connecting", "Office"},
        // only A to Z are folded: a dotted capital I is not an i
        {"Office", "D\u0130SCONNECTED", "Office"},
        {"", "Connected", std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, "Connected", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {" ", "Connected", " "},
    };
    for (const auto& row : rows) {
        WifiOverview overview;
        overview.station.ssid = row.ssid;
        overview.station.connection_state = row.state;
        const auto got = overview.connected_to();
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, row.expected)
            << describe(row.ssid) << " " << describe(row.state);
        if (got) {
            // borrowed from the record
            EXPECT_EQ(got->data(), overview.station.ssid->data());
        }
    }
}

TEST(Wifi, PlanValidate) {
    const auto short_pass = [](std::string name) { return net(std::move(name), "abc"); };
    const struct {
        std::string what;
        WifiPlan plan;
        std::string expected;
    } rows[] = {
        {"empty", WifiPlan{}, "nothing to change"},
        {"restart only", with([](WifiPlan& p) { p.reboot = true; }), "nothing to change"},
        {"zero networks", with([](WifiPlan& p) { p.networks.emplace(); }),
         "give 1 to 4 networks (0 given)"},
        {"five networks", replacing({"A", "B", "C", "D", "E"}), "give 1 to 4 networks (5 given)"},
        {"four networks", replacing({"A", "B", "C", "D"}), "ok"},
        {"one network", replacing({"A"}), "ok"},
        {"listed twice", replacing({"A", "B", "A"}), R"(network "A" is listed twice)"},
        {"listed twice, quoted", replacing({"Caf\"e", "Caf\"e"}),
         R"(network "Caf\"e" is listed twice)"},
        {"letter case differs", replacing({"Office", "office"}), "ok"},
        {"repeat that fails its own check first", with([&](WifiPlan& p) {
             p.networks = std::vector<WlanNetwork>{net("A"), short_pass("A")};
         }),
         R"(network "A": the passphrase must be 8 to 63 characters (it has 3))"},
        {"entry without a name", replacing({"A", ""}),
         R"(network name "" must be 1 to 32 bytes long)"},
        {"bad add", with([&](WifiPlan& p) { p.add = short_pass("Guest"); }),
         R"(network "Guest": the passphrase must be 8 to 63 characters (it has 3))"},
        {"add without a passphrase", adding(net("Cafe", "")),
         R"(network "Cafe": the passphrase must be 8 to 63 characters (it has 0))"},
        {"open add, no passphrase needed", with([](WifiPlan& p) {
             p.add = WlanNetwork{"Cafe", "", xpico::WlanSecurity::None, {}};
         }),
         "ok"},
        {"empty forget", forgetting(""), "say which network to forget"},
        {"empty forget after a bad list", with([](WifiPlan& p) {
             p.forget = "";
             p.networks = nets({"A", "A"});
         }),
         R"(network "A" is listed twice)"},
        {"empty forget after a bad add", with([&](WifiPlan& p) {
             p.forget = "";
             p.add = short_pass("Guest");
         }),
         R"(network "Guest": the passphrase must be 8 to 63 characters (it has 3))"},
        {"empty forget before the access point", with([](WifiPlan& p) {
             p.forget = "";
             p.access_point.passphrase = std::string("short");
         }),
         "say which network to forget"},
        {"forget", forgetting("Old"), "ok"},
        {"bad access-point passphrase",
         with([](WifiPlan& p) { p.access_point.passphrase = std::string("short"); }),
         "access point: the passphrase must be 8 to 63 characters (it has 5)"},
        {"bad access-point passphrase after networks", with([](WifiPlan& p) {
             p.networks = nets({"A"});
             p.access_point.passphrase = std::string("short");
         }),
         "access point: the passphrase must be 8 to 63 characters (it has 5)"},
        {"empty access-point name", with([](WifiPlan& p) { p.access_point.ssid = ""; }),
         R"(network name "" must be 1 to 32 bytes long)"},
        {"access point renamed", with([](WifiPlan& p) { p.access_point.ssid = "Stage"; }), "ok"},
        {"access point opened",
         with([](WifiPlan& p) { p.access_point.passphrase = AccessPointSettings::Open{}; }), "ok"},
    };
    for (const auto& row : rows) {
        const auto result = row.plan.validate();
        EXPECT_EQ(outcome(result), row.expected) << row.what;
        if (!result) {
            EXPECT_TRUE(result.error().is<Error::Other>()) << row.what;
        }
    }
}

TEST(Wifi, PlanKept) {
    WifiPlan plan;
    plan.add = net("Guest");
    EXPECT_EQ(plan.kept(), std::nullopt);
    plan.networks = nets({"Office", "Venue", "Home"});
    const auto kept = plan.kept();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::vector<std::string_view>{"Office", "Venue", "Home"}));
    EXPECT_EQ((*kept)[1].data(), (*plan.networks)[1].ssid.data());
}

// --- overview ---

TEST(Wifi, Overview) {
    Unit unit;
    unit.module.keep({"Office", "Venue Wi-Fi"});
    unit.module.station = {"Connected", "Office", "02:00:00:00:01:02"};
    const auto overview = run(wifi::overview(unit.client));
    ASSERT_TRUE(overview) << message(overview.error());

    WifiOverview expected;
    expected.networks = {"Office", "Venue Wi-Fi"};
    expected.status = {"Aug 12 2016", "6"};
    expected.access_point.ssid = "Unit-AP";
    expected.access_point.suite = "WPA2";
    expected.station = {"Connected", "Office", "02:00:00:00:01:02"};
    EXPECT_EQ(*overview, expected);
    EXPECT_EQ(overview->connected_to(), std::optional<std::string_view>("Office"));
    auto kinds = unit.module.kinds();
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (Names{"access point", "module status", "profiles", "station"}));
}

TEST(Wifi, OverviewErrorsChosenInOrder) {
    const std::map<std::string, unsigned> refusals{
        {"module status", 500}, {"access point", 503}, {"station", 502}, {"profiles", 504}};
    const std::string module_error = "HTTP: POST /export/status: 500 Internal Server Error";
    const std::string ap_error = "HTTP: POST /export/config: 503 Service Unavailable";
    const std::string station_error = "HTTP: POST /export/status: 502 Bad Gateway";
    const struct {
        std::set<std::string> failing;
        bool module_late;  // the module status fails by time-out, after the others have failed
        std::string expected;
    } rows[] = {
        {{"module status"}, false, module_error},
        {{"access point"}, false, ap_error},
        {{"station"}, false, station_error},
        {{"module status", "station"}, false, module_error},
        {{"access point", "station"}, false, ap_error},
        {{"access point", "station", "profiles"}, false, ap_error},
        {{"module status", "access point", "station", "profiles"}, false, module_error},
        {{"station", "profiles"}, false, station_error},
        {{"module status", "station"}, true, "timed out waiting for HTTP response ("},
        {{"profiles"}, false, "ok"},
    };
    for (const auto& row : rows) {
        xpico::XpicoOptions options;
        options.export_timeout = 500ms;
        Unit unit(options);
        unit.module.keep({"Office"});
        unit.module.script = [&](const std::string& kind, int) -> std::optional<Answer> {
            if (kind == "module status" && row.module_late) {
                return Answer::silent();
            }
            if (row.failing.contains(kind)) {
                return refused(refusals.at(kind));
            }
            return std::nullopt;
        };
        const auto overview = run(wifi::overview(unit.client));
        const auto got = outcome(overview);
        EXPECT_TRUE(got.starts_with(row.expected)) << got;
        if (overview) {
            EXPECT_EQ(overview->networks, Names{});
            EXPECT_EQ(overview->status.channel, "6");
        }
        // no read is given up because another failed
        auto kinds = unit.module.kinds();
        std::sort(kinds.begin(), kinds.end());
        EXPECT_EQ(kinds, (Names{"access point", "module status", "profiles", "station"})) << got;
    }
}

TEST(Wifi, OverviewWithUnreadableProfiles) {
    Unit unit;
    unit.module.script = [](const std::string& kind, int) -> std::optional<Answer> {
        if (kind == "profiles") {
            return Answer::reply(200, "<configrecord><configgroup></configrecord>");
        }
        return std::nullopt;
    };
    const auto overview = run(wifi::overview(unit.client));
    ASSERT_TRUE(overview) << message(overview.error());
    EXPECT_TRUE(overview->networks.empty());
    EXPECT_EQ(overview->access_point.ssid, "Unit-AP");
}

// --- module operations ---

TEST(Wifi, NetworkAndAccessPointRecords) {
    Unit unit;
    unit.module.keep({"Old"});
    const auto networks = nets({"Office", "Venue"});
    ASSERT_EQ(outcome(run(unit.client.set_networks(networks))), "ok");
    const auto replaced = unit.server.requests().back();
    const auto expected = std::string(xpico::RECORD_HEADER) + *xpico::config_record(networks, {});
    EXPECT_NE(replaced.body.find(expected + "\r\n--"), std::string::npos) << replaced.body;
    EXPECT_EQ(replaced.body.find("Access Point"), std::string::npos);
    EXPECT_EQ(unit.module.names(), (Names{"Office", "Venue"}));

    AccessPointSettings ap{"Stage", std::string("ap-pass-123")};
    ASSERT_EQ(outcome(run(unit.client.set_access_point(ap))), "ok");
    const auto changed = unit.server.requests().back();
    const auto ap_record = std::string(xpico::RECORD_HEADER) + *xpico::access_point_group(ap) +
                           std::string(xpico::RECORD_END);
    EXPECT_NE(changed.body.find(ap_record + "\r\n--"), std::string::npos) << changed.body;
    EXPECT_EQ(unit.module.ap_ssid, "Stage");
    EXPECT_EQ(unit.module.ap_passphrase, "ap-pass-123");
    EXPECT_EQ(unit.module.names(), (Names{"Office", "Venue"}));

    // a network's own check comes before anything is sent
    const auto sent = unit.server.requests().size();
    EXPECT_EQ(outcome(run(unit.client.add_network(net("Bad", "short")))),
              R"(network "Bad": the passphrase must be 8 to 63 characters (it has 5))");
    EXPECT_EQ(unit.server.requests().size(), sent);
}

TEST(Wifi, CheckSaved) {
    const struct {
        Names saved;
        std::vector<std::string_view> expected;
        bool exact;
        std::string result;  // "ok" and the names, or the error
    } rows[] = {
        {{"A", "B"}, {"A", "B"}, true, R"(ok "A", "B")"},
        {{"B", "A"}, {"A", "B"}, true, R"(ok "B", "A")"},
        {{"A", "B", "C"},
         {"A", "B"},
         true,
         R"(the module still lists other networks: "A", "B", "C")"},
        {{"A", "B", "C"}, {"B"}, false, R"(ok "A", "B", "C")"},
        {{"A"},
         {"A", "B", "C"},
         true,
         R"(the module accepted the change but does not list "B", "C")"},
        {{"A"}, {"A", "B"}, false, R"(the module accepted the change but does not list "B")"},
        {{"a"}, {"A"}, false, R"(the module accepted the change but does not list "A")"},
        {{}, {"A"}, true, R"(the module accepted the change but does not list "A")"},
    };
    for (const auto& row : rows) {
        Unit unit;
        unit.module.keep(row.saved);
        const auto saved = run(wifi::check_saved(unit.client, row.expected, row.exact));
        EXPECT_EQ(saved ? "ok " + wifi::quoted(*saved) : message(saved.error()), row.result);
    }

    Unit unit;
    unit.module.script = [](const std::string&, int) { return refused(500); };
    const std::vector<std::string_view> expected{"A"};
    EXPECT_EQ(outcome(run(wifi::check_saved(unit.client, expected, false))),
              "reading the saved networks back: HTTP: POST /export/config: 500 Internal Server "
              "Error");
}

TEST(Wifi, Leaving) {
    const struct {
        std::string what;
        xpico::StationStatus station;
        bool station_fails;
        WifiPlan plan;
        std::optional<std::string> expected;
    } rows[] = {
        {"forgets the current network",
         {"Connected", "Office", {}},
         false,
         forgetting("Office"),
         "Office"},
        {"forgets another", {"Connected", "Office", {}}, false, forgetting("Venue"), std::nullopt},
        {"forget compares letter case",
         {"Connected", "Office", {}},
         false,
         forgetting("office"),
         std::nullopt},
        {"state not consulted",
         {"Disconnected", "Office", {}},
         false,
         forgetting("Office"),
         "Office"},
        {"list drops it",
         {"Connected", "Office", {}},
         false,
         replacing({"Venue", "Home"}),
         "Office"},
        {"list keeps it",
         {"Connected", "Office", {}},
         false,
         replacing({"Venue", "Office"}),
         std::nullopt},
        {"forget decides, not the list",
         {"Connected", "Office", {}},
         false,
         with([](WifiPlan& p) {
             p.forget = "Home";
             p.networks = nets({"Venue"});
         }),
         std::nullopt},
        {"forget and list, on the forgotten one",
         {"Connected", "Home", {}},
         false,
         with([](WifiPlan& p) {
             p.forget = "Home";
             p.networks = nets({"Home"});
         }),
         "Home"},
        {"adding never leaves",
         {"Connected", "Office", {}},
         false,
         adding(net("Guest")),
         std::nullopt},
        {"no SSID", {"Connected", std::nullopt, {}}, false, replacing({"Venue"}), std::nullopt},
        {"empty SSID", {"Connected", "", {}}, false, replacing({"Venue"}), std::nullopt},
        {"read fails", {"Connected", "Office", {}}, true, replacing({"Venue"}), std::nullopt},
    };
    for (const auto& row : rows) {
        Unit unit;
        unit.module.station = row.station;
        if (row.station_fails) {
            unit.module.script = [](const std::string&, int) { return refused(500); };
        }
        EXPECT_EQ(run(wifi::leaving(unit.client, row.plan)), row.expected) << row.what;
        EXPECT_EQ(unit.module.kinds(), Names{"station"}) << row.what;
    }
}

// --- apply ---

TEST(Wifi, ApplyReplacesTheList) {
    Unit unit;
    unit.module.keep({"Old", "Home"});
    unit.module.station = {"Connected", "Old", {}};
    WifiPlan plan;
    plan.networks = nets({"Office", "Venue"});
    plan.reboot = true;
    const auto report = run(wifi::apply(unit.client, plan, false));
    EXPECT_EQ(describe(report),
              describe(report_of("Old", Names{"Office", "Venue"}, RESTARTED, false, false)));
    EXPECT_EQ(unit.module.kinds(), (Names{"station", "import", "profiles", "reboot"}));
    EXPECT_EQ(unit.module.names(), (Names{"Office", "Venue"}));
    const auto upload = unit.server.requests()[2].body;
    EXPECT_NE(upload.find(xpico::DELETE_ALL_PROFILES), std::string::npos);
    EXPECT_EQ(upload.find("Access Point"), std::string::npos);
}

TEST(Wifi, ApplySteps) {
    // The module's answer to the nth request of one kind, replacing its own.
    struct Override {
        std::string kind;
        int nth;
        Answer answer;
    };
    const auto import_ignored = Override{"import", 1, Answer::reply(200, "ok")};
    const struct {
        std::string what;
        Names saved;
        WifiPlan plan;
        std::vector<Override> overrides;
        std::string expected;  // the report, or the error
        Names requests;
        Names saved_after;
    } rows[] = {
        {"replace, module keeps another",
         {"Old"},
         replacing({"Office"}),
         {{"profiles", 1, Answer::reply(200, profiles_xml({"Office", "Old"}))}},
         R"(the module still lists other networks: "Office", "Old")",
         {"station", "import", "profiles"},
         {"Office"}},
        {"replace, names missing afterwards",
         {"Old"},
         replacing({"Office", "Venue"}),
         {import_ignored},
         R"(the module accepted the change but does not list "Office", "Venue")",
         {"station", "import", "profiles"},
         {"Old"}},
        {"replace refused",
         {"Old"},
         replacing({"Office"}),
         {{"import", 1, refused(500)}},
         "saving the networks: HTTP: POST /import/config: 500 Internal Server Error",
         {"station", "import"},
         {"Old"}},
        {"replace, read-back fails",
         {"Old"},
         replacing({"Office"}),
         {{"profiles", 1, refused(500)}},
         "reading the saved networks back: HTTP: POST /export/config: 500 Internal Server Error",
         {"station", "import", "profiles"},
         {"Office"}},
        {"add beside others",
         {"A", "B"},
         adding(net("C")),
         {},
         describe(report_of({}, Names{"A", "B", "C"}, SKIPPED, false, false)),
         {"station", "profiles", "import", "profiles"},
         {"A", "B", "C"}},
        {"add a fifth",
         {"A", "B", "C", "D"},
         adding(net("E")),
         {},
         "saving the network: the module already has 4 saved networks (A, B, C, D); forget one "
         "first",
         {"station", "profiles"},
         {"A", "B", "C", "D"}},
        {"add over a saved name with four kept",
         {"A", "B", "C", "D"},
         adding(net("B", "new-pass-456")),
         {},
         describe(report_of({}, Names{"A", "B", "C", "D"}, SKIPPED, false, false)),
         {"station", "profiles", "import", "profiles"},
         {"A", "B", "C", "D"}},
        {"add, list unreadable",
         {"A"},
         adding(net("C")),
         {{"profiles", 1, refused(500)}},
         "saving the network: HTTP: POST /export/config: 500 Internal Server Error",
         {"station", "profiles"},
         {"A"}},
        {"add, name missing afterwards",
         {"A"},
         adding(net("C")),
         {import_ignored},
         R"(the module accepted the change but does not list "C")",
         {"station", "profiles", "import", "profiles"},
         {"A"}},
        {"forget",
         {"A", "B"},
         forgetting("A"),
         {},
         describe(report_of({}, Names{"B"}, SKIPPED, false, false)),
         {"station", "profiles", "import", "profiles", "profiles"},
         {"B"}},
        {"forget a name not saved",
         {"A", "B"},
         forgetting("a"),
         {},
         R"(no saved network is called "a")",
         {"station", "profiles"},
         {"A", "B"}},
        {"forget, list unreadable",
         {"A"},
         forgetting("A"),
         {{"profiles", 1, refused(500)}},
         "HTTP: POST /export/config: 500 Internal Server Error",
         {"station", "profiles"},
         {"A"}},
        {"forget refused",
         {"A"},
         forgetting("A"),
         {{"import", 1, refused(400)}},
         "HTTP: POST /import/config: 400 Bad Request",
         {"station", "profiles", "import"},
         {"A"}},
        {"forget, read afterwards fails",
         {"A", "B"},
         forgetting("A"),
         {{"profiles", 3, refused(500)}},
         "reading the saved networks back: HTTP: POST /export/config: 500 Internal Server Error",
         {"station", "profiles", "import", "profiles", "profiles"},
         {"B"}},
        {"replace, add and forget in order",
         {"Old"},
         with([](WifiPlan& p) {
             p.networks = nets({"A", "B"});
             p.add = net("C");
             p.forget = "A";
             p.reboot = true;
         }),
         {},
         describe(report_of({}, Names{"B", "C"}, RESTARTED, false, false)),
         {"station", "import", "profiles", "profiles", "import", "profiles", "profiles", "import",
          "profiles", "profiles", "reboot"},
         {"B", "C"}},
        {"a failed step ends the apply; earlier changes stay",
         {"Old"},
         with([](WifiPlan& p) {
             p.networks = nets({"A"});
             p.add = net("C");
             p.reboot = true;
         }),
         {{"import", 2, refused(500)}},
         "saving the network: HTTP: POST /import/config: 500 Internal Server Error",
         {"station", "import", "profiles", "profiles", "import"},
         {"A"}},
        {"station read fails silently",
         {"Old"},
         replacing({"A"}),
         {{"station", 1, refused(500)}},
         describe(report_of({}, Names{"A"}, SKIPPED, false, false)),
         {"station", "import", "profiles"},
         {"A"}},
    };
    for (const auto& row : rows) {
        Unit unit;
        unit.module.keep(row.saved);
        unit.module.station = {"Connected", "Elsewhere", {}};
        unit.module.script = [&](const std::string& kind, int nth) -> std::optional<Answer> {
            for (const auto& o : row.overrides) {
                if (o.kind == kind && o.nth == nth) {
                    return o.answer;
                }
            }
            return std::nullopt;
        };
        const auto report = run(wifi::apply(unit.client, row.plan, false));
        EXPECT_EQ(describe(report), row.expected) << row.what;
        EXPECT_EQ(unit.module.kinds(), row.requests) << row.what;
        EXPECT_EQ(unit.module.names(), row.saved_after) << row.what;
    }
}

TEST(Wifi, ApplyAddOverwritesTheSavedProfile) {
    Unit unit;
    unit.module.keep({"A", "B", "C", "D"});
    WifiPlan plan;
    plan.add = net("B", "new-pass-456");
    ASSERT_TRUE(run(wifi::apply(unit.client, plan, false)));
    EXPECT_EQ(unit.module.profiles[1].passphrase, "new-pass-456");
    const auto upload = unit.server.requests().back().body;  // the read-back comes after it
    EXPECT_EQ(upload.find(xpico::DELETE_ALL_PROFILES), std::string::npos);
}

TEST(Wifi, ApplyForgetOnFirmwareThatKeepsTheProfile) {
    Unit unit;
    unit.module.keep({"A", "B"});
    unit.module.ignores_forget = true;
    WifiPlan plan;
    plan.forget = "A";
    EXPECT_EQ(describe(run(wifi::apply(unit.client, plan, false))),
              R"(the module accepted the request but still lists "A"; its firmware may not )"
              "support deleting one network (use `wifi apply` to rewrite the list)");
    const auto upload = unit.server.requests()[3];
    EXPECT_EQ(upload.target, "/import/config");
    EXPECT_NE(upload.body.find(xpico::forget_record("A")), std::string::npos);
}

TEST(Wifi, ApplyRefusedPlanSendsNothing) {
    Unit unit;
    WifiPlan plan;
    plan.reboot = true;
    EXPECT_EQ(describe(run(wifi::apply(unit.client, plan, false))), "nothing to change");
    plan.networks = nets({"A", "A"});
    EXPECT_EQ(describe(run(wifi::apply(unit.client, plan, true))),
              R"(network "A" is listed twice)");
    EXPECT_EQ(unit.server.connections(), 0u);
}

TEST(Wifi, ApplyAccessPoint) {
    const struct {
        std::string what;
        AccessPointSettings ap;
        std::function<void(FakeModule&)> module;
        std::string expected;
        Names requests;
    } rows[] = {
        {"renamed",
         {"Stage", AccessPointSettings::Keep{}},
         {},
         describe(report_of({}, {}, NOT_NEEDED, true, false)),
         {"import", "access point"}},
        {"renamed with a password",
         {"Stage", std::string("ap-pass-123")},
         {},
         describe(report_of({}, {}, NOT_NEEDED, true, false)),
         {"import", "access point"}},
        {"opened",
         {std::nullopt, AccessPointSettings::Open{}},
         {},
         describe(report_of({}, {}, NOT_NEEDED, true, false)),
         {"import", "access point"}},
        {"opened, read back as NONE",
         {std::nullopt, AccessPointSettings::Open{}},
         [](FakeModule& m) {
             m.ignores_access_point = true;
             m.ap_suite = "NONE";
         },
         describe(report_of({}, {}, NOT_NEEDED, true, false)),
         {"import", "access point"}},
        {"rename ignored",
         {"Stage", AccessPointSettings::Keep{}},
         [](FakeModule& m) { m.ignores_access_point = true; },
         R"(the access point is still called "Unit-AP")",
         {"import", "access point"}},
        {"read back without a name",
         {"Stage", AccessPointSettings::Keep{}},
         [](FakeModule& m) {
             m.ignores_access_point = true;
             m.ap_ssid.reset();
         },
         R"(the access point is still called "")",
         {"import", "access point"}},
        {"name compared with letter case",
         {"Stage", AccessPointSettings::Keep{}},
         [](FakeModule& m) {
             m.ignores_access_point = true;
             m.ap_ssid = "stage";
         },
         R"(the access point is still called "stage")",
         {"import", "access point"}},
        {"password read back without a suite",
         {std::nullopt, std::string("ap-pass-123")},
         [](FakeModule& m) {
             m.ignores_access_point = true;
             m.ap_suite.reset();
         },
         "could not read the access point security back",
         {"import", "access point"}},
        {"open ignored",
         {std::nullopt, AccessPointSettings::Open{}},
         [](FakeModule& m) { m.ignores_access_point = true; },
         R"(the module accepted the change but its access point security is still "WPA2")",
         {"import", "access point"}},
        {"password ignored",
         {std::nullopt, std::string("ap-pass-123")},
         [](FakeModule& m) {
             m.ignores_access_point = true;
             m.ap_suite = "None";
         },
         R"(the module accepted the change but its access point security is still "None")",
         {"import", "access point"}},
        {"password on an access point already secured",
         {std::nullopt, std::string("ap-pass-123")},
         [](FakeModule& m) { m.ignores_access_point = true; },
         describe(report_of({}, {}, NOT_NEEDED, true, false)),
         {"import", "access point"}},
        {"change refused",
         {"Stage", AccessPointSettings::Keep{}},
         [](FakeModule& m) {
             m.script = [](const std::string& kind, int) -> std::optional<Answer> {
                 return kind == "import" ? std::optional(refused(500)) : std::nullopt;
             };
         },
         "changing the access point: HTTP: POST /import/config: 500 Internal Server Error",
         {"import"}},
        {"read-back fails",
         {"Stage", AccessPointSettings::Keep{}},
         [](FakeModule& m) {
             m.script = [](const std::string& kind, int) -> std::optional<Answer> {
                 return kind == "access point" ? std::optional(refused(503)) : std::nullopt;
             };
         },
         "reading the access point back: HTTP: POST /export/config: 503 Service Unavailable",
         {"import", "access point"}},
    };
    for (const auto& row : rows) {
        Unit unit;
        if (row.module) {
            row.module(unit.module);
        }
        WifiPlan plan;
        plan.access_point = row.ap;
        plan.reboot = true;  // changes no network: nothing to restart
        EXPECT_EQ(describe(run(wifi::apply(unit.client, plan, false))), row.expected) << row.what;
        EXPECT_EQ(unit.module.kinds(), row.requests) << row.what;
        const auto upload = unit.server.requests()[1].body;
        EXPECT_EQ(upload.find("WLAN Profile"), std::string::npos) << row.what;
        EXPECT_NE(upload.find(*xpico::access_point_group(row.ap)), std::string::npos) << row.what;
    }
}

TEST(Wifi, ApplyRestart) {
    const auto new_password = AccessPointSettings{std::nullopt, std::string("ap-pass-123")};
    const auto renamed = AccessPointSettings{"Stage", AccessPointSettings::Keep{}};
    const struct {
        std::string what;
        bool networks;
        bool reboot;
        AccessPointSettings ap;
        bool via_own_ap;
        std::optional<Answer> reboot_answer;
        RestartOutcome expected;
        bool restart_sent;
    } rows[] = {
        {"access point only", false, true, renamed, false, {}, NOT_NEEDED, false},
        {"access point only, own access point",
         false,
         true,
         new_password,
         true,
         {},
         NOT_NEEDED,
         false},
        {"no restart asked", true, false, {}, false, {}, SKIPPED, false},
        {"no restart asked, disconnected", true, false, new_password, true, {}, SKIPPED, false},
        {"restarted", true, true, {}, false, {}, RESTARTED, true},
        {"restarted after an access-point rename", true, true, renamed, true, {}, RESTARTED, true},
        {"disconnected", true, true, new_password, true, {}, NEEDS_MANUAL, false},
        {"password changed, not through it", true, true, new_password, false, {}, RESTARTED, true},
        {"restart refused",
         true,
         true,
         {},
         false,
         refused(500),
         RestartOutcome{RestartOutcome::Failed{"HTTP: POST /reboot: 500 Internal Server Error"}},
         true},
    };
    for (const auto& row : rows) {
        Unit unit;
        unit.module.keep({"Old"});
        unit.module.script = [&](const std::string& kind, int) -> std::optional<Answer> {
            return kind == "reboot" ? row.reboot_answer : std::nullopt;
        };
        WifiPlan plan;
        if (row.networks) {
            plan.networks = nets({"Office"});
        }
        plan.reboot = row.reboot;
        plan.access_point = row.ap;
        const auto report = run(wifi::apply(unit.client, plan, row.via_own_ap));
        ASSERT_TRUE(report) << row.what << ": " << message(report.error());
        EXPECT_EQ(wifi::debug(report->restart), wifi::debug(row.expected)) << row.what;
        const auto kinds = unit.module.kinds();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "reboot"), row.restart_sent ? 1 : 0)
            << row.what;
    }
}

TEST(Wifi, ApplyThroughTheOwnAccessPoint) {
    Unit unit;
    unit.module.keep({"Old"});
    unit.module.station = {"Connected", "Old", {}};
    WifiPlan plan;
    plan.networks = nets({"Office"});
    plan.access_point.passphrase = std::string("ap-pass-123");
    plan.reboot = true;
    EXPECT_EQ(describe(run(wifi::apply(unit.client, plan, true))),
              describe(report_of({}, Names{"Office"}, NEEDS_MANUAL, false, true)));
    // neither the client link nor the access point is read, and nothing restarts
    EXPECT_EQ(unit.module.kinds(), (Names{"import", "profiles", "import"}));
    EXPECT_EQ(unit.module.ap_passphrase, "ap-pass-123");

    Unit renamed;
    WifiPlan rename;
    rename.access_point.ssid = "Stage";
    EXPECT_EQ(describe(run(wifi::apply(renamed.client, rename, true))),
              describe(report_of({}, {}, NOT_NEEDED, false, false)));
    EXPECT_EQ(renamed.module.kinds(), Names{"import"});
    EXPECT_EQ(renamed.module.ap_ssid, "Stage");
}

// Changing the access point this computer came through cuts the request off; that failure is
// logged and dropped. A module that answers with a refusal, or that cannot be reached at all,
// fails the apply all the same.
TEST(Wifi, AccessPointChangeThroughItself) {
    const std::string refused_prefix = "changing the access point: HTTP: POST /import/config: ";
    const struct {
        std::string what;
        std::optional<Answer> answer;  // absent: nothing listens on the module's port
        bool via_own_ap;
        std::string expected;  // the error, or the fragment of the dropped one in the log line
        bool dropped;
    } rows[] = {
        {"wrong password", Answer::reply(401, "", {{"WWW-Authenticate", "Basic realm=\"x\""}}),
         true, refused_prefix + "401 Unauthorized", false},
        {"bad request", refused(400), true, refused_prefix + "400 Bad Request", false},
        {"server error", Answer::reply(500, "<p>no</p>"), true,
         refused_prefix + "500 Internal Server Error: no", false},
        {"closed without a reply", Answer::close(), true, "end of stream", true},
        {"cut off in the reply", Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nImp"),
         true, "partial message", true},
        {"no reply in time", Answer::silent(), true, "timed out waiting for HTTP response (", true},
        // Nothing was delivered, so nothing changed: no excuse to call it done.
        {"module gone", std::nullopt, true,
         "changing the access point: HTTP: connecting to http://127.0.0.1:", false},
        {"closed, not through it", Answer::close(), false,
         "changing the access point: HTTP: reading the reply from http://127.0.0.1:", false},
    };
    for (const auto& row : rows) {
        xpico::XpicoOptions options;
        options.import_timeout = 300ms;
        Unit unit(options);
        unit.module.script = [&](const std::string& kind, int) -> std::optional<Answer> {
            return kind == "import" ? row.answer : std::nullopt;
        };
        auto client = unit.client;
        if (!row.answer) {
            asio::io_context io;
            asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
            const auto port = gone.local_endpoint().port();
            gone.close();
            client = *XpicoClient::with_credentials(asio::ip::make_address("127.0.0.1"), port,
                                                    "admin", "pw", options);
        }
        WifiPlan plan;
        plan.access_point.passphrase = std::string("ap-pass-123");
        LogCapture logs;
        kavrel::log::set_filter(kavrel::log::Filter(spdlog::level::warn)
                                    .set("kavrel_client::wifi", spdlog::level::debug));
        const auto report = run(wifi::apply(client, plan, row.via_own_ap));
        const auto text = logs.text();
        if (row.dropped) {
            EXPECT_EQ(describe(report), describe(report_of({}, {}, NOT_NEEDED, false, true)))
                << row.what;
            const auto line = text.find("debug access point change: ");
            ASSERT_NE(line, std::string::npos) << row.what << "\n" << text;
            const auto end = text.find('\n', line);
            EXPECT_NE(text.substr(line, end - line).find(row.expected), std::string::npos)
                << row.what << "\n"
                << text;
        } else {
            EXPECT_TRUE(describe(report).starts_with(row.expected))
                << row.what << ": " << describe(report);
            EXPECT_EQ(text.find("access point change"), std::string::npos) << row.what;
        }
    }
}

}  // namespace
