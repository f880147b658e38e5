#include "client/xpico/reads.hpp"

#include <charconv>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "client/text.hpp"

namespace kavrel::client::xpico {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::size_t QUOTED_REPLY_CHARS = 200;

// A predicate for pugixml's searches, which take names only as C strings.
auto element_named(std::string_view name) {
    return [name](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && std::string_view(node.name()) == name;
    };
}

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

Result<pugi::xml_document> parse_xml(std::string_view text) {
    auto rest = text;
    while (rest.starts_with(BOM)) {
        rest.remove_prefix(BOM.size());
    }
    rest = trim_white_space(rest);
    pugi::xml_document doc;
    // Whitespace-only character data is kept so joined texts come out as the module wrote
    // them; the encoding is fixed because the transport has already made the text UTF-8.
    const auto parsed = doc.load_buffer(
        rest.data(), rest.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (!parsed) {
        return fail(Error(Error::Http{fmt::format(
            "could not parse XML from the module ({} at byte {}): {}", parsed.description(),
            parsed.offset, printable_excerpt(text, QUOTED_REPLY_CHARS))}));
    }
    return doc;
}

Result<void> check_document(std::string_view text, std::string_view where) {
    const auto refuse = [&](std::string why) {
        return fail(Error(Error::Http{fmt::format("the reply to {} {}", where, why)}));
    };
    if (lossy_utf8(text) != text) {
        return refuse("is not UTF-8 text");
    }
    const auto unstorable = [](char32_t c, char32_t) {
        return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF;
    };
    if (const auto bad = find_char(text, unstorable)) {
        return refuse(fmt::format("holds the character U+{:04X} at byte {}, which XML cannot carry",
                                  static_cast<std::uint32_t>(bad->code), bad->offset));
    }
    // Tab and line ends are the document's own layout.
    const auto acted_on = [](char32_t c, char32_t next) {
        return c != '\t' && c != '\n' && !(c == '\r' && next == '\n') && drives_terminal(c);
    };
    if (const auto bad = find_char(text, acted_on)) {
        return refuse(
            fmt::format("holds the character U+{:04X} at byte {}, which a terminal would act on",
                        static_cast<std::uint32_t>(bad->code), bad->offset));
    }
    if (auto doc = parse_xml(text); !doc) {
        return refuse(fmt::format("is no XML document: {}", doc.error().get<Error::Http>()->text));
    }
    return {};
}

std::string tag_text(const pugi::xml_node& tree, std::string_view name) {
    const auto element = tree.find_node(element_named(name));
    return element ? std::string(trim_white_space(element_text(element))) : std::string();
}

std::string child_text(const pugi::xml_node& element, std::string_view name) {
    const auto child = element.find_child(element_named(name));
    return child ? std::string(trim_white_space(element_text(child))) : std::string();
}

std::optional<std::string> item(const pugi::xml_node& tree, std::string_view element_name,
                                std::string_view item_name) {
    const auto found = tree.find_node([&](const pugi::xml_node& node) {
        const auto name = node.attribute("name");
        return element_named(element_name)(node) && name && name.value() == item_name;
    });
    if (!found) {
        return std::nullopt;
    }
    const auto value = found.child("value");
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
    auto word = words.front();
    if (word.starts_with('+')) {
        word.remove_prefix(1);
        if (word.empty() || word.front() < '0' || word.front() > '9') {
            return std::nullopt;
        }
    }
    return parse_decimal<std::int32_t>(word);
}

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
        networks.push_back(ScannedNetwork{child_text(node, "ssid"), child_text(node, "bssid"),
                                          parse_channel(child_text(node, "channel")),
                                          parse_rssi(child_text(node, "rssi")),
                                          child_text(node, "flags")});
    }
    return networks;
}

}  // namespace kavrel::client::xpico
