// The simulated Wi-Fi module: its routes and records, and the server that reads one request per
// connection and writes one response.
#include "client/sim/web.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include "client/log.hpp"
#include "client/spawn.hpp"
#include "client/text.hpp"
#include "client/tuple_awaitable.hpp"
#include "client/xpico/reads.hpp"
#include "client/xpico/records.hpp"

namespace kavrel::client::simweb {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// After a failed accept (out of file descriptors, say), so that a failure that persists does
// not spin.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);

constexpr std::string_view STATUS_START =
    R"(<?xml version="1.0" standalone="yes"?><statusrecord version="0.1.0.1">)";
constexpr std::string_view STATUS_END = "</statusrecord>";
// No blanks around the version's equals sign, unlike the header the client uploads.
constexpr std::string_view CONFIG_START =
    R"(<?xml version="1.0" standalone="yes"?><configrecord version="0.1.0.1">)";
// The same constant import() searches for, so an exported record ends with the very text that an
// import needs to find.
constexpr std::string_view CONFIG_END = xpico::RECORD_END;
// A change to the length of either opening stops the build here.
static_assert(STATUS_START.size() == 70 && CONFIG_START.size() == 70);

constexpr std::string_view BUILD_DATE = "Aug 12 2016 (09:30:00)";
// The channel of the module's own access point while it has joined nothing.
constexpr std::string_view IDLE_CHANNEL = "1";
// Sent in place of a passphrase, so an export shows that one is set without giving it away. It
// goes through esc(), which escapes the angle brackets.
constexpr std::string_view CONFIGURED = "<Configured>";
// Also the suite an imported profile gets when its record names none; profile_group() exports such
// a profile with an empty passphrase.
constexpr std::string_view OPEN_SUITE = "None";

constexpr std::string_view SCAN_STARTED_PAGE = "<html></html>";
constexpr std::string_view REBOOT_PAGE =
    "<html><body>Please wait while the device reboots</body></html>";
constexpr std::string_view IMPORT_PAGE = "<html><body>Import successful</body></html>";
constexpr std::string_view NAME_FILE_SAVED = "ok";
constexpr std::string_view NOT_FOUND = "not found";

constexpr std::string_view GROUP_LIST_FIELD = "optionalGroupList=";
// Spelled in lower case but compared without regard to case. The colon is part of the match, so a
// header with a blank before its colon is not recognised.
constexpr std::string_view CONTENT_LENGTH = "content-length:";
constexpr std::string_view HEAD_END = "\r\n\r\n";

// ---- XML

// The text a value element starts with, untrimmed. The reader splits text at character-data
// sections where a reader that merges them would not, so a run of both counts as one.
std::string value_text(const pugi::xml_node& value) {
    std::string text;
    for (auto node = value.first_child(); node; node = node.next_sibling()) {
        // The first node of another type ends the run, so text after a child element is left out:
        // "ab", an element, then "cd" gives "ab". An empty element gives an empty string.
        if (node.type() != pugi::node_pcdata && node.type() != pugi::node_cdata)
            break;
        text += node.value();
    }
    return text;
}

// ---- Records

std::string status_item(std::string_view name, std::string_view value) {
    // Just the value is escaped. The name goes in as it stands, so callers must pass one without
    // markup characters, as the literals below are.
    return fmt::format(R"(<statusitem name="{}"><value>{}</value></statusitem>)", name, esc(value));
}

std::string config_item(std::string_view name, std::string_view value) {
    return fmt::format(R"(<configitem name="{}"><value>{}</value></configitem>)", name, esc(value));
}

std::string profile_group(const Profile& profile) {
    // Decided by the suite alone, because import_profile() reads no passphrase that could be
    // tested here.
    const std::string_view passphrase = profile.suite == OPEN_SUITE ? "" : CONFIGURED;
    return fmt::format(
        R"(<configgroup name="WLAN Profile" instance="{}"><configitem name="Basic">)"
        R"(<value name="Network Name">{}</value><value name="State">Enabled</value></configitem>)"
        R"(<configitem name="Security"><value name="Suite">{}</value>)"
        R"(<value name="WPAx Passphrase">{}</value></configitem></configgroup>)",
        esc(profile.instance), esc(profile.network_name), esc(profile.suite), esc(passphrase));
}

// Starts from defaults and lays the record's values over them, so the group replaces a profile
// rather than amending it: a value missing from the record falls back to its default, not to what
// the old profile held. A group without an instance attribute is ignored, as there is no key to
// store it under.
void import_profile(WebUnit& unit, const pugi::xml_node& group) {
    const auto instance = group.attribute("instance");
    if (!instance)
        return;
    // Until a network name turns up, the instance serves as one: a group with instance "home" and
    // no Basic item yields the network "home" with an open suite.
    Profile profile{instance.value(), instance.value(), std::string(OPEN_SUITE)};
    // A lookup on an empty pugixml node gives another empty node, so a missing item at either step
    // simply skips the assignment.
    if (const auto network = group.find_child_by_attribute("configitem", "name", "Basic")
                                 .find_child_by_attribute("value", "name", "Network Name")) {
        profile.network_name = value_text(network);
    }
    if (const auto suite = group.find_child_by_attribute("configitem", "name", "Security")
                               .find_child_by_attribute("value", "name", "Suite")) {
        profile.suite = value_text(suite);
    }
    auto& profiles = unit.profiles;
    // Looked up before the limit is tested, so a known profile can still be replaced when the
    // slots are full; it keeps its place in the list, which matters to restart().
    const auto same = std::ranges::find(profiles, profile.instance, &Profile::instance);
    if (same != profiles.end())
        *same = std::move(profile);
    else if (profiles.size() < xpico::MAX_NETWORKS)
        profiles.push_back(std::move(profile));
    // A real module drops a profile beyond its last slot without a word.
}

// Unlike a profile, the access point is amended: a setting the record does not mention keeps its
// value. An item without a value element counts as empty text, which clears a string and turns
// Guest off. Items with other names, such as Encryption and Mode, are passed over.
void import_access_point(WebUnit& unit, const pugi::xml_node& group) {
    for (const auto& item : group.children("configitem")) {
        const auto value = item.child("value");
        const auto text = value ? value_text(value) : std::string();
        const std::string_view name = item.attribute("name").value();
        if (name == "Guest")
            unit.ap_guest = text == "Enabled";
        else if (name == "Suite")
            unit.suite = text;
        else if (name == "Passphrase")
            unit.passphrase = text;
        else if (name == "SSID")
            unit.ssid = text;
    }
}

// Acts on the profiles stored at the moment it runs. import() applies a record's groups one after
// another, so profiles saved by a group handled before this one are cleared too, while those from
// later groups stay.
void import_control(WebUnit& unit, const pugi::xml_node& group) {
    // Deleting everything comes first, so that a record which also saves networks replaces
    // the list.
    const auto delete_all =
        group.find_child_by_attribute("configitem", "name", "Delete WLAN Profiles").child("value");
    // The text must be exactly "Enabled"; other spellings leave the list alone.
    if (delete_all && value_text(delete_all) == "Enabled")
        unit.profiles.clear();
    if (const auto doomed =
            group.find_child_by_attribute("configitem", "name", "WLAN Profile delete")
                .find_child_by_attribute("value", "name", "name")) {
        // Matches the instance, not the network name. An instance that is not in the list removes
        // nothing.
        const auto instance = value_text(doomed);
        std::erase_if(unit.profiles, [&](const Profile& p) { return p.instance == instance; });
    }
}

// ---- Routes

using Reply = std::string (*)(WebUnit& unit, std::string_view body);

// Method and path are compared whole and with regard to case. The reply is a plain function
// pointer, so the handlers in the table can capture nothing and get their state through the
// arguments.
struct Route {
    std::string_view method;
    std::string_view path;
    Reply reply;
};

// The size is written out, so it must grow with the list. A list shorter than the size would
// compile and leave a last route with empty texts and a null function.
constexpr std::array<Route, 8> ROUTES{{
    // Starting a scan: the module sees the same networks every time.
    {"POST", "/", [](WebUnit&, std::string_view) { return std::string(SCAN_STARTED_PAGE); }},
    {"POST", "/reboot",
     [](WebUnit& unit, std::string_view) {
         // Imported profiles take effect here: import() changes the list but not the connection,
         // so a client has to reboot the module before the status shows a newly saved network.
         unit.restart();
         return std::string(REBOOT_PAGE);
     }},
    {"POST", "/export/status",
     [](WebUnit& unit, std::string_view body) {
         return export_status(unit.connected, groups(body));
     }},
    {"POST", "/export/config",
     [](WebUnit& unit, std::string_view body) { return export_config(unit, groups(body)); }},
    {"POST", "/import/config",
     [](WebUnit& unit, std::string_view body) {
         // The page is the same whether the record was applied or ignored; a client learns the
         // result by exporting the configuration.
         simweb::import(unit, body);
         return std::string(IMPORT_PAGE);
     }},
    {"GET", "/ajax/fs/config.xml", [](WebUnit& unit, std::string_view) { return name_file(unit); }},
    {"GET", "/ajax/quickconnect/results", [](WebUnit&, std::string_view) { return scan_list(); }},
    {"PUT", "/fs/config.xml",
     [](WebUnit& unit, std::string_view body) {
         // Here too the answer does not depend on whether the body was taken over.
         put_name_file(unit, body);
         return std::string(NAME_FILE_SAVED);
     }},
}};

// An unsigned decimal number with an optional leading plus that fits 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    // std::from_chars accepts no plus sign, so one is removed by hand. The digit test that follows
    // then turns away a second sign, a minus and an empty text.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Both tests are needed: the error code catches a number too large for 64 bits, and the
    // pointer catches trailing characters. "+12" gives 12, while "12a" gives nothing.
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// Runs a connection task, logging what it throws instead of letting it escape.
void spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
    spawn_detached(executor, std::move(task), [](std::string text) {
        log::get(log::SIM_WEB)->error("sim web connection failed: {}", text);
    });
}

}  // namespace

WebUnit WebUnit::create(std::string name, std::string ap_ssid) {
    WebUnit unit;
    unit.name = std::move(name);
    unit.ssid = std::move(ap_ssid);
    return unit;
}

// The order of the profiles sets the priority, not that of the survey: if the first profile's
// network is not in the survey and the second's is, the second is joined. Names alone are
// compared, not the suite. With no match the module ends up disconnected, since the old connection
// was dropped first.
void WebUnit::restart() {
    connected.reset();
    for (const auto& profile : profiles) {
        const auto seen = std::ranges::find(SURVEY_NETWORKS, std::string_view(profile.network_name),
                                            &SurveyNetwork::ssid);
        if (seen != SURVEY_NETWORKS.end()) {
            // Stored as an index into SURVEY_NETWORKS, not into the profiles, so deleting a
            // profile later does not disturb it.
            connected = std::size_t(seen - SURVEY_NETWORKS.begin());
            return;
        }
    }
}

std::string esc(std::string_view text) {
    // The module leaves the single quote as it is.
    return xml_escape(text, Apostrophe::Keep);
}

// Picks the list out of a form body: "a=1&optionalGroupList=WLAN:wlan0;Access+Point:ap0" gives
// "WLAN:wlan0" and "Access Point:ap0". Plus signs become blanks, but percent escapes are not
// decoded. The first field of that name decides and later ones are ignored. No field, or an empty
// one, gives an empty list, which wanted() takes as a request for everything.
Groups groups(std::string_view body) {
    Groups list;
    std::size_t start = 0;
    for (;;) {
        const auto amp = body.find('&', start);
        // When no ampersand is left, npos serves as the length and substr() takes the rest of the
        // body.
        const auto field = body.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (field.starts_with(GROUP_LIST_FIELD)) {
            auto rest = field.substr(GROUP_LIST_FIELD.size());
            std::size_t from = 0;
            for (;;) {
                const auto semi = rest.find(';', from);
                auto piece = std::string(
                    rest.substr(from, semi == std::string_view::npos ? semi : semi - from));
                // Done before trimming, so that plus signs at either end vanish as blanks do; a
                // piece made of nothing else is dropped.
                std::ranges::replace(piece, '+', ' ');
                const auto trimmed = client::trim_white_space(piece);
                if (!trimmed.empty())
                    list.emplace_back(trimmed);
                if (semi == std::string_view::npos)
                    break;
                from = semi + 1;
            }
            return list;
        }
        if (amp == std::string_view::npos)
            return list;
        start = amp + 1;
    }
}

// An entry without a colon asks for the group under any instance; one with a colon must match both
// parts. "WLAN" and "WLAN:wlan0" both select WLAN with wlan0, but "WLAN:wlan1" does not. A caller
// that passes no instance is matched by plain names only, so "WLAN Profile:home" selects no
// profiles.
bool wanted(const Groups& groups, std::string_view name, std::optional<std::string_view> instance) {
    if (groups.empty())
        return true;
    return std::ranges::any_of(groups, [&](std::string_view entry) {
        // The first colon divides the entry, so an instance may itself contain colons.
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos)
            return entry == name;
        return instance && entry.substr(0, colon) == name && entry.substr(colon + 1) == *instance;
    });
}

// Searches the whole tree depth first and takes the first element of that name, however deeply it
// is nested. A missing element gives no value, which lets put_name_file() keep the old text.
std::optional<std::string> text_of(const pugi::xml_node& document, std::string_view name) {
    const auto element = document.find_node([name](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && node.name() == name;
    });
    if (!element)
        return std::nullopt;
    return xpico::element_text(element);
}

// Groups come out in the fixed order below, whatever order the request named them in.
std::string export_status(std::optional<std::size_t> connected, const Groups& groups) {
    // An index past the end of the survey is treated as not joined, so the array is not read out
    // of bounds.
    const SurveyNetwork* joined =
        connected && *connected < SURVEY_NETWORKS.size() ? &SURVEY_NETWORKS[*connected] : nullptr;
    std::string out(STATUS_START);
    if (wanted(groups, "Device", std::nullopt)) {
        out += fmt::format(R"(<statusgroup name="Device">{}</statusgroup>)",
                           status_item("Build Date", BUILD_DATE));
    }
    if (wanted(groups, "Access Point", "ap0")) {
        // The access point reports the channel of the joined network, as both share it, and falls
        // back to the idle channel once the connection is gone.
        const auto channel =
            joined ? fmt::format("{}", joined->channel) : std::string(IDLE_CHANNEL);
        out += fmt::format(R"(<statusgroup name="Access Point" instance="ap0">{}</statusgroup>)",
                           status_item("Channel", channel));
    }
    if (wanted(groups, "WLAN", "wlan0")) {
        out += fmt::format(R"(<statusgroup name="WLAN" instance="wlan0">{}{}{}</statusgroup>)",
                           status_item("Connection State", joined ? "Connected" : "Disconnected"),
                           status_item("SSID", joined ? joined->ssid : ""),
                           status_item("BSSID", joined ? joined->bssid : ""));
    }
    out += STATUS_END;
    return out;
}

// Encryption and Mode are fixed texts, and the passphrase shows just as set or empty. The rest
// comes from the unit, so an imported SSID, suite or guest setting shows up in the next export
// without a restart.
std::string export_config(const WebUnit& unit, const Groups& groups) {
    std::string out(CONFIG_START);
    if (wanted(groups, "Access Point", "ap0")) {
        out += fmt::format(
            R"(<configgroup name="Access Point" instance="ap0">{}{}{}{}{}{}</configgroup>)",
            config_item("SSID", unit.ssid),
            config_item("Guest", unit.ap_guest ? "Enabled" : "Disabled"),
            config_item("Suite", unit.suite), config_item("Encryption", "CCMP"),
            config_item("Passphrase", unit.passphrase.empty() ? "" : CONFIGURED),
            config_item("Mode", "Always Up"));
    }
    // Profiles are one group per instance; the module offers them only to a request for the
    // group as a whole.
    if (wanted(groups, "WLAN Profile", std::nullopt)) {
        for (const auto& profile : unit.profiles)
            out += profile_group(profile);
    }
    out += CONFIG_END;
    return out;
}

void import(WebUnit& unit, std::string_view body) {
    // The record is cut out of the multipart form rather than the form parsed: the module
    // takes whatever surrounds it.
    const auto start = body.find("<?xml");
    // Searched from the back, so the cut runs from the first XML declaration to the last closing
    // tag.
    const auto last = body.rfind(CONFIG_END);
    // The last test matters when a closing tag stands before the declaration: the length computed
    // below would wrap around to a huge number.
    if (start == std::string_view::npos || last == std::string_view::npos || last < start)
        return;
    auto document = xpico::parse_xml(body.substr(start, last + CONFIG_END.size() - start));
    if (!document)
        return;
    // Finds the groups at any depth, so the element that encloses them does not matter. Groups
    // with other names are skipped. Nothing has been changed up to this point, so a record that
    // does not parse leaves the unit as it was.
    for (const auto& hit : document->select_nodes("//configgroup")) {
        const auto node = hit.node();
        const std::string_view name = node.attribute("name").value();
        if (name == "WLAN Profile")
            import_profile(unit, node);
        else if (name == "Access Point")
            import_access_point(unit, node);
        else if (name == "XML Import Control")
            import_control(unit, node);
    }
}

std::string name_file(const WebUnit& unit) {
    // The module leaves the single quote in the sample as it is.
    return xpico::name_file({unit.name, unit.sample}, Apostrophe::Keep);
}

void put_name_file(WebUnit& unit, std::string_view body) {
    const auto text = client::trim_white_space(body);
    pugi::xml_document document;
    // pugixml leaves declarations of document type out of the tree unless told otherwise, so
    // without parse_doctype the check below would find nothing. parse_ws_pcdata keeps text made of
    // blanks alone, which would be dropped by default.
    const auto parsed = document.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype,
        pugi::encoding_utf8);
    if (!parsed)
        return;
    // The name file is plain data: a document type declaration has no business in it.
    for (const auto& node : document.children()) {
        // Looking at the top level is enough, since a document type declaration can stand nowhere
        // else.
        if (node.type() == pugi::node_doctype)
            return;
    }
    // The two values are independent: a body with just one of them leaves the other as it was.
    // Neither is touched before the parse and the check above have passed.
    if (auto name = text_of(document, "name"))
        unit.name = std::move(*name);
    if (auto sample = text_of(document, "sample"))
        unit.sample = std::move(*sample);
}

// The fields go in unescaped, so the entries of SURVEY_NETWORKS must not contain markup
// characters.
std::string scan_list() {
    std::string out = "<results>";
    for (const auto& n : SURVEY_NETWORKS) {
        out += fmt::format(
            "<network><ssid>{}</ssid><bssid>{}</bssid><channel>{}</channel><rssi>{} dBm</rssi>"
            "<flags>{}</flags></network>",
            n.ssid, n.bssid, n.channel, n.rssi, n.flags);
    }
    out += "</results>";
    return out;
}

// Works without a lock of its own; connection() holds the unit's mutex around the call. A known
// path with the wrong method finds nothing either, and neither does a path with a query string. No
// value means no route, which response() turns into a 404, while an empty string would still be a
// 200.
std::optional<std::string> handle(WebUnit& unit, std::string_view method, std::string_view path,
                                  std::string_view body) {
    for (const auto& route : ROUTES) {
        if (route.method == method && route.path == path)
            return route.reply(unit, body);
    }
    return std::nullopt;
}

// The length counts the bytes of the text, not its characters. The connection is announced as
// closing because connection() serves a single request.
std::string response(const std::optional<std::string>& body) {
    const std::string_view status = body ? "200 OK" : "404 Not Found";
    const std::string_view text = body ? std::string_view(*body) : NOT_FOUND;
    // Every reply is sent as XML, the HTML pages and the not-found text included, as the
    // module does.
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/xml\r\nContent-Length: {}\r\nConnection: close\r\n"
        "\r\n{}",
        status, text.size(), text);
}

// Goes through the head line by line, the request line included, and takes the first content
// length that is a number. Lines may end in a bare newline as well.
std::size_t body_length(std::string_view head) {
    std::size_t start = 0;
    // When the last line has no newline, end is set to the head's size and start moves one past
    // it, which ends the loop.
    while (start <= head.size()) {
        auto end = head.find('\n', start);
        if (end == std::string_view::npos)
            end = head.size();
        auto line = head.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // The size is tested first so that a shorter line is passed over without being compared.
        if (line.size() < CONTENT_LENGTH.size() ||
            !boost::beast::iequals(line.substr(0, CONTENT_LENGTH.size()), CONTENT_LENGTH))
            continue;
        // A line whose value is no number is passed over in favour of a later one.
        if (const auto length =
                parse_length(client::trim_white_space(line.substr(CONTENT_LENGTH.size())))) {
            // Capped while still 64 bits wide, so a huge number neither gets cut by the conversion
            // nor makes read_request() wait for more than BODY_LIMIT bytes.
            return std::size_t(std::min<std::uint64_t>(*length, BODY_LIMIT));
        }
    }
    // Without a usable header no further reading is asked for, and the body is whatever arrived
    // together with the head.
    return 0;
}

// Reads in two stages, first up to the blank line that ends the head, then until the announced
// body is there. It gives no value, and so no answer to the peer, when the head is cut off or too
// long, when reading fails, or when the head has fewer than two words.
asio::awaitable<std::optional<Request>> read_request(tcp::socket& stream) {
    std::string buffer;
    std::array<char, CHUNK_SIZE> chunk{};
    std::size_t head_size = 0;
    while (head_size == 0) {
        const auto searched = buffer.size();
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple_awaitable);
        buffer.append(chunk.data(), n);
        if (ec)
            co_return std::nullopt;
        // The blank line may straddle two chunks.
        const auto blank = buffer.find(HEAD_END, searched < 3 ? 0 : searched - 3);
        if (blank != std::string::npos)
            head_size = blank + HEAD_END.size();
        else if (buffer.size() > HEAD_LIMIT)
            co_return std::nullopt;
    }

    // Replacing invalid bytes can change the length of the text, so head_size keeps counting in
    // the raw buffer, and the body is cut from that buffer rather than from this copy.
    const auto head = client::lossy_utf8(std::string_view(buffer).substr(0, head_size));
    const auto length = body_length(head);
    // The target counts from the start of the buffer, so body bytes that came with the head are
    // included: a 200-byte head that announces 1000 bytes is read until 1200 are held.
    while (buffer.size() < head_size + length) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple_awaitable);
        buffer.append(chunk.data(), n);
        // A peer that stops short still gets an answer to what it sent.
        if (ec == asio::error::eof)
            break;
        if (ec)
            co_return std::nullopt;
    }

    // The whole head is split, but just the first two words are used; the protocol version and the
    // headers behind them are not checked.
    const auto words = client::split_white_space(head);
    if (words.size() < 2)
        co_return std::nullopt;
    // The body is everything past the head, which may be less than announced if the peer stopped
    // early, or more if it sent extra bytes.
    Request request{std::string(words[0]), std::string(words[1]),
                    client::lossy_utf8(std::string_view(buffer).substr(head_size))};
    co_return request;
}

// Both parameters are taken by value, so they live in the coroutine's frame: the socket and the
// shared unit stay valid until the answer is out, even after the server loop has ended.
asio::awaitable<void> connection(tcp::socket stream, std::shared_ptr<SharedWebUnit> unit) {
    const auto request = co_await read_request(stream);
    if (request) {
        log::get(log::SIM_WEB)->debug("sim web: {} {}", request->method, request->path);
        std::optional<std::string> body;
        {
            // The block ends before the next co_await. A mutex held across a suspension could
            // block other connections meanwhile and be released on another thread than the one
            // that locked it.
            std::lock_guard lock(unit->mutex);
            body = handle(unit->unit, request->method, request->path, request->body);
        }
        // Must stay a named variable: the write refers to its memory and does not copy it, so the
        // string has to live until the write is done.
        const auto bytes = response(body);
        // A peer that went away before its answer is no concern of the module's.
        co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
    }
    boost::system::error_code ignored;
    // This overload reports a failure through the error code instead of throwing, and a socket
    // that fails to close needs no further handling.
    stream.close(ignored);
}

// Accepts until the listener is closed, and starts a task per connection without waiting for it,
// so that a slow client does not hold up the next one.
asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> listener,
                            std::shared_ptr<SharedWebUnit> unit, asio::any_io_executor executor) {
    for (;;) {
        // A new strand per connection, given to both the socket and its task, keeps the steps of
        // one connection from running at the same time on a context with several threads, while
        // separate connections can still run side by side.
        const asio::any_io_executor strand = asio::make_strand(executor);
        auto [ec, socket] = co_await listener->async_accept(strand, tuple_awaitable);
        // Must come before the error test: closing the listener makes the pending accept fail, and
        // the loop would otherwise take that for a passing failure and retry without end.
        if (!listener->is_open())
            co_return;
        if (ec) {
            asio::steady_timer pause(listener->get_executor(), RETRY_PAUSE);
            // The result is ignored, as the next accept tells what to do: if the listener was
            // closed during the pause, that accept fails and the check above ends the loop.
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        spawn(strand, connection(std::move(socket), unit));
    }
}

}  // namespace kavrel::client::simweb
