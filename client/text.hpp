// Text helpers used all over the system: hex dumps, UTF-8 handling, Unicode white space, and the
// quoted form in which names and header values appear inside messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kavrel::client {

// Bytes as upper-case hex pairs separated by one space: "79 00 00 00 00".
std::string hex(std::span<const std::uint8_t> bytes);

// The same text, made only when formatted: a log line below its logger's level never spends
// the time. The bytes must outlive the formatting.
struct Hex {
    std::span<const std::uint8_t> bytes;
};

// Hex digits with optional separators (space, ':', ',', '-') anywhere to bytes; nothing for any
// other character or an odd number of digits.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// The text with the ASCII letters A-Z in lower case; every other byte as it is. (Comparisons
// that ignore case use boost::beast::iequals.)
std::string ascii_lower(std::string_view text);

// The bytes as UTF-8 text, each invalid sequence (its maximal valid prefix) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values; an invalid byte counts as one.
std::size_t char_count(std::string_view text);

// The first `count` characters of the text (all of it when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

// How a message quotes text that somebody else sent: the text itself when it has at most
// `count` characters, else its first `count` characters and "…". A 10 MB value must not come
// back whole inside an error.
std::string excerpt(std::string_view text, std::size_t count = 200);

// The pieces between runs of Unicode white space; no empty piece.
std::vector<std::string_view> split_white_space(std::string_view text);

// The pieces of split_white_space joined with one blank each.
std::string collapse_white_space(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// Every occurrence of `from`, left to right and without overlap, replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The text as lossy_utf8 gives it, with every character a terminal acts on written as \u{hex}:
// the controls (C0 with tab and line feed, DEL, C1) and the bidirectional embeddings, overrides
// and isolates (U+202A to U+202E, U+2066 to U+2069), which reorder the rest of the line. Text from
// the network cannot then drive the terminal it is printed on.
std::string printable(std::string_view text);

// printable(text) cut to `count` characters and "…", never inside a written-out character: how
// an error quotes a reply that somebody else sent.
std::string printable_excerpt(std::string_view text, std::size_t count = 200);

// Whether a terminal acts on the character (as printable writes it out).
bool drives_terminal(char32_t c);

// printable(text), but with tab and line feed kept: the last guard before a whole report or
// error reaches a terminal, whose own line ends and indents are no threat.
std::string printable_lines(std::string_view text);

// How many names of a list a message shows before "and N more", and how many characters of
// each: a module decides how many names it reports and how long they are.
inline constexpr std::size_t LISTED_NAMES = 8;
inline constexpr std::size_t LISTED_NAME_CHARACTERS = 64;

// Whether a listed name is shown as printable writes it or in quotes as `quoted` writes it.
enum class Listed : std::uint8_t { Plain, Quoted };

// How a message lists names that somebody else sent: the first LISTED_NAMES, each cut to
// LISTED_NAME_CHARACTERS, joined by ", ", then " and N more" for the rest: `Office, Home`, or
// `"a", "b", ... "h" and 59992 more`.
std::string listed_names(std::span<const std::string> names, Listed how);
std::string listed_names(std::span<const std::string_view> names, Listed how);

// The character that starts at byte `pos` (inside the text) of UTF-8 text and how many bytes it
// takes; no code for an invalid sequence, whose length is then that of its maximal valid prefix
// (at least 1), as lossy_utf8 replaces it.
struct Utf8Char {
    std::optional<char32_t> code;
    std::size_t length;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t pos);

// A character of a text and the byte offset it starts at.
struct CharAt {
    char32_t code;
    std::size_t offset;
};

// The first character for which `pick` holds, or nothing. `pick` sees the character and the one
// after it (0 at the end); an invalid byte reads as U+FFFD.
std::optional<CharAt> find_char(std::string_view text, bool (*pick)(char32_t c, char32_t next));

// The text in double quotes with backslash escapes: \" \\ \t \r \n \0, and \u{hex} for other
// control characters, other invisible characters and a combining mark the text starts with. Invalid
// UTF-8 bytes are written as \u{fffd}.
std::string quoted(std::string_view text);

// Whether xml_escape writes the single quote as an entity.
enum class Apostrophe : std::uint8_t { Escape, Keep };

// & < > " and (unless kept) ' as XML entities; every other byte as it is.
std::string xml_escape(std::string_view text, Apostrophe apostrophe = Apostrophe::Escape);

// The first character of a unit name that the module's name file cannot carry: XML 1.0 has no
// way to write control characters other than tab, line feed and carriage return, nor U+FFFE and
// U+FFFF, and a module given one serves a name file nobody can read any more.
std::optional<char32_t> unstorable_in_name(std::string_view name);

// The longest unit name, in characters: what the app's name field takes, so that a name given on
// the command line or kept in a saved setup is one the app can show and edit whole.
inline constexpr std::size_t MOST_NAME_CHARACTERS = 40;

// Why `name` cannot be a unit name: "{quoted name} cannot be a unit name: {reason}"; nothing
// when it can.
std::optional<std::string> unit_name_refusal(std::string_view name);

}  // namespace kavrel::client

template <>
struct fmt::formatter<kavrel::client::Hex> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

    template <class Context>
    auto format(const kavrel::client::Hex& hex, Context& ctx) const {
        return fmt::format_to(ctx.out(), "{:02X}", fmt::join(hex.bytes, " "));
    }
};
