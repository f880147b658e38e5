// Reading the page's JSON values, refused in the JSON reader's own words:
//
//     read_string(Json(5))        -> "invalid type: integer `5`, expected a string"
//     read_f64(Json("3"))         -> "invalid type: string \"3\", expected f64"
//     read_strings(Json({"a", 1})) -> "invalid type: integer `1`, expected a string"
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "gui/backend/app_handle.hpp"

namespace kavrel::gui {

// How the reader names a value it did not expect: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& json);

std::expected<std::string, std::string> read_string(const Json& json);
// Any JSON number.
std::expected<double, std::string> read_f64(const Json& json);
// An array whose every element is a string.
std::expected<std::vector<std::string>, std::string> read_strings(const Json& json);

}  // namespace kavrel::gui
