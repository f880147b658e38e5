// Reading the page's Wi-Fi plan: what is accepted and what it becomes, what is refused and with
// which words, and that no refusal repeats a pass phrase.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/backend/wifi_plan.hpp"

namespace {

using namespace kavrel;
using namespace kavrel::gui;
using client::wifi::WifiPlan;
using client::xpico::AccessPointSettings;
using client::xpico::WlanEncryption;
using client::xpico::WlanNetwork;
using client::xpico::WlanSecurity;

// The plan of the JSON text, or "refused: " and why, whichever step refused it.
std::expected<WifiPlan, std::string> plan_of(const std::string& json) {
    // The JSON passes two gates. read_plan_input() judges the shape (keys, types, lengths) and
    // plan() judges the contents (names, passphrases, counts). Each gate's error gets its own
    // prefix here, so a row that expects "refused: " also shows that the reader let the text
    // through, and a fault that moves from one gate to the other fails its test.
    const auto input = read_plan_input(Json::parse(json));
    if (!input) {
        return std::unexpected("unread: " + input.error());
    }
    auto plan = input->plan();
    if (!plan) {
        return std::unexpected("refused: " + plan.error());
    }
    return plan;
}

// Turns the outcome into a single string so that a table row needs one comparison. An accepted
// plan becomes "accepted", which carries neither prefix, so a row that should have been refused
// fails and shows that word.
std::string refusal(const std::string& json) {
    const auto plan = plan_of(json);
    return plan ? std::string("accepted") : plan.error();
}

// `times` counts pieces, not bytes: eleven times the euro sign, three bytes in UTF-8, gives a
// string of 33 bytes. Zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A "networks" array of `count` entries named A, B, C, ...; the entry `without` has no password.
std::string networks(std::size_t count, std::size_t without = 99) {
    // The text is put together by hand. networks(2, 1) gives
    // {"networks":[{"ssid":"A","passphrase":"abcdefgh"},{"ssid":"B"}]}. The default of 99 lies
    // beyond the counts used here, so by default no entry lacks its password. The names are
    // letters only up to a count of 26.
    std::string out = R"({"networks":[)";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        out.append(R"({"ssid":")").push_back(char('A' + i));
        out.append(i == without ? R"("})" : R"(","passphrase":"abcdefgh"})");
    }
    return out + "]}";
}

// The expected form of an open network: an empty passphrase and no security, but with the
// encryption still set to Ccmp. Plans are compared whole, so these values are part of what the
// tests pin down.
WlanNetwork open_network(std::string name) {
    return WlanNetwork{std::move(name), "", WlanSecurity::None, WlanEncryption::Ccmp};
}

// The rows cover unknown and missing keys, wrong types at each depth, and null, which a boolean or
// a network's `ssid` and `passphrase` do not take. Records may also come as arrays, filled by
// position. In [null,null,null,null,null] the first four pass and the fifth, `apOpen`, is refused.
// The array of eight has seven acceptable values and fails for its length.
TEST(WifiPlanReader, FaultsInTheJsonReadersWords) {
    // The order of this list is also the order of the array form: `add` is second, `apOpen` fifth
    // and `restart` seventh. A key added in the middle would shift the meaning of the array rows
    // in this test and in the ones below.
    const std::string plan_keys =
        "one of `networks`, `add`, `forget`, `apPassphrase`, `apOpen`, `apSsid`, `restart`";
    struct Row {
        std::string json;
        std::string fault;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {R"({"reboot":true})",                              "unknown field `reboot`, expected " + plan_keys},
        {R"({"add":{"ssid":"A","pass":"x"}})",              "unknown field `pass`, expected one of `ssid`, `passphrase`, `open`"},
        {R"({"networks":[{"passphrase":"abcdefgh"}]})",     "missing field `ssid`"},
        {R"({"add":{}})",                                   "missing field `ssid`"},
        {R"("networks")",                                   "invalid type: a string, expected struct WifiPlanInput"},
        {R"(7)",                                            "invalid type: an integer, expected struct WifiPlanInput"},
        {R"(null)",                                         "invalid type: null, expected struct WifiPlanInput"},
        {R"({"add":3.5})",                                  "invalid type: a floating-point number, expected struct NetworkInput"},
        {R"({"networks":[true]})",                          "invalid type: a boolean, expected struct NetworkInput"},
        {R"({"networks":{}})",                              "invalid type: a map, expected a sequence"},
        {R"({"networks":"A"})",                             "invalid type: a string, expected a sequence"},
        {R"({"apOpen":null})",                              "invalid type: null, expected a boolean"},
        {R"({"restart":null})",                             "invalid type: null, expected a boolean"},
        {R"({"restart":1})",                                "invalid type: an integer, expected a boolean"},
        {R"({"forget":["x"]})",                             "invalid type: a sequence, expected a string"},
        {R"({"apSsid":-1})",                                "invalid type: an integer, expected a string"},
        {R"({"add":{"ssid":null}})",                        "invalid type: null, expected a string"},
        {R"({"add":{"ssid":"A","passphrase":null}})",       "invalid type: null, expected a string"},
        {R"({"add":{"ssid":"A","open":null}})",             "invalid type: null, expected a boolean"},
        {R"({"add":[]})",                                   "invalid length 0, expected struct NetworkInput with 3 elements"},
        {R"({"add":["A","abcdefgh",false,1]})",             "invalid length 4, expected fewer elements in array"},
        {R"([null,null,null,null,false,null,true,null])",   "invalid length 8, expected fewer elements in array"},
        {R"([null,null,null,null,null])",                   "invalid type: null, expected a boolean"},
    };
    // clang-format on
    for (const auto& row : rows) {
        EXPECT_EQ(refusal(row.json), "unread: " + row.fault) << row.json;
    }
}

// Each row puts the secret where the reader fails on its type: a string in place of a boolean, a
// sequence or a record, or inside an array where a string belongs. In the `add` array the first
// two strings are acceptable, and it is the third element, `open`, that fails.
TEST(WifiPlanReader, ARefusalNamesTheKindOfValueNeverTheValue) {
    const std::string secret = "correct horse battery";
    const std::vector<std::string> rows = {
        R"({"apOpen":")" + secret + R"("})",
        R"({"restart":")" + secret + R"("})",
        R"({"add":{"ssid":"A","open":")" + secret + R"("}})",
        R"({"add":[")" + secret + R"(",")" + secret + R"(",")" + secret + R"("]})",
        R"({"networks":")" + secret + R"("})",
        R"({"add":")" + secret + R"("})",
        R"(")" + secret + R"(")",
        R"({"apPassphrase":[")" + secret + R"("]})",
    };
    for (const auto& json : rows) {
        const auto said = refusal(json);
        // Without this check the next one would prove little, since "accepted" or an empty message
        // does not contain the secret either. The next one looks for a word from the middle of the
        // secret, so a message quoting just a part around it is caught too.
        EXPECT_TRUE(said.starts_with("unread: invalid type: ")) << said;
        EXPECT_EQ(said.find("horse"), std::string::npos) << said;
    }
}

// Rows with two faults fix which one is told first. A clash between `apOpen` and `apPassphrase`
// comes before an empty network list, a missing password (networks(5, 2)) before the count of
// five, and an empty `forget` before a short access point passphrase. A blank `apSsid` counts as
// not given, while a blank `ssid` in `add` is refused as the name "".
TEST(WifiPlanInput, RefusalsInTheirOrder) {
    // Both names are one byte over the limit of 32. The euro name has just 11 characters, so it
    // would pass if the limit were counted in characters.
    const auto long_name = repeat("a", 33);
    const auto euro_name = repeat("\u20ac", 11);  // 33 bytes
    struct Row {
        std::string json;
        std::string refusal;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {R"({})",                                            "nothing to change"},
        {R"([])",                                            "nothing to change"},
        {R"({"restart":false})",                             "nothing to change"},
        {R"({"apSsid":"   "})",                              "nothing to change"},
        {R"({"add":null,"networks":null,"forget":null,"apPassphrase":null,"apSsid":null})", "nothing to change"},
        {R"({"apOpen":true,"apPassphrase":""})",             "choose either a new access point password or no password"},
        {R"({"networks":[],"apOpen":true,"apPassphrase":"abcdefgh"})", "choose either a new access point password or no password"},
        {R"({"apOpen":false,"apPassphrase":"a"})",           "access point: the passphrase must be 8 to 63 characters (it has 1)"},
        {R"({"apPassphrase":"abcdefg\t"})",                  "access point: the passphrase may only contain printable ASCII characters"},
        {R"({"apSsid":")" + long_name + R"("})",             "network name \"" + long_name + "\" must be 1 to 32 bytes long"},
        {R"({"networks":[]})",                               "give 1 to 4 networks (0 given)"},
        {networks(5),                                        "give 1 to 4 networks (5 given)"},
        {networks(5, 2),                                     "\"C\" needs a password (or mark it as an open network)"},
        {R"({"networks":[{"ssid":"  Hall  "}]})",            "\"Hall\" needs a password (or mark it as an open network)"},
        {R"({"networks":[["Hall","abcdefgh"],[" Hall","abcdefgh"]]})", "network \"Hall\" is listed twice"},
        {R"({"add":{"ssid":"   ","open":true}})",            "network name \"\" must be 1 to 32 bytes long"},
        {R"({"add":{"ssid":")" + long_name + R"(","open":true}})", "network name \"" + long_name + "\" must be 1 to 32 bytes long"},
        {R"({"add":{"ssid":")" + euro_name + R"(","open":true}})", "network name \"" + euro_name + "\" must be 1 to 32 bytes long"},
        {R"({"add":["A","abcdefg"]})",                       "network \"A\": the passphrase must be 8 to 63 characters (it has 7)"},
        {R"({"add":["A","abcdefg\t"]})",                     "network \"A\": the passphrase may only contain printable ASCII characters"},
        {R"({"add":["A","abcdefg\u00e9"]})",                 "network \"A\": the passphrase may only contain printable ASCII characters"},
        {R"({"add":["A","  "]})",                            "network \"A\": the passphrase must be 8 to 63 characters (it has 2)"},
        {R"({"add":["A",")" + repeat("x", 64) + R"("]})",    "network \"A\": the passphrase must be 8 to 63 characters (it has 64)"},
        {R"({"forget":""})",                                 "say which network to forget"},
        {R"({"forget":"","apPassphrase":"a"})",              "say which network to forget"},
    };
    // clang-format on
    for (const auto& row : rows) {
        // The passphrase rows show that the length is judged before the characters: "abcdefg" has
        // 7 and fails for length, while "abcdefg" and a tab has 8 and fails for the tab. Spaces
        // count, so two spaces are reported as 2. Names are trimmed first, which is why "Hall" and
        // " Hall" are the same network listed twice.
        EXPECT_EQ(refusal(row.json), "refused: " + row.refusal) << row.json;
    }
}

// The rows also show what is trimmed and what is kept. Network names lose their outer spaces, but
// passphrases and the name in `forget` keep them, so eight spaces are a valid passphrase. A
// passphrase given with "open":true is dropped. In an array a third element of true marks the
// network as open.
TEST(WifiPlanInput, WhatAnAcceptedPlanBecomes) {
    // Builds the longest passphrase allowed, 63 characters from the space (32) up to '^' (94); the
    // size ends the loop before the bound of 127 does. It contains a quote and a backslash, so the
    // row that uses it lets Json(printable).dump() do the escaping.
    const auto printable = [] {
        std::string all;
        for (char c = 32; c < 127 && all.size() < 63; ++c) {
            all += c;
        }
        return all;
    }();
    const auto name32 = repeat("n", 32);
    // Starts from a plan with reboot set, which is what the JSON gives when it does not mention
    // `restart`, and lets each row change what it names. Since whole plans are compared, a row
    // also fails if a field it does not mention was touched.
    const auto plan = [](auto&& fill) {
        WifiPlan p;
        p.reboot = true;
        fill(p);
        return p;
    };
    struct Row {
        std::string json;
        WifiPlan plan;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {R"({"apSsid":"  Stage  "})",                     plan([](WifiPlan& p) { p.access_point.ssid = "Stage"; })},
        {R"({"apOpen":true})",                            plan([](WifiPlan& p) { p.access_point.passphrase = AccessPointSettings::Open{}; })},
        {R"({"apOpen":false,"apPassphrase":" pass word "})", plan([](WifiPlan& p) { p.access_point.passphrase = std::string(" pass word "); })},
        {R"({"add":{"ssid":"Open","open":true,"passphrase":"whatever1"}})", plan([](WifiPlan& p) { p.add = open_network("Open"); })},
        {R"({"networks":[["Hall","abcdefgh"]]})",         plan([](WifiPlan& p) { p.networks = {WlanNetwork::wpa2("Hall", "abcdefgh")}; })},
        {R"({"networks":[{"ssid":" Hall ","passphrase":" abcdefgh "}]})", plan([](WifiPlan& p) { p.networks = {WlanNetwork::wpa2("Hall", " abcdefgh ")}; })},
        {R"({"add":[")" + name32 + R"(",)" + Json(printable).dump() + "]}", plan([&](WifiPlan& p) { p.add = WlanNetwork::wpa2(name32, printable); })},
        {R"({"add":["Loud","        "]})",                plan([](WifiPlan& p) { p.add = WlanNetwork::wpa2("Loud", "        "); })},
        {R"({"forget":" Old "})",                         plan([](WifiPlan& p) { p.forget = " Old "; })},
        {R"({"add":null,"forget":"x"})",                  plan([](WifiPlan& p) { p.forget = "x"; })},
        {R"({"add":["A","abcdefgh"]})",                   plan([](WifiPlan& p) { p.add = WlanNetwork::wpa2("A", "abcdefgh"); })},
        {R"({"add":["A","abcdefgh"],"restart":false})",   plan([](WifiPlan& p) { p.add = WlanNetwork::wpa2("A", "abcdefgh"); p.reboot = false; })},
        {R"([null,["A","abcdefgh"],null,null,false,null,false])", plan([](WifiPlan& p) { p.add = WlanNetwork::wpa2("A", "abcdefgh"); p.reboot = false; })},
        {R"([[["A","abcdefgh"],["B","",true]],null,"C"])", plan([](WifiPlan& p) { p.networks = {WlanNetwork::wpa2("A", "abcdefgh"), open_network("B")}; p.forget = "C"; })},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto read = plan_of(row.json);
        // The plan is dereferenced below, so a refusal has to end the test here. The message
        // carries the row's JSON and the reason for the refusal.
        ASSERT_TRUE(read) << row.json << ": " << read.error();
        EXPECT_EQ(*read, row.plan) << row.json;
    }
}

}  // namespace
