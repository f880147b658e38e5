// Reading the page's actions: what is accepted, and what is refused with which words.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "gui/backend/action.hpp"
#include "gui/backend/json_read.hpp"

namespace {

using namespace kavrel::gui;

// The action as read, in a form a row can state: "tpc -128", "identify".
std::string shown(const Action& action) {
    // Turns the held alternative into text, so that a row can check type and value with one string
    // comparison instead of a getter for each type.
    return std::visit(
        [](const auto& a) -> std::string {
            using A = std::decay_t<decltype(a)>;
            // The names stand in the order of the alternatives of Action, because the lookup below
            // goes by index. An alternative added, removed or moved there needs the same change
            // here, or rows would show another action's name.
            constexpr const char* names[] = {"channel",  "tpc",    "delay",        "delayActive",
                                             "mute",     "zone",   "rxAttenuator", "autoReboot",
                                             "identify", "unlink", "linkingMode",  "dravel",
                                             "reboot"};
            // The visitor sees only the alternative's own type, so it is wrapped in an Action
            // again to learn its index: a tpc gives 1, and names[1] is "tpc".
            const std::string name = names[Action(a).index()];
            // Actions without a value are empty types. Deciding this at compile time keeps the
            // branches below, which use a.value, from being compiled for them.
            if constexpr (std::is_empty_v<A>) {
                return name;
            } else if constexpr (std::is_same_v<decltype(a.value), bool>) {
                // A bool has to be caught before the numbers, as std::to_string would promote it
                // and show 1 instead of true.
                return name + (a.value ? " true" : " false");
            } else {
                // to_string widens an 8-bit value to int, so a tpc of -128 shows as digits and not
                // as a character.
                return name + " " + std::to_string(a.value);
            }
        },
        action);
}

// Puts both outcomes into one string; the prefix keeps a refusal from passing for an accepted
// action. The text must be well-formed JSON, since parsing comes before read_action and its
// failure is not turned into a refusal here.
std::string read(const std::string& json) {
    const auto action = read_action(Json::parse(json));
    return action ? shown(*action) : "refused: " + action.error();
}

// Covers the ends of the number ranges (-128 and 127, 255, 4294967295), keys in either order, a
// key that is ignored, and the array form. An action without a value may leave it out or give null
// in the object form.
TEST(ActionReader, AcceptsEveryTypeInItsForms) {
    struct Row {
        const char* json;
        const char* read;
    };
    // clang-format off
    const Row rows[] = {
        {R"({"type":"channel","value":52})",            "channel 52"},
        {R"({"value":255,"type":"channel"})",           "channel 255"},
        {R"({"type":"tpc","value":-128})",              "tpc -128"},
        {R"({"type":"tpc","value":127})",               "tpc 127"},
        {R"({"type":"delay","value":0})",               "delay 0"},
        {R"({"type":"delay","value":4294967295})",      "delay 4294967295"},
        {R"({"type":"delayActive","value":true})",      "delayActive true"},
        {R"({"type":"mute","value":false})",            "mute false"},
        {R"({"type":"zone","value":9})",                "zone 9"},
        {R"({"type":"rxAttenuator","value":true})",     "rxAttenuator true"},
        {R"({"type":"autoReboot","value":false})",      "autoReboot false"},
        {R"({"type":"identify"})",                      "identify"},
        {R"({"type":"unlink","value":null})",           "unlink"},
        {R"({"type":"reboot","extra":[1,2]})",          "reboot"},
        {R"({"type":"linkingMode","value":true})",      "linkingMode true"},
        {R"({"type":"dravel","value":false})",          "dravel false"},
        {R"(["delay",48000])",                          "delay 48000"},
        {R"(["identify",null])",                        "identify"},
    };
    // clang-format on
    for (const auto& row : rows) {
        // EXPECT lets the remaining rows run after a mismatch, and the JSON text tells which row
        // it was.
        EXPECT_EQ(read(row.json), row.read) << row.json;
    }
}

// The wording separates two faults: a whole number outside the range is an invalid value (300 for
// u8), while another JSON type is an invalid type. A floating point number counts as the latter
// even when it is whole, as 2.0 is. Type names are case-sensitive, and the array form needs
// exactly two elements, even for reboot.
TEST(ActionReader, RefusesWhatDoesNotRead) {
    struct Row {
        const char* json;
        const char* refusal;
    };
    // clang-format off
    const Row rows[] = {
        {R"({"type":"mute"})",                  "missing field `value`"},
        {R"({"value":true})",                   "missing field `type`"},
        {R"({"type":"Mute","value":true})",     "unknown variant `Mute`, expected one of `channel`, `tpc`, `delay`, `delayActive`, `mute`, `zone`, `rxAttenuator`, `autoReboot`, `identify`, `unlink`, `linkingMode`, `dravel`, `reboot`"},
        {R"({"type":3,"value":true})",          "invalid type: integer `3`, expected variant identifier"},
        {R"({"type":"channel","value":300})",   "invalid value: integer `300`, expected u8"},
        {R"({"type":"channel","value":-1})",    "invalid value: integer `-1`, expected u8"},
        {R"({"type":"tpc","value":1.5})",       "invalid type: floating point `1.5`, expected i8"},
        {R"({"type":"tpc","value":128})",       "invalid value: integer `128`, expected i8"},
        {R"({"type":"tpc","value":-129})",      "invalid value: integer `-129`, expected i8"},
        {R"({"type":"delay","value":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"delay","value":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected u32"},
        {R"({"type":"delay","value":"48000"})", "invalid type: string \"48000\", expected u32"},
        {R"({"type":"zone","value":2.0})",      "invalid type: floating point `2.0`, expected u8"},
        {R"({"type":"mute","value":1})",        "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"mute","value":null})",     "invalid type: null, expected a boolean"},
        {R"({"type":"identify","value":true})", "invalid type: boolean `true`, expected unit"},
        {R"({"type":"reboot","value":{}})",     "invalid type: map, expected unit"},
        {R"(["mute"])",                         "invalid length 1, expected the type and the value"},
        {R"(["mute",true,1])",                  "invalid length 3, expected the type and the value"},
        {R"(["reboot"])",                       "invalid length 1, expected the type and the value"},
        {R"("mute")",                           "invalid type: string \"mute\", expected an action object"},
        {R"(null)",                             "invalid type: null, expected an action object"},
    };
    // clang-format on
    for (const auto& row : rows) {
        // The rows leave out the prefix that read() puts before a refusal, so it is added here.
        EXPECT_EQ(read(row.json), std::string("refused: ") + row.refusal) << row.json;
    }
}

// Pins the sentence built around a reader's fault: argument name first, then the command. The
// tests that go through the command table expect this same prefix.
TEST(ActionReader, TheCommandTableWordsARefusal) {
    EXPECT_EQ(invalid_args("action", "apply", "missing field `value`"),
              "invalid args `action` for command `apply`: missing field `value`");
}

}  // namespace
