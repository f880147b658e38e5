// Reading the page's messages and JSON values, refused in the JSON reader's own words:
//
//     read_call(R"(["find_units",{"seconds":3}])")   -> {"find_units", {"seconds": 3}}
//     read_string(Json(5))        -> "invalid type: integer `5`, expected a string"
//     read_f64(Json("3"))         -> "invalid type: string \"3\", expected f64"
//     read_strings(Json({"a", 1})) -> "invalid type: integer `1`, expected a string"
//
// What the page sent comes back in a refusal as an excerpt: at most 200 characters, then "…".
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavrel::gui {

// Records sent to the page keep their keys in the order they were written.
using Json = nlohmann::ordered_json;

// What a command from the page ends with: its result, or the one message the page shows.
using Outcome = std::expected<Json, std::string>;

// The refusal of an argument that does not read: "invalid args `action` for command `apply`:
// missing field `value`".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view fault);
// The refusal of a value of the wrong kind: "invalid type: integer `5`, expected a string", with
// the value named as `found` (describe()'s words, or a reader's own) and what was expected.
std::string invalid_type(std::string_view found, std::string_view expected);
// Why a key counts as not read when the page left it out:
// "command find_units missing required key seconds".
std::string missing_key(std::string_view command, std::string_view key);

// How deep a message of the page may nest. No command's arguments come near it; a message past
// it is refused while it is read, before it is built, so that nothing that walks a value (a
// copy, a reader, its destructor) goes as deep as a hostile page likes.
inline constexpr std::size_t MAX_DEPTH = 64;

// How long a message of the page may be, in bytes. The longest a command can need is
// `wifi_apply` or `link_units` naming every unit: 10,000 units at the longest address text
// (an IPv6 address with a scope and a port, under 50 bytes) make about half a megabyte, and
// the other commands take a few kilobytes at most. A longer message is refused before it is
// read, so that reading one, on the window's thread, stays a matter of milliseconds.
inline constexpr std::size_t MAX_MESSAGE = 1 << 20;

// One call of the page: its bridge message is the JSON text of [command, args].
struct Call {
    std::string name;
    Json args;
};

// Reads a bridge message, in time that grows with its length and no faster; one longer than
// MAX_MESSAGE is refused unread. A value among the arguments that is JSON text but no value this
// reader can hold (a lone UTF-16 surrogate, a number out of range) does not make the message
// no call: the arguments then hold that key alone, with a fault that args_fault() reads, so
// that the command table refuses it in the reader's words. Anything else that is not such a
// call is refused whole.
std::expected<Call, std::string> read_call(std::string_view message);

// A key of the arguments whose value did not read, and the reader's words for why.
struct ArgsFault {
    std::string key;
    std::string why;
};
std::optional<ArgsFault> args_fault(const Json& args);

// A value as JSON text for the page. Text that is not UTF-8 cannot cross into the page; it is
// replaced rather than lost whole.
std::string json_text(const Json& value);

// How the reader names a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& json);

std::expected<std::string, std::string> read_string(const Json& json);
// Any JSON number.
std::expected<double, std::string> read_f64(const Json& json);
// An array whose every element is a string.
std::expected<std::vector<std::string>, std::string> read_strings(const Json& json);

}  // namespace kavrel::gui
