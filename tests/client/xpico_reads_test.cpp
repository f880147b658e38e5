/*
 * Checks how replies from the Wi-Fi module are turned into values: XML parsing and its refusals,
 * the lookup of items and texts in a parsed document, the small text parsers, and the readers that
 * fill structs. A reply goes through parse_xml to a document, from which item, tag_text and
 * child_text take trimmed text; the read_ functions accept the raw reply and return a result
 * holding the struct. Many tests are tables whose loop streams the reply or a label, so a failure
 * names its row. A result is tested with ASSERT before it is dereferenced, because ASSERT leaves
 * the test on failure where EXPECT would go on.
 */
#include "client/xpico/reads.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/xpico_test_util.hpp"

namespace {

using namespace kavrel::client::xpico;
using kavrel::client::Error;

using kavrel::test::repeat;

// The items go in unescaped, so callers hand over finished markup. No document type is declared
// here, unlike in the configuration records built below.
std::string status_record(std::string_view items) {
    return R"(<?xml version="1.0" standalone="yes"?><statusrecord version="0.1.0.1">)" +
           std::string(items) + "</statusrecord>";
}

// RECORD_HEADER already ends with the opening configrecord tag, so just the closing tag is added.
// Its document type declaration comes along, which makes the tests using this helper parse one as
// well.
std::string config_record_text(std::string_view groups) {
    return std::string(RECORD_HEADER) + std::string(groups) + "</configrecord>";
}

// Repeated byte order marks and blanks may stand before the XML declaration, which is more than
// strict XML allows. Predefined entities and character references are decoded, so &#x41;&lt;&amp;
// reads as A<&, while an entity that the reply itself defines stays as written: &custom;f does not
// become boomf.
TEST(XpicoXml, ParseAccepts) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::pair<std::string, std::string> rows[] = {
        // {reply, the text of its first "name" element}
        {"<xml><name>a</name></xml>", "a"},
        {bom + "<xml><name>b</name></xml>", "b"},
        {bom + bom + bom + "\n\n  \t<?xml version=\"1.0\"?>\n<xml><name>c</name></xml>\n\n", "c"},
        {"\r\n  <?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><xml><name>d</name></xml>", "d"},
        {config_record_text(R"(<configgroup name="x"><name>e</name></configgroup>)"), "e"},
        {"<!DOCTYPE x [<!ENTITY custom \"boom\">]><x><name>&custom;f</name></x>", "&custom;f"},
        {"<x><name>&#x41;&lt;&amp;</name></x>", "A<&"},
        {"<x><!-- c --><name>g</name></x>", "g"},
    };
    for (const auto& [reply, name] : rows) {
        const auto doc = parse_xml(reply);
        ASSERT_TRUE(doc) << reply << ": " << doc.error().message();
        // Reading one element back shows that a usable tree was built, not just that the parser
        // reported no error.
        EXPECT_EQ(tag_text(*doc, "name"), name) << reply;
    }
}

// The HTML login page is refused because its p and br elements are left open, which XML does not
// permit. Empty and blank replies are errors too, not empty documents.
TEST(XpicoXml, ParseRefuses) {
    const std::string html =
        "<html><head><title>Login</title></head><body><p>Please log in<br></body></html>";
    // The letter takes two bytes, so this is 603 bytes but 303 characters. The cut counts
    // characters: 3 for the tag and 197 letters remain, then the ellipsis is added, and no letter
    // is split in the middle.
    const std::string long_page = "<p>" + repeat("\xC3\xA9", 300);
    const std::string rows[] = {
        "", "   \n", html, "<a><b></a>", "plain text", "<a>unclosed", long_page, "\xEF\xBB\xBF<a",
    };
    for (const auto& reply : rows) {
        const auto doc = parse_xml(reply);
        ASSERT_FALSE(doc) << reply;
        // get yields a null pointer when the error is of another kind, so the pointer has to be
        // checked before its text is read.
        const auto* http = doc.error().get<Error::Http>();
        ASSERT_NE(http, nullptr) << reply;
        const std::string start = "could not parse XML from the module (";
        EXPECT_TRUE(http->text.starts_with(start)) << http->text;
        // the reply as received, its controls written out, cut at 200 characters
        std::string quoted = reply == long_page ? "<p>" + repeat("\xC3\xA9", 197) + "\u2026"
                             : reply == "   \n" ? "   \\u{a}"
                                                : reply;
        // The parser's reason stands between the compared start and end and is left open. The
        // quote is taken from the reply before any stripping: the last row still shows its byte
        // order mark.
        EXPECT_TRUE(http->text.ends_with("): " + quoted)) << http->text;
        // message() puts the kind of error in front of the stored text.
        EXPECT_TRUE(doc.error().message().starts_with("HTTP: could not parse XML"));
    }
}

// The reply is quoted with what a terminal acts on written out, and cut.
TEST(XpicoXml, ParseRefusalQuotesNoControlCharacter) {
    // The literal with \x9B is split because a hex escape takes in every hex digit that follows,
    // so the 2 of 2J would be drawn into it. A byte that is not UTF-8 is shown as U+FFFD. In the
    // last row each escape is six characters long: 33 of them make 198 and a 34th would make 204,
    // so the cut at 200 falls before it and leaves no half escape.
    const std::pair<std::string, std::string> rows[] = {
        {"<<<\x1B[31mRED \x1B]0;T\x07>>>", "<<<\\u{1b}[31mRED \\u{1b}]0;T\\u{7}>>>"},
        {"x\xC2\x9B"
         "2J\xE2\x80\xAE",
         "x\\u{9b}2J\\u{202e}"},
        {"bad \xFF", "bad \xEF\xBF\xBD"},
        {repeat("\x1B", 300), repeat("\\u{1b}", 33) + "\u2026"},
    };
    for (const auto& [reply, quoted] : rows) {
        const auto doc = parse_xml(reply);
        ASSERT_FALSE(doc);
        const auto text = doc.error().message();
        EXPECT_TRUE(text.ends_with("): " + quoted)) << text;
    }
}

// An export is shown as the module sent it only when that is an XML document with nothing a
// terminal acts on.
TEST(XpicoXml, CheckDocument) {
    const std::string where = "http://127.0.0.1:80/export/status";
    // Each refusal names where the reply came from, then gives the reason listed in the row.
    const std::string start = "the reply to " + where + " ";
    // A carriage return passes when a line feed follows it. References such as &#x1b; pass as
    // well, because the check looks at the characters sent, and a reference is plain ASCII until
    // something decodes it.
    const std::string good[] = {
        "<statusrecord/>",
        "<?xml version=\"1.0\"?>\r\n<r>\r\n\t<a b=\"caf\xC3\xA9\">x</a>\n</r>\r\n",
        "\xEF\xBB\xBF<r>&#x1b; &#x202e;</r>",
    };
    for (const auto& reply : good) {
        const auto checked = check_document(reply, where);
        EXPECT_TRUE(checked) << checked.error().message();
    }
    // Positions count bytes from 0: in the first row the tag takes 0 to 2, A is 3 and the escape
    // is 4. The NUL row needs its explicit length 8, as the literal would otherwise end at the
    // NUL. Skipped bytes still count, so after a line feed, a three-byte mark, the tag and a
    // two-byte letter the wrong tag name is at 11. In the last ISO-8859-1 row each letter is one
    // byte and the name is at 50; counted in UTF-8 it would be at 52.
    const std::pair<std::string, std::string> bad[] = {
        {"<r>A\x1B[31m</r>", "holds the character U+001B at byte 4, which XML cannot carry"},
        {std::string("<r>\0</r>", 8),
         "holds the character U+0000 at byte 3, which XML cannot carry"},
        {"<r>\xEF\xBF\xBE</r>", "holds the character U+FFFE at byte 3, which XML cannot carry"},
        {"<r>\x7F</r>", "holds the character U+007F at byte 3, which a terminal would act on"},
        {"<r>\xC2\x9B"
         "2J</r>",
         "holds the character U+009B at byte 3, which a terminal would act on"},
        {"<r a=\"\xE2\x80\xAE\"/>",
         "holds the character U+202E at byte 6, which a terminal would act on"},
        {"<r>\xE2\x81\xA6</r>",
         "holds the character U+2066 at byte 3, which a terminal would act on"},
        {"<r>over\rwritten</r>",
         "holds the character U+000D at byte 7, which a terminal would act on"},
        {"<r>\xFF</r>", "holds the byte 0xFF at byte 3, which is not UTF-8"},
        {"<?xml version='1.0' encoding='UTF-8' encoding='ISO-8859-1'?><r/>",
         "is no XML document: its XML declaration cannot be read"},
        // Where the reader stopped counts in the reply's bytes, as for a character.
        {"\n\xEF\xBB\xBF<r>\xC3\xA9</q>",
         "is no XML document: could not parse XML from the module (Start-end tags mismatch at "
         "byte 11)"},
        {"<?xml version='1.0' encoding='ISO-8859-1'?><r>\xE9\xE9</q>",
         "is no XML document: could not parse XML from the module (Start-end tags mismatch at "
         "byte 50)"},
        {"", "is no XML document: could not parse XML from the module ("},
        {"plain text", "is no XML document: could not parse XML from the module ("},
        {"<a>unclosed", "is no XML document: could not parse XML from the module ("},
    };
    for (const auto& [reply, why] : bad) {
        const auto checked = check_document(reply, where);
        ASSERT_FALSE(checked) << reply;
        // Comparing just the beginning lets a row stop at the open bracket, where the parser's
        // wording is not pinned down.
        EXPECT_TRUE(checked.error().message().starts_with("HTTP: " + start + why))
            << checked.error().message();
    }
}

// item takes the first element, in document order and also inside groups, whose element name and
// name attribute both match with letter case. The text of its first value child is used, or its
// own text when it has none, and blanks at both ends are dropped.
TEST(XpicoXml, Item) {
    struct Row {
        std::string what;
        std::string reply;
        std::string element;
        std::string item_name;
        // Unset means that no such element exists; an empty text means that it exists but holds
        // nothing. Callers can tell the two apart.
        std::optional<std::string> expected;
    };
    // The row with own text beside a value child shows that the two are not joined: child wins
    // alone. Within one value, decoded entities and character data are joined, as in the last row.
    const Row rows[] = {
        {"value child", R"(<r><statusitem name="Channel"><value> 6 </value></statusitem></r>)",
         "statusitem", "Channel", "6"},
        {"own text", "<r><statusitem name=\"Channel\">\n  11\n</statusitem></r>", "statusitem",
         "Channel", "11"},
        {"value child only", R"(<r><statusitem name="C">own<value>child</value></statusitem></r>)",
         "statusitem", "C", "child"},
        {"first value child, whatever its name",
         R"(<r><configitem name="Basic"><value name="Network Name">a</value>)"
         R"(<value name="State">b</value></configitem></r>)",
         "configitem", "Basic", "a"},
        {"first match in the whole document",
         R"(<r><g name="1"><configitem name="SSID"><value>one</value></configitem></g>)"
         R"(<g name="2"><configitem name="SSID"><value>two</value></configitem></g></r>)",
         "configitem", "SSID", "one"},
        {"other element names passed over",
         R"(<r><configitem name="X">no</configitem><statusitem name="X">yes</statusitem></r>)",
         "statusitem", "X", "yes"},
        {"names match exactly", R"(<r><statusitem name="channel">6</statusitem></r>)", "statusitem",
         "Channel", std::nullopt},
        {"without a name attribute", R"(<r><statusitem>6</statusitem></r>)", "statusitem",
         "Channel", std::nullopt},
        {"present but empty", R"(<r><statusitem name="SSID"><value/></statusitem></r>)",
         "statusitem", "SSID", ""},
        {"missing", R"(<r/>)", "statusitem", "SSID", std::nullopt},
        {"entities and character data",
         R"(<r><configitem name="P"><value>&lt;Configured&gt;<![CDATA[ & more]]></value></configitem></r>)",
         "configitem", "P", "<Configured> & more"},
    };
    for (const auto& row : rows) {
        const auto doc = parse_xml(row.reply);
        ASSERT_TRUE(doc) << row.what;
        EXPECT_EQ(item(*doc, row.element, row.item_name), row.expected) << row.what;
    }
}

// The three helpers differ in reach and trimming. element_text takes all text below an element
// with its blanks, tag_text searches the whole document and trims, and child_text trims but looks
// at direct children.
TEST(XpicoXml, Texts) {
    // Comments and processing instructions add nothing to the text, while character data keeps its
    // blanks. The pieces " one ", "two", " <three> " and "&" therefore join to the text expected
    // from element_text, leading blank included.
    const auto doc = parse_xml(
        "<r><a> one <b>two</b><!-- no --><?pi no?><![CDATA[ <three> ]]>&amp;</a>"
        "<c><d><ssid>grandchild</ssid></d><ssid> child </ssid></c></r>");
    ASSERT_TRUE(doc);
    const auto a = doc->child("r").child("a");
    EXPECT_EQ(element_text(a), " one two <three> &");
    EXPECT_EQ(tag_text(*doc, "a"), "one two <three> &");
    // Document order decides, not depth: the ssid inside d comes before the one directly in c.
    EXPECT_EQ(tag_text(*doc, "ssid"), "grandchild");
    // A missing element reads as an empty text, so these helpers cannot tell it from an empty one;
    // item is the one to use where that matters.
    EXPECT_EQ(tag_text(*doc, "missing"), "");
    // The deeper ssid comes first but is passed over, which is the difference from tag_text.
    EXPECT_EQ(child_text(doc->child("r").child("c"), "ssid"), "child");
    EXPECT_EQ(child_text(doc->child("r").child("c").child("d"), "nothing"), "");
}

// A bracketed part is dropped when a closing bracket follows the opening one. Pairs are not cut
// out one by one: in "Aug 12 (a) 2016 (b)" the 2016 between them goes too. With no closing bracket
// after the opening one, the brackets stay. Runs of blanks and tabs shrink to one blank and the
// ends are trimmed.
TEST(XpicoXml, CleanBuildDate) {
    const std::pair<std::string, std::string> rows[] = {
        {"Aug 12 2016 (09:30:00)", "Aug 12 2016"},
        {"  Aug   12\t2016  ", "Aug 12 2016"},
        {"Aug 12 (a) 2016 (b)", "Aug 12"},
        {"Aug ) 12 ( 2016", "Aug ) 12 ( 2016"},
        {"only (open", "only (open"},
        {"(all)", ""},
        {"", ""},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(clean_build_date(text), expected) << text;
    }
}

// parse_channel wants the whole text to be a number with at most one plus sign, so callers must
// trim first. parse_rssi reads the first blank-separated word and ignores what follows: "-67 dBm"
// gives -67, but "-67dBm" is one word and fails. Numbers beyond 32 bits are refused instead of
// wrapping round: 4294967295 passes as a channel and 4294967296 does not.
TEST(XpicoXml, ChannelAndRssi) {
    const std::pair<std::string, std::optional<std::uint32_t>> channels[] = {
        {"6", 6},
        {"+6", 6},
        {"0", 0},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"-6", std::nullopt},
        {"six", std::nullopt},
        {"6 GHz", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++6", std::nullopt},
        {"+-6", std::nullopt},
        {" 6", std::nullopt},
    };
    for (const auto& [text, expected] : channels) {
        EXPECT_EQ(parse_channel(text), expected) << text;
    }
    // The lowest value is written as a subtraction because C++ has no negative literals:
    // 2147483648 would be read first, and it does not fit in a 32-bit int.
    const std::pair<std::string, std::optional<std::int32_t>> rssis[] = {
        {"-67 dBm", -67},
        {"+5", 5},
        {"  -48\tdBm", -48},
        {"0", 0},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"dBm -67", std::nullopt},
        {"", std::nullopt},
        {"-67dBm", std::nullopt},
        {"--5", std::nullopt},
        {"+-5", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto& [text, expected] : rssis) {
        EXPECT_EQ(parse_rssi(text), expected) << text;
    }
}

// Writes a name file and feeds it to the reader. The trip is not exact in every row: blanks around
// a name are kept in the file but trimmed on reading, hence the separate read_back.
TEST(XpicoReads, NameFileRoundTrip) {
    struct Row {
        DeviceConfig written;
        std::string body_part;  // what the name file must hold
        DeviceConfig read_back;
    };
    // Character data ends at the first ]]>, so name_file splits that sequence over two sections:
    // a]]>b becomes one section holding a]] and another holding >b, which the reader joins again.
    // Inside the sections & and < need no escaping, whereas the unit is ordinary element text and
    // has its & written as &amp;.
    const Row rows[] = {
        {{"Stage left", "ms"},
         "<name><![CDATA[Stage left]]></name><sample>ms</sample>",
         {"Stage left", "ms"}},
        {{"a]]>b", "ms"}, "<![CDATA[a]]]]><![CDATA[>b]]>", {"a]]>b", "ms"}},
        {{"]]>]]>", ""}, "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>", {"]]>]]>", ""}},
        {{"<b>&amp;</b>", "x"}, "<![CDATA[<b>&amp;</b>]]>", {"<b>&amp;</b>", "x"}},
        {{"  padded  ", "ms"}, "<![CDATA[  padded  ]]>", {"padded", "ms"}},
        {{"Unit", "s&p"}, "<sample>s&amp;p</sample>", {"Unit", "s&p"}},
        {{"", ""}, "<name><![CDATA[]]></name><sample></sample>", {"", ""}},
    };
    for (const auto& row : rows) {
        const auto body = name_file(row.written);
        EXPECT_TRUE(body.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><xml><name>)"))
            << body;
        EXPECT_TRUE(body.ends_with("</sample></xml>")) << body;
        EXPECT_NE(body.find(row.body_part), std::string::npos) << body;
        const auto read = read_device_config(body);
        ASSERT_TRUE(read) << body;
        EXPECT_EQ(*read, row.read_back) << body;
    }
}

// The reader goes by element name alone. The root may be called anything, the first name in
// document order wins at whatever depth, and a missing element leaves its field empty instead of
// failing the read.
TEST(XpicoReads, DeviceConfig) {
    const std::pair<std::string, DeviceConfig> rows[] = {
        {"<xml><sample>ms</sample></xml>", {"", "ms"}},
        {"<xml><name>Unit</name></xml>", {"Unit", ""}},
        {"<other><deep><name> A </name></deep><name>B</name></other>", {"A", ""}},
    };
    for (const auto& [reply, expected] : rows) {
        const auto read = read_device_config(reply);
        ASSERT_TRUE(read) << reply;
        EXPECT_EQ(*read, expected) << reply;
    }
    // The unit is stored in the element called sample, but the field is delay_unit. Quotes within
    // a value are escaped, so its end stays clear in the output.
    EXPECT_EQ(debug(DeviceConfig{"Say \"hi\"", "ms"}),
              "DeviceConfig { name: \"Say \\\"hi\\\"\", delay_unit: \"ms\" }");
}

// The build date loses its bracketed time, as in clean_build_date. The channel stays text here and
// is not turned into a number, unlike in the scan results.
TEST(XpicoReads, Statuses) {
    const auto module = read_module_status(status_record(
        R"(<statusgroup name="Device"><statusitem name="Build Date"><value>Aug 12 2016 (09:30:00)</value></statusitem></statusgroup>)"
        R"(<statusgroup name="Access Point" instance="ap0"><statusitem name="Channel"><value>11</value></statusitem></statusgroup>)"));
    ASSERT_TRUE(module);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*module, (ModuleStatus{"Aug 12 2016", "11"}));

    // A record without the items is not an error; it reads as a default status.
    const auto empty = read_module_status(status_record(""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ModuleStatus{});

    const auto station = read_station_status(status_record(
        R"(<statusgroup name="WLAN" instance="wlan0"><statusitem name="Connection State"><value>Connected</value></statusitem>)"
        R"(<statusitem name="SSID"><value>Office</value></statusitem><statusitem name="BSSID"><value></value></statusitem></statusgroup>)"));
    ASSERT_TRUE(station);
    EXPECT_EQ(*station, (StationStatus{"Connected", "Office", ""}));
}

TEST(XpicoReads, AccessPointConfig) {
    struct Row {
        std::optional<std::string> guest;
        std::optional<bool> visible;
    };
    // Blanks around the word and letter case do not matter, and every other value, even yes, means
    // not visible. A missing item leaves visible unset instead of guessing false.
    const Row rows[] = {
        {"Enabled", true},   {"ENABLED", true}, {"enabled", true}, {" Enabled ", true},
        {"Disabled", false}, {"yes", false},    {"", false},       {std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        std::string items = R"(<configitem name="SSID"><value>Stage</value></configitem>)"
                            R"(<configitem name="Suite"><value>WPA2</value></configitem>)"
                            R"(<configitem name="Encryption"><value>CCMP</value></configitem>)"
                            R"(<configitem name="Mode"><value>Always Up</value></configitem>)";
        // The unset row leaves the item out altogether. Writing an empty value instead would test
        // another case, the one that reads as false.
        if (row.guest) {
            items += R"(<configitem name="Guest"><value>)" + *row.guest + "</value></configitem>";
        }
        const auto read = read_access_point_config(config_record_text(
            R"(<configgroup name="Access Point" instance="ap0">)" + items + "</configgroup>"));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->visible, row.visible) << row.guest.value_or("(missing)");
        EXPECT_EQ(read->ssid, "Stage");
        EXPECT_EQ(read->suite, "WPA2");
        EXPECT_EQ(read->encryption, "CCMP");
        EXPECT_EQ(read->mode, "Always Up");
    }
}

// The group name must match exactly, so "WLAN Profiles" and "wlan profile" are passed over, and a
// group without an instance gives no entry. Nested groups count, repeats stay, and the order is
// that of the document.
TEST(XpicoReads, WlanProfiles) {
    const auto read = read_wlan_profiles(config_record_text(
        R"(<configgroup name="WLAN Profile" instance="Office"></configgroup>)"
        R"(<configgroup name="WLAN Profiles" instance="Not me"></configgroup>)"
        R"(<configgroup name="WLAN Profile"></configgroup>)"
        R"(<configgroup name="WLAN Profile" instance=" Caf&amp;e "></configgroup>)"
        R"(<wrap><configgroup name="WLAN Profile" instance="Office"></configgroup></wrap>)"
        R"(<configgroup name="wlan profile" instance="case"></configgroup>)"));
    ASSERT_TRUE(read);
    // Unlike the texts of elements, the instance keeps its outer blanks: " Caf&amp;e " is decoded
    // but not trimmed.
    EXPECT_EQ(*read, (std::vector<std::string>{"Office", " Caf&e ", "Office"}));

    const auto none = read_wlan_profiles(config_record_text(""));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Networks are found inside other elements too, but their fields come from direct children, so the
// ssid within x is ignored. A number that cannot be read, such as channel -1 or rssi dBm, is left
// unset and does not drop the network. Repeated networks are not merged.
TEST(XpicoReads, ScanResults) {
    const auto read = read_scan_results(
        "<results>"
        "<network><ssid>Venue Wi-Fi</ssid><bssid>02:00:00:00:01:01</bssid><channel>6</channel>"
        "<rssi>-48 dBm</rssi><flags>WPA2</flags></network>"
        "<deep><network><ssid> Guest </ssid><channel>+1</channel><rssi>dBm</rssi></network></deep>"
        "<network><x><ssid>grandchild</ssid></x><channel>-1</channel><rssi>+5</rssi></network>"
        "<network><ssid>Venue Wi-Fi</ssid><bssid>02:00:00:00:01:01</bssid><channel>6</channel>"
        "<rssi>-48 dBm</rssi><flags>WPA2</flags></network>"
        "</results>");
    ASSERT_TRUE(read);
    const std::vector<ScannedNetwork> expected{
        {"Venue Wi-Fi", "02:00:00:00:01:01", 6, -48, "WPA2"},
        {"Guest", "", 1, std::nullopt, ""},
        {"", "", std::nullopt, 5, ""},
        {"Venue Wi-Fi", "02:00:00:00:01:01", 6, -48, "WPA2"},
    };
    EXPECT_EQ(*read, expected);

    const auto none = read_scan_results("<results/>");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Parsing, searching and releasing the tree must all manage without one nested call per level.
// Recursion 200000 levels deep could overflow the stack and end the whole test program, not just
// fail this test.
TEST(XpicoReads, DeepNestingDoesNotExhaustTheStack) {
    const std::size_t depth = 200000;
    // The name sits at the innermost level, so the search must pass through all the others to
    // reach it.
    const auto reply = repeat("<a>", depth) + "<name>deep</name>" + repeat("</a>", depth);
    const auto read = read_device_config(reply);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "deep");
}

}  // namespace
