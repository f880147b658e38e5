#include "client/xpico/reads.hpp"

#include <charconv>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "client/text.hpp"

namespace kavrel::client::xpico {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::size_t QUOTED_REPLY_CHARS = 200;

bool named(const pugi::xml_node& node, std::string_view name) {
    return node.type() == pugi::node_element && std::string_view(node.name()) == name;
}

pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view name) {
    for (const auto& a : node.attributes()) {
        if (std::string_view(a.name()) == name) {
            return a;
        }
    }
    return {};
}

// Visits every node below `root` in document order until `visit` returns true. A loop rather
// than recursion, so a deeply nested reply cannot exhaust the stack.
template <typename Visit>
void walk(const pugi::xml_node& root, Visit visit) {
    auto node = root.first_child();
    while (node) {
        if (visit(node)) {
            return;
        }
        if (const auto child = node.first_child()) {
            node = child;
            continue;
        }
        while (node != root && !node.next_sibling()) {
            node = node.parent();
        }
        if (node == root) {
            return;
        }
        node = node.next_sibling();
    }
}

pugi::xml_node first_element(const pugi::xml_node& tree, std::string_view name) {
    pugi::xml_node found;
    walk(tree, [&](const pugi::xml_node& node) {
        if (named(node, name)) {
            found = node;
            return true;
        }
        return false;
    });
    return found;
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
            parsed.offset, first_chars(text, QUOTED_REPLY_CHARS))}));
    }
    return doc;
}

std::string tag_text(const pugi::xml_node& tree, std::string_view name) {
    const auto element = first_element(tree, name);
    return element ? std::string(trim_white_space(element_text(element))) : std::string();
}

std::string child_text(const pugi::xml_node& element, std::string_view name) {
    for (const auto& child : element.children()) {
        if (named(child, name)) {
            return std::string(trim_white_space(element_text(child)));
        }
    }
    return {};
}

std::optional<std::string> item(const pugi::xml_node& tree, std::string_view element_name,
                                std::string_view item_name) {
    pugi::xml_node found;
    walk(tree, [&](const pugi::xml_node& node) {
        if (named(node, element_name)) {
            const auto name = attribute(node, "name");
            if (name && std::string_view(name.value()) == item_name) {
                found = node;
                return true;
            }
        }
        return false;
    });
    if (!found) {
        return std::nullopt;
    }
    for (const auto& child : found.children()) {
        if (named(child, "value")) {
            return std::string(trim_white_space(element_text(child)));
        }
    }
    return std::string(trim_white_space(element_text(found)));
}

std::string element_text(const pugi::xml_node& element) {
    std::string text;
    walk(element, [&](const pugi::xml_node& node) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            text += node.value();
        }
        return false;
    });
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

std::string name_file(const DeviceConfig& config) {
    // "]]>" would end the character data early: end the section after "]]" and open a new
    // one for the ">".
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><xml><name><![CDATA[{}]]></name>)"
                       R"(<sample>{}</sample></xml>)",
                       replace_all(config.name, "]]>", "]]]]><![CDATA[>"),
                       xml_escape(config.delay_unit));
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
    walk(*doc, [&](const pugi::xml_node& node) {
        if (named(node, "configgroup")) {
            const auto name = attribute(node, "name");
            const auto instance = attribute(node, "instance");
            if (name && std::string_view(name.value()) == "WLAN Profile" && instance) {
                names.emplace_back(instance.value());
            }
        }
        return false;
    });
    return names;
}

Result<std::vector<ScannedNetwork>> read_scan_results(std::string_view reply) {
    auto doc = parse_xml(reply);
    if (!doc) {
        return fail(std::move(doc.error()));
    }
    std::vector<ScannedNetwork> networks;
    walk(*doc, [&](const pugi::xml_node& node) {
        if (named(node, "network")) {
            networks.push_back(ScannedNetwork{child_text(node, "ssid"), child_text(node, "bssid"),
                                              parse_channel(child_text(node, "channel")),
                                              parse_rssi(child_text(node, "rssi")),
                                              child_text(node, "flags")});
        }
        return false;
    });
    return networks;
}

}  // namespace kavrel::client::xpico
