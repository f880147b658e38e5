// The Wi-Fi plan applied with read-back checks, against a scripted module on 127.0.0.1 that
// keeps its saved networks and access point the way a module does.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/address.hpp"
#include "client/xpico.hpp"
#include "client/xpico/wifi.hpp"
#include "wifi_support.hpp"

// In the module's namespace, so that `Unit` is the scripted module's and not the simulator's,
// which a source before this one in its batch may have brought into the global namespace.
namespace kavrel::test::wifi_module {
namespace {

// --- apply ---

TEST(Wifi, ApplyReplacesTheList) {
    Unit unit;
    unit.module.keep({"Old", "Home"});
    unit.module.station = {"Connected", "Old", {}};
    WifiPlan plan;
    plan.networks = nets({"Office", "Venue"});
    plan.reboot = true;
    // The last argument says whether this computer reaches the module through the module's own
    // access point, which changes what can be read back.
    const auto report = run(wifi::apply(unit.client, plan, false));
    EXPECT_EQ(describe(report),
              describe(report_of("Old", Names{"Office", "Venue"}, RESTARTED, false, false)));
    // The station is read before the list is replaced, the saved list is read back after the
    // upload, and the restart is the last request.
    EXPECT_EQ(unit.module.kinds(), (Names{"station", "import", "profiles", "reboot"}));
    EXPECT_EQ(unit.module.names(), (Names{"Office", "Venue"}));
    // The server's log runs one entry ahead of kinds(): the import is at index 1 there and at
    // index 2 here.
    const auto upload = unit.server.requests()[2].body;
    // Clearing the old list travels in the same upload as the new networks. The access point is
    // left out, since the plan does not touch it.
    EXPECT_NE(upload.find(xpico::DELETE_ALL_PROFILES), std::string::npos);
    EXPECT_EQ(upload.find("Access Point"), std::string::npos);
}

// Runs one plan per row against a new module and checks three things: the report or error, the
// exact order of requests, and what the module holds in the end. The order matters because a
// failed step must stop the ones after it.
TEST(Wifi, ApplySteps) {
    // The module's answer to the nth request of one kind, replacing its own.
    struct Override {
        std::string kind;
        // Counts from 1 for each kind separately. In "forget, read afterwards fails" the 3 picks
        // the last of the three list reads, two of which come after the upload.
        int nth;
        Answer answer;
    };
    // The scripted reply stands in for the module's own handling, so it says 200 but saves
    // nothing. Only reading the list back reveals that.
    const auto import_ignored = Override{"import", 1, Answer::reply(200, "ok")};
    const struct {
        std::string what;
        Names saved;
        WifiPlan plan;
        std::vector<Override> overrides;
        std::string expected;  // the report, or the error
        Names requests;
        // Taken from the module itself and not from its replies, so a row can tell a faked listing
        // from a real change: the first row is told "Old" is still there while the module holds
        // just "Office".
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
             // Replace, add and forget run in this order: A and B, then A, B and C, then B and C.
             // The requests add up to 11: the station read, 2 for the replace, 3 for the add, 4
             // for the forget, and the restart.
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
             // The second import is the upload of the add. By then A has been saved and stays
             // saved, as nothing is rolled back, and the restart asked for is not sent.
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
    // An add reads the list before it uploads. A fifth name is refused at that point without an
    // import, but B over a saved B passes because the count stays at 4. Forgetting compares letter
    // case, so "a" does not match "A".
    for (const auto& row : rows) {
        // A new module for each row starts the request counts and the saved list afresh, so that
        // nth means the same in every row.
        Unit unit;
        unit.module.keep(row.saved);
        unit.module.station = {"Connected", "Elsewhere", {}};
        unit.module.script = [&](const std::string& kind, int nth) -> std::optional<Answer> {
            for (const auto& o : row.overrides) {
                if (o.kind == kind && o.nth == nth) {
                    return o.answer;
                }
            }
            // An empty optional lets the module answer by its own rules.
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
    // B keeps its place as the second of four profiles and just gets the new password.
    EXPECT_EQ(unit.module.profiles[1].passphrase, "new-pass-456");
    const auto upload = unit.server.requests().back().body;  // the read-back comes after it
    EXPECT_EQ(upload.find(xpico::DELETE_ALL_PROFILES), std::string::npos);
}

TEST(Wifi, ApplyForgetOnFirmwareThatKeepsTheProfile) {
    Unit unit;
    unit.module.keep({"A", "B"});
    // The module accepts the upload but keeps the profile. The apply must notice this from the
    // list it reads afterwards and report an error, since the reply alone looks like success.
    unit.module.ignores_forget = true;
    WifiPlan plan;
    plan.forget = "A";
    EXPECT_EQ(describe(run(wifi::apply(unit.client, plan, false))),
              R"(the module accepted the request but still lists "A"; its firmware may not )"
              "support deleting one network (use `wifi apply` to rewrite the list)");
    // The import is third in kinds(), after the station and the list, so it is at index 3 in the
    // server's log.
    const auto upload = unit.server.requests()[3];
    EXPECT_EQ(upload.target, "/import/config");
    // The upload carries the record that deletes A alone, not a rewritten list.
    EXPECT_NE(upload.body.find(xpico::forget_record("A")), std::string::npos);
}

TEST(Wifi, ApplyRefusedPlanSendsNothing) {
    Unit unit;
    WifiPlan plan;
    // A restart by itself does not count as a change, so this plan is refused as empty.
    plan.reboot = true;
    EXPECT_EQ(describe(run(wifi::apply(unit.client, plan, false))), "nothing to change");
    plan.networks = nets({"A", "A"});
    EXPECT_EQ(describe(run(wifi::apply(unit.client, plan, true))),
              R"(network "A" is listed twice)");
    // Both plans are checked before a connection is opened, so the server has not even seen a
    // socket.
    EXPECT_EQ(unit.server.connections(), 0u);
}

TEST(Wifi, ApplyAccessPoint) {
    const struct {
        std::string what;
        AccessPointSettings ap;
        // Prepares the module before the apply. Left empty, the module keeps its own state: an
        // access point named "Unit-AP" with "WPA2" security, as the error rows show.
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
             // The upload is ignored, so the "NONE" read back comes from the line below and shows
             // that this spelling counts as open.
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
             // With no name in the reply the comparison treats it as empty text, so the error
             // quotes "" and does not pass as a match.
             m.ignores_access_point = true;
             m.ap_ssid.reset();
         },
         R"(the access point is still called "")",
         {"import", "access point"}},
        {"name compared with letter case",
         {"Stage", AccessPointSettings::Keep{}},
         [](FakeModule& m) {
             // "stage" is not "Stage": names are compared with letter case, so a module still
             // using the old spelling is reported.
             m.ignores_access_point = true;
             m.ap_ssid = "stage";
         },
         R"(the access point is still called "stage")",
         {"import", "access point"}},
        {"password read back without a suite",
         {std::nullopt, std::string("ap-pass-123")},
         [](FakeModule& m) {
             // Without a suite in the reply nobody can tell open from secured, so this is an error
             // of its own and not a guess either way.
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
             // A password was asked for but the module reads back as open, which is an error. What
             // is compared is the security and not the password: in the next row "WPA2" is read
             // back and the change counts as applied although the module ignored it.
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
             // A refused upload ends the apply, so no read-back follows it.
             m.script = [](const std::string& kind, int) -> std::optional<Answer> {
                 return kind == "import" ? std::optional(refused(500)) : std::nullopt;
             };
         },
         "changing the access point: HTTP: POST /import/config: 500 Internal Server Error",
         {"import"}},
        {"read-back fails",
         {"Stage", AccessPointSettings::Keep{}},
         [](FakeModule& m) {
             // Here the upload went through and just the check fails, so the error names the
             // reading step and not the change.
             m.script = [](const std::string& kind, int) -> std::optional<Answer> {
                 return kind == "access point" ? std::optional(refused(503)) : std::nullopt;
             };
         },
         "reading the access point back: HTTP: POST /export/config: 503 Service Unavailable",
         {"import", "access point"}},
    };
    for (const auto& row : rows) {
        Unit unit;
        // Calling an empty std::function throws, so rows without preparation have to skip the
        // call.
        if (row.module) {
            row.module(unit.module);
        }
        WifiPlan plan;
        plan.access_point = row.ap;
        plan.reboot = true;  // changes no network: nothing to restart
        EXPECT_EQ(describe(run(wifi::apply(unit.client, plan, false))), row.expected) << row.what;
        // A plan that changes no network reads neither the station nor the saved list.
        EXPECT_EQ(unit.module.kinds(), row.requests) << row.what;
        // The import is the first entry in kinds() and index 1 in the server's log.
        const auto upload = unit.server.requests()[1].body;
        EXPECT_EQ(upload.find("WLAN Profile"), std::string::npos) << row.what;
        // The group is dereferenced without a check, so each row must change the name or the
        // security.
        EXPECT_NE(upload.find(*xpico::access_point_group(row.ap)), std::string::npos) << row.what;
    }
}

TEST(Wifi, ApplyRestart) {
    const auto new_password = AccessPointSettings{std::nullopt, std::string("ap-pass-123")};
    const auto renamed = AccessPointSettings{"Stage", AccessPointSettings::Keep{}};
    // The cases are decided in this order: no network changed means nothing to restart; no restart
    // asked means skipped, even if the link is lost; a new password set through the own access
    // point leaves the restart to the user; in the remaining cases it is sent.
    const struct {
        std::string what;
        bool networks;
        bool reboot;
        AccessPointSettings ap;
        // Passed straight to apply, so both paths can be tried although the scripted module always
        // listens on 127.0.0.1.
        bool via_own_ap;
        std::optional<Answer> reboot_answer;
        RestartOutcome expected;
        // Kept apart from the outcome because a refused restart was still sent.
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
        // Holds for the refused restart too: the networks are already saved by then, so the
        // refusal goes into the report and does not fail the apply.
        ASSERT_TRUE(report) << row.what << ": " << message(report.error());
        EXPECT_EQ(wifi::debug(report->restart), wifi::debug(row.expected)) << row.what;
        const auto kinds = unit.module.kinds();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "reboot"), row.restart_sent ? 1 : 0)
            << row.what;
    }
}

TEST(Wifi, OwnAccessPointIsIpv4192_168_0_1OnAnyPort) {
    const std::pair<std::string, bool> rows[] = {
        {"192.168.0.1", true},      {"192.168.0.1:10002", true},   {"192.168.0.2", false},
        {"192.168.1.1", false},     {"::ffff:192.168.0.1", false}, {"fe80::1", false},
        {"[fe80::1]:10001", false},
    };
    for (const auto& [text, own] : rows) {
        const auto addr = kavrel::client::control_addr(text);
        ASSERT_TRUE(addr) << text;
        EXPECT_EQ(wifi::via_own_ap(*addr), own) << text;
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
    // The networks are saved and read back first and the access point is changed last, since the
    // new password cuts this computer off. With the link gone the restart cannot be sent, so the
    // plan's request for one ends as NEEDS_MANUAL.
    EXPECT_EQ(describe(run(wifi::apply(unit.client, plan, true))),
              describe(report_of({}, Names{"Office"}, NEEDS_MANUAL, false, true)));
    // neither the client link nor the access point is read, and nothing restarts
    EXPECT_EQ(unit.module.kinds(), (Names{"import", "profiles", "import"}));
    EXPECT_EQ(unit.module.ap_passphrase, "ap-pass-123");

    // A rename alone is also sent without a read-back, but it is not reported as cutting the link.
    Unit renamed;
    WifiPlan rename;
    rename.access_point.ssid = "Stage";
    EXPECT_EQ(describe(run(wifi::apply(renamed.client, rename, true))),
              describe(report_of({}, {}, NOT_NEEDED, false, false)));
    EXPECT_EQ(renamed.module.kinds(), Names{"import"});
    // The report cannot confirm the name on this path, so it is read from the module.
    EXPECT_EQ(renamed.module.ap_ssid, "Stage");
}

// Changing the access point this computer came through cuts the request off; that failure is
// logged and dropped. A module that answers with a refusal, or that cannot be reached at all,
// fails the apply all the same.
TEST(Wifi, AccessPointChangeThroughItself) {
    // The refusal rows share this start; what follows is the status, and for the 500 also the text
    // of its body without the tags.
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
        // Keeps the row with a silent module short, as it has to wait for the whole timeout.
        options.import_timeout = 300ms;
        Unit unit(options);
        unit.module.script = [&](const std::string& kind, int) -> std::optional<Answer> {
            return kind == "import" ? row.answer : std::nullopt;
        };
        auto client = unit.client;
        if (!row.answer) {
            asio::io_context io;
            // Port 0 makes the system choose a free port. Closing the acceptor leaves that port
            // without a listener, so the connection fails before anything is sent.
            asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
            const auto port = gone.local_endpoint().port();
            gone.close();
            client = XpicoClient::with_credentials(asio::ip::make_address("127.0.0.1"), port,
                                                   "admin", "pw", options);
        }
        WifiPlan plan;
        plan.access_point.passphrase = std::string("ap-pass-123");
        LogCapture logs(xpico_filter(), LEVEL_AND_TEXT);
        // The dropped failure is logged at debug level, so that level is opened for the Wi-Fi log
        // alone while the rest stays at warnings.
        kavrel::log::set_filter(kavrel::log::Filter(spdlog::level::warn)
                                    .set("kavrel_client::wifi", spdlog::level::debug));
        const auto report = run(wifi::apply(client, plan, row.via_own_ap));
        const auto text = logs.text();
        // A failure is dropped only if the request went out, no complete reply came back and the
        // change was made through the own access point. The same closed connection is an error
        // when via_own_ap is false.
        if (row.dropped) {
            EXPECT_EQ(describe(report), describe(report_of({}, {}, NOT_NEEDED, false, true)))
                << row.what;
            const auto line = text.find("debug access point change: ");
            // Must stop here when the line is missing, because the position is used in the
            // arithmetic below.
            ASSERT_NE(line, std::string::npos) << row.what << "\n" << text;
            const auto end = text.find('\n', line);
            // The search stays within that one line, so the same words elsewhere in the log do not
            // count.
            EXPECT_NE(text.substr(line, end - line).find(row.expected), std::string::npos)
                << row.what << "\n"
                << text;
        } else {
            // Compares the start alone, since some of these messages go on with a port that
            // differs from run to run.
            EXPECT_TRUE(describe(report).starts_with(row.expected))
                << row.what << ": " << describe(report);
            // A failure that is returned must not also be logged as a dropped one.
            EXPECT_EQ(text.find("access point change"), std::string::npos) << row.what;
        }
    }
}

}  // namespace
}  // namespace kavrel::test::wifi_module
