// The module operations of the Wi-Fi module client (uploads, exports, restart, reads) against
// a scripted HTTP server on 127.0.0.1.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client/xpico.hpp"
#include "tests/support/http_test_server.hpp"
#include "xpico_test_util.hpp"

namespace {

namespace asio = boost::asio;
namespace xpico = kavrel::client::xpico;
namespace digest = kavrel::client::xpico::digest;
using kavrel::client::Error;
using kavrel::test::Answer;
using kavrel::test::HttpRequest;
using kavrel::test::HttpTestServer;
using xpico::Method;
using xpico::XpicoClient;
using namespace kavrel::test::xpico_client;
using namespace std::chrono_literals;

// --- module writes ---

TEST(XpicoClient, Multipart) {
    using std::chrono::system_clock;
    // The boundary ends in the time since the epoch, in nanoseconds and as hex: 1704067200 seconds
    // give 17a6101701650000, and 10 nanoseconds give just "a", without leading zeros. A time
    // before the epoch, such as -5 seconds, is written as 0 and not as a huge wrapped number.
    const auto new_year = system_clock::time_point(std::chrono::seconds(1704067200));
    EXPECT_EQ(xpico::multipart_boundary(new_year), "----kavrel17a6101701650000");
    EXPECT_EQ(xpico::multipart_boundary(system_clock::time_point(std::chrono::seconds(-5))),
              "----kavrel0");
    EXPECT_EQ(xpico::multipart_boundary(system_clock::time_point(std::chrono::nanoseconds(10))),
              "----kavrela");

    // In the body each delimiter is "--" plus the boundary, so the four dashes of the boundary
    // become six, and the closing delimiter has "--" at its end as well.
    const auto body = xpico::multipart_body("----kavrel1", "<rec/>");
    EXPECT_EQ(body,
              "------kavrel1\r\nContent-Disposition: form-data; name=\"configrecord\"\r\n\r\n"
              "<rec/>\r\n------kavrel1--\r\n");
}

// Follows one upload from the record to the wire and to the log: the module must receive the real
// passphrase, while the log may show it in no form.
TEST(XpicoClient, ImportConfig) {
    HttpTestServer server([](const HttpRequest& r) {
        return Answer::reply(200, r.target == "/import/config"
                                      ? "<html><body>Import successful</body></html>"
                                      : "<statusrecord/>");
    });
    const auto client = client_for(server);
    // The "&" in the passphrase makes its raw form differ from its XML-escaped form, so the log
    // can be searched for both.
    const auto network = xpico::WlanNetwork::wpa2("Home", "p&ss-w0rd!");
    const auto record_body = xpico::profile_group(network) + "</configrecord>";
    LogCapture logs(xpico_filter(), LEVEL_AND_TEXT);
    ASSERT_EQ(outcome(run(client.import_config(record_body))), "ok");

    const auto requests = server.requests();
    // The upload is preceded by a probe to /export/status, which is why the upload is found at
    // index 1 below.
    ASSERT_EQ(targets(server),
              (std::vector<std::string>{"POST /export/status", "POST /import/config"}));
    const auto& upload = requests[1];
    const auto content_type = upload.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(content_type.starts_with(prefix)) << content_type;
    const auto boundary = content_type.substr(prefix.size());
    EXPECT_TRUE(boundary.starts_with("----kavrel")) << boundary;
    // The search starts at 10, the length of "----kavrel", because that prefix has characters
    // which are not hex digits.
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 10), std::string::npos) << boundary;
    // The caller passes the record without its header; import_config has to put RECORD_HEADER in
    // front.
    const auto record = std::string(xpico::RECORD_HEADER) + record_body;
    EXPECT_EQ(upload.body, "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"configrecord\"\r\n\r\n" +
                               record + "\r\n--" + boundary + "--\r\n");
    EXPECT_EQ(upload.header("Content-Length"), std::to_string(upload.body.size()));

    // The record is logged with its passphrase replaced, not left out. Both the raw and the
    // escaped form are searched for, since the record itself holds the escaped one.
    const auto text = logs.text();
    EXPECT_EQ(text.find("p&ss-w0rd!"), std::string::npos) << text;
    EXPECT_EQ(text.find("p&amp;ss-w0rd!"), std::string::npos) << text;
    // The logged size is expected to be record_body plus a fixed 534 bytes. The number is a
    // literal here, so a change in what precedes the body in the record has to be followed in this
    // line.
    EXPECT_NE(text.find(fmt::format("debug import record ({} bytes): ", 534 + record_body.size())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<value name=\"WPAx Passphrase\">(password)</value>"), std::string::npos);
    EXPECT_TRUE(logs.has("debug import response: Import successful")) << text;
}

// The module's page may echo the record in any shape: escaped, decoded, with white space
// that the error text collapses, or long enough to be cut short.
TEST(XpicoClient, RefusedImportHidesThePassphrase) {
    // In the first row the page holds the passphrase escaped once and twice, and both must be
    // masked. The passphrase with two spaces and a trailing one must still be found although the
    // shown text has its white space collapsed. In the last row 190 letters, a space and
    // "(password" make 200 characters, where the text is cut; masking has to come before the cut,
    // or the first nine characters of the passphrase would stay visible.
    const struct {
        std::string passphrase;
        std::string page;
        std::string shown;  // the page as the error shows it
    } rows[] = {
        {"p&ss-w0rd!", "<p>bad value p&amp;ss-w0rd! and p&amp;amp;ss-w0rd!</p>",
         "bad value (password) and (password)"},
        {"a  b'c d ", "<p>no: a  b'c d !</p>", "no: (password)!"},
        {"a  b'c d ", "<p>no: a  b&apos;c d !</p>", "no: (password)!"},
        {"0123456789abcdef", std::string(190, 'x') + " 0123456789abcdef",
         std::string(190, 'x') + " (password\u2026"},
    };
    for (const auto& row : rows) {
        HttpTestServer server([&](const HttpRequest& r) {
            if (r.target == "/import/config") {
                return Answer::reply(500, row.page);
            }
            // Answers the probe, so that the refusal under test comes from the import itself.
            return Answer::reply(200, "");
        });
        const auto client = client_for(server);
        const auto network = xpico::WlanNetwork::wpa2("Home", row.passphrase);
        LogCapture logs(xpico_filter(), LEVEL_AND_TEXT);
        const auto reply =
            run(client.import_config(xpico::profile_group(network) + "</configrecord>"));
        ASSERT_FALSE(reply);
        EXPECT_EQ(message(reply.error()),
                  "HTTP: POST /import/config: 500 Internal Server Error: " + row.shown)
            << row.page;
        const auto text = logs.text();
        EXPECT_EQ(text.find(row.passphrase), std::string::npos) << text;
        // Looks for the first eight characters too, since a passphrase cut short would slip past
        // the search for the whole one.
        EXPECT_EQ(text.find(row.passphrase.substr(0, 8)), std::string::npos) << text;
    }
}

// The probe is answered at once and only the upload stays silent, so the 300 ms limit of the
// import is the one that runs out. The error must still be a Timeout that callers can tell apart
// by type, not a text wrapped around one.
TEST(XpicoClient, ImportTimeOutPassesUnchanged) {
    HttpTestServer server([](const HttpRequest& r) {
        return r.target == "/import/config" ? Answer::silent() : Answer::reply(200, "");
    });
    xpico::XpicoOptions options;
    options.import_timeout = 300ms;
    const auto client = client_for(server, options);
    const auto reply = run(client.set_ssid_visible(true));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is<Error::Timeout>()) << message(reply.error());
}

TEST(XpicoClient, Configure) {
    HttpTestServer server([](const HttpRequest&) { return Answer::reply(200, "done"); });
    const auto client = client_for(server);

    // nothing to write: no request at all, not even the probe
    EXPECT_EQ(outcome(run(client.configure(std::nullopt, xpico::AccessPointSettings{}))), "ok");
    // An empty list is not the same as no list: nullopt leaves the networks out of the write,
    // while an empty vector is refused with an error.
    EXPECT_EQ(outcome(run(client.configure(std::vector<xpico::WlanNetwork>{},
                                           xpico::AccessPointSettings{}))),
              "give at least one network");
    // Has to stand before the next call, which does connect; it covers both calls above.
    EXPECT_EQ(server.connections(), 0u);

    std::vector<xpico::WlanNetwork> networks{xpico::WlanNetwork::wpa2("Office", "secret123")};
    xpico::AccessPointSettings ap{"Stage", xpico::AccessPointSettings::Open{}};
    EXPECT_EQ(outcome(run(client.configure(networks, ap))), "ok");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The expected record is built by the client library's own config_record, so this test pins
    // how the record is sent, not what it contains.
    const auto expected = *xpico::config_record(networks, ap);
    // The line break and dashes after the record show that nothing was added between its end and
    // the closing delimiter.
    EXPECT_NE(requests[1].body.find(std::string(xpico::RECORD_HEADER) + expected + "\r\n--"),
              std::string::npos);
}

// The visibility travels in the item named "Guest": a visible network is written as Enabled, a
// hidden one as Disabled.
TEST(XpicoClient, SsidVisibility) {
    for (const bool visible : {false, true}) {
        HttpTestServer server([](const HttpRequest&) { return Answer::reply(200, ""); });
        const auto client = client_for(server);
        EXPECT_EQ(outcome(run(client.set_ssid_visible(visible))), "ok");
        // The upload is the last request, as the probe goes out before it.
        const auto upload = server.requests().back();
        EXPECT_EQ(upload.target, "/import/config");
        const auto value = std::string("<configitem name=\"Guest\"><value>") +
                           (visible ? "Enabled" : "Disabled") + "</value>";
        EXPECT_NE(upload.body.find(value), std::string::npos) << upload.body;
    }
}

TEST(XpicoClient, Exports) {
    struct Row {
        bool config;
        std::optional<std::string> groups;
        std::string path;
        std::string body;
    };
    // The group list tells nullopt from an empty string: the first sends no body at all, the
    // second sends "optionalGroupList=" with nothing after it. Of the special characters shown,
    // "=" and "&" are encoded because they would split the form, while spaces, ";" and ":" are
    // sent as they are.
    const Row rows[] = {
        {true, std::nullopt, "/export/config", ""},
        {true, "WLAN Profile", "/export/config", "optionalGroupList=WLAN Profile"},
        {true, "a=b&c", "/export/config", "optionalGroupList=a%3Db%26c"},
        {true, "", "/export/config", "optionalGroupList="},
        {false, "Device;Access Point:ap0", "/export/status",
         "optionalGroupList=Device;Access Point:ap0"},
        {false, std::nullopt, "/export/status", ""},
    };
    for (const auto& row : rows) {
        HttpTestServer server([](const HttpRequest&) { return Answer::reply(200, "<record/>"); });
        const auto client = client_for(server);
        const auto text =
            run(row.config ? client.export_config(row.groups) : client.export_status(row.groups));
        EXPECT_EQ(text ? text->bytes() : "(failed)", "<record/>");
        // Takes the last request because a probe may come first. The probe goes to /export/status
        // as well, so for a status export the body is what identifies the real request.
        const auto last = server.requests().back();
        EXPECT_EQ(last.target, row.path);
        EXPECT_EQ(last.body, row.body);
        EXPECT_EQ(last.header("Content-Type"), std::string(FORM));
        // an empty body needs no probe
        EXPECT_EQ(server.requests().size(), row.body.empty() ? 1u : 2u);
    }
}

// A refusal with 403, 404 or 405 makes the client try the Device page's action instead. A 500, a
// redirect or a time-out ends the call with its own error, and the list of requests proves that no
// second attempt was made.
TEST(XpicoClient, Reboot) {
    struct Row {
        std::string what;
        Answer reboot;
        std::optional<Answer> action;  // the fall-back's answer
        std::string expected;
        std::vector<std::string> requested;
        std::string log_line;  // a line that must be logged, if any
    };
    const std::vector<std::string> reboot_only{"POST /reboot"};
    // The probe stands in front of the action, which has a body, and not in front of /reboot.
    const std::vector<std::string> with_fallback{"POST /reboot", "POST /export/status",
                                                 "POST /action/status"};
    // If both ways fail, the later error leads and the first refusal is added in brackets, except
    // that a time-out of the fall-back is matched only up to its opening words. A 200 with an
    // unknown page still counts as accepted and is merely logged.
    const Row rows[] = {
        {"accepted",
         Answer::reply(200, "<html><body>Please wait while the device reboots</body></html>"),
         std::nullopt, "ok", reboot_only, ""},
        {"accepted with another page", Answer::reply(200, "<p>please wait</p>"), std::nullopt, "ok",
         reboot_only, "debug unexpected reboot response: please wait"},
        {"fall-back accepted", Answer::reply(404, ""), Answer::reply(200, "whatever"), "ok",
         with_fallback,
         "debug HTTP: POST /reboot: 404 Not Found; trying the Device page's Reboot action"},
        {"both refused", Answer::reply(404, ""), Answer::reply(404, ""),
         "HTTP: POST /action/status: 404 Not Found (and before that, POST /reboot: 404 Not Found)",
         with_fallback, ""},
        {"both refused with pages", Answer::reply(403, "<b>No</b>"),
         Answer::reply(500, "<b>Broken</b>"),
         "HTTP: POST /action/status: 500 Internal Server Error: Broken (and before that, POST "
         "/reboot: 403 Forbidden: No)",
         with_fallback, ""},
        {"fall-back times out", Answer::reply(405, ""), Answer::silent(),
         "HTTP: timed out waiting for HTTP response (reading the reply from", with_fallback, ""},
        {"server error, no fall-back", Answer::reply(500, ""), std::nullopt,
         "HTTP: POST /reboot: 500 Internal Server Error", reboot_only, ""},
        {"redirect, no fall-back", Answer::reply(302, ""), std::nullopt,
         "HTTP: POST /reboot: 302 Found", reboot_only, ""},
        {"time-out, no fall-back", Answer::silent(), std::nullopt,
         "timed out waiting for HTTP response (reading the reply from", reboot_only, ""},
    };
    for (const auto& row : rows) {
        HttpTestServer server([&](const HttpRequest& r) {
            if (r.target == "/reboot") {
                return row.reboot;
            }
            if (r.target == "/action/status") {
                // A row without an action expects no fall-back; this status would make an unwanted
                // one visible in the outcome.
                return row.action.value_or(Answer::reply(599, ""));
            }
            return Answer::reply(200, "");
        });
        xpico::XpicoOptions options;
        // Shortens the wait for the rows in which the server stays silent.
        options.export_timeout = 500ms;
        const auto client = client_for(server, options);
        LogCapture logs(xpico_filter(), LEVEL_AND_TEXT);
        const auto result = run(client.reboot());
        const auto got = outcome(result);
        // Only the start is compared, because the time-out texts go on after "from" with details
        // that the table leaves out.
        EXPECT_TRUE(got.starts_with(row.expected)) << row.what << ": " << got;
        EXPECT_EQ(targets(server), row.requested) << row.what;
        if (!row.log_line.empty()) {
            EXPECT_TRUE(logs.has(row.log_line)) << row.what << "\n" << logs.text();
        }
        // Works in both directions: the line must be logged where the row asks for it and must be
        // absent elsewhere. An empty log_line contains no "unexpected", so those rows demand its
        // absence.
        EXPECT_EQ(logs.text().find("unexpected reboot response") != std::string::npos,
                  row.log_line.find("unexpected") != std::string::npos)
            << row.what;
        if (row.action) {
            EXPECT_EQ(server.requests().back().body, "group=Device&action=Reboot");
        }
    }
}

// --- module reads ---

TEST(XpicoClient, NameFileRoundTrip) {
    std::string stored =
        R"(<?xml version="1.0" encoding="UTF-8"?><xml><name><![CDATA[Old]]></name><sample>m&amp;s</sample></xml>)";
    HttpTestServer server([&](const HttpRequest& r) {
        if (r.method == "PUT" && r.target == "/fs/config.xml") {
            stored = r.body;
            return Answer::reply(200, "ok");
        }
        if (r.method == "GET" && r.target == "/ajax/fs/config.xml") {
            return Answer::reply(200, stored);
        }
        return Answer::reply(200, "");
    });
    const auto client = client_for(server);
    auto config = run(client.config());
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, (xpico::DeviceConfig{"Old", "m&s"}));

    // "]]>" ends a CDATA section, so a name containing it cannot be written into one unchanged.
    // Spaces around a name do not survive the round trip: "  padded  " is read back as "padded".
    const struct {
        std::string name;
        std::string read_back;
    } names[] = {
        {"Stage ]]> left", "Stage ]]> left"},
        {"]]>", "]]>"},
        {"  padded  ", "padded"},
        {"<&\"'>", "<&\"'>"},
    };
    for (const auto& n : names) {
        // Starts from the configuration that was read, so the unit is written back along with the
        // new name; the file is replaced as a whole.
        xpico::DeviceConfig renamed = *config;
        renamed.name = n.name;
        ASSERT_EQ(outcome(run(client.set_config(renamed))), "ok");
        // Must be taken before the next read, which adds a GET to the list of requests.
        const auto put = server.requests().back();
        EXPECT_EQ(put.body, xpico::name_file(renamed));
        EXPECT_EQ(put.header("Content-Type"), std::string(FORM));
        const auto read = run(client.config());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->name, n.read_back);
        EXPECT_EQ(read->delay_unit, "m&s");
    }
    // The unit is still escaped exactly once after four rewrites; a missed decoding on reading
    // would have turned it into m&amp;amp;s.
    EXPECT_NE(stored.find("<sample>m&amp;s</sample>"), std::string::npos);
}

TEST(XpicoClient, StatusReads) {
    // Each answer depends on the exact group list, so a read that asks for the wrong groups gets
    // <unexpected/> and misses its values.
    HttpTestServer server([](const HttpRequest& r) {
        if (r.target == "/export/status" && r.body == "optionalGroupList=Device;Access Point:ap0") {
            // The byte order mark and the line break ahead of the XML declaration must be
            // tolerated, although strict XML allows no white space there.
            return Answer::reply(
                200,
                "\xEF\xBB\xBF\n<?xml version=\"1.0\" standalone=\"yes\"?><statusrecord>"
                "<statusgroup name=\"Device\"><statusitem name=\"Build Date\"><value>Aug 12 "
                "2016 (09:30:00)</value></statusitem></statusgroup><statusgroup "
                "name=\"Access Point\" instance=\"ap0\"><statusitem name=\"Channel\">"
                "<value>6</value></statusitem></statusgroup></statusrecord>");
        }
        if (r.target == "/export/status" && r.body == "optionalGroupList=WLAN:wlan0") {
            // One item holds its text directly and the other inside <value>; both forms must be
            // read.
            return Answer::reply(200,
                                 "<statusrecord><statusitem name=\"Connection State\">"
                                 "Connected</statusitem><statusitem name=\"SSID\"><value>"
                                 "Office</value></statusitem></statusrecord>");
        }
        if (r.target == "/export/config" && r.body == "optionalGroupList=Access Point:ap0") {
            return Answer::reply(
                200, std::string(xpico::RECORD_HEADER) +
                         "<configgroup name=\"Access Point\" instance=\"ap0\">"
                         "<configitem name=\"SSID\"><value>Stage</value></configitem>"
                         "<configitem name=\"Guest\"><value>Enabled</value></configitem>"
                         "<configitem name=\"Suite\"><value>None</value></configitem>"
                         "</configgroup></configrecord>");
        }
        if (r.target == "/export/config" && r.body == "optionalGroupList=WLAN Profile") {
            return Answer::reply(200,
                                 "<configrecord><configgroup name=\"WLAN Profile\" "
                                 "instance=\"Office\"/><configgroup name=\"WLAN Profile\" "
                                 "instance=\"Venue Wi-Fi\"/></configrecord>");
        }
        return Answer::reply(200, "<unexpected/>");
    });
    const auto client = client_for(server);

    const auto module = run(client.module_status());
    ASSERT_TRUE(module);
    // Only the part of the build date before the bracketed time is kept.
    EXPECT_EQ(*module, (xpico::ModuleStatus{"Aug 12 2016", "6"}));
    const auto station = run(client.station_status());
    ASSERT_TRUE(station);
    // The answer has no item for the third field, which must stay empty and not fail the read.
    EXPECT_EQ(*station, (xpico::StationStatus{"Connected", "Office", std::nullopt}));
    const auto ap = run(client.access_point_config());
    ASSERT_TRUE(ap);
    EXPECT_EQ(ap->ssid, "Stage");
    // "Guest" Enabled reads as visible, and the suite "None" as not secured. The mode has no item
    // in the answer and stays unset.
    EXPECT_EQ(ap->visible, true);
    EXPECT_EQ(ap->secured(), false);
    EXPECT_EQ(ap->mode, std::nullopt);
    const auto profiles = run(client.wlan_profiles());
    ASSERT_TRUE(profiles);
    // The profile names come from the instance attributes, in the order of the document.
    EXPECT_EQ(*profiles, (std::vector<std::string>{"Office", "Venue Wi-Fi"}));
}

// Starts four reads at once on a single client, so their requests can overlap; each must still get
// the answer that belongs to it.
TEST(XpicoClient, ReadsRunTogether) {
    using namespace asio::experimental::awaitable_operators;
    HttpTestServer server([](const HttpRequest& r) {
        if (r.body.find("WLAN Profile") != std::string::npos) {
            return Answer::reply(200, "<r><configgroup name=\"WLAN Profile\" instance=\"A\"/></r>");
        }
        // One answer serves three of the reads, since each picks out the items it knows.
        return Answer::reply(200,
                             "<r><statusitem name=\"Channel\">3</statusitem>"
                             "<configitem name=\"Suite\">WPA2</configitem></r>");
    });
    const auto client = client_for(server);
    const auto all = [&]() -> asio::awaitable<bool> {
        // The && operators run the awaitables in parallel and give a tuple once all have finished.
        // Each element is still a result of its own and has to be checked before use.
        auto [module, ap, station, profiles] =
            co_await (client.module_status() && client.access_point_config() &&
                      client.station_status() && client.wlan_profiles());
        co_return module && module->channel == "3" && ap && ap->secured() == true &&
            station&& profiles&&* profiles == std::vector<std::string>{"A"};
    };
    EXPECT_TRUE(run(all()));
    // Four reads plus at least one probe. The exact number is left open, as it can depend on how
    // the reads overlap.
    EXPECT_GE(server.requests().size(), 5u);
}

TEST(XpicoClient, NotXmlWhereXmlIsExpected) {
    // The unclosed <br> keeps this page from being well-formed XML. The error has to quote the
    // page, so that a login page sent in place of data can be recognized.
    const std::string page =
        "<html><head><title>Login</title></head><body>Please log in<br></body></html>";
    HttpTestServer server([&](const HttpRequest&) { return Answer::reply(200, page); });
    const auto client = client_for(server);
    const auto read = run(client.config());
    ASSERT_FALSE(read);
    // The parser's own explanation stands between the two checked parts and is left open.
    EXPECT_TRUE(message(read.error()).starts_with("HTTP: could not parse XML from the module ("));
    EXPECT_TRUE(message(read.error()).ends_with("): " + page)) << message(read.error());
}

// Pins the order of a scan: the probe, the form that starts it, then the read of the results. The
// signal strength "-63 dBm" has to become the number -63, without its unit.
TEST(XpicoClient, Scan) {
    HttpTestServer server([](const HttpRequest& r) {
        if (r.target == "/ajax/quickconnect/results") {
            return Answer::reply(200,
                                 "<results><network><ssid>Office</ssid><bssid>02:00:00:00:01:02"
                                 "</bssid><channel>11</channel><rssi>-63 dBm</rssi><flags>WPA2"
                                 "</flags></network></results>");
        }
        return Answer::reply(200, "<html></html>");
    });
    const auto client = client_for(server);
    const auto found = run(client.scan(20ms));
    ASSERT_TRUE(found);
    EXPECT_EQ(
        *found,
        (std::vector<xpico::ScannedNetwork>{{"Office", "02:00:00:00:01:02", 11, -63, "WPA2"}}));
    EXPECT_EQ(targets(server), (std::vector<std::string>{"POST /export/status", "POST /",
                                                         "GET /ajax/quickconnect/results"}));
    // Index 1 is the start form, right after the probe. Its empty fields are sent too.
    EXPECT_EQ(server.requests()[1].body, "ajax=WLANScanSSID&ssid=&Scan=Scan&iehack=");
}

// The results page would answer properly here, so only the list of requests shows that the client
// stopped after the failed start and did not report an empty scan as a success.
TEST(XpicoClient, FailedScanStartReadsNoResults) {
    HttpTestServer server([](const HttpRequest& r) {
        return r.target == "/" ? Answer::reply(500, "") : Answer::reply(200, "<results/>");
    });
    const auto client = client_for(server);
    const auto found = run(client.scan(20ms));
    ASSERT_FALSE(found);
    EXPECT_EQ(message(found.error()), "HTTP: POST /: 500 Internal Server Error");
    EXPECT_EQ(targets(server), (std::vector<std::string>{"POST /export/status", "POST /"}));
}

}  // namespace
