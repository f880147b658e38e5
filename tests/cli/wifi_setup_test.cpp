// The Wi-Fi setup file: what each file becomes, every refusal with its text, and the same
// refusals from the real executable, which must not contact a unit on any of them.
#include "cli/wifi_setup.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/wifi_args.hpp"
#include "cli/wifi_text.hpp"
#include "client/text.hpp"
#include "tests/support/process.hpp"

namespace kavrel::cli {
namespace {

namespace asio = boost::asio;
using client::wifi::WifiPlan;
using client::xpico::AccessPointSettings;
using client::xpico::WlanEncryption;
using client::xpico::WlanNetwork;
using client::xpico::WlanSecurity;

// Every pass phrase in the files below starts with these letters, so that a message that
// repeats one is easy to catch.
constexpr std::string_view SECRET_MARK = "zq";

WlanNetwork net(std::string ssid, std::string passphrase,
                WlanSecurity security = WlanSecurity::Wpa2,
                WlanEncryption encryption = WlanEncryption::Ccmp) {
    return WlanNetwork{std::move(ssid), std::move(passphrase), security, encryption};
}

WifiPlan replacing(std::vector<WlanNetwork> networks,
                   AccessPointSettings::Passphrase ap = AccessPointSettings::Keep{}) {
    WifiPlan plan;
    plan.networks = std::move(networks);
    plan.access_point.passphrase = std::move(ap);
    return plan;
}

WifiPlan ap_only(AccessPointSettings::Passphrase ap) {
    WifiPlan plan;
    plan.access_point.passphrase = std::move(ap);
    return plan;
}

struct FileRow {
    std::string name;
    std::string text;
    std::variant<WifiPlan, std::string> expected;  // the plan, or the whole error text
};

const std::vector<FileRow>& accepted_files() {
    static const std::vector<FileRow> rows = {
        {"the template", std::string(wifi_text::TEMPLATE),
         replacing({net("Venue Wi-Fi", "stage lock tip"), net("Office", "desk gate cloud")},
                   "amber fox run")},
        {"only open = true", "[access_point]\nopen = true\n", ap_only(AccessPointSettings::Open{})},
        {"only an access-point password", "[access_point]\npassphrase = \"zqsecret1\"\n",
         ap_only("zqsecret1")},
        {"open network without a pass phrase",
         "[[network]]\nssid = \"Guest\"\nsecurity = \"none\"\n",
         replacing({net("Guest", "", WlanSecurity::None)})},
        {"open network keeps a pass phrase unchecked",
         "[[network]]\nssid = \"Guest\"\nsecurity = \"none\"\npassphrase = \"zq\"\n",
         replacing({net("Guest", "zq", WlanSecurity::None)})},
        {"wpa gets tkip",
         "[[network]]\nssid = \"Old\"\nsecurity = \"wpa\"\npassphrase = \"zqsecret1\"\n",
         replacing({net("Old", "zqsecret1", WlanSecurity::Wpa, WlanEncryption::Tkip)})},
        {"wpa2 with both",
         "[[network]]\nssid = \"Mixed\"\npassphrase = \"zqsecret1\"\nencryption = \"both\"\n",
         replacing({net("Mixed", "zqsecret1", WlanSecurity::Wpa2, WlanEncryption::Both)})},
        {"the table form of the words",
         "[[network]]\nssid = \"Old\"\npassphrase = \"zqsecret1\"\nsecurity = { wpa = {} }\n"
         "encryption = { tkip = {} }\n",
         replacing({net("Old", "zqsecret1", WlanSecurity::Wpa, WlanEncryption::Tkip)})},
        {"four networks, comments, a byte-order mark",
         "\xEF\xBB\xBF# four\n\n[[network]] # one\nssid = \"A\"\npassphrase = \"zqsecret1\"\n"
         "[[network]]\nssid = \"B\"\npassphrase = \"zqsecret2\"\n[[network]]\nssid = \"C\"\n"
         "passphrase = \"zqsecret3\"\n[[network]]\nssid = \"D\"\npassphrase = \"zqsecret4\"\n",
         replacing({net("A", "zqsecret1"), net("B", "zqsecret2"), net("C", "zqsecret3"),
                    net("D", "zqsecret4")})},
        {"a name twice is left to the plan's own check",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\n[[network]]\nssid = \"A\"\n"
         "passphrase = \"zqsecret2\"\n",
         replacing({net("A", "zqsecret1"), net("A", "zqsecret2")})},
        {"a line-ending backslash before a letter beyond ASCII",
         "[[network]]\nssid = \"\"\"Caf\\\n   \xC3\xA9\"\"\"\npassphrase = \"zqsecret1\"\n",
         replacing({net("Caf\xC3\xA9", "zqsecret1")})},
        // Only real keys count their parts: dots in comments, strings and quoted keys join
        // nothing, and a string that ends in more quotes than it opened with still ends.
        {"dots that are no key's parts",
         "# a.b.c.d \"e.f.g\"\n[[network]]\n\"ssid\" = \"a.b.c.d\"\n"
         "passphrase = \"\"\"zq\\\"\"\"x.y.z\"\"\"\nsecurity.wpa2 = {}\n"
         "[access_point]\n'passphrase' = '''zq'x.y.z''''\n",
         replacing({net("a.b.c.d", "zq\"\"\"x.y.z")}, "zq'x.y.z'")},
        {"open = false beside a network",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\n"
         "[access_point]\nopen = false\n",
         replacing({net("A", "zqsecret1")})},
    };
    return rows;
}

const std::vector<FileRow>& refused_files() {
    static const std::string five = [] {
        std::string text;
        for (const auto* name : {"A", "B", "C", "D"}) {
            text += fmt::format("[[network]]\nssid = \"{}\"\npassphrase = \"zqsecret1\"\n", name);
        }
        // The fifth is also wrong, but the count comes first.
        return text + "[[network]]\nssid = \"E\"\n";
    }();
    static const std::string many_parts = [] {
        std::string key = "a";
        for (int part = 1; part < 250'000; ++part) {
            key += ".a";
        }
        return key;
    }();
    static const std::vector<FileRow> rows = {
        {"empty", "", "wifi.toml has no [[network]] entries and no [access_point] change"},
        {"only comments", "# nothing\n\n# at all\n",
         "wifi.toml has no [[network]] entries and no [access_point] change"},
        {"empty access point", "[access_point]\n",
         "wifi.toml has no [[network]] entries and no [access_point] change"},
        {"open = false alone", "[access_point]\nopen = false\n",
         "wifi.toml has no [[network]] entries and no [access_point] change"},
        {"five networks", five, "wifi.toml lists 5 networks; a unit keeps at most 4"},
        {"only a name", "[[network]]\nssid = \"Office\"\n",
         "network \"Office\" needs a passphrase (or set its security to none)"},
        {"wpa with ccmp",
         "[[network]]\nssid = \"Office\"\npassphrase = \"zqsecret1\"\nsecurity = \"wpa\"\n"
         "encryption = \"ccmp\"\n",
         "network \"Office\": WPA (version 1) only works with TKIP encryption"},
        {"wpa with both",
         "[[network]]\nssid = \"Office\"\npassphrase = \"zqsecret1\"\nsecurity = \"wpa\"\n"
         "encryption = \"both\"\n",
         "network \"Office\": WPA (version 1) only works with TKIP encryption"},
        {"seven characters", "[[network]]\nssid = \"Office\"\npassphrase = \"zqsecr7\"\n",
         "network \"Office\": the passphrase must be 8 to 63 characters (it has 7)"},
        {"64 characters",
         fmt::format("[[network]]\nssid = \"Office\"\npassphrase = \"zq{}\"\n",
                     std::string(62, 'x')),
         "network \"Office\": the passphrase must be 8 to 63 characters (it has 64)"},
        {"a tab in eight", "[[network]]\nssid = \"Office\"\npassphrase = \"zqsec\\tr1\"\n",
         "network \"Office\": the passphrase may only contain printable ASCII characters"},
        {"a long name",
         fmt::format("[[network]]\nssid = \"{}\"\npassphrase = \"zqsecret1\"\n",
                     std::string(33, 'n')),
         fmt::format("network name \"{}\" must be 1 to 32 bytes long", std::string(33, 'n'))},
        {"an empty name", "[[network]]\nssid = \"\"\npassphrase = \"zqsecret1\"\n",
         "network name \"\" must be 1 to 32 bytes long"},
        {"the second of three",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\n[[network]]\nssid = \"B\\t\"\n"
         "[[network]]\nssid = \"C\"\n",
         "network \"B\\t\" needs a passphrase (or set its security to none)"},
        {"passphrase and open", "[access_point]\npassphrase = \"zqsecret1\"\nopen = true\n",
         "[access_point] has both a passphrase and open = true"},
        {"short access-point password", "[access_point]\npassphrase = \"zqsec\"\n",
         "access point: the passphrase must be 8 to 63 characters (it has 5)"},
        {"unknown top-level key", "[[network]]\nssid = \"A\"\n[other]\nx = 1\n",
         "in wifi.toml: line 3, column 2: unknown field `other`, expected `network` or "
         "`access_point`"},
        {"unknown key first in the file", "Network = []\n",
         "in wifi.toml: line 1, column 1: unknown field `Network`, expected `network` or "
         "`access_point`"},
        {"unknown network key",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\npriority = 1\n",
         "in wifi.toml: line 4, column 1: unknown field `priority`, expected one of `ssid`, "
         "`passphrase`, `security`, `encryption`"},
        {"the first problem in the file counts", "[[network]]\nzzz = 1\nssid = 5\n",
         "in wifi.toml: line 2, column 1: unknown field `zzz`, expected one of `ssid`, "
         "`passphrase`, `security`, `encryption`"},
        {"unknown access-point key", "[access_point]\nssid = \"Mine\"\n",
         "in wifi.toml: line 2, column 1: unknown field `ssid`, expected `passphrase` or `open`"},
        {"missing name", "[[network]]\npassphrase = \"zqsecret1\"\n",
         "in wifi.toml: line 1, column 1: missing field `ssid`"},
        {"missing name inline", "network = [ { passphrase = \"zqsecret1\" } ]\n",
         "in wifi.toml: line 1, column 13: missing field `ssid`"},
        {"upper-case security",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\nsecurity = \"WPA2\"\n",
         "in wifi.toml: line 4, column 12: unknown variant `WPA2`, expected one of `none`, "
         "`wpa`, `wpa2`"},
        {"unknown encryption",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\nencryption = \"aes\"\n",
         "in wifi.toml: line 4, column 14: unknown variant `aes`, expected one of `ccmp`, "
         "`tkip`, `both`"},
        {"unknown word in table form",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\nsecurity = { wep = {} }\n",
         "in wifi.toml: line 4, column 14: unknown variant `wep`, expected one of `none`, "
         "`wpa`, `wpa2`"},
        {"security of the wrong kind",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\nsecurity = 2\n",
         "in wifi.toml: line 4, column 12: wanted string or table"},
        {"encryption of the wrong kind",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\nencryption = [\"ccmp\"]\n",
         "in wifi.toml: line 4, column 14: wanted string or table"},
        {"table form with two words",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\nsecurity = { wpa = {}, none = {} "
         "}\n",
         "in wifi.toml: line 4, column 12: wanted exactly 1 element, found 2 elements"},
        {"table form with a value",
         "[[network]]\nssid = \"A\"\npassphrase = \"zqsecret1\"\nsecurity = { wpa = 1 }\n",
         "in wifi.toml: line 4, column 20: expected empty table"},
        {"network as one table", "[network]\nssid = \"A\"\npassphrase = \"zqsecret1\"\n",
         "in wifi.toml: line 1, column 1: invalid type: map, expected a sequence"},
        {"network as a number", "network = 5\n",
         "in wifi.toml: line 1, column 11: invalid type: integer, expected a sequence"},
        {"network entry not a table", "network = [\"A\"]\n",
         "in wifi.toml: line 1, column 12: invalid type: string, expected struct NetworkEntry"},
        {"access point not a table", "access_point = true\n",
         "in wifi.toml: line 1, column 16: invalid type: boolean, expected struct "
         "AccessPointEntry"},
        {"name not a string", "[[network]]\nssid = 5\n",
         "in wifi.toml: line 2, column 8: invalid type: integer, expected a string"},
        {"pass phrase not a string", "[[network]]\nssid = \"A\"\npassphrase = 12345678\n",
         "in wifi.toml: line 3, column 14: invalid type: integer, expected a string"},
        {"access-point pass phrase not a string", "[access_point]\npassphrase = 1.5\n",
         "in wifi.toml: line 2, column 14: invalid type: floating point, expected a string"},
        {"open not a boolean", "[access_point]\nopen = \"zqyes\"\n",
         "in wifi.toml: line 2, column 8: invalid type: string, expected a boolean"},
        {"a key given twice", "[[network]]\nssid = \"A\"\nssid = \"B\"\n",
         "in wifi.toml: line 3, column 8: Error while parsing key-value pair: cannot redefine "
         "existing string 'ssid'"},
        {"unterminated string", "[access_point]\npassphrase = \"zqsecret1\n",
         "in wifi.toml: line 2, column 24: Error while parsing string: unescaped control "
         "characters other than TAB (U+0009) are explicitly prohibited"},
        // The reader's white-space test once misjudged such letters; they are plain errors.
        {"a letter beyond ASCII where a key starts", "\xC3\xA4 = 1\n",
         "in wifi.toml: line 1, column 1: Error while parsing root table: expected keys, tables, "
         "whitespace or comments, saw '\xC3\xA4'"},
        {"a NUL after white space where a table's name starts", std::string("[\t\0", 3),
         "in wifi.toml: line 1, column 3: Error while parsing key: expected bare key starting "
         "character or string delimiter"},
        // Keys of very many parts once overflowed the reader's stack; the file limit allows
        // some hundred thousand.
        {"a table header of many parts", "[" + many_parts + "]\n",
         "in wifi.toml: line 1, column 2: a key of 250000 parts; no key in a setup file has more "
         "than 2"},
        {"an array-of-tables header of many parts",
         "[access_point]\nopen = true\n\n[[ " + many_parts + " ]]\n",
         "in wifi.toml: line 4, column 4: a key of 250000 parts; no key in a setup file has more "
         "than 2"},
        {"a dotted key of many parts", "[access_point]\n" + many_parts + " = 1\n",
         "in wifi.toml: line 2, column 1: a key of 250000 parts; no key in a setup file has more "
         "than 2"},
        {"a dotted key of many parts in an inline table",
         "network = [{ ssid = \"\xC3\xA4.b\", " + many_parts + " = 1 }]\n",
         "in wifi.toml: line 1, column 28: a key of 250000 parts; no key in a setup file has more "
         "than 2"},
        {"three parts, quoted and spaced", "access_point . \"pass.phrase\" . x = 1\n",
         "in wifi.toml: line 1, column 1: a key of 3 parts; no key in a setup file has more "
         "than 2"},
        {"a quoted key with dots is one part", "[access_point]\n\"a.b.c\" = 1\n",
         "in wifi.toml: line 2, column 1: unknown field `a.b.c`, expected `passphrase` or `open`"},
        {"an unquoted pass phrase of digits",
         "[access_point]\npassphrase = 123456789012345678901234567\n",
         "in wifi.toml: line 2, column 41: Error while parsing decimal integer: the number is "
         "not representable in 64 bits"},
        {"an unquoted pass phrase that starts like true", "[access_point]\npassphrase = trustme1\n",
         "in wifi.toml: line 2, column 17: Error while parsing boolean: expected 'true'"},
        {"an unquoted pass phrase that starts like nan", "[access_point]\npassphrase = nanny123\n",
         "in wifi.toml: line 2, column 17: Error while parsing floating-point: expected "
         "value-terminator, saw 'n'"},
    };
    return rows;
}

std::string outcome(const Result<WifiPlan>& plan) {
    return plan ? "a plan" : plan.error().to_string();
}

TEST(ReadText, AcceptedFilesBecomeTheirPlans) {
    for (const auto& row : accepted_files()) {
        const auto plan = read_text(row.text, "wifi.toml");
        ASSERT_TRUE(plan) << row.name << ": " << outcome(plan);
        EXPECT_EQ(*plan, std::get<WifiPlan>(row.expected)) << row.name;
        EXPECT_FALSE(plan->reboot) << row.name;
    }
}

TEST(ReadText, InlineArraysAndTablesReadAsTheHeaderForms) {
    const auto plan = read_text(
        "network = [{ ssid = \"A\", passphrase = \"zqsecret1\" }, { ssid = \"B\", passphrase = "
        "\"zqsecret2\", security = \"wpa\" }]\naccess_point = { passphrase = \"zqsecret3\" }\n",
        "wifi.toml");
    ASSERT_TRUE(plan) << outcome(plan);
    EXPECT_EQ(*plan, replacing({net("A", "zqsecret1"),
                                net("B", "zqsecret2", WlanSecurity::Wpa, WlanEncryption::Tkip)},
                               "zqsecret3"));
}

TEST(ReadText, RefusedFilesSayWhyAndNeverRepeatAPassPhrase) {
    for (const auto& row : refused_files()) {
        const auto plan = read_text(row.text, "wifi.toml");
        ASSERT_FALSE(plan) << row.name;
        const auto text = plan.error().to_string();
        EXPECT_EQ(text, std::get<std::string>(row.expected)) << row.name;
        EXPECT_EQ(text.find(SECRET_MARK), std::string::npos) << row.name;
        EXPECT_EQ(text.find("1234567890"), std::string::npos) << row.name;
    }
}

TEST(ReadText, ThePathIsShownAsGiven) {
    EXPECT_EQ(outcome(read_text("", "dir/my setup.toml")),
              "dir/my setup.toml has no [[network]] entries and no [access_point] change");
    EXPECT_EQ(outcome(read_text("x = 1", "../w.toml")),
              "in ../w.toml: line 1, column 1: unknown field `x`, expected `network` or "
              "`access_point`");
}

TEST(NetworkBuilder, ChecksAndFillsTheEncryption) {
    struct Row {
        std::string ssid;
        std::string passphrase;
        SecurityArg security;
        std::optional<EncryptionArg> encryption;
        std::variant<WlanNetwork, std::string> expected;
    };
    const Row rows[] = {
        {"A", "zqsecret1", SecurityArg::Wpa2, std::nullopt, net("A", "zqsecret1")},
        {"A", "zqsecret1", SecurityArg::Wpa, std::nullopt,
         net("A", "zqsecret1", WlanSecurity::Wpa, WlanEncryption::Tkip)},
        {"A", "", SecurityArg::None, std::nullopt, net("A", "", WlanSecurity::None)},
        {"A", "zqsecret1", SecurityArg::Wpa2, EncryptionArg::Tkip,
         net("A", "zqsecret1", WlanSecurity::Wpa2, WlanEncryption::Tkip)},
        {"A", "", SecurityArg::Wpa2, std::nullopt,
         "network \"A\" needs a passphrase (or set its security to none)"},
        {"A", "", SecurityArg::Wpa, EncryptionArg::Ccmp,
         "network \"A\" needs a passphrase (or set its security to none)"},
        {"A", "zqsecret1", SecurityArg::Wpa, EncryptionArg::Ccmp,
         "network \"A\": WPA (version 1) only works with TKIP encryption"},
        {"", "zqsecret1", SecurityArg::Wpa2, std::nullopt,
         "network name \"\" must be 1 to 32 bytes long"},
        {"A", "zq\xC3\xA9", SecurityArg::Wpa2, std::nullopt,
         "network \"A\": the passphrase must be 8 to 63 characters (it has 3)"},
        {"A", "zq\xC3\xA9\xC3\xA9\xC3\xA9", SecurityArg::Wpa2, std::nullopt,
         "network \"A\": the passphrase may only contain printable ASCII characters"},
    };
    for (const auto& row : rows) {
        const auto built = network(row.ssid, row.passphrase, row.security, row.encryption);
        if (const auto* wanted = std::get_if<WlanNetwork>(&row.expected)) {
            ASSERT_TRUE(built) << row.ssid << ": " << built.error().to_string();
            EXPECT_EQ(*built, *wanted);
        } else {
            ASSERT_FALSE(built) << row.ssid;
            EXPECT_EQ(built.error().to_string(), std::get<std::string>(row.expected));
        }
    }
}

NetworkArgs args(std::string ssid, std::optional<std::string> passphrase = std::nullopt,
                 SecurityArg security = SecurityArg::Wpa2,
                 std::optional<EncryptionArg> encryption = std::nullopt) {
    NetworkArgs out;
    out.ssid = std::move(ssid);
    out.passphrase = std::move(passphrase);
    out.security = security;
    out.encryption = encryption;
    return out;
}

TEST(NetworkBuilder, TheOptionsOfJoinAndAddEndEveryRefusalWithTheHint) {
    struct Row {
        NetworkArgs args;
        std::string error;  // empty: accepted
    };
    const Row rows[] = {
        {args("X"),
         "network \"X\" needs a passphrase (or set its security to none) (give --passphrase or "
         "set KAVREL_WIFI_PASSPHRASE)"},
        {args("X", "zqsecret1", SecurityArg::Wpa, EncryptionArg::Both),
         "network \"X\": WPA (version 1) only works with TKIP encryption (give --passphrase or "
         "set KAVREL_WIFI_PASSPHRASE)"},
        {args(std::string(33, 'x'), "zqsecret1"),
         fmt::format("network name \"{}\" must be 1 to 32 bytes long (give --passphrase or set "
                     "KAVREL_WIFI_PASSPHRASE)",
                     std::string(33, 'x'))},
        {args("X", "zqsec"),
         "network \"X\": the passphrase must be 8 to 63 characters (it has 5) (give --passphrase "
         "or set KAVREL_WIFI_PASSPHRASE)"},
        {args("X", "zqsecret1"), ""},
        {args("X", std::nullopt, SecurityArg::None), ""},
    };
    for (const auto& row : rows) {
        const auto built = row.args.network();
        if (row.error.empty()) {
            EXPECT_TRUE(built) << row.args.ssid << ": " << built.error().to_string();
        } else {
            ASSERT_FALSE(built) << row.args.ssid;
            EXPECT_EQ(built.error().to_string(), row.error);
        }
    }
}

// A folder of this test's own for the files it writes.
class SetupFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               fmt::format("kavrel-wifi-setup-{}", ::getpid());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(SetupFiles, ReadingFailuresNameThePath) {
    const auto missing = (dir_ / "missing.toml").string();
    const auto invalid = write("latin1.toml", "[[network]]\nssid = \"Caf\xE9\"\n").string();
    const auto large = write("large.toml", std::string(SETUP_FILE_LIMIT + 1, '#')).string();
    struct Row {
        std::string path;
        std::string error;
    };
    const Row rows[] = {
        {missing, fmt::format("reading {}: No such file or directory", missing)},
        {dir_.string(), fmt::format("reading {}: Is a directory", dir_.string())},
        {invalid, fmt::format("reading {}: the file is not valid UTF-8", invalid)},
        {large, fmt::format("reading {}: the file is larger than 1 MiB", large)},
        {"", "reading : No such file or directory"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outcome(read_file(row.path)), row.error) << row.path;
    }
}

TEST_F(SetupFiles, AFileReadsAsItsText) {
    const auto path = write("wifi.toml", std::string(wifi_text::TEMPLATE));
    const auto plan = read_file(path);
    ASSERT_TRUE(plan) << outcome(plan);
    EXPECT_EQ(*plan, std::get<WifiPlan>(accepted_files().front().expected));
    const auto empty = write("empty.toml", "");
    EXPECT_EQ(
        outcome(read_file(empty)),
        fmt::format("{} has no [[network]] entries and no [access_point] change", empty.string()));
}

std::string replace_path(std::string text, const std::string& path) {
    const std::string placeholder = "wifi.toml";
    if (const auto at = text.find(placeholder); at != std::string::npos) {
        text.replace(at, placeholder.size(), path);
    }
    return text;
}

TEST_F(SetupFiles, TheExecutableRefusesEachFileBeforeContactingAUnit) {
    // A module that must never hear from the command: its listener is checked for connections
    // after each run.
    asio::io_context io;
    asio::ip::tcp::acceptor module(io, {asio::ip::address_v4::loopback(), 0});
    module.non_blocking(true);
    const auto port = std::to_string(module.local_endpoint().port());

    for (const auto& row : refused_files()) {
        const auto path = write("wifi.toml", row.text).string();
        const std::vector<std::string> args{"--http-port", port,        "wifi",           "apply",
                                            path,          "127.0.0.1", "127.0.0.1:10001"};
        const auto f = test::run_kavrel(args, {{"KAVREL_LOG", std::nullopt}, {"NO_COLOR", "1"}});
        EXPECT_EQ(f.status, 1) << row.name << "\n" << f.err;
        EXPECT_EQ(f.out, "") << row.name;
        EXPECT_EQ(f.err, "error: " + replace_path(std::get<std::string>(row.expected), path) + "\n")
            << row.name;
        asio::ip::tcp::socket contact(io);
        boost::system::error_code ec;
        module.accept(contact, ec);
        EXPECT_EQ(ec, asio::error::would_block) << row.name << ": the module was contacted";
    }
}

}  // namespace
}  // namespace kavrel::cli
