// A Wi-Fi module on 127.0.0.1 that answers with text meant to drive the user's terminal (escape
// sequences, bell, backspace, C1 controls, bidirectional overrides) or with no XML where XML
// belongs: nothing of it reaches standard output or standard error as it was sent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/text.hpp"
#include "tests/support/http_test_server.hpp"
#include "unit_support.hpp"

namespace kavrel::test {
namespace {

// What the module serves at each path; an absent reply is a 404.
struct ModuleReplies {
    // With nullopt as the default of each field, a row names just the replies it needs in a
    // designated initializer.
    std::optional<std::string> name_file = std::nullopt;
    std::optional<std::string> status = std::nullopt;
    std::optional<std::string> config = std::nullopt;
    std::optional<std::string> scan = std::nullopt;
};

Answer hostile_answer(const ModuleReplies& replies, const HttpRequest& r) {
    // The lambda is called on the spot, so its returns only choose the reply and a single line
    // below turns the choice into an answer. A reply that is present but empty is still a 200.
    const auto pick = [&]() -> std::optional<std::string> {
        if (r.target == "/ajax/fs/config.xml") {
            return replies.name_file;
        }
        if (r.target == "/export/status") {
            return replies.status;
        }
        if (r.target == "/export/config") {
            return replies.config;
        }
        if (r.target == "/ajax/quickconnect/results") {
            return replies.scan;
        }
        // The root page exists and is empty, so a request for it succeeds instead of getting the
        // 404 of an unknown path.
        if (r.target == "/") {
            return std::string();
        }
        return std::nullopt;
    }();
    return pick ? Answer::reply(200, *pick) : Answer::reply(404, "");
}

const std::string ESCAPES = "A\x1B[31mRED\x1B]0;TITLE\x07Z\x08";
const std::string ESCAPES_SHOWN = "A\\u{1b}[31mRED\\u{1b}]0;TITLE\\u{7}Z\\u{8}";
// The parse error quotes the reply, so the module's bytes can reach the terminal through the error
// text too and have to be escaped there as well.
const std::string NOT_XML = "<<<\x1B[31mRED \x1B]0;T\x07>>>";
const std::string NOT_XML_SHOWN = "<<<\\u{1b}[31mRED \\u{1b}]0;T\\u{7}>>>";

TEST(HostileModule, NothingItSendsDrivesTheTerminal) {
    const std::string status_doc =
        "<statusrecord><statusgroup name=\"WLAN\"><statusitem name=\"SSID\"><value>Office"
        "\xE2\x80\xAE"
        "gpj.exe</value></statusitem><statusitem name=\"Connection State\"><value>Up\xC2\x9B"
        "2J</value></statusitem></statusgroup></statusrecord>";
    // The split keeps the e that follows out of the hex escape before it. The flags carry a bell,
    // so escaping the network name alone would not be enough.
    const std::string scan_doc =
        "<r><network><ssid>Caf\xE2\x80\xAE"
        "e\x1B[2J</ssid><bssid>02:00:00:00:00:01</bssid><channel>6</channel><rssi>-40</rssi>"
        "<flags>WPA2\x07</flags></network></r>";
    // More saved networks than a module keeps, each name driving the terminal.
    std::string profiles = "<configrecord>";
    for (int i = 0; i < 60'000; ++i) {
        profiles += fmt::format(R"(<configgroup name="WLAN Profile" instance="n{}{}"/>)", i,
                                "\x1B[31m\xE2\x80\xAE");
    }
    profiles += "</configrecord>";
    std::string listed;
    for (int i = 0; i < 8; ++i) {
        listed += fmt::format("n{}\\u{{1b}}[31m\\u{{202e}}, ", i);
    }
    // Drops the ", " after the eighth name.
    listed.resize(listed.size() - 2);
    struct Row {
        std::string what;
        ModuleReplies replies;
        std::vector<std::string> args;
        int status;
        std::string out;  // whole, when status is 0; else empty
        std::string err;  // a part of standard error
    };
    // An empty but well-formed document such as "<statusrecord/>" lets a command succeed with "?"
    // for what is absent, so the row tests just the field it fills. Parts that begin with "): "
    // leave the parser's reason open and pin the quoted reply after it. Export positions count
    // from 0: "<configrecord>" is 14 bytes and ESCAPES begins with "A", so its first escape
    // character is at byte 15.
    const std::vector<Row> rows = {
        {"name with escape sequences",
         {.name_file = "<xml><name>" + ESCAPES + "</name></xml>"},
         {"name", "127.0.0.1"},
         0,
         ESCAPES_SHOWN + "\n",
         ""},
        {"name file that is no XML",
         {.name_file = NOT_XML},
         {"name", "127.0.0.1"},
         1,
         "",
         "error: reading the name from the Wi-Fi module: HTTP: could not parse XML from the "
         "module (Could not determine tag type at byte 1): " +
             NOT_XML_SHOWN + "\n"},
        {"status export that is no XML",
         {.status = NOT_XML, .config = "<configrecord/>"},
         {"wifi", "status", "127.0.0.1"},
         1,
         "",
         "): " + NOT_XML_SHOWN + "\n"},
        {"status with a right-to-left override and a C1 control",
         {.status = status_doc, .config = "<configrecord/>"},
         {"wifi", "status", "127.0.0.1"},
         0,
         "module firmware   ?\n"
         "own access point  SSID ? on channel ? (visibility unknown, security unknown)\n"
         "client link       Up\\u{9b}2J to Office\\u{202e}gpj.exe (?)\n"
         "saved networks    none\n",
         ""},
        {"access point security with escape sequences",
         {.status = "<statusrecord/>",
          .config = "<configrecord><configgroup name=\"Access Point\" instance=\"ap0\">"
                    "<configitem name=\"Suite\"><value>" +
                    ESCAPES + "</value></configitem></configgroup></configrecord>"},
         {"wifi", "status", "127.0.0.1"},
         0,
         "module firmware   ?\n"
         "own access point  SSID ? on channel ? (visibility unknown, " +
             ESCAPES_SHOWN +
             " password)\n"
             "client link       ? to ? (?)\n"
             "saved networks    none\n",
         ""},
        {"a full module that lists 60,000 networks",
         {.status = "<statusrecord/>", .config = profiles},
         {"wifi", "add", "--ssid", "New", "--passphrase", "zqsecret1", "127.0.0.1"},
         1,
         "127.0.0.1: FAILED: saving the network: the module already has 60000 saved networks (" +
             listed + " and 59992 more); forget one first\n",
         "error: 1 of 1 unit(s) failed: 127.0.0.1\n"},
        {"scan results that are no XML",
         {.scan = NOT_XML},
         {"wifi", "scan", "--wait", "0", "127.0.0.1"},
         1,
         "scanning for 0 s ...\n",
         "): " + NOT_XML_SHOWN + "\n"},
        {"scan results with controls",
         {.scan = scan_doc},
         {"wifi", "scan", "--wait", "0", "127.0.0.1"},
         0,
         "",
         ""},
        {"export with a control character XML cannot carry",
         {.config = "<configrecord>" + ESCAPES + "</configrecord>"},
         {"wifi", "export", "127.0.0.1"},
         1,
         "",
         "/export/config holds the character U+001B at byte 15, which XML cannot carry\n"},
        {"status export with a right-to-left override",
         {.status = "<statusrecord>\xE2\x80\xAE</statusrecord>"},
         {"wifi", "export", "--status", "127.0.0.1"},
         1,
         "",
         "/export/status holds the character U+202E at byte 14, which a terminal would act "
         "on\n"},
        {"export that is no XML",
         {.config = "<<<>>>"},
         {"wifi", "export", "127.0.0.1"},
         1,
         "",
         "/export/config is no XML document: could not parse XML from the module (Could not "
         "determine tag type at byte 1): <<<>>>\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The handler keeps a reference to row, which outlives the server because both end with
        // this iteration.
        HttpTestServer server([&](const HttpRequest& r) { return hostile_answer(row.replies, r); });
        Args args{"--http-port", std::to_string(server.port())};
        // The port option stands before the subcommand, so the row's own arguments are appended
        // after it.
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto f = kavrel(args);
        EXPECT_EQ(f.status, row.status) << describe(args, f);
        // Both streams are checked whatever the status. For a row that succeeds with an empty out,
        // the scan with controls, this is the only check on what standard output holds.
        EXPECT_EQ(acted_on(f.out), "") << describe(args, f);
        EXPECT_EQ(acted_on(f.err), "") << describe(args, f);
        if (row.status == 0 && !row.out.empty()) {
            EXPECT_EQ(f.out, row.out) << describe(args, f);
        }
        // Failure does not always mean an empty standard output: `wifi add` reports its unit there
        // and `wifi scan` its progress line, so the text is compared whole here too.
        if (row.status != 0) {
            EXPECT_EQ(f.out, row.out) << describe(args, f);
            // Only the end is compared, so the text before it, such as the start of the message or
            // the server's port, is left open.
            EXPECT_TRUE(f.err.ends_with(row.err)) << describe(args, f);
        }
    }
}

// A well-formed export is the module's own document, byte for byte (white space at the ends
// aside), carriage returns of its line ends included.
TEST(HostileModule, AWellFormedExportIsShownAsSent) {
    // The reference &#x1b; is six plain characters in the document, so it is neither resolved nor
    // refused, unlike a raw escape byte. No encoding is declared, which in XML means UTF-8, so the
    // pair 0xC3 0xA9 is valid as it stands.
    const std::string doc =
        "<?xml version=\"1.0\"?>\r\n<configrecord>\r\n\t<configgroup name=\"Access Point\" "
        "instance=\"ap0\"><configitem name=\"SSID\"><value>caf\xC3\xA9 &amp; &#x1b;</value>"
        "</configitem></configgroup>\r\n</configrecord>";
    HttpTestServer server([&](const HttpRequest& r) {
        // The status reply has white space around the document and the config reply has none, yet
        // both must come out as doc and a single "\n". Leading white space has to go because an
        // XML declaration may stand only at the very start.
        return hostile_answer({.status = "\n " + doc + "\r\n", .config = doc}, r);
    });
    for (const auto& status : {false, true}) {
        Args args{"--http-port", std::to_string(server.port()), "wifi", "export", "127.0.0.1"};
        if (status) {
            args.push_back("--status");
        }
        const auto f = kavrel(args);
        EXPECT_EQ(f.status, 0) << describe(args, f);
        EXPECT_EQ(f.out, doc + "\n") << describe(args, f);
        EXPECT_EQ(f.err, "") << describe(args, f);
    }
}

}  // namespace
}  // namespace kavrel::test
