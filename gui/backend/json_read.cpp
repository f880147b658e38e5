#include "gui/backend/json_read.hpp"

#include <string_view>

#include <fmt/format.h>

namespace kavrel::gui {

namespace {

std::unexpected<std::string> invalid_type(const Json& json, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(json), expected));
}

}  // namespace

std::string describe(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", json.dump());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", json.dump());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", json.dump());
        case Json::value_t::string:
            return fmt::format("string {}", json.dump());
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

std::expected<std::string, std::string> read_string(const Json& json) {
    if (!json.is_string()) {
        return invalid_type(json, "a string");
    }
    return json.get<std::string>();
}

std::expected<double, std::string> read_f64(const Json& json) {
    if (!json.is_number()) {
        return invalid_type(json, "f64");
    }
    return json.get<double>();
}

std::expected<std::vector<std::string>, std::string> read_strings(const Json& json) {
    if (!json.is_array()) {
        return invalid_type(json, "a sequence");
    }
    std::vector<std::string> out;
    out.reserve(json.size());
    for (const auto& element : json) {
        auto text = read_string(element);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        out.push_back(std::move(*text));
    }
    return out;
}

}  // namespace kavrel::gui
