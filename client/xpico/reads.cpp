/*
 * Turns the module's XML replies into typed values and writes the one XML file the client sends
 * back. The typed readers share one path: parse_xml builds a tree, then item, tag_text and
 * child_text pick texts out of it. On that path malformed XML is the error; an element that is
 * absent becomes an empty string or no value. check_document is the strict path for exports, which
 * are returned in their own bytes and encoding or refused with a reason. It settles the encoding
 * first, because the character checks and the parse depend on it.
 */
#include "client/xpico/reads.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "client/text.hpp"

namespace kavrel::client::xpico {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
// Limits how much of a refused reply a parse error quotes.
constexpr std::size_t QUOTED_REPLY_CHARS = 200;

// A predicate for pugixml's searches, which take names only as C strings.
auto element_named(std::string_view name) {
    // The predicate keeps a view, so the name must outlive the search. The node type is tested
    // too, because other kinds of node can also carry a name.
    return [name](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && std::string_view(node.name()) == name;
    };
}

// White space as XML counts it.
constexpr std::string_view XML_SPACE = " \t\r\n";
// A name from the module inside a message: enough to recognise it.
constexpr std::size_t QUOTED_NAME_CHARS = 40;

enum class Charset : std::uint8_t { Utf8, Latin1, Ascii };

// Several labels lead to one charset: a document that declares "latin1" is handled as Latin1 and
// reported, and stored in its Document, as "ISO-8859-1".
struct CharsetLabel {
    std::string_view label;  // as a document may declare it, in any letter case
    Charset charset;
    std::string_view name;  // as messages name it
};

// The encodings whose documents are shown as sent, under their registered names and the aliases
// seen in the wild; the first is what a document without a declaration is in.
constexpr auto CHARSETS = std::to_array<CharsetLabel>({
    {"UTF-8", Charset::Utf8, "UTF-8"},
    {"UTF8", Charset::Utf8, "UTF-8"},
    {"ISO-8859-1", Charset::Latin1, "ISO-8859-1"},
    {"ISO_8859-1", Charset::Latin1, "ISO-8859-1"},
    {"ISO8859-1", Charset::Latin1, "ISO-8859-1"},
    {"ISO_8859-1:1987", Charset::Latin1, "ISO-8859-1"},
    {"LATIN1", Charset::Latin1, "ISO-8859-1"},
    {"L1", Charset::Latin1, "ISO-8859-1"},
    {"IBM819", Charset::Latin1, "ISO-8859-1"},
    {"CP819", Charset::Latin1, "ISO-8859-1"},
    {"US-ASCII", Charset::Ascii, "US-ASCII"},
    {"ASCII", Charset::Ascii, "US-ASCII"},
    {"ANSI_X3.4-1968", Charset::Ascii, "US-ASCII"},
    {"ISO646-US", Charset::Ascii, "US-ASCII"},
});

// Returns a pointer into the constant table, valid for the whole run, or null for a label it does
// not hold. An empty label matches nothing, so encoding="" is refused and not taken as UTF-8.
const CharsetLabel* known_charset(std::string_view label) {
    const auto* found = std::ranges::find_if(CHARSETS, [&](const CharsetLabel& known) {
        return boost::beast::iequals(known.label, label);
    });
    return found == CHARSETS.end() ? nullptr : found;
}

// What the XML declaration at the start of a text says of its encoding: nothing without a
// declaration or without an encoding in it; not readable when the declaration is broken.
struct Declared {
    bool readable = true;
    std::optional<std::string_view> encoding;
};

// Reads the declaration by hand, before any parser sees the text, since the parser has to be told
// the encoding. The text must start right at the declaration, without byte-order mark or white
// space. The encoding returned is a view into the text.
Declared declared_encoding(std::string_view text) {
    constexpr std::string_view OPEN = "<?xml";
    // "<?xml-stylesheet" and the like are processing instructions, not the declaration.
    if (!text.starts_with(OPEN) || text.size() == OPEN.size() ||
        XML_SPACE.find(text[OPEN.size()]) == std::string_view::npos) {
        return {};
    }
    // The first "?>" ends the declaration even inside quotes. A value cut off that way has no
    // closing quote and makes the declaration unreadable.
    const auto close = text.find("?>");
    if (close == std::string_view::npos) {
        return {false, std::nullopt};
    }
    auto rest = text.substr(OPEN.size(), close - OPEN.size());
    const auto skip_space = [&] {
        // On nothing but white space the search returns npos; the minimum turns that into the
        // whole length, because remove_prefix must not go past the end.
        rest.remove_prefix(std::min(rest.find_first_not_of(XML_SPACE), rest.size()));
    };
    Declared found;
    // Pseudo-attributes: name, "=", and a value in single or double quotes.
    for (skip_space(); !rest.empty(); skip_space()) {
        const auto name_end = std::min(rest.find_first_of(" \t\r\n="), rest.size());
        const auto name = rest.substr(0, name_end);
        rest.remove_prefix(name_end);
        skip_space();
        // The empty name catches a stray "=" with nothing before it; the second test catches a
        // name without a value.
        if (name.empty() || !rest.starts_with('=')) {
            return {false, std::nullopt};
        }
        rest.remove_prefix(1);
        skip_space();
        if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) {
            return {false, std::nullopt};
        }
        // Looks for the same quote character that opened the value, so the other kind may stand
        // inside it.
        const auto value_end = rest.find(rest.front(), 1);
        if (value_end == std::string_view::npos) {
            return {false, std::nullopt};
        }
        if (name == "encoding") {
            // Two would leave the encoding to whichever a reader takes.
            if (found.encoding) {
                return {false, std::nullopt};
            }
            // value_end is the index of the closing quote: for "UTF-8" in quotes it is 6, and the
            // 5 characters from index 1 are the value.
            found.encoding = rest.substr(1, value_end - 1);
        }
        rest.remove_prefix(value_end + 1);
    }
    return found;
}

// One ISO-8859-1 character, which is the code point of the same number, as UTF-8.
void append_latin1(std::string& out, unsigned char byte) {
    // Values from 0x80 up take two bytes, the top two bits in the first and the low six in the
    // second: 0xE9 becomes 0xC3 0xA9.
    if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else {
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
}

// Accepts a number only when it fills the whole text and fits the type, so "12a", an empty text
// and an overflow all give no value. from_chars takes no leading "+" or white space, and "-" just
// for signed types; callers deal with the plus sign.
template <typename Int>
std::optional<Int> parse_decimal(std::string_view digits) {
    Int value{};
    const auto* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::string debug(const DeviceConfig& config) {
    return fmt::format("DeviceConfig {{ name: {}, delay_unit: {} }}", quoted(config.name),
                       quoted(config.delay_unit));
}

namespace {

// Whitespace-only character data is kept so joined texts come out as the module wrote them.
constexpr auto XML_OPTIONS = pugi::parse_default | pugi::parse_ws_pcdata;

// Why the reader refused `text`, the reply: `at` counts in the reply's bytes.
std::string not_parsed(const pugi::xml_parse_result& parsed, std::size_t at,
                       std::string_view text) {
    return fmt::format("could not parse XML from the module ({} at byte {}): {}",
                       parsed.description(), at, printable_excerpt(text, QUOTED_REPLY_CHARS));
}

}  // namespace

// More forgiving than check_document: repeated byte-order marks and surrounding white space are
// dropped first. load_buffer copies the text, so the returned tree does not depend on the caller's
// buffer.
Result<pugi::xml_document> parse_xml(std::string_view text) {
    auto rest = text;
    while (rest.starts_with(BOM)) {
        rest.remove_prefix(BOM.size());
    }
    rest = trim_white_space(rest);
    pugi::xml_document doc;
    // The encoding is fixed because the transport has already made the text UTF-8.
    const auto parsed = doc.load_buffer(rest.data(), rest.size(), XML_OPTIONS, pugi::encoding_utf8);
    if (!parsed) {
        // The parser counts from where it began, so the bytes skipped are added back. After one
        // mark and a line feed, 4 bytes, an error at its offset 5 is reported at byte 9.
        const auto skipped = static_cast<std::size_t>(rest.data() - text.data());
        return fail(Error(Error::Http{
            not_parsed(parsed, skipped + static_cast<std::size_t>(parsed.offset), text)}));
    }
    return doc;
}

// Runs its checks in a fixed order: declaration, encoding, every character, the parse, then the
// number of roots. Each refusal names the source and the reason. A UTF-8 copy is made for parsing
// Latin1 alone and is never what the caller gets.
Result<Document> check_document(std::string_view reply, std::string_view where) {
    const auto refuse = [&](std::string why) {
        return fail(Error(Error::Http{fmt::format("the reply to {} {}", where, why)}));
    };
    // What is shown is the document without the white space around it; offsets count in the
    // reply as received.
    const auto start = std::min(reply.find_first_not_of(XML_SPACE), reply.size());
    // For a blank reply the search returns npos, which wraps to 0 here. With start at the full
    // size the text is then empty, and the parse below refuses it for want of a root element.
    const auto end = reply.find_last_not_of(XML_SPACE) + 1;
    const auto text = reply.substr(start, end > start ? end - start : 0);
    const bool bom = text.starts_with(BOM);
    const auto declared = declared_encoding(bom ? text.substr(BOM.size()) : text);
    if (!declared.readable) {
        return refuse("is no XML document: its XML declaration cannot be read");
    }
    // No declared encoding means the first table entry, so UTF-8 must stay first.
    const auto* charset = declared.encoding ? known_charset(*declared.encoding) : &CHARSETS[0];
    if (charset == nullptr) {
        return refuse(fmt::format(
            "declares the encoding {}; only documents in UTF-8, ISO-8859-1 or US-ASCII are shown "
            "as sent",
            quoted(excerpt(*declared.encoding, QUOTED_NAME_CHARS))));
    }
    // Under the other two encodings the three mark bytes would be ordinary characters or not
    // allowed at all, so the mark and the declaration contradict each other.
    if (bom && charset->charset != Charset::Utf8) {
        return refuse(
            fmt::format("begins with a UTF-8 byte-order mark but declares the encoding {}",
                        quoted(excerpt(*declared.encoding, QUOTED_NAME_CHARS))));
    }
    // The XML reader reads UTF-8; the document itself stays as it came.
    std::string utf8;
    if (charset->charset == Charset::Latin1) {
        // A starting guess: the copy grows by one byte for each character above 127, and the
        // string still expands if there are more than an eighth of them.
        utf8.reserve(text.size() + text.size() / 8);
    }
    for (std::size_t pos = 0; pos < text.size();) {
        const auto at = start + pos;
        const auto byte = static_cast<unsigned char>(text[pos]);
        std::optional<char32_t> code;
        // UTF-8 alone uses more than one byte per character. The loop advances by this length, so
        // utf8_char_at must report at least 1 whenever it gives a code.
        std::size_t length = 1;
        switch (charset->charset) {
            case Charset::Utf8: {
                const auto c = utf8_char_at(text, pos);
                code = c.code;
                length = c.length;
                break;
            }
            case Charset::Latin1:
                // Each byte is a character in this encoding, so none is refused as undecodable;
                // control characters are left to the two checks below.
                code = byte;
                break;
            case Charset::Ascii:
                if (byte < 0x80) {
                    code = byte;
                }
                break;
        }
        if (!code) {
            return refuse(fmt::format("holds the byte 0x{:02X} at byte {}, which is not {}", byte,
                                      at, charset->name));
        }
        const auto c = *code;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) {
            return refuse(
                fmt::format("holds the character U+{:04X} at byte {}, which XML cannot carry",
                            static_cast<std::uint32_t>(c), at));
        }
        // Tab and line ends are the document's own layout.
        const bool line_end = c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n';
        if (c != '\t' && c != '\n' && !line_end && drives_terminal(c)) {
            return refuse(fmt::format(
                "holds the character U+{:04X} at byte {}, which a terminal would act on",
                static_cast<std::uint32_t>(c), at));
        }
        if (charset->charset == Charset::Latin1) {
            append_latin1(utf8, byte);
        }
        pos += length;
    }
    // This may be a view of the utf8 string, which must therefore stay unchanged for the rest of
    // the function.
    const auto xml = charset->charset == Charset::Latin1 ? std::string_view(utf8) : text;
    pugi::xml_document doc;
    if (const auto parsed =
            doc.load_buffer(xml.data(), xml.size(), XML_OPTIONS, pugi::encoding_utf8);
        !parsed) {
        // The reader counts in the UTF-8 it read, where an ISO-8859-1 character above 127 took
        // two bytes that are one in the reply.
        const auto read = xml.substr(0, static_cast<std::size_t>(parsed.offset));
        auto at = read.size();
        if (charset->charset == Charset::Latin1) {
            // Continuation bytes have the form 10xxxxxx, one for each two-byte character. If the
            // parser stopped after C3 A9 3C, 3 bytes with one continuation, the place in the reply
            // is 2 bytes in.
            at -= static_cast<std::size_t>(std::ranges::count_if(
                read, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }));
        }
        return refuse(fmt::format("is no XML document: {}", not_parsed(parsed, start + at, xml)));
    }
    // The reader takes text beside the root element, and more roots, without a word; read as a
    // fragment, they show.
    const auto body = xml.substr(bom ? BOM.size() : 0);
    pugi::xml_document whole;
    whole.load_buffer(body.data(), body.size(),
                      pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment,
                      pugi::encoding_utf8);
    std::size_t roots = 0;
    for (const auto& node : whole.children()) {
        const auto type = node.type();
        if (type == pugi::node_element) {
            ++roots;
        } else if ((type == pugi::node_pcdata || type == pugi::node_cdata) &&
                   std::string_view(node.value()).find_first_not_of(XML_SPACE) !=
                       std::string_view::npos) {
            return refuse("is no XML document: it holds text outside its root element");
        }
    }
    // Two roots such as <a/><b/> pass the first parse and are caught here.
    if (roots != 1) {
        return refuse(fmt::format("is no XML document: it holds {} root elements", roots));
    }
    // Keeps the received bytes, including a byte-order mark if there was one, together with the
    // name of the encoding needed to read them.
    return Document(std::string(text), charset->name);
}

// Searches at any depth and takes the first match. A missing element and an empty one both give an
// empty string; use item() where the difference matters.
std::string tag_text(const pugi::xml_node& tree, std::string_view name) {
    const auto element = tree.find_node(element_named(name));
    return element ? std::string(trim_white_space(element_text(element))) : std::string();
}

// Looks at direct children alone, so a field is not picked up from an element nested deeper.
std::string child_text(const pugi::xml_node& element, std::string_view name) {
    const auto child = element.find_child(element_named(name));
    return child ? std::string(trim_white_space(element_text(child))) : std::string();
}

std::optional<std::string> item(const pugi::xml_node& tree, std::string_view element_name,
                                std::string_view item_name) {
    // Matches the element name and its name attribute exactly, letter case included, and stops at
    // the first hit anywhere in the tree. No value means there is no such item; an empty string
    // means the item is there without text.
    const auto found = tree.find_node([&](const pugi::xml_node& node) {
        const auto name = node.attribute("name");
        return element_named(element_name)(node) && name && name.value() == item_name;
    });
    if (!found) {
        return std::nullopt;
    }
    const auto value = found.child("value");
    // The text comes from the first "value" child if there is one, otherwise from the item itself.
    return std::string(trim_white_space(element_text(value ? value : found)));
}

std::string element_text(const pugi::xml_node& element) {
    std::string text;
    // text() takes both plain and CDATA character data, in document order.
    for (const auto& hit : element.select_nodes(".//text()")) {
        text += hit.node().value();
    }
    return text;
}

std::string clean_build_date(std::string_view text) {
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    // Cuts from the first "(" to the last ")", so "a (b) c (d) e" becomes "a e". With a bracket
    // missing, or in the wrong order, the text is kept and just its white space is tidied.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        std::string without(text.substr(0, open));
        without += text.substr(close + 1);
        return collapse_white_space(without);
    }
    return collapse_white_space(text);
}

std::optional<std::uint32_t> parse_channel(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // A digit must follow the one optional plus sign: "+6" gives 6, while "++6", "-6" and "auto"
    // give no value.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    return parse_decimal<std::uint32_t>(text);
}

std::optional<std::int32_t> parse_rssi(std::string_view text) {
    const auto words = split_white_space(text);
    if (words.empty()) {
        return std::nullopt;
    }
    // Only the first word is read, so a unit may follow: "-52 dBm" gives -52.
    auto word = words.front();
    if (word.starts_with('+')) {
        word.remove_prefix(1);
        // parse_decimal accepts a minus sign for this signed type, so without the test "+-5" would
        // be read as -5.
        if (word.empty() || word.front() < '0' || word.front() > '9') {
            return std::nullopt;
        }
    }
    return parse_decimal<std::int32_t>(word);
}

// The name goes into character data unescaped and the delay unit into plain text escaped. Both
// must be UTF-8, as the declaration says. A name split at "]]>" comes back whole, since
// element_text joins the sections again.
std::string name_file(const DeviceConfig& config, Apostrophe apostrophe) {
    // "]]>" would end the character data early: end the section after "]]" and open a new
    // one for the ">".
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><xml><name><![CDATA[{}]]></name>)"
                       R"(<sample>{}</sample></xml>)",
                       replace_all(config.name, "]]>", "]]]]><![CDATA[>"),
                       xml_escape(config.delay_unit, apostrophe));
}

Result<DeviceConfig> read_device_config(std::string_view reply) {
    auto doc = parse_xml(reply);
    if (!doc) {
        return fail(std::move(doc.error()));
    }
    // A reply that parses but lacks either element still succeeds, with an empty string in that
    // field.
    return DeviceConfig{tag_text(*doc, "name"), tag_text(*doc, "sample")};
}

Result<ModuleStatus> read_module_status(std::string_view reply) {
    auto doc = parse_xml(reply);
    if (!doc) {
        return fail(std::move(doc.error()));
    }
    ModuleStatus status;
    if (auto date = item(*doc, "statusitem", "Build Date")) {
        status.build_date = clean_build_date(*date);
    }
    status.channel = item(*doc, "statusitem", "Channel");
    return status;
}

Result<StationStatus> read_station_status(std::string_view reply) {
    auto doc = parse_xml(reply);
    if (!doc) {
        return fail(std::move(doc.error()));
    }
    return StationStatus{item(*doc, "statusitem", "Connection State"),
                         item(*doc, "statusitem", "SSID"), item(*doc, "statusitem", "BSSID")};
}

Result<AccessPointConfig> read_access_point_config(std::string_view reply) {
    auto doc = parse_xml(reply);
    if (!doc) {
        return fail(std::move(doc.error()));
    }
    AccessPointConfig config;
    config.ssid = item(*doc, "configitem", "SSID");
    config.suite = item(*doc, "configitem", "Suite");
    config.encryption = item(*doc, "configitem", "Encryption");
    config.mode = item(*doc, "configitem", "Mode");
    // Visibility is set only when the item is present, so callers can tell "hidden" from "not
    // reported". Any value other than "enabled", in any letter case, counts as hidden.
    if (const auto guest = item(*doc, "configitem", "Guest")) {
        config.visible = boost::beast::iequals(*guest, "enabled");
    }
    return config;
}

Result<std::vector<std::string>> read_wlan_profiles(std::string_view reply) {
    auto doc = parse_xml(reply);
    if (!doc) {
        return fail(std::move(doc.error()));
    }
    std::vector<std::string> names;
    // Groups without an instance attribute are skipped. Names keep the module's order and are
    // neither trimmed nor freed of duplicates, as add_network and forget_network compare them
    // exactly.
    for (const auto& hit : doc->select_nodes("//configgroup[@instance]")) {
        const auto group = hit.node();
        if (std::string_view(group.attribute("name").value()) == "WLAN Profile") {
            names.emplace_back(group.attribute("instance").value());
        }
    }
    return names;
}

Result<std::vector<ScannedNetwork>> read_scan_results(std::string_view reply) {
    auto doc = parse_xml(reply);
    if (!doc) {
        return fail(std::move(doc.error()));
    }
    std::vector<ScannedNetwork> networks;
    for (const auto& hit : doc->select_nodes("//network")) {
        const auto node = hit.node();
        // No entry is dropped for being incomplete: a missing text becomes an empty string, and a
        // channel or signal strength that is no number becomes no value.
        networks.push_back(ScannedNetwork{child_text(node, "ssid"), child_text(node, "bssid"),
                                          parse_channel(child_text(node, "channel")),
                                          parse_rssi(child_text(node, "rssi")),
                                          child_text(node, "flags")});
    }
    return networks;
}

}  // namespace kavrel::client::xpico
