// The Wi-Fi records and texts, the overview, and the module operations the procedures are made
// of, against a scripted module on 127.0.0.1.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/xpico.hpp"
#include "client/xpico/wifi.hpp"
#include "wifi_support.hpp"

// In the module's namespace, so that `Unit` is the scripted module's and not the simulator's,
// which a source before this one in its batch may have brought into the global namespace.
namespace kavrel::test::wifi_module {
namespace {

// --- records and texts ---

TEST(Wifi, StepError) {
    // Wrapping puts the step in front of the old message and changes the kind: an Http error comes
    // back as Other, so callers can no longer tell the cause by type, only by text.
    const auto wrapped =
        wifi::step_error("saving the networks", Error(Error::Http{"POST /import/config: 500 X"}));
    EXPECT_TRUE(wrapped.is<Error::Other>());
    EXPECT_EQ(message(wrapped), "saving the networks: HTTP: POST /import/config: 500 X");
    EXPECT_EQ(message(wifi::step_error("changing the access point",
                                       Error::timeout("waiting for HTTP response (x)"))),
              "changing the access point: timed out waiting for HTTP response (x)");
}

// Each row gives the SSID, the connection state and the expected name. A name comes back unless it
// is absent or empty, or the state contains "disconnected" in any ASCII letter case, even inside a
// longer word. "Disconnect pending" lacks the final "ed" and so still counts as connected, as does
// a missing state.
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
        // The view is copied into a string so that both sides of the comparison have the same type
        // and a missing name compares as nullopt.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, row.expected)
            << describe(row.ssid) << " " << describe(row.state);
        if (got) {
            // borrowed from the record
            EXPECT_EQ(got->data(), overview.station.ssid->data());
        }
    }
}

// The rows pin down the order of the checks as well as their texts: the network list comes first,
// then the added network, the one to forget and last the access point, and the first failure is
// the one reported. A restart alone does not count as a change.
TEST(Wifi, PlanValidate) {
    // Three characters, below the minimum of 8, so the network fails its own check whatever its
    // name.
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
             // The second entry is wrong twice, as a repeat of "A" and by its passphrase of 3
             // characters. The passphrase error is expected, so an entry's own check runs before
             // the search for repeats.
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
             // The empty passphrase passes here because the security is None; the row before it
             // has the same name and an empty passphrase on a WPA2 network and is refused.
             p.add = WlanNetwork{"Cafe", "", xpico::WlanSecurity::None, {}};
         }),
         "ok"},
        {"empty forget", forgetting(""), "say which network to forget"},
        {"empty forget after a bad list", with([](WifiPlan& p) {
             // Both fields are wrong, and the expected text is the list's, although the field to
             // forget is set first: the order of the checks decides, not the order of assignment.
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
             // Two faults again: the name to forget is empty and the passphrase has 5 characters.
             // Only the first is reported, which places the access point after the forget check.
             p.forget = "";
             p.access_point.passphrase = std::string("short");
         }),
         "say which network to forget"},
        {"forget", forgetting("Old"), "ok"},
        {"bad access-point passphrase",
         with([](WifiPlan& p) { p.access_point.passphrase = std::string("short"); }),
         "access point: the passphrase must be 8 to 63 characters (it has 5)"},
        {"bad access-point passphrase after networks", with([](WifiPlan& p) {
             // A good list does not end the validation early; the access point is still checked
             // after it.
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
        // Wherever validation stops, the error is of kind Other, so callers need not expect a
        // separate type for each rule.
        if (!result) {
            EXPECT_TRUE(result.error().is<Error::Other>()) << row.what;
        }
    }
}

TEST(Wifi, PlanKept) {
    WifiPlan plan;
    plan.add = net("Guest");
    // Adding a network says nothing about which saved ones stay, so without a replacement list
    // there is no kept list, rather than an empty one or one holding "Guest".
    EXPECT_EQ(plan.kept(), std::nullopt);
    plan.networks = nets({"Office", "Venue", "Home"});
    const auto kept = plan.kept();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::vector<std::string_view>{"Office", "Venue", "Home"}));
    // Equal addresses show that the names are views into the plan's own strings. The plan must
    // outlive them, and changing its networks may leave them dangling.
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
    // The module reports "Aug 12 2016 (09:30:00)"; the overview keeps the date and drops the time
    // in parentheses.
    expected.status = {"Aug 12 2016", "6"};
    expected.access_point.ssid = "Unit-AP";
    expected.access_point.suite = "WPA2";
    expected.station = {"Connected", "Office", "02:00:00:00:01:02"};
    EXPECT_EQ(*overview, expected);
    EXPECT_EQ(overview->connected_to(), std::optional<std::string_view>("Office"));
    // Sorted so that the check does not depend on the order in which the reads arrive. Comparing
    // the full list also proves that each of the four was sent exactly once and that nothing else
    // was.
    auto kinds = unit.module.kinds();
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (Names{"access point", "module status", "profiles", "station"}));
}

// When several reads fail, the error reported is picked by a fixed rank and not by which failed
// first: module status, then access point, then station. Failing profiles are no error at all; the
// overview then succeeds with an empty list of networks.
TEST(Wifi, OverviewErrorsChosenInOrder) {
    // Each kind has a status code of its own because the paths do not tell them apart: module
    // status and station both go to /export/status, so only 500 against 502 shows whose error was
    // chosen.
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
        // Shortens the wait for the row whose module status is never answered; the test would
        // otherwise sit out the default time-out.
        options.export_timeout = 500ms;
        Unit unit(options);
        unit.module.keep({"Office"});
        // Captures the row and the table by reference, which holds because the unit is created
        // inside the loop body and is gone before either of them.
        unit.module.script = [&](const std::string& kind, int) -> std::optional<Answer> {
            // Has to come before the lookup in `failing`: the late row lists "module status" there
            // too and would get its 500 at once instead of running into the time-out.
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
        // Only the start is compared, since the time-out text goes on after the parenthesis with
        // details the row does not spell out.
        EXPECT_TRUE(got.starts_with(row.expected)) << got;
        // Reached by the row where only the profiles fail. The module does keep "Office", so the
        // empty list shows that the failed read was dropped while the channel from another read
        // survived.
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
            // The status is 200 but the inner group is never closed, so the failure comes from
            // parsing and not from HTTP. The outcome is the same as for a refused read: no
            // networks, and the rest of the overview intact.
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
    // Setting networks replaces the saved list, so "Old" must be gone afterwards and not merely
    // joined by the two new names.
    ASSERT_EQ(outcome(run(unit.client.set_networks(networks))), "ok");
    const auto replaced = unit.server.requests().back();
    const auto expected = std::string(xpico::RECORD_HEADER) + *xpico::config_record(networks, {});
    // The line break and dashes that begin the next multipart boundary are part of the search, so
    // the record must end exactly there with nothing added behind it.
    EXPECT_NE(replaced.body.find(expected + "\r\n--"), std::string::npos) << replaced.body;
    // A change of networks must not carry an access-point group along, since the module would
    // apply that as well.
    EXPECT_EQ(replaced.body.find("Access Point"), std::string::npos);
    EXPECT_EQ(unit.module.names(), (Names{"Office", "Venue"}));

    AccessPointSettings ap{"Stage", std::string("ap-pass-123")};
    ASSERT_EQ(outcome(run(unit.client.set_access_point(ap))), "ok");
    const auto changed = unit.server.requests().back();
    // Built from the access-point group alone between header and end. Any profile or delete group
    // in the upload would break the match, and the names checked below confirm that the saved
    // networks are untouched.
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

// With `exact` set, names beyond the expected ones are an error; without it they are allowed.
// Missing names are an error either way, and the message lists just those. Order does not matter,
// letter case does, and a successful result keeps the module's order: saved "B", "A" comes back as
// "B", "A".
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
        EXPECT_EQ(saved ? "ok " + client::listed_names(*saved, client::Listed::Quoted)
                        : message(saved.error()),
                  row.result);
    }

    Unit unit;
    // Every request is refused, whatever its kind. The expected text shows the HTTP error wrapped
    // with the name of the step, so a failed read-back cannot be confused with a failed change.
    unit.module.script = [](const std::string&, int) { return refused(500); };
    const std::vector<std::string_view> expected{"A"};
    EXPECT_EQ(outcome(run(wifi::check_saved(unit.client, expected, false))),
              "reading the saved networks back: HTTP: POST /export/config: 500 Internal Server "
              "Error");
}

// Expects the name of the current network if the plan would take the module off it, and nullopt
// otherwise. A network to forget decides alone when there is one; without it, a replacement list
// that lacks the current name does. Adding a network never counts, and the connection state is not
// looked at, so a "Disconnected" station with an SSID is still treated as on that network.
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
             // The list lacks "Office" and would by itself mean leaving, yet nullopt is expected
             // because the network to forget is a different one.
             p.forget = "Home";
             p.networks = nets({"Venue"});
         }),
         std::nullopt},
        {"forget and list, on the forgotten one",
         {"Connected", "Home", {}},
         false,
         with([](WifiPlan& p) {
             // The reverse case: the list keeps "Home", but forgetting it wins and the module is
             // expected to leave.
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
            // The plan in this row would drop "Office", so nullopt can only come from the failed
            // read: not knowing the current network counts as not leaving it, and no error is
            // passed on.
            unit.module.script = [](const std::string&, int) { return refused(500); };
        }
        EXPECT_EQ(run(wifi::leaving(unit.client, row.plan)), row.expected) << row.what;
        // One station read is all it may take, in every row: the saved profiles are not fetched,
        // and a refused read is not tried again.
        EXPECT_EQ(unit.module.kinds(), Names{"station"}) << row.what;
    }
}

}  // namespace
}  // namespace kavrel::test::wifi_module
