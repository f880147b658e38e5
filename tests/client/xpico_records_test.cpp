/*
 * Checks the text sent to the Wi-Fi module to change its settings, and the rules the settings must
 * meet first. WlanNetwork and AccessPointSettings each have a validate; profile_group and
 * access_point_group turn them into groups, and config_record joins the groups into one body or
 * returns an error. Further tests cover the records for forgetting a network and for visibility,
 * the escaping for XML and for forms, and the pair record_secrets and hide, which finds pass
 * phrases in a record and masks them in a text. The expected groups are spelled out by helpers
 * here, not built with the code under test, so a change of format shows up.
 */
#include "client/xpico/records.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/xpico_test_util.hpp"

#include "client/text.hpp"

namespace {

using namespace kavrel::client::xpico;
namespace x = kavrel::client::xpico;
using AP = AccessPointSettings;

// The message of a failed check, or "ok".
template <typename T>
std::string outcome(const kavrel::client::Result<T>& result) {
    if (result) {
        return "ok";
    }
    // Failed checks have to be of the kind Other. EXPECT is used because ASSERT returns without a
    // value and so cannot stand in a function returning a string. The word template is needed
    // since result depends on T; without it the < would be read as a comparison.
    EXPECT_TRUE(result.error().template is<kavrel::client::Error::Other>())
        << result.error().message();
    return result.error().message();
}

// The defaults are WPA2 with CCMP, so rows name the security just where it matters to them.
WlanNetwork net(std::string ssid, std::string passphrase,
                WlanSecurity security = WlanSecurity::Wpa2,
                WlanEncryption encryption = WlanEncryption::Ccmp) {
    return WlanNetwork{std::move(ssid), std::move(passphrase), security, encryption};
}

using kavrel::test::repeat;

// The WLAN Profile group of the record format, written out in full.
std::string profile(std::string_view name, std::string_view suite, std::string_view passphrase,
                    std::string_view encryption) {
    // The values go in as given, so a caller must pass them already escaped. The name is used
    // twice, as the instance of the group and as the Network Name. The WEP and Advanced values are
    // the same whatever the security of the network.
    return std::string(R"(<configgroup name="WLAN Profile" instance=")") + std::string(name) +
           R"("><configitem name="Basic"><value name="Network Name">)" + std::string(name) +
           R"(</value><value name="State">Enabled</value></configitem>)"
           R"(<configitem name="Security"><value name="Suite">)" +
           std::string(suite) +
           R"(</value><value name="WEP Key Size">40</value>)"
           R"(<value name="WEP TX Key Index">1</value>)"
           R"(<value name="WEP Key 1 Key"></value><value name="WEP Key 2 Key"></value>)"
           R"(<value name="WEP Key 3 Key"></value><value name="WEP Key 4 Key"></value>)"
           R"(<value name="WPAx Key Type">Passphrase</value>)"
           R"(<value name="WPAx Passphrase">)" +
           std::string(passphrase) + R"(</value><value name="WPAx Key"></value>)" +
           R"(<value name="WPAx Encryption">)" + std::string(encryption) +
           R"(</value></configitem><configitem name="Advanced">)"
           R"(<value name="TX Power Maximum">17 dBm</value>)"
           R"(<value name="Power Management">Disabled</value>)"
           R"(<value name="PM Interval">1 beacons (100 ms each)</value>)"
           R"(</configitem></configgroup>)";
}

// The group is left open here; each expected text adds its items and then the closing tag.
const std::string AP_START = R"(<configgroup name="Access Point" instance="ap0">)";

// The value is not escaped here either: the row for the name S&S passes S&amp;S.
std::string ap_item(std::string_view name, std::string_view value) {
    return R"(<configitem name=")" + std::string(name) + R"("><value>)" + std::string(value) +
           "</value></configitem>";
}

// Size, start, end and number of lines pin down the header without repeating it: a character added
// or lost anywhere changes the size. The header leaves the configrecord tag open, and RECORD_END
// has the 15 characters of the tag that closes it.
TEST(XpicoRecords, HeaderIsTheFixedText) {
    EXPECT_EQ(RECORD_HEADER.size(), 534u);
    EXPECT_TRUE(RECORD_HEADER.starts_with("<?xml version=\"1.0\" standalone=\"yes\"?>\n"));
    EXPECT_TRUE(RECORD_HEADER.ends_with("]>\n<configrecord version = \"0.1.0.1\">"));
    EXPECT_EQ(std::count(RECORD_HEADER.begin(), RECORD_HEADER.end(), '\n'), 14);
    EXPECT_EQ(DELETE_ALL_PROFILES.size(), 128u);
    EXPECT_EQ(RECORD_END.size(), 15u);
}

// The length is checked before the content, so a phrase that breaks both rules is reported for its
// length.
TEST(XpicoRecords, CheckPassphrase) {
    struct Row {
        std::string passphrase;
        std::optional<std::string> message;
    };
    // The text stops before the number; each row adds its own count and the closing bracket.
    const std::string too_many = "the passphrase must be 8 to 63 characters (it has ";
    const std::string printable = "the passphrase may only contain printable ASCII characters";
    // Four two-byte letters are 8 bytes, so they pass the length check and fail as not ASCII.
    // Three are 6 bytes and are refused with a count of 3. Thirty-two are 64 bytes, one too many,
    // and the message says 32, although that number lies within 8 to 63. The NUL row states its
    // length of 10 because the literal would otherwise end at the NUL.
    const Row rows[] = {
        {"12345678", std::nullopt},
        {repeat("a", 63), std::nullopt},
        {"with blanks ok", std::nullopt},
        {" ~!\"#$%&'()*+,-./", std::nullopt},
        {"1234567", too_many + "7)"},
        {"", too_many + "0)"},
        {repeat("a", 64), too_many + "64)"},
        // byte length decides, the message counts characters
        {repeat("\xC3\xA9", 4), printable},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", too_many + "3)"},
        {repeat("\xC3\xA9", 32), too_many + "32)"},
        {"tab\there1", printable},
        {"line\nbreak", printable},
        {"caf\xC3\xA9 au lait", printable},
        {std::string("nul\0inside", 10), printable},
        {"del\x7Finside", printable},
    };
    for (const auto& row : rows) {
        // The phrase is quoted because several rows hold control characters.
        EXPECT_EQ(check_passphrase(row.passphrase), row.message)
            << kavrel::client::quoted(row.passphrase);
    }
}

// One message comes back even when several rules are broken. Each message names the network in
// quotes, with quotes and line feeds inside the name escaped.
TEST(XpicoRecords, ValidateNetwork) {
    struct Row {
        WlanNetwork network;
        std::string expected;
    };
    // The limit on names counts bytes: ten euro signs are 30 bytes and pass. A line feed in a name
    // is not refused; the last row fails for its one-character phrase. WPA2 goes with CCMP, TKIP
    // or both, while WPA goes with TKIP.
    const Row rows[] = {
        {net("Home", "secret123"), "ok"},
        {net(repeat("n", 32), "secret123"), "ok"},
        {net(repeat("n", 33), "secret123"),
         "network name \"" + repeat("n", 33) + "\" must be 1 to 32 bytes long"},
        {net("", "secret123"), "network name \"\" must be 1 to 32 bytes long"},
        // eleven three-byte characters are 33 bytes
        {net(repeat("\xE2\x82\xAC", 11), "secret123"),
         "network name \"" + repeat("\xE2\x82\xAC", 11) + "\" must be 1 to 32 bytes long"},
        {net(repeat("\xE2\x82\xAC", 10), "secret123"), "ok"},
        // an open network's pass phrase is not looked at
        {net("Open", "", WlanSecurity::None), "ok"},
        {net("Open", "x", WlanSecurity::None, WlanEncryption::Both), "ok"},
        {net("Home", "short"),
         "network \"Home\": the passphrase must be 8 to 63 characters (it has 5)"},
        {net("Say \"hi\"", "tab\there1"),
         "network \"Say \\\"hi\\\"\": the passphrase may only contain printable ASCII "
         "characters"},
        {net("Old", "secret123", WlanSecurity::Wpa, WlanEncryption::Tkip), "ok"},
        {net("Old", "secret123", WlanSecurity::Wpa, WlanEncryption::Ccmp),
         "network \"Old\": WPA (version 1) only works with TKIP encryption"},
        {net("Old", "secret123", WlanSecurity::Wpa, WlanEncryption::Both),
         "network \"Old\": WPA (version 1) only works with TKIP encryption"},
        // the pass phrase is checked before the WPA rule
        {net("Old", "short", WlanSecurity::Wpa, WlanEncryption::Ccmp),
         "network \"Old\": the passphrase must be 8 to 63 characters (it has 5)"},
        {net("New", "secret123", WlanSecurity::Wpa2, WlanEncryption::Tkip), "ok"},
        {net("New", "secret123", WlanSecurity::Wpa2, WlanEncryption::Both), "ok"},
        {net("Line\nbreak", "x"),
         "network \"Line\\nbreak\": the passphrase must be 8 to 63 "
         "characters (it has 1)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(row.network.validate()), row.expected)
            << kavrel::client::quoted(row.network.ssid);
    }
    // All four fields are given here although net has the same defaults, so a change to those
    // defaults does not alter what wpa2 is compared with.
    EXPECT_EQ(WlanNetwork::wpa2("Home", "secret123"),
              net("Home", "secret123", WlanSecurity::Wpa2, WlanEncryption::Ccmp));
}

// The two parts are judged separately. A name that is unset is not checked, whereas an empty one
// is refused. The security is Keep, Open or a string, and the string is the new pass phrase, held
// to the same rules as that of a network.
TEST(XpicoRecords, ValidateAccessPoint) {
    struct Row {
        AP settings;
        std::string expected;
    };
    // The phrase with two accented letters has 9 characters in 11 bytes, so it passes the length
    // check and is refused for its content.
    const Row rows[] = {
        {AP{}, "ok"},
        {AP{std::nullopt, AP::Open{}}, "ok"},
        {AP{"Stage", AP::Keep{}}, "ok"},
        {AP{"", AP::Keep{}}, "network name \"\" must be 1 to 32 bytes long"},
        {AP{repeat("s", 33), AP::Open{}},
         "network name \"" + repeat("s", 33) + "\" must be 1 to 32 bytes long"},
        {AP{std::nullopt, std::string("secret123")}, "ok"},
        {AP{std::nullopt, std::string("short")},
         "access point: the passphrase must be 8 to 63 characters (it has 5)"},
        {AP{std::nullopt, std::string("caf\xC3\xA9 caf\xC3\xA9")},
         "access point: the passphrase may only contain printable ASCII characters"},
        // the name is checked first
        {AP{"", std::string("short")}, "network name \"\" must be 1 to 32 bytes long"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(row.settings.validate()), row.expected);
    }
    // Settings may be valid and still ask for nothing, so validate alone does not tell whether
    // there is something to write. Open counts as a request, since it changes the security, and so
    // does a name on its own.
    EXPECT_TRUE(AP{}.asks_nothing());
    EXPECT_FALSE((AP{std::nullopt, AP::Open{}}.asks_nothing()));
    EXPECT_FALSE((AP{"x", AP::Keep{}}.asks_nothing()));
}

// The whole group is compared, so the order of the items and the fixed values count as much as the
// four that vary.
TEST(XpicoRecords, ProfileGroup) {
    struct Row {
        WlanNetwork network;
        std::string expected;
    };
    // Both encryptions go into a single value with a blank between them. In the last row the name
    // holds all five characters that get escaped, and they must be escaped in the instance
    // attribute as well as in the Network Name.
    const Row rows[] = {
        {net("Home", "secret123"), profile("Home", "WPA2", "secret123", "CCMP")},
        {net("Old", "secret123", WlanSecurity::Wpa, WlanEncryption::Tkip),
         profile("Old", "WPA", "secret123", "TKIP")},
        {net("Both", "secret123", WlanSecurity::Wpa2, WlanEncryption::Both),
         profile("Both", "WPA2", "secret123", "CCMP TKIP")},
        // an open network writes no pass phrase, but still its encryption
        {net("Cafe", "ignored!", WlanSecurity::None, WlanEncryption::Tkip),
         profile("Cafe", "None", "", "TKIP")},
        {net("A&B <\"x'>", "p&ss<word>"),
         profile("A&amp;B &lt;&quot;x&apos;&gt;", "WPA2", "p&amp;ss&lt;word&gt;", "CCMP")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(profile_group(row.network), row.expected) << row.network.ssid;
    }
}

// An item is written for what is to change and for nothing else. Keep writes no Suite, Open writes
// the Suite None without Encryption or Passphrase, and a new phrase writes WPA2, CCMP and the
// phrase, in that order.
TEST(XpicoRecords, AccessPointGroup) {
    struct Row {
        AP settings;
        std::optional<std::string> expected;
    };
    // When nothing is asked there is no group at all, which is different from a group without
    // items.
    const Row rows[] = {
        {AP{}, std::nullopt},
        {AP{"Stage", AP::Keep{}}, AP_START + ap_item("SSID", "Stage") + "</configgroup>"},
        {AP{std::nullopt, AP::Open{}}, AP_START + ap_item("Suite", "None") + "</configgroup>"},
        {AP{"Stage", AP::Open{}},
         AP_START + ap_item("SSID", "Stage") + ap_item("Suite", "None") + "</configgroup>"},
        {AP{"S&S", std::string("pass'word&")},
         AP_START + ap_item("SSID", "S&amp;S") + ap_item("Suite", "WPA2") +
             ap_item("Encryption", "CCMP") + ap_item("Passphrase", "pass&apos;word&amp;") +
             "</configgroup>"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(access_point_group(row.settings), row.expected);
    }
}

// The body comes without RECORD_HEADER and is empty when neither part has anything to write. When
// a list is given, DELETE_ALL_PROFILES stands first, then the networks in the order given, then
// the access point.
TEST(XpicoRecords, ConfigRecord) {
    using Networks = std::optional<std::vector<WlanNetwork>>;
    struct Row {
        std::string what;
        // An unset list leaves the profiles out of the record, while a list with no entries is
        // refused.
        Networks networks;
        AP settings;
        std::string expected;  // the body, or the message of the error
    };
    const auto home = net("Home", "secret123");
    const auto work = net("Work", "secret456", WlanSecurity::Wpa, WlanEncryption::Tkip);
    // Its empty name and its one-character phrase both break a rule. Five of these are still
    // reported as too many networks, so the length of the list is checked before its entries.
    const auto bad = net("", "x");
    const std::string end = "</configrecord>";
    // The list is judged before the access point, and among several bad networks the first one is
    // reported: x comes before the one without a name. Names are compared with letter case, so
    // Home and HOME may stand together. Rows expecting ok- and a digit give the number of profile
    // groups wanted instead of the whole body.
    const Row rows[] = {
        {"nothing to write", std::nullopt, AP{}, ""},
        {"one network", Networks{{home}}, AP{},
         std::string(DELETE_ALL_PROFILES) + profile("Home", "WPA2", "secret123", "CCMP") + end},
        {"two networks in order", Networks{{work, home}}, AP{},
         std::string(DELETE_ALL_PROFILES) + profile("Work", "WPA", "secret456", "TKIP") +
             profile("Home", "WPA2", "secret123", "CCMP") + end},
        {"networks and access point", Networks{{home}}, AP{"Stage", AP::Open{}},
         std::string(DELETE_ALL_PROFILES) + profile("Home", "WPA2", "secret123", "CCMP") +
             AP_START + ap_item("SSID", "Stage") + ap_item("Suite", "None") + "</configgroup>" +
             end},
        {"access point alone", std::nullopt, AP{"Stage", AP::Keep{}},
         AP_START + ap_item("SSID", "Stage") + "</configgroup>" + end},
        {"empty list", Networks{std::vector<WlanNetwork>{}}, AP{}, "give at least one network"},
        {"five networks, all invalid", Networks{{bad, bad, bad, bad, bad}}, AP{},
         "the Wi-Fi module keeps at most 4 networks (5 given)"},
        {"four networks",
         Networks{{net("a", "secret123"), net("b", "secret123"), net("c", "secret123"),
                   net("d", "secret123")}},
         AP{}, "ok-4"},
        {"first bad network wins", Networks{{home, net("x", "short"), bad}}, AP{},
         "network \"x\": the passphrase must be 8 to 63 characters (it has 5)"},
        {"listed twice", Networks{{home, work, home}}, AP{}, "network \"Home\" is listed twice"},
        {"names differing in case", Networks{{home, net("HOME", "secret123")}}, AP{}, "ok-2"},
        {"bad list before bad access point", Networks{std::vector<WlanNetwork>{}},
         AP{"", AP::Keep{}}, "give at least one network"},
        {"bad access point", Networks{{home}}, AP{std::nullopt, std::string("short")},
         "access point: the passphrase must be 8 to 63 characters (it has 5)"},
    };
    for (const auto& row : rows) {
        const auto record = config_record(row.networks, row.settings);
        if (row.expected.starts_with("ok-")) {
            ASSERT_TRUE(record) << row.what << ": " << record.error().message();
            // The digit follows the three characters of ok-, so ok-4 gives 4. One digit is enough,
            // as a list may hold at most 4 networks.
            const auto groups = static_cast<std::size_t>(row.expected[3] - '0');
            std::size_t found = 0;
            // The closing quote in the searched text keeps longer names such as "WLAN Profile
            // delete" from being counted. Going on from at + 1 avoids meeting the same match
            // again, which would loop for ever.
            for (auto at = record->find("name=\"WLAN Profile\""); at != std::string::npos;
                 at = record->find("name=\"WLAN Profile\"", at + 1)) {
                ++found;
            }
            EXPECT_EQ(found, groups) << row.what;
            continue;
        }
        // Bodies and messages share one column. A record that should have been refused is compared
        // with the message and fails, and an unexpected refusal is compared with the body.
        if (record) {
            EXPECT_EQ(*record, row.expected) << row.what;
        } else {
            // outcome checks the kind of the error along with its message.
            EXPECT_EQ(outcome(record), row.expected) << row.what;
        }
    }
}

// These bodies also come without the header but with the closing configrecord tag. The name is
// escaped for XML, while its accented letter stays as UTF-8 bytes.
TEST(XpicoRecords, ForgetAndVisibilityRecords) {
    // The expected text is in pieces because \xC3\xA9 would not be read as an escape inside a raw
    // string.
    EXPECT_EQ(forget_record("Caf\xC3\xA9 & Bar"),
              R"(<configgroup name="XML Import Control"><configitem name="WLAN Profile delete">)"
              R"(<value name="name">Caf)"
              "\xC3\xA9"
              R"( &amp; Bar</value></configitem></configgroup></configrecord>)");
    // true is written as Enabled and false as Disabled, in the same Guest item from which the
    // access point reader derives visible.
    EXPECT_EQ(visibility_record(true),
              R"(<configgroup name="Access Point" instance="ap0"><configitem name="Guest">)"
              R"(<value>Enabled</value></configitem></configgroup></configrecord>)");
    EXPECT_EQ(visibility_record(false),
              R"(<configgroup name="Access Point" instance="ap0"><configitem name="Guest">)"
              R"(<value>Disabled</value></configitem></configgroup></configrecord>)");
}

// The function expects plain text and must be applied once: &amp; turns into &amp;amp;, because
// existing references are not recognised. Both kinds of quote are escaped, so the result fits into
// an attribute as well as between tags.
TEST(XpicoRecords, XmlEscape) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"a&b", "a&amp;b"},
        {"&amp;", "&amp;amp;"},
        {"<tag attr=\"v\">'x'</tag>", "&lt;tag attr=&quot;v&quot;&gt;&apos;x&apos;&lt;/tag&gt;"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(xml_escape(text), expected) << text;
    }
}

// The characters encoded are &, =, + and %. In a form, & and = separate fields and values, a plus
// is decoded as a blank, and a bare percent sign would start an escape. Blanks, colons, semicolons
// and UTF-8 bytes go through as they are.
TEST(XpicoRecords, FormEncode) {
    // In 100%+1 the percent sign becomes %25 and the plus %2B. A percent sign that the encoding
    // itself adds is not encoded again, which would give %252B.
    const std::pair<std::string, std::string> rows[] = {
        {"Access Point:ap0", "Access Point:ap0"},
        {"Device;Access Point:ap0", "Device;Access Point:ap0"},
        {"a=b&c", "a%3Db%26c"},
        {"100%+1", "100%25%2B1"},
        {"&&==", "%26%26%3D%3D"},
        {"caf\xC3\xA9 ?#/", "caf\xC3\xA9 ?#/"},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(form_encode(text), expected) << text;
    }
}

// The phrases are taken from the text of the record, not from the settings. The one of a network
// stands in a value named "WPAx Passphrase" and the one of the access point in an item named
// "Passphrase", and both must be found. An empty phrase gives no entry.
TEST(XpicoRecords, RecordSecrets) {
    struct Row {
        std::string what;
        std::string record;
        std::vector<std::string> expected;
    };
    // A bare group is enough as input; the search needs neither the header nor the closing tag of
    // a record.
    const auto body = [](const WlanNetwork& n) { return profile_group(n); };
    // A phrase with escaped characters gives two entries, so that either spelling can be masked
    // later. longer12345 has 11 characters and goes before the two of 8. The results of
    // access_point_group are dereferenced unchecked, which holds because these settings ask for
    // something. In the last row the end of the phrase is unknown, so nothing is returned.
    const Row rows[] = {
        {"no pass phrase", visibility_record(true), {}},
        {"open network", body(net("Open", "", WlanSecurity::None)), {}},
        {"one network", body(net("Home", "secret123")), {"secret123"}},
        {"escaped form and plain form",
         body(net("Home", "a&b<c>\"d\"")),
         {"a&amp;b&lt;c&gt;&quot;d&quot;", "a&b<c>\"d\""}},
        {"a single quote, as written and decoded",
         body(net("Home", "it's long")),
         {"it&apos;s long", "it's long"}},
        {"longest first, equal lengths in order",
         body(net("A", "short123")) + body(net("B", "longer12345")) + body(net("C", "other123")),
         {"longer12345", "short123", "other123"}},
        {"duplicates dropped",
         body(net("A", "same1234")) + body(net("B", "same1234")),
         {"same1234"}},
        {"access point pass phrase",
         *access_point_group(AP{std::nullopt, std::string("apsecret1")}),
         {"apsecret1"}},
        {"network and access point",
         body(net("A", "netsecret1")) + *access_point_group(AP{"x", std::string("apsecret12")}),
         {"netsecret1", "apsecret12"}},
        {"no closing tag", R"(<value name="WPAx Passphrase">dangling)", {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(record_secrets(row.record), row.expected) << row.what;
    }
}

// The lists run from longest to shortest, the order in which record_secrets returns them. Were
// secret123 replaced first, secret123456 would turn into (password)456 and its end would stay
// readable.
TEST(XpicoRecords, Hide) {
    struct Row {
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    };
    // Matches do not overlap: aa begins at three places in aaaa, but after the first match the
    // search goes on behind it, so two are replaced. Without secrets the text comes back
    // unchanged.
    const Row rows[] = {
        {"nothing to hide", {}, "nothing to hide"},
        {"pw=secret123 and secret123", {"secret123"}, "pw=(password) and (password)"},
        // the longer secret goes first, so it is hidden whole
        {"secret123456", {"secret123456", "secret123"}, "(password)"},
        {"a&amp;b and a&b", {"a&amp;b", "a&b"}, "(password) and (password)"},
        {"aaaa", {"aa"}, "(password)(password)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(hide(row.text, row.secrets), row.expected) << row.text;
    }
}

// secured has three answers: unset when the suite is not known, false for None in whatever letter
// case, and true for everything else. An empty or unfamiliar suite therefore counts as secured.
TEST(XpicoRecords, AccessPointSecured) {
    struct Row {
        std::optional<std::string> suite;
        std::optional<bool> expected;
    };
    // None with a blank after it counts as secured because secured does not trim. Values obtained
    // through item have lost their outer blanks already.
    const Row rows[] = {
        {std::nullopt, std::nullopt},
        {"None", false},
        {"NONE", false},
        {"none", false},
        {"WPA2", true},
        {"", true},
        {"None ", true},
    };
    for (const auto& row : rows) {
        AccessPointConfig config;
        // The suite is the one field set and the others keep their defaults, so the answer has to
        // come from it.
        config.suite = row.suite;
        EXPECT_EQ(config.secured(), row.expected) << row.suite.value_or("(absent)");
    }
}

}  // namespace
