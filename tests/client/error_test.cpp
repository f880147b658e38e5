/*
 * Pins down the exact texts of the client's Error: the message for users, the optional cause
 * beneath it and the debug form. One table covers the error kinds, and a single loop checks every
 * form of each row. The remaining tests cover the ways an Error is made, from an HTTP failure, a
 * plain error code or a failed Result, and how message and cause read when printed together.
 */
#include "client/error.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

namespace {

using kavrel::client::Error;
using kavrel::proto::Command;
using kavrel::proto::Dialect;
using kavrel::proto::ProtoError;
using kavrel::proto::Version;
using kavrel::proto::Zone;

// One error with all its expected texts. A source of nullopt means the error has no separate
// cause; in the table only the Io and Proto rows have one.
struct ErrorRow {
    const char* name;
    Error error;
    std::string message;
    std::optional<std::string> source;
    std::string debug;
};

std::vector<ErrorRow> error_rows() {
    // The generic and the system category must both print as Os with a number, while the asio code
    // below prints as Custom with its category's name. The numbers 111 and 104 and their wording
    // are those of Linux.
    const auto refused = std::make_error_code(std::errc::connection_refused);
    const auto reset = std::error_code(ECONNRESET, std::system_category());
    const auto eof = make_error_code(boost::asio::error::eof);
    return {
        {"io generic", Error::io(refused), "I/O error: Connection refused", "Connection refused",
         "Io(Os { code: 111, message: \"Connection refused\" })"},
        {"io system", Error::io(reset), "I/O error: Connection reset by peer",
         "Connection reset by peer", "Io(Os { code: 104, message: \"Connection reset by peer\" })"},
        {"io other category", Error::io(eof), "I/O error: End of file", "End of file",
         "Io(Custom { category: \"asio.misc\", code: 2, message: \"End of file\" })"},
        {"timeout", Error::timeout("connecting to 1.2.3.4:10001"),
         "timed out connecting to 1.2.3.4:10001", std::nullopt,
         "Timeout(\"connecting to 1.2.3.4:10001\")"},
        {"proto too short", Error(Error::Proto{ProtoError::too_short(5, 3)}),
         "protocol error: message too short: needed 5 bytes, got 3",
         "message too short: needed 5 bytes, got 3", "Proto(TooShort { needed: 5, got: 3 })"},
        {"proto bad handshake", Error(Error::Proto{ProtoError::bad_handshake(0x3F)}),
         "protocol error: unexpected HMI version reply id 0x3F (expected 0x7A)",
         "unexpected HMI version reply id 0x3F (expected 0x7A)", "Proto(BadHandshake(63))"},
        {"unsupported firmware", Error(Error::UnsupportedFirmware{Version{9, 3}}),
         "HMI firmware 9.3 is not one the original app supports (use --dialect to force one)",
         std::nullopt, "UnsupportedFirmware(Version { major: 9, minor: 3 })"},
        {"unsupported get mute",
         Error(Error::Unsupported{Command::GetMute{}, Dialect::V2_0, Dialect::V1}),
         "GetMute needs HMI firmware 2.0 or later; this unit runs protocol 1", std::nullopt,
         "Unsupported { cmd: GetMute, needs: V2_0, has: V1 }"},
        {"unsupported set zone",
         Error(
             Error::Unsupported{Command::SetZone{Zone::of(Zone::Usa)}, Dialect::V2_0, Dialect::V1}),
         "SetZone(Usa) needs HMI firmware 2.0 or later; this unit runs protocol 1", std::nullopt,
         "Unsupported { cmd: SetZone(Usa), needs: V2_0, has: V1 }"},
        {"unsupported set tpc",
         Error(Error::Unsupported{Command::SetTpc{-3}, Dialect::V3_0, Dialect::V2_1}),
         "SetTpc(-3) needs HMI firmware 3.0 or later; this unit runs protocol 2.1", std::nullopt,
         "Unsupported { cmd: SetTpc(-3), needs: V3_0, has: V2_1 }"},
        {"disconnected", Error::disconnected("unit closed the connection"),
         "connection closed: unit closed the connection", std::nullopt,
         "Disconnected(\"unit closed the connection\")"},
        {"http", Error(Error::Http{"401 Unauthorized"}), "HTTP: 401 Unauthorized", std::nullopt,
         "Http(\"401 Unauthorized\")"},
        {"other", Error::other("SSID must not be empty"), "SSID must not be empty", std::nullopt,
         "Other(\"SSID must not be empty\")"},
        {"other empty", Error::other(""), "", std::nullopt, "Other(\"\")"},
        {"debug escapes", Error::other("say \"hi\"\\\t\r\n\x01\x7f"), "say \"hi\"\\\t\r\n\x01\x7f",
         std::nullopt, "Other(\"say \\\"hi\\\"\\\\\\t\\r\\n\\u{1}\\u{7f}\")"},
        {"debug keeps utf-8", Error::other("Büro \xC2\x85"), "Büro \xC2\x85", std::nullopt,
         "Other(\"Büro \\u{85}\")"},
    };
}

TEST(Error, DisplaySourceAndDebug) {
    for (const auto& row : error_rows()) {
        // Names the row in any failure below, since all rows share the same checks.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.message(), row.message);
        // The free function and the formatter must give the same text as message(), so callers may
        // use whichever suits them.
        EXPECT_EQ(to_string(row.error), row.message);
        EXPECT_EQ(fmt::format("{}", row.error), row.message);
        // Compares optionals, so a cause that appears where none is expected fails as well as a
        // wrong text.
        EXPECT_EQ(row.error.source(), row.source);
        EXPECT_EQ(debug(row.error), row.debug);
    }
}

TEST(Error, UnsupportedUsesTheCommandsOwnMinimumDialect) {
    const Command cmd = Command::SetZone{Zone::of(Zone::Usa)};
    // The table above writes the needed dialect by hand; here it comes from the command itself and
    // must lead to the same sentence.
    const Error e(Error::Unsupported{cmd, cmd.min_dialect(), Dialect::V1});
    EXPECT_EQ(e.message(),
              "SetZone(Usa) needs HMI firmware 2.0 or later; this unit runs protocol 1");
}

TEST(Error, FromHttp) {
    struct Row {
        std::string text;
        bool is_timeout;
        bool expect_timeout;
        std::string message;
    };
    // The flag decides the kind, not the wording: an empty text with the flag set is still a
    // timeout, and its message ends in empty brackets.
    const Row rows[] = {
        {"operation timed out", true, true,
         "timed out waiting for HTTP response (operation timed out)"},
        {"", true, true, "timed out waiting for HTTP response ()"},
        {"connection refused", false, false, "HTTP: connection refused"},
        {"error decoding response body", false, false, "HTTP: error decoding response body"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto e = Error::from_http(row.text, row.is_timeout);
        EXPECT_EQ(e.is<Error::Timeout>(), row.expect_timeout);
        // Together with the check before it, this makes each row exactly one of the two kinds.
        EXPECT_EQ(e.is<Error::Http>(), !row.expect_timeout);
        EXPECT_EQ(e.message(), row.message);
        // The HTTP text is already part of the message, so it is not offered again as a cause.
        EXPECT_EQ(e.source(), std::nullopt);
    }
}

TEST(Error, IoErrorsPassThroughUnchanged) {
    // A timeout reported by the system stays an Io error with its code; it does not turn into
    // Error::Timeout.
    const auto ec = std::make_error_code(std::errc::timed_out);
    const Error e = ec;
    // Must stop the test on failure, because the next line dereferences what get() returns for
    // this kind.
    ASSERT_TRUE(e.is<Error::Io>());
    EXPECT_EQ(e.get<Error::Io>()->code, ec);

    // The value fail() returns converts to a Result of another type, here int, and carries the
    // same code.
    const kavrel::client::Result<int> failed = kavrel::client::fail(ec);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().get<Error::Io>()->code, ec);
}

// A printer of cause chains shows the protocol message twice: inside the error's own text and
// again as its cause.
TEST(Error, ProtoCauseChain) {
    const Error e(Error::Proto{ProtoError::too_short(18, 4)});
    std::string chain = "error: " + e.message();
    // The cause is added only if there is one, so an error without a source would print just its
    // first line.
    if (const auto cause = e.source()) {
        chain += "\n\nCaused by:\n    " + *cause;
    }
    EXPECT_EQ(chain,
              "error: protocol error: message too short: needed 18 bytes, got 4\n\n"
              "Caused by:\n    message too short: needed 18 bytes, got 4");
}

}  // namespace
