// Reading the page's actions: the action types as one table, and the JSON reader's words for
// what does not read.
#include "gui/backend/action.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/text.hpp"
#include "gui/backend/json_read.hpp"

namespace kavrel::gui {

namespace {

// What an action carries besides its type.
enum class Carries { Nothing, U8, I8, U32, Bool };

// One row for each action: the exact spelling the page must use, and the kind of value that
// read_value then demands.
struct ActionType {
    std::string_view name;
    Carries value;
};

// In the order of the Action variant.
constexpr std::array<ActionType, 13> ACTION_TYPES{{
    {"channel", Carries::U8},
    {"tpc", Carries::I8},
    {"delay", Carries::U32},
    {"delayActive", Carries::Bool},
    {"mute", Carries::Bool},
    {"zone", Carries::U8},
    {"rxAttenuator", Carries::Bool},
    {"autoReboot", Carries::Bool},
    {"identify", Carries::Nothing},
    {"unlink", Carries::Nothing},
    {"linkingMode", Carries::Bool},
    {"dravel", Carries::Bool},
    {"reboot", Carries::Nothing},
}};
// This compares only the counts. The order has to be kept by hand, because a row's position
// selects the alternative to build: row 3 is delayActive, so alternative 3 must be
// action::DelayActive.
static_assert(ACTION_TYPES.size() == std::variant_size_v<Action>);

// The wording for refusals only; an action without a value expects null, which is called unit
// here.
std::string_view expected_name(Carries value) {
    switch (value) {
        case Carries::U8:
            return "u8";
        case Carries::I8:
            return "i8";
        case Carries::U32:
            return "u32";
        case Carries::Bool:
            return "a boolean";
        case Carries::Nothing:
            break;
    }
    return "unit";
}

// The value an action carries: a whole number in range, or a truth value.
struct Carried {
    // Only one of the two is filled in, the other keeps its default. make_alternative chooses
    // between them by the type of the action's field.
    std::int64_t number = 0;
    bool flag = false;
};

// Checks the type before the range, so the two mistakes read differently: for a u8 the text "300"
// is an invalid type, while the number 300 is an invalid value.
std::expected<Carried, std::string> read_value(const Json& json, Carries value) {
    const auto refuse = [&] {
        return std::unexpected(
            fmt::format("invalid type: {}, expected {}", describe(json), expected_name(value)));
    };
    switch (value) {
        case Carries::Nothing:
            // An action without a value takes null but refuses anything else, so identify with the
            // value 1 is an error and the 1 is not silently dropped.
            if (!json.is_null()) {
                return refuse();
            }
            return Carried{};
        case Carries::Bool:
            if (!json.is_boolean()) {
                return refuse();
            }
            return Carried{.number = 0, .flag = json.get<bool>()};
        case Carries::U8:
        case Carries::I8:
        case Carries::U32:
            break;
    }
    // Holds for signed and unsigned integers alike but not for floating-point numbers, so 5.0 is
    // refused as a type even though it is whole.
    if (!json.is_number_integer()) {
        return refuse();
    }
    // The bounds are 64-bit and signed so that one type holds both -128 and 4294967295. An
    // unsigned number needs no check against low, which is never above 0. It is compared unsigned
    // because 18446744073709551615 read as signed would become -1, which an i8 would accept.
    const auto [low, high] = value == Carries::U8 ? std::pair<std::int64_t, std::int64_t>{0, 255}
                             : value == Carries::I8
                                 ? std::pair<std::int64_t, std::int64_t>{-128, 127}
                                 : std::pair<std::int64_t, std::int64_t>{0, 4'294'967'295};
    // Unsigned above the signed range is out of every range here.
    const bool in_range = json.is_number_unsigned()
                              ? json.get<std::uint64_t>() <= std::uint64_t(high)
                              : json.get<std::int64_t>() >= low && json.get<std::int64_t>() <= high;
    if (!in_range) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", json.dump(),
                                           expected_name(value)));
    }
    // Cannot overflow, as the number is at most 4294967295 by now.
    return Carried{.number = json.get<std::int64_t>(), .flag = false};
}

// Builds alternative I, taking the flag or the number as its field's type requires. The cast loses
// nothing only while the table's Carries matches that type: a u8 field listed as U32 would let 300
// through and store 44.
template <std::size_t I>
Action make_alternative(const Carried& carried) {
    using Alternative = std::variant_alternative_t<I, Action>;
    if constexpr (std::is_empty_v<Alternative>) {
        return Action(std::in_place_index<I>);
    } else {
        using V = decltype(Alternative::value);
        if constexpr (std::is_same_v<V, bool>) {
            return Action(std::in_place_index<I>, Alternative{carried.flag});
        } else {
            return Action(std::in_place_index<I>, Alternative{static_cast<V>(carried.number)});
        }
    }
}

// Turns an index known only at run time into a variant alternative, which has to be chosen at
// compile time. The index is not checked here, so it must be below the number of alternatives.
template <std::size_t... I>
Action make_action(std::size_t index, const Carried& carried, std::index_sequence<I...>) {
    using Make = Action (*)(const Carried&);
    // One function for each alternative, in variant order: index 4 calls make_alternative<4>,
    // which builds action::Mute.
    constexpr std::array<Make, sizeof...(I)> makers{&make_alternative<I>...};
    return makers[index](carried);
}

// An action from its type and its value (null when absent).
std::expected<Action, std::string> read_parts(const Json& type, const Json* value) {
    if (!type.is_string()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected variant identifier", describe(type)));
    }
    const auto& name = type.get_ref<const std::string&>();
    // The match is exact and case-sensitive, so `Mute` is not found.
    const auto found = std::ranges::find(ACTION_TYPES, std::string_view(name), &ActionType::name);
    if (found == ACTION_TYPES.end()) {
        std::vector<std::string> names;
        for (const auto& t : ACTION_TYPES) {
            names.push_back(fmt::format("`{}`", t.name));
        }
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}",
                                           client::excerpt(name), fmt::join(names, ", ")));
    }
    // Stands in for an absent value, so that read_value has something to refer to. Only actions
    // that carry nothing get that far without a value.
    static const Json null;
    // Only an absent value is called missing. An explicit null for mute goes on to read_value and
    // is refused as an invalid type.
    if (!value && found->value != Carries::Nothing) {
        return std::unexpected(std::string("missing field `value`"));
    }
    auto carried = read_value(value ? *value : null, found->value);
    if (!carried) {
        return std::unexpected(std::move(carried.error()));
    }
    // The row number doubles as the variant index. For ["delay", 48000] it is 2, and the result is
    // action::Delay holding 48000.
    const auto index = std::size_t(found - ACTION_TYPES.begin());
    return make_action(index, *carried, std::make_index_sequence<ACTION_TYPES.size()>());
}

}  // namespace

// Brings both forms the page may use, object and array, down to a type and a value for read_parts.
// Other keys in an object are ignored.
std::expected<Action, std::string> read_action(const Json& json) {
    if (json.is_object()) {
        const auto type = json.find("type");
        if (type == json.end()) {
            return std::unexpected(std::string("missing field `type`"));
        }
        // A null pointer means that the key is absent, which read_parts tells apart from a value
        // that is null.
        const auto value = json.find("value");
        return read_parts(*type, value == json.end() ? nullptr : &*value);
    }
    if (json.is_array()) {
        // The array form needs both places filled even for an action without a value: ["identify",
        // null] reads, ["identify"] does not.
        if (json.size() != 2) {
            return std::unexpected(
                fmt::format("invalid length {}, expected the type and the value", json.size()));
        }
        return read_parts(json[0], &json[1]);
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected an action object", describe(json)));
}

}  // namespace kavrel::gui
