/*
 * Checks the text helpers against tables of input and exact output: writing and reading hex,
 * escaping for quotes and for terminals, repairing broken UTF-8, white space and cutting. The
 * tables are the contract, so a change in one escape or separator shows up as a failed row. Byte
 * escapes such as \xC3\xA9 spell UTF-8 characters, which lets rows hold broken sequences too.
 */
#include "client/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace kavrel::client;

TEST(Hex, Table) {
    struct Row {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Bytes come out as two upper-case digits with one space between them and none at the end, so
    // 0x0A keeps its leading zero.
    const Row rows[] = {
        {{}, ""},
        {{0x0A}, "0A"},
        {{0x79, 0x00, 0x00, 0x00, 0x00}, "79 00 00 00 00"},
        {{0xFF, 0xAB, 0x01, 0x10}, "FF AB 01 10"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(hex(row.bytes), row.text);
        // The formatter must agree with hex(), so both are held to the same row.
        EXPECT_EQ(fmt::format("{}", Hex{row.bytes}), row.text);
    }
}

TEST(ParseHex, Table) {
    using Bytes = std::vector<std::uint8_t>;
    const Bytes five{0x79, 0x00, 0x00, 0x00, 0x00};
    struct Row {
        std::string text;
        // nullopt means the text was refused; an empty vector means it was accepted but held no
        // digits.
        std::optional<Bytes> expected;
    };
    // Space, colon, comma and hyphen are skipped wherever they stand, even inside a byte: "7 9"
    // gives 0x79. The digits left must pair up, so "790" with three is refused. Tabs, line ends
    // and the x of "0x00" are refused, not skipped.
    const Row rows[] = {
        {"79 00 00 00 00", five},
        {"79:00:00:00:00", five},
        {"79-00,00 00:00", five},
        {"7900000000", five},
        {"7 9", Bytes{0x79}},
        {"790", std::nullopt},
        {"79 0x00", std::nullopt},
        {"", Bytes{}},
        {" :,-", Bytes{}},
        {"  ", Bytes{}},
        {"aBcDeF", Bytes{0xAB, 0xCD, 0xEF}},
        {"-ff-", Bytes{0xFF}},
        {"0", std::nullopt},
        {"79\t00", std::nullopt},
        {"79\n", std::nullopt},
        {"79\r\n", std::nullopt},
        {"79;00", std::nullopt},
        {"79.00", std::nullopt},
        {"g0", std::nullopt},
        {"7\xC3\xA9", std::nullopt},
        {std::string("79\0", 3), std::nullopt},
        {"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt},  // full-width digits
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("text: \"" + row.text + "\"");
        EXPECT_EQ(parse_hex(row.text), row.expected);
    }
}

TEST(ParseHex, ReadsBackWhatHexWrites) {
    std::vector<std::uint8_t> all;
    // The counter is wider than a byte because a std::uint8_t would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned b = 0; b < 256; ++b) {
        all.push_back(static_cast<std::uint8_t>(b));
    }
    EXPECT_EQ(parse_hex(hex(all)), all);
}

TEST(XpicoText, Quoted) {
    const std::pair<std::string, std::string> rows[] = {
        {"", "\"\""},
        {"Home", "\"Home\""},
        {"it's", "\"it's\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
        {std::string("nul\0", 4), "\"nul\\0\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"del\x7F", "\"del\\u{7f}\""},
        {"c1\xC2\x85", "\"c1\\u{85}\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"e\xCC\x81", "\"e\xCC\x81\""},
        {"\xCC\x81"
         "e\xCC\x81",
         "\"\\u{301}e\xCC\x81\""},
        {"zero\xE2\x80\x8Bwidth", "\"zero\\u{200b}width\""},
        {"nb\xC2\xA0sp", "\"nb\\u{a0}sp\""},
        {"bad\xFF", "\"bad\\u{fffd}\""},
        {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(kavrel::client::quoted(text), expected);
    }
}

// What a terminal acts on is written out; everything else, other invisible characters included,
// stays as it is.
TEST(XpicoText, PrintableWritesOutWhatATerminalActsOn) {
    // clang-format off
    const std::pair<std::string, std::string> rows[] = {
        {"",                                 ""},
        {"Stage left \\o/ \"x\"",            "Stage left \\o/ \"x\""},
        {"A\x1B[31mRED\x1B]0;TITLE\x07Z\x08", "A\\u{1b}[31mRED\\u{1b}]0;TITLE\\u{7}Z\\u{8}"},
        {"t\tn\nr\r",                        "t\\u{9}n\\u{a}r\\u{d}"},
        {std::string("nul\0", 4),            "nul\\u{0}"},
        {"del\x7F",                          "del\\u{7f}"},
        // C1: U+0080, U+009B (CSI), U+009F; U+00A0 is no control
        {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0",   "\\u{80}\\u{9b}\\u{9f}\xC2\xA0"},
        // the bidirectional embeddings, overrides and isolates, and their neighbours
        {"\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xAF", "\xE2\x80\xA9\\u{202a}\\u{202e}\xE2\x80\xAF"},
        {"net\xE2\x80\xAE" "evil",              "net\\u{202e}evil"},
        {"\xE2\x81\xA5\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA", "\xE2\x81\xA5\\u{2066}\\u{2069}\xE2\x81\xAA"},
        // invalid UTF-8 never passes as raw bytes
        {"bad\xFF\xC2",                      "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"caf\xC3\xA9 \xE2\x82\xAC",           "caf\xC3\xA9 \xE2\x82\xAC"},
    };
    // clang-format on
    for (const auto& [text, expected] : rows) {
        // The message shows the input through quoted(), so that a failing row with invisible
        // characters can still be read.
        EXPECT_EQ(printable(text), expected) << quoted(text);
    }
}

// A whole report keeps its line ends and indents; everything else is written out as printable
// writes it.
TEST(XpicoText, PrintableLinesKeepsTabsAndLineEnds) {
    const std::pair<std::string, std::string> rows[] = {
        {"a\tb\nc\n", "a\tb\nc\n"},
        {"t\tn\nr\r\n", "t\tn\nr\\u{d}\n"},
        {"x\x1B]0;T\x07\xC2\x9B\xE2\x80\xAE\x7F\xFF\n",
         "x\\u{1b}]0;T\\u{7}\\u{9b}\\u{202e}\\u{7f}\xEF\xBF\xBD\n"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
         "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(printable_lines(text), expected) << quoted(text);
    }
}

// A list of names from the network: the first few, each cut, the rest counted.
TEST(XpicoText, ListedNames) {
    using Names = std::vector<std::string>;
    std::vector<std::string> many;
    // Far more names than are shown: n0 to n7 make 8, and 60000 - 8 leaves the 59992 of the
    // expected text.
    for (int i = 0; i < 60'000; ++i) {
        many.push_back(fmt::format("n{}", i));
    }
    const std::string long_name(300, 'x');
    // The cut name ends in the ellipsis, and in the quoted form the closing quote comes after that
    // mark.
    const std::string cut = std::string(LISTED_NAME_CHARACTERS, 'x') + "\u2026";
    // Both forms write out control characters, but only the quoted one escapes quotes and
    // backslashes. Empty names still count, so two of them give a lone ", " in the plain form.
    const struct {
        Names names;
        std::string plain;
        std::string quoted;
    } rows[] = {
        {{}, "", ""},
        {{"Office"}, "Office", R"("Office")"},
        {{"Office", "Venue Wi-Fi"}, "Office, Venue Wi-Fi", R"("Office", "Venue Wi-Fi")"},
        {{"a\"b", "c\\d"}, R"(a"b, c\d)", R"("a\"b", "c\\d")"},
        {{"t\tr\rn\n", std::string("nul\0", 4)},
         R"(t\u{9}r\u{d}n\u{a}, nul\u{0})",
         R"("t\tr\rn\n", "nul\0")"},
        {{"bell\x07\xE2\x80\xAE"}, R"(bell\u{7}\u{202e})", R"("bell\u{7}\u{202e}")"},
        {{"", ""}, ", ", R"("", "")"},
        {{long_name}, cut, "\"" + cut + "\""},
        {many, "n0, n1, n2, n3, n4, n5, n6, n7 and 59992 more",
         R"("n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7" and 59992 more)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(listed_names(row.names, Listed::Plain), row.plain);
        EXPECT_EQ(listed_names(row.names, Listed::Quoted), row.quoted);
        // The same list as views must give the same text; they point into row.names, which
        // outlives them here.
        const std::vector<std::string_view> views(row.names.begin(), row.names.end());
        EXPECT_EQ(listed_names(views, Listed::Quoted), row.quoted);
    }
}

// Cut after writing out, and never inside a written-out character.
TEST(XpicoText, PrintableExcerpts) {
    // Two characters short of the limit of 200. An escape takes six, so 198 + 6 = 204 does not fit
    // and is dropped whole, leaving 198 and the mark.
    const std::string a198(198, 'a');
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"short\x1B", "short\\u{1b}"},
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
        {a198 + "\x1B[31m", a198 + "\u2026"},
        {a198 + "b\x1B", a198 + "b\u2026"},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(printable_excerpt(text), expected) << quoted(text);
    }
    // 300 escape characters: 33 written out whole (200 characters hold 33 of 6), then the mark.
    std::string escapes;
    for (int i = 0; i < 33; ++i) {
        escapes += "\\u{1b}";
    }
    EXPECT_EQ(printable_excerpt(std::string(300, '\x1B')), escapes + "\u2026");
}

TEST(XpicoText, LossyUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    // Each broken part becomes one U+FFFD. E2 82 is the start of a valid sequence and gives one,
    // while C0 AF gives two because neither byte can begin or continue anything valid. The
    // surrogate ED A0 80 gives three, and F4 90 80 80, beyond U+10FFFF, gives four.
    const std::pair<std::string, std::string> rows[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", fffd},
        {"a\xC3", "a" + fffd},
        // a broken sequence does not swallow the byte after it
        {"\xE2\x82x", fffd + "x"},
        {"\xC0\xAF", fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    };
    for (const auto& [bytes, expected] : rows) {
        EXPECT_EQ(lossy_utf8(bytes), expected);
    }
}

TEST(XpicoText, WhiteSpace) {
    // Unicode spaces count too: U+3000 separates b from c and the no-break space U+00A0 at the end
    // is dropped. Each inner run becomes one plain space.
    EXPECT_EQ(collapse_white_space("  a \t\n b\xE3\x80\x80"
                                   "c\xC2\xA0 "),
              "a b c");
    // Here the ends are trimmed, U+2003 included, while the space inside stays.
    EXPECT_EQ(trim_white_space(" \xE2\x80\x83x y\n"), "x y");
    EXPECT_EQ(trim_white_space(" \t "), "");
    // Counts characters, not bytes: c, a, f, é and € make five, though they take eight bytes.
    EXPECT_EQ(char_count("caf\xC3\xA9\xE2\x82\xAC"), 5u);
    EXPECT_EQ(first_chars("caf\xC3\xA9!", 4), "caf\xC3\xA9");
    // The second match begins right where the first ends, and both are replaced.
    EXPECT_EQ(replace_all("]]>]]>", "]]>", "X"), "XX");
}

TEST(XpicoText, ExcerptsQuoteAtMostAPrefix) {
    const std::string long_text(10'000, 'a');
    const std::string two_hundred(200, 'a');
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"",                             ""},
        {"Stage left",                   "Stage left"},
        {two_hundred,                    two_hundred},
        {two_hundred + "b",              two_hundred + "\u2026"},
        {long_text,                      two_hundred + "\u2026"},
        // Characters, not bytes: a cut never splits one.
        {std::string(199, 'a') + "\xC3\xA9\xC3\xA9", std::string(199, 'a') + "\xC3\xA9\u2026"},
        {std::string(200, 'a') + "\xC3",       two_hundred + "\u2026"},
    };
    // clang-format on
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(excerpt(text), expected) << text.size();
    }
    // The limit can be given: the first four of five characters are kept, and é counts as one.
    EXPECT_EQ(excerpt("caf\xC3\xA9!", 4), "caf\xC3\xA9\u2026");
}

}  // namespace
