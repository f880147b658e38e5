// Reading the page's Wi-Fi plan: each record is a table of its fields, read by one routine in
// either of the two forms the page may send (an object by key, an array by position).
#include "gui/backend/wifi_plan.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "client/text.hpp"

namespace kavrel::gui {

namespace {

using client::xpico::AccessPointSettings;
using client::xpico::WlanEncryption;
using client::xpico::WlanNetwork;
using client::xpico::WlanSecurity;

// Why a field's value was not read; nothing when it was.
using Fault = std::optional<std::string>;

// The kind of a value, never the value: the page's messages must not repeat a pass phrase
// that was sent where something else belongs.
std::string_view kind(const Json& json) {
    // A positive number such as 5 is parsed as unsigned and -5 as signed, so both share one name;
    // 5.0 is a floating-point number even though it is whole.
    switch (json.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "an integer";
        case Json::value_t::number_float:
            return "a floating-point number";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "a sequence";
        case Json::value_t::object:
            return "a map";
        case Json::value_t::binary:
            return "binary data";
        case Json::value_t::discarded:
            break;
    }
    return "an unreadable value";
}

// Takes the string exactly as sent, an empty one included; names are trimmed later, in network()
// and plan(). On a fault `out` keeps what it had.
Fault read_text(const Json& json, std::string& out) {
    if (!json.is_string()) {
        return invalid_type(kind(json), "a string");
    }
    out = json.get_ref<const std::string&>();
    return std::nullopt;
}

// null counts as absent.
Fault read_optional_text(const Json& json, std::optional<std::string>& out) {
    if (json.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // A value of the wrong kind leaves `out` holding an empty string. That does no harm, because
    // read_record drops the whole record on the first fault.
    return read_text(json, out.emplace());
}

// null is refused: a truth value the page sends is either there or left out.
Fault read_flag(const Json& json, bool& out) {
    if (!json.is_boolean()) {
        return invalid_type(kind(json), "a boolean");
    }
    out = json.get<bool>();
    return std::nullopt;
}

// One field of a record: its key, whether it must be given, and how its value is read.
template <typename Record>
struct Field {
    // Compared with the page's key exactly, letter case included.
    std::string_view name;
    bool required;
    // A plain function pointer, so the lambdas in the tables below must capture nothing; this also
    // lets the tables be constexpr.
    Fault (*read)(const Json&, Record&);
};

// A record: its name in type errors, and its fields in the order of its array form.
template <typename Record, std::size_t N>
struct Shape {
    std::string_view name;
    std::array<Field<Record>, N> fields;
};

// For a network this gives "one of `ssid`, `passphrase`, `open`", in table order.
template <typename Record, std::size_t N>
std::string expected_fields(const Shape<Record, N>& shape) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        out += fmt::format("{}`{}`", i == 0 ? "" : ", ", shape.fields[i].name);
    }
    return out;
}

// Starts from a default record and overwrites only the fields that are sent, so one left out keeps
// its member default: a plan without "restart" still restarts. The first fault ends the reading
// and the half-filled record is dropped.
template <typename Record, std::size_t N>
std::expected<Record, std::string> read_record(const Json& json, const Shape<Record, N>& shape) {
    Record record;
    if (json.is_object()) {
        std::array<bool, N> seen{};
        for (const auto& [key, value] : json.items()) {
            const auto field =
                std::ranges::find(shape.fields, std::string_view(key), &Field<Record>::name);
            if (field == shape.fields.end()) {
                return std::unexpected(fmt::format("unknown field `{}`, expected {}",
                                                   client::excerpt(key), expected_fields(shape)));
            }
            // The field's position in the table is its index in `seen`, which is how the loop
            // below tells a key that was sent from one left out.
            seen[std::size_t(field - shape.fields.begin())] = true;
            if (auto fault = field->read(value, record)) {
                return std::unexpected(std::move(*fault));
            }
        }
        // Runs after all keys are read, so an unknown or badly typed key is reported before a
        // missing one: {"open": true, "x": 1} as a network complains about `x`, not about `ssid`.
        for (std::size_t i = 0; i < N; ++i) {
            if (shape.fields[i].required && !seen[i]) {
                return std::unexpected(fmt::format("missing field `{}`", shape.fields[i].name));
            }
        }
        return record;
    }
    if (json.is_array()) {
        // Extra values have no field to go to, so they are refused rather than ignored: a network
        // of four elements gives "invalid length 4".
        if (json.size() > N) {
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", json.size()));
        }
        // Looks only at the fields past the end of the array. For a network, ["Office"] passes
        // because just the first field is required, while [] gives "invalid length 0, expected
        // struct NetworkInput with 3 elements". A plan requires nothing, so [] is a plan of
        // defaults.
        for (std::size_t i = json.size(); i < N; ++i) {
            if (shape.fields[i].required) {
                return std::unexpected(fmt::format(
                    "invalid length {}, expected {} with {} elements", json.size(), shape.name, N));
            }
        }
        // A null does not skip a position unless that field's reader allows it: ["Office", null]
        // is refused, since a pass phrase must be a string. Fields at the end are left out by
        // sending a shorter array.
        for (std::size_t i = 0; i < json.size(); ++i) {
            if (auto fault = shape.fields[i].read(json[i], record)) {
                return std::unexpected(std::move(*fault));
            }
        }
        return record;
    }
    return std::unexpected(invalid_type(kind(json), shape.name));
}

// clang-format off
constexpr Shape<NetworkInput, 3> NETWORK_SHAPE{"struct NetworkInput", {{
    {"ssid",       true,  [](const Json& j, NetworkInput& r) { return read_text(j, r.ssid); }},
    {"passphrase", false, [](const Json& j, NetworkInput& r) { return read_text(j, r.passphrase); }},
    {"open",       false, [](const Json& j, NetworkInput& r) { return read_flag(j, r.open); }},
}}};
// clang-format on

// null counts as absent.
Fault read_optional_network(const Json& json, std::optional<NetworkInput>& out) {
    // Cleared first, so that neither null nor a fault leaves an earlier network behind.
    out.reset();
    if (json.is_null()) {
        return std::nullopt;
    }
    auto network = read_record(json, NETWORK_SHAPE);
    if (!network) {
        return std::move(network.error());
    }
    out = std::move(*network);
    return std::nullopt;
}

// null counts as absent.
Fault read_networks(const Json& json, std::optional<std::vector<NetworkInput>>& out) {
    out.reset();
    if (json.is_null()) {
        return std::nullopt;
    }
    if (!json.is_array()) {
        return invalid_type(kind(json), "a sequence");
    }
    // Gathered aside, so `out` is set only when every entry was read. An empty list ends up
    // present but empty, which is not the same as null: plan() passes it on as a list of no
    // networks.
    std::vector<NetworkInput> networks;
    networks.reserve(json.size());
    // Each entry must be a record itself. A single network in array form, ["Office", "front desk
    // 7"], is not taken for a list: its first entry is a string and is refused.
    for (const auto& entry : json) {
        auto network = read_record(entry, NETWORK_SHAPE);
        if (!network) {
            return std::move(network.error());
        }
        networks.push_back(std::move(*network));
    }
    out = std::move(networks);
    return std::nullopt;
}

// clang-format off
constexpr Shape<WifiPlanInput, 7> PLAN_SHAPE{"struct WifiPlanInput", {{
    {"networks",     false, [](const Json& j, WifiPlanInput& r) { return read_networks(j, r.networks); }},
    {"add",          false, [](const Json& j, WifiPlanInput& r) { return read_optional_network(j, r.add); }},
    {"forget",       false, [](const Json& j, WifiPlanInput& r) { return read_optional_text(j, r.forget); }},
    {"apPassphrase", false, [](const Json& j, WifiPlanInput& r) { return read_optional_text(j, r.ap_passphrase); }},
    {"apOpen",       false, [](const Json& j, WifiPlanInput& r) { return read_flag(j, r.ap_open); }},
    {"apSsid",       false, [](const Json& j, WifiPlanInput& r) { return read_optional_text(j, r.ap_ssid); }},
    {"restart",      false, [](const Json& j, WifiPlanInput& r) { return read_flag(j, r.restart); }},
}}};
// clang-format on

}  // namespace

// Only the name is trimmed; spaces in a pass phrase are part of it and are kept. `open` is looked
// at first, so an open network needs no pass phrase.
std::expected<WlanNetwork, std::string> NetworkInput::network() const {
    std::string name(client::trim_white_space(ssid));
    WlanNetwork network;
    if (open) {
        // A pass phrase sent along with an open network is dropped, never stored.
        network = WlanNetwork{std::move(name), "", WlanSecurity::None, WlanEncryption::Ccmp};
    } else if (passphrase.empty()) {
        // Caught here so that the message can name the network and mention the open choice. It
        // quotes the trimmed name, cut to an excerpt.
        return std::unexpected(fmt::format(
            "\"{}\" needs a password (or mark it as an open network)", client::excerpt(name)));
    } else {
        network = WlanNetwork::wpa2(std::move(name), passphrase);
    }
    // Both kinds of network pass through this check. A name of nothing but spaces arrives here as
    // an empty one.
    if (auto valid = network.validate(); !valid) {
        return std::unexpected(valid.error().message());
    }
    return network;
}

// Builds the plan from copies, so the input can be used again. It stops at the first fault, in the
// order access point, `networks`, `add`, then the plan as a whole.
std::expected<client::wifi::WifiPlan, std::string> WifiPlanInput::plan() const {
    // Checked before anything else: the page offers the two as opposites.
    if (ap_open && ap_passphrase) {
        return std::unexpected(
            std::string("choose either a new access point password or no password"));
    }
    client::wifi::WifiPlan plan;
    // Presence decides, not content: an empty pass phrase that was sent is passed on as given and
    // does not mean open. With neither key given, the plan keeps its default for the pass phrase.
    if (ap_passphrase) {
        plan.access_point.passphrase = *ap_passphrase;
    } else if (ap_open) {
        plan.access_point.passphrase = AccessPointSettings::Open{};
    }
    if (ap_ssid) {
        // A name that is empty or only spaces counts as no new name, so an empty input box on the
        // page does not rename the access point.
        if (const auto name = client::trim_white_space(*ap_ssid); !name.empty()) {
            plan.access_point.ssid = std::string(name);
        }
    }
    if (networks) {
        // Made before the loop, so an empty list still reaches the plan as a list and is not lost
        // as "no change".
        auto& list = plan.networks.emplace();
        list.reserve(networks->size());
        for (const auto& entry : *networks) {
            auto network = entry.network();
            if (!network) {
                return std::unexpected(std::move(network.error()));
            }
            list.push_back(std::move(*network));
        }
    }
    if (add) {
        auto network = add->network();
        if (!network) {
            return std::unexpected(std::move(network.error()));
        }
        plan.add = std::move(*network);
    }
    // Passed on exactly as sent, not trimmed, unlike the names above.
    plan.forget = forget;
    plan.reboot = restart;
    // Comes last because it judges the parts together; by now each network has passed its own
    // check.
    if (auto valid = plan.validate(); !valid) {
        return std::unexpected(valid.error().message());
    }
    return plan;
}

// Success means only that the JSON has the right form. Contradictions such as "apOpen" with
// "apPassphrase", and unusable names or pass phrases, come up when plan() is called.
std::expected<WifiPlanInput, std::string> read_plan_input(const Json& json) {
    return read_record(json, PLAN_SHAPE);
}

}  // namespace kavrel::gui
