/*
 * Checks how a request from the page about its window is turned into two results: an urgency for
 * the program to apply and a JSON answer for the page. Each test passes the raw message text to
 * answer_window_request and compares both results. A refused request has to leave the urgency
 * unchanged and still give an answer that parses, even when the message is malformed, too deeply
 * nested or very long.
 */
#include "gui/shell/attention.hpp"

#include <string>

#include <gtest/gtest.h>

#include "gui/backend/json_read.hpp"

namespace kavrel::gui {
namespace {

// The answer as the page reads it: [ok, value].
Json parsed(const WindowAnswer& answer) {
    // Parsing without exceptions yields a discarded value on bad JSON, so a broken answer is
    // reported with its text instead of ending the test by a throw.
    Json json = Json::parse(answer.answer, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << answer.answer;
    return json;
}

// A valid request is an array of exactly two elements, a name and a kind. Null clears the
// attention, and both known kinds raise it; kinds are case-sensitive. Messages that do not have
// this shape get one common refusal, while a readable call with a wrong name or kind is told which
// one, quoted as JSON. A lone surrogate shows the difference: as the kind itself it spoils the
// call, but inside an object the call is still read and the parser's complaint takes the place of
// the kind.
TEST(WindowRequest, KindsAndRefusals) {
    struct Row {
        std::string message;
        Urgency urgency;
        // A braced pair such as {false, "text"} becomes a JSON array here; the library would make
        // an object only if each element were itself a pair starting with a string.
        Json answer;
    };
    const std::string no_call = "the page sent a call that is no command";
    // clang-format off
    const Row rows[] = {
        {R"(["requestAttention",null])",            Urgency::clear,     {true, nullptr}},
        {R"(["requestAttention","critical"])",      Urgency::raise,     {true, nullptr}},
        {R"(["requestAttention","informational"])", Urgency::raise,     {true, nullptr}},
        {R"([ "requestAttention" , "critical" ])",  Urgency::raise,     {true, nullptr}},
        {R"(["requestAttention","CRITICAL"])",      Urgency::unchanged,
         {false, R"(unknown kind of attention: "CRITICAL")"}},
        {R"(["requestAttention",5])",               Urgency::unchanged,
         {false, "unknown kind of attention: 5"}},
        {R"(["requestAttention",{"a":[1]}])",       Urgency::unchanged,
         {false, R"(unknown kind of attention: {"a":[1]})"}},
        // A control character comes back escaped, in an answer that still reads.
        {R"(["requestAttention","a\u0001\n\"b"])",  Urgency::unchanged,
         {false, R"(unknown kind of attention: "a\u0001\n\"b")"}},
        {R"(["requestAttention","\ud800"])",        Urgency::unchanged, {false, no_call}},
        {R"(["requestAttention",{"a":"\ud800"}])",  Urgency::unchanged,
         {false, "unknown kind of attention: lone leading surrogate in hex escape"}},
        {R"(["bringToFront",null])",                Urgency::unchanged,
         {false, R"(unknown window request "bringToFront")"}},
        {R"(["bring\u0007",null])",                 Urgency::unchanged,
         {false, R"(unknown window request "bring\u0007")"}},
        {"",                                        Urgency::unchanged, {false, no_call}},
        {"requestAttention",                        Urgency::unchanged, {false, no_call}},
        {R"(["requestAttention",nul])",             Urgency::unchanged, {false, no_call}},
        {"[\"requestAttention\",\"a\x01\"]",        Urgency::unchanged, {false, no_call}},
        {R"({"requestAttention":null})",            Urgency::unchanged, {false, no_call}},
        {R"(["requestAttention"])",                 Urgency::unchanged, {false, no_call}},
        {R"(["requestAttention",null,null])",       Urgency::unchanged, {false, no_call}},
        {R"([null,"critical"])",                    Urgency::unchanged, {false, no_call}},
        {R"(["requestAttention",)" + std::string(100, '[') + std::string(100, ']') + "]",
                                                    Urgency::unchanged,
         {false, "the page sent a call nested deeper than 64 levels"}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        const WindowAnswer answer = answer_window_request(row.message);
        EXPECT_EQ(answer.urgency, row.urgency);
        EXPECT_EQ(parsed(answer), row.answer);
    }
}

// What the page sent comes back cut, however long it is.
TEST(WindowRequest, LongKindsComeBackCut) {
    // At about 900,000 bytes the message stays below the limit of 1,048,576, so it is the quoted
    // kind that gets cut and not the call that is refused. What remains is the opening quote plus
    // 199 letters, 200 characters in all, followed by the ellipsis. The escaped control character
    // at the end falls away with the rest.
    const std::string long_kind = std::string(900'000, 'x') + "\\u0001";
    const WindowAnswer cut = answer_window_request(R"(["requestAttention",")" + long_kind + "\"]");
    EXPECT_EQ(cut.urgency, Urgency::unchanged);
    EXPECT_EQ(parsed(cut), Json::parse(R"([false,"unknown kind of attention: \")" +
                                       std::string(199, 'x') + "…\"]"));

    // This one is over the limit, so the refusal names only the limit and repeats nothing of the
    // kind.
    const std::string ten_mb = R"(["requestAttention",")" + std::string(10'000'000, 'x') + "\"]";
    const WindowAnswer refused = answer_window_request(ten_mb);
    EXPECT_EQ(refused.urgency, Urgency::unchanged);
    EXPECT_EQ(parsed(refused),
              Json::array({false, "the page sent a call longer than 1048576 bytes"}));
}

}  // namespace
}  // namespace kavrel::gui
