// `wifi export` against a module on 127.0.0.1: the module's document comes out byte for byte, in
// the encoding it declares, or not at all (status 1, nothing on standard output, and why on
// standard error); never a changed document.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_test_server.hpp"
#include "unit_support.hpp"

namespace kavrel::test {
namespace {

// This is 43 bytes long, so a value that record() puts after it starts at byte 64: 43 plus the 21
// of "<configrecord><value>".
const std::string LATIN1_DECLARATION = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
const std::string BOM = "\xEF\xBB\xBF";

// Takes the bytes as they are, in whatever encoding the row needs, and escapes nothing.
std::string record(std::string_view value) {
    return "<configrecord><value>" + std::string(value) + "</value></configrecord>";
}

TEST(WifiExport, ShowsTheDocumentAsSentOrNothing) {
    struct Row {
        std::string what;
        std::string reply;
        // Standard output when shown; else the reason on standard error, after "the reply to
        // {url} ".
        std::string shown;
        // Empty marks a row whose document must be shown. The loop chooses its expectations by
        // this field, so a row fills either shown or refused.
        std::string refused;
    };
    // Positions count from 0 over the reply as sent, leading white space included: in "\n" +
    // record("Caf\xE9") the bad byte is at 1 + 21 + 3 = 25. After the ISO-8859-1 declaration,
    // "A\x9B" puts the control at 43 + 21 + 1 = 65. That literal is split before "2J" because a
    // hex escape takes in all hex digits that follow, so the 2 would join it. A shown document
    // ends in a single "\n" whatever white space it ended in, so a final CR LF turns into "\n"
    // while the one after the declaration stays.
    const std::vector<Row> rows = {
        {"UTF-8 without a declaration", record("caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x91\x8B"),
         record("caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x91\x8B") + "\n", ""},
        {"UTF-8 declared, with a byte-order mark and CR LF line ends",
         BOM + "<?xml version='1.0' encoding='utf-8'?>\r\n" + record("caf\xC3\xA9") + "\r\n",
         BOM + "<?xml version='1.0' encoding='utf-8'?>\r\n" + record("caf\xC3\xA9") + "\n", ""},
        {"ISO-8859-1, its bytes unchanged", LATIN1_DECLARATION + record("Caf\xE9 \xA0\xFF"),
         LATIN1_DECLARATION + record("Caf\xE9 \xA0\xFF") + "\n", ""},
        {"latin1 is ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"latin1\" standalone=\"yes\"?>" + record("\xE9"),
         "<?xml version=\"1.0\" encoding=\"latin1\" standalone=\"yes\"?>" + record("\xE9") + "\n",
         ""},
        {"US-ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + record("&#xE9;"),
         "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + record("&#xE9;") + "\n", ""},
        {"ISO-8859-1 with a C1 control",
         LATIN1_DECLARATION + record("A\x9B"
                                     "2J"),
         "", "holds the character U+009B at byte 65, which a terminal would act on"},
        {"ISO-8859-1 with DEL", LATIN1_DECLARATION + record("\x7F"), "",
         "holds the character U+007F at byte 64, which a terminal would act on"},
        {"UTF-8 with a byte that is not UTF-8", record("Caf\xE9"), "",
         "holds the byte 0xE9 at byte 24, which is not UTF-8"},
        {"ISO-8859-1 bytes without a declaration", "\n" + record("Caf\xE9"), "",
         "holds the byte 0xE9 at byte 25, which is not UTF-8"},
        {"US-ASCII with a byte above 127",
         "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + record("\xC3\xA9"), "",
         "holds the byte 0xC3 at byte 62, which is not US-ASCII"},
        {"an escape sequence", record("\x1B]0;PWNED\x07"), "",
         "holds the character U+001B at byte 21, which XML cannot carry"},
        {"a bidirectional override", record("\xE2\x80\xAE"), "",
         "holds the character U+202E at byte 21, which a terminal would act on"},
        {"a carriage return that ends no line", record("over\rwritten"), "",
         "holds the character U+000D at byte 25, which a terminal would act on"},
        {"an encoding that is not shown",
         "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>" + record("\xC1"), "",
         "declares the encoding \"KOI8-R\"; only documents in UTF-8, ISO-8859-1 or US-ASCII are "
         "shown as sent"},
        {"an encoding name with an escape sequence",
         "<?xml version=\"1.0\" encoding=\"\x1B[2J\"?>" + record(""), "",
         "declares the encoding \"\\u{1b}[2J\"; only documents in UTF-8, ISO-8859-1 or US-ASCII "
         "are "
         "shown as sent"},
        {"a byte-order mark before another encoding", BOM + LATIN1_DECLARATION + record("\xE9"), "",
         "begins with a UTF-8 byte-order mark but declares the encoding \"ISO-8859-1\""},
        {"a declaration that cannot be read", "<?xml version=\"1.0\" encoding=?>" + record(""), "",
         "is no XML document: its XML declaration cannot be read"},
        {"two root elements", record("a") + record("b"), "",
         "is no XML document: it holds 2 root elements"},
        {"text beside the root element", "Caf\xC3\xA9" + record("a"), "",
         "is no XML document: it holds text outside its root element"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The handler refers to row, which outlives the server because both end with this
        // iteration. The two export paths give the same reply, so both forms of the command are
        // held to the same rules.
        HttpTestServer server([&](const HttpRequest& r) {
            return r.target == "/export/config" || r.target == "/export/status"
                       ? Answer::reply(200, row.reply)
                       : Answer::reply(404, "");
        });
        for (const auto* path : {"/export/config", "/export/status"}) {
            Args args{"--http-port", std::to_string(server.port()), "wifi", "export", "127.0.0.1"};
            if (std::string_view(path) == "/export/status") {
                args.push_back("--status");
            }
            const auto f = kavrel(args);
            if (row.refused.empty()) {
                EXPECT_EQ(f.status, 0) << describe(args, f);
                // Compared whole, so a re-encoded document fails: the ISO-8859-1 byte 0xE9 must
                // come out as that one byte, not as the UTF-8 pair 0xC3 0xA9.
                EXPECT_EQ(f.out, row.shown) << describe(args, f);
                EXPECT_EQ(f.err, "") << describe(args, f);
            } else {
                EXPECT_EQ(f.status, 1) << describe(args, f);
                // Standard output must stay empty even when the offending byte comes late, so the
                // whole reply has to be judged before its first byte is written.
                EXPECT_EQ(f.out, "") << describe(args, f);
                // The URL includes the path, so a message that names the other export fails.
                EXPECT_EQ(f.err, "error: HTTP: the reply to http://127.0.0.1:" +
                                     std::to_string(server.port()) + path + " " + row.refused +
                                     "\n")
                    << describe(args, f);
            }
        }
    }
}

}  // namespace
}  // namespace kavrel::test
