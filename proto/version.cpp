#include "proto/version.hpp"

#include <array>

#include <fmt/format.h>

namespace kavrel::proto {

namespace {

struct DialectText {
    std::string_view display;
    std::string_view debug;
};

// Indexed by Dialect::Value.
constexpr std::array<DialectText, 5> DIALECT_TEXT{{
    {"1", "V1"},
    {"2.0", "V2_0"},
    {"2.1", "V2_1"},
    {"3.0", "V3_0"},
    {"4.0", "V4_0"},
}};

const DialectText& dialect_text(Dialect d) {
    static constexpr DialectText unknown{"?", "?"};
    const auto i = static_cast<std::size_t>(Dialect::Value(d));
    return i < DIALECT_TEXT.size() ? DIALECT_TEXT[i] : unknown;
}

}  // namespace

std::optional<Dialect> Dialect::for_hmi(Version hmi) {
    switch (hmi.major) {
        case 1:
            return V1;
        case 2:
            // Version 2 is the only one whose minor number changed the protocol.
            return hmi.minor == 0 ? V2_0 : V2_1;
        case 3:
            return V3_0;
        case 4:
            return V4_0;
        default:
            return std::nullopt;
    }
}

std::string to_string(Version v) {
    return fmt::format("{}.{}", v.major, v.minor);
}

std::string debug(Version v) {
    return fmt::format("Version {{ major: {}, minor: {} }}", v.major, v.minor);
}

std::string_view to_string(Dialect d) {
    return dialect_text(d).display;
}

std::string debug(Dialect d) {
    return std::string(dialect_text(d).debug);
}

}  // namespace kavrel::proto
