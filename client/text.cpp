/*
 * Text handling for messages, names and records, built around one UTF-8 decoder that accepts
 * broken input. Most functions walk the text by calling the decoder and stepping on by the length
 * it reports, which is at least 1, so the walks end on any bytes. On top of that sit two ways of
 * making text visible, one for plain output and a stricter one inside double quotes, and the
 * cutting, counting and splitting that count characters rather than bytes. The name check, hex
 * parsing and XML escaping work on single bytes instead.
 */
#include "client/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace kavrel::client {

namespace {

// The result of one decoding step. An invalid sequence carries U+FFFD as its code, so a caller
// that must tell it from a real U+FFFD has to look at the valid flag.
struct Decoded {
    char32_t code = 0;
    std::size_t length = 1;  // bytes taken: the sequence, or the maximal invalid prefix
    bool valid = false;
};

// One character at `pos`, by the Unicode rules for the maximal subpart of an ill-formed
// sequence, so a broken sequence never swallows the byte that follows it.
Decoded decode(std::string_view text, std::size_t pos) {
    // Bytes are read as unsigned, since a plain char may be negative from 0x80 up and would fail
    // the range checks below. The position must lie inside the text.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t need = 0;
    char32_t code = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters;
    // they end up in the last branch as single invalid bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code = lead & 0x0F;
        // Only the first continuation byte has a narrower range. After E0 it starts at A0 and
        // after F0 at 90, which rules out overlong forms; after F4 it ends at 8F, which keeps the
        // code at or below U+10FFFF.
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= text.size()) {
            return {0xFFFD, i - pos, false};
        }
        const unsigned char c = byte(i);
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        // The offending byte is not counted, so it is decoded on its own next. E2 82 41 gives one
        // invalid step of length 2 and then the letter A.
        if (c < lo || c > hi) {
            return {0xFFFD, i - pos, false};
        }
        // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and then
        // 0x20AC, the euro sign.
        code = (code << 6) | (c & 0x3F);
    }
    return {code, need + 1, true};
}

// Inverse of the decoder for valid characters. It does not check for surrogates or codes above
// U+10FFFF, so callers must pass only codes that were decoded as valid.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The characters with the Unicode White_Space property. The zero width space U+200B is not among
// them and therefore does not split words.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Both ends belong to the range.
struct Range {
    char32_t first;
    char32_t last;
};

// Characters that would not show in a message: control and format characters, separators
// other than the blank, private use.
constexpr Range HIDDEN[] = {
    {0x0000, 0x001F},     {0x007F, 0x00A0},   {0x00AD, 0x00AD}, {0x0600, 0x0605},
    {0x061C, 0x061C},     {0x06DD, 0x06DD},   {0x070F, 0x070F}, {0x1680, 0x1680},
    {0x180E, 0x180E},     {0x2000, 0x200F},   {0x2028, 0x202F}, {0x205F, 0x206F},
    {0x3000, 0x3000},     {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001},   {0xE0020, 0xE007F}, {0xE000, 0xF8FF}, {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
};

// The common blocks of combining marks: at the start of a text they would attach themselves
// to the quote before them; after a letter they are part of it.
constexpr Range COMBINING[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},   {0x064B, 0x065F},
    {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF},   {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

// A linear scan, so the tables need no order. HIDDEN is in fact not ascending, and a binary search
// over it would miss entries.
template <std::size_t N>
bool in(const Range (&ranges)[N], char32_t c) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

bool is_hidden(char32_t c) {
    return in(HIDDEN, c);
}

bool is_combining(char32_t c) {
    return in(COMBINING, c);
}

}  // namespace

// Control characters, delete and the controls that change text direction. This is narrower than
// the hidden set used for quoting: a no-break space passes here but is written out between quotes.
bool drives_terminal(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

namespace {

// Whether a terminal's line ends and indents are kept as they are.
enum class Layout : std::uint8_t { Escape, Keep };

std::string written_out(std::string_view text, Layout layout) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = decode(text, pos);
        // A carriage return is not exempt: it is written out in both layouts, because it would let
        // later text overwrite the line.
        const bool kept = layout == Layout::Keep && (d.code == '\n' || d.code == '\t');
        if (!d.valid) {
            out += "\xEF\xBF\xBD";
        } else if (drives_terminal(d.code) && !kept) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.code));
        } else {
            out.append(text.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

template <class Names>
std::string list(const Names& names, Listed how) {
    std::string out;
    const auto shown = std::min(names.size(), LISTED_NAMES);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) {
            out += ", ";
        }
        // A quoted name is cut before quoting, so the cut cannot fall inside an escape or drop the
        // closing quote. The other form writes out first and handles split escapes itself.
        out += how == Listed::Quoted ? quoted(excerpt(names[i], LISTED_NAME_CHARACTERS))
                                     : printable_excerpt(names[i], LISTED_NAME_CHARACTERS);
    }
    if (names.size() > shown) {
        out += fmt::format(" and {} more", names.size() - shown);
    }
    return out;
}

}  // namespace

std::string printable(std::string_view text) {
    return written_out(text, Layout::Escape);
}

std::string printable_lines(std::string_view text) {
    return written_out(text, Layout::Keep);
}

std::string listed_names(std::span<const std::string> names, Listed how) {
    return list(names, how);
}

std::string listed_names(std::span<const std::string_view> names, Listed how) {
    return list(names, how);
}

// A broken sequence yields no character but still its length, so a caller can step past it. The
// position must be inside the text.
Utf8Char utf8_char_at(std::string_view text, std::size_t pos) {
    const auto d = decode(text, pos);
    return {d.valid ? std::optional(d.code) : std::nullopt, d.length};
}

// Returns the first character the predicate accepts, with its byte offset. The predicate also sees
// the following character, which is 0 at the end of the text; broken sequences reach it as U+FFFD.
std::optional<CharAt> find_char(std::string_view text, bool (*pick)(char32_t c, char32_t next)) {
    std::size_t pos = 0;
    auto here = pos < text.size() ? decode(text, pos) : Decoded{};
    while (pos < text.size()) {
        const auto after = pos + here.length;
        const auto next = after < text.size() ? decode(text, after) : Decoded{};
        if (pick(here.code, after < text.size() ? next.code : 0)) {
            return CharAt{here.code, pos};
        }
        pos = after;
        // The lookahead is carried over, so no character is decoded twice.
        here = next;
    }
    return std::nullopt;
}

std::string printable_excerpt(std::string_view text, std::size_t count) {
    // Written out before the cut, so that the cut bounds what is shown.
    auto out = printable(text);
    if (char_count(out) <= count) {
        return out;
    }
    auto kept = first_chars(out, count);
    // Never half of a written-out character ("\\u{1b}").
    if (const auto at = kept.rfind('\\'); at != std::string_view::npos) {
        const auto tail = kept.substr(at + 1);
        const auto digits = tail.size() < 2 ? std::string_view() : tail.substr(2);
        if ((tail.empty() || tail == "u" || tail.starts_with("u{")) && digits.size() <= 6 &&
            digits.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
            kept = kept.substr(0, at);
        }
    }
    return std::string(kept) + "\u2026";
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto d = decode(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        pos += d.length;
    }
    return out;
}

// Counts code points, with each broken sequence as one, in the same steps that first_chars takes,
// so the two agree on any input.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += decode(text, pos).length) {
        ++count;
    }
    return count;
}

// The result is a view into the argument and is valid only as long as its bytes are. A shorter
// text comes back whole.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        pos += decode(text, pos).length;
    }
    return text.substr(0, pos);
}

std::string excerpt(std::string_view text, std::size_t count) {
    const auto head = first_chars(text, count);
    // Equal sizes mean nothing was cut. The ellipsis comes on top of the count, so a cut text is
    // one character longer.
    return head.size() == text.size() ? std::string(text) : std::string(head) + "\u2026";
}

// The pieces are views into the text and never empty. Broken sequences count as part of a word.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = decode(text, pos);
        if (d.valid && is_white_space(d.code)) {
            // At leading or repeated white space the position equals the start, so no empty piece
            // is added.
            if (pos > start) {
                pieces.push_back(text.substr(start, pos - start));
            }
            start = pos + d.length;
        }
        pos += d.length;
    }
    if (text.size() > start) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    for (const auto piece : split_white_space(text)) {
        if (!out.empty()) {
            out += ' ';
        }
        out.append(piece);
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    // The first and last pieces mark the bounds, and since they point into the text, pointer
    // differences give offsets. In "  a  b " they are 2 and 6, which keeps the inner blanks.
    const auto pieces = split_white_space(text);
    if (pieces.empty()) {
        return text.substr(0, 0);
    }
    const auto begin = static_cast<std::size_t>(pieces.front().data() - text.data());
    const auto end =
        static_cast<std::size_t>(pieces.back().data() + pieces.back().size() - text.data());
    return text.substr(begin, end - begin);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern would match at every position without moving forward, and the loop would
    // never end.
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // The search goes on behind the match in the source, so inserted text is not searched
        // again: replacing "aa" by "a" in "aaa" gives "aa".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto d = decode(text, pos);
        const auto c = d.code;
        if (!d.valid) {
            out += "\\u{fffd}";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == 0) {
            // The short escapes must be tested before the hidden set, which covers these control
            // characters too.
            out += "\\0";
        } else if (is_hidden(c) || (pos == 0 && is_combining(c))) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            append_utf8(out, c);
        }
        pos += d.length;
    }
    out += '"';
    return out;
}

// Returns the first character that rules the name out. Working on bytes is enough, since bytes
// below 0x20 do not occur inside multi-byte UTF-8 sequences.
std::optional<char32_t> unstorable_in_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            return char32_t{byte};
        }
        // In UTF-8 EF BF BE and EF BF BF are these two characters and nothing else.
        if (byte == 0xEF && i + 2 < name.size() && name[i + 1] == '\xBF') {
            if (name[i + 2] == '\xBE') {
                return U'\uFFFE';
            }
            if (name[i + 2] == '\xBF') {
                return U'\uFFFF';
            }
        }
    }
    return std::nullopt;
}

// No value means the name is accepted, which includes an empty one. The forbidden character is
// reported before the length.
std::optional<std::string> unit_name_refusal(std::string_view name) {
    if (const auto bad = unstorable_in_name(name)) {
        return fmt::format(
            "{} cannot be a unit name: the Wi-Fi module's name file cannot hold the character "
            "U+{:04X}",
            quoted(excerpt(name)), static_cast<std::uint32_t>(*bad));
    }
    // Every byte but a UTF-8 continuation byte starts a character.
    const auto characters = static_cast<std::size_t>(std::ranges::count_if(
        name, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (characters > MOST_NAME_CHARACTERS) {
        return fmt::format(
            "{} cannot be a unit name: a unit name holds at most {} characters (this one has {})",
            quoted(excerpt(name)), MOST_NAME_CHARACTERS, characters);
    }
    return std::nullopt;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    return fmt::to_string(Hex{bytes});
}

// Separators are skipped wherever they stand, even inside a pair: "0A:ff" gives 0A FF, and "1-2"
// gives 12. Any other character fails the whole text, and an empty text gives an empty list.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;  // the first digit of a pair, while the second is awaited
    for (const char c : text) {
        int nibble = 0;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            nibble = c - 'A' + 10;
        } else if (c == ' ' || c == ':' || c == ',' || c == '-') {
            continue;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    // A digit without its partner is an error, not a byte of its own.
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

// Bytes outside A to Z stay untouched whatever the locale, so UTF-8 sequences survive.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// One pass over the source, so the ampersands of inserted entities are not escaped again.
std::string xml_escape(std::string_view text, Apostrophe apostrophe) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += apostrophe == Apostrophe::Escape ? "&apos;" : "'";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace kavrel::client
