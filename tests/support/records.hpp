// The records the page reads, written down once in tests/page/records.json, which the page's
// tests read too: a key added, dropped or moved on one side fails until the other has it.
//
//     EXPECT_EQ(test::record_faults(to_json(view::wifi(overview, false)), "wifi"),
//               std::vector<std::string>{});
//
// A record is shown by its keys in order: true for a plain value, the keys of an object, or a
// list holding the keys of its items; an object or a list may be null. Beside the records the
// file holds "zones": each zone as a unit view shows it and its channel plan; and "addresses":
// what add_unit makes of a typed address, its unit's id and shown address, or its refusal.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gui/backend/json_read.hpp"

namespace kavrel::test {

inline const gui::Json& records() {
    static const gui::Json all = [] {
        std::ifstream file(KAVREL_RECORDS);
        return gui::Json::parse(file);
    }();
    return all;
}

namespace records_detail {

inline std::vector<std::string> keys_of(const gui::Json& json) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) {
        keys.push_back(key);
    }
    return keys;
}

inline void faults(const gui::Json& value, const gui::Json& shape, const std::string& where,
                   std::vector<std::string>& out) {
    if (shape.is_boolean() || value.is_null()) {
        return;
    }
    if (shape.is_array()) {
        if (!value.is_array()) {
            out.push_back(where + " is not a list");
            return;
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            faults(value[i], shape[0], fmt::format("{}[{}]", where, i), out);
        }
        return;
    }
    if (!value.is_object()) {
        out.push_back(where + " is not an object");
        return;
    }
    if (keys_of(value) != keys_of(shape)) {
        out.push_back(fmt::format("{} has {}; the page reads {}", where,
                                  fmt::join(keys_of(value), ","), fmt::join(keys_of(shape), ",")));
        return;
    }
    for (const auto& [key, inner] : shape.items()) {
        faults(value.at(key), inner, where + "." + key, out);
    }
}

}  // namespace records_detail

// Where a value departs from the record `name` ("unit", "wifi", "nearby", "wifiOutcomes",
// "linkOutcomes", "update"): one line per place, none when it fits.
inline std::vector<std::string> record_faults(const gui::Json& value, std::string_view name) {
    std::vector<std::string> out;
    records_detail::faults(value, records().at(std::string(name)), std::string(name), out);
    return out;
}

}  // namespace kavrel::test
