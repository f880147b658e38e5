// Every dialect, oldest first: the tests of what holds in each one go through this list.
#pragma once

#include <array>

#include "proto/version.hpp"

namespace kavrel::proto {

inline constexpr std::array<Dialect, 5> ALL_DIALECTS{Dialect::V1, Dialect::V2_0, Dialect::V2_1,
                                                     Dialect::V3_0, Dialect::V4_0};

}  // namespace kavrel::proto
