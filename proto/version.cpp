#include "proto/version.hpp"

#include <array>

#include <fmt/format.h>

namespace kavrel::proto {

namespace {

struct DialectText {
    std::string_view display;
    std::string_view debug;
    Version hmi;  // the first HMI firmware that speaks it
};

// Indexed by Dialect::Value.
constexpr std::array<DialectText, 5> DIALECT_TEXT{{
    {"1", "V1", {1, 1}},
    {"2.0", "V2_0", {2, 0}},
    {"2.1", "V2_1", {2, 1}},
    {"3.0", "V3_0", {3, 0}},
    {"4.0", "V4_0", {4, 0}},
}};

const DialectText& dialect_text(Dialect d) {
    static constexpr DialectText unknown{"?", "?", {}};
    const auto i = static_cast<std::size_t>(Dialect::Value(d));
    return i < DIALECT_TEXT.size() ? DIALECT_TEXT[i] : unknown;
}

}  // namespace

std::optional<Dialect> Dialect::for_hmi(Version hmi) {
    // The last dialect of the same major version whose first release is not newer; version 2 is
    // the only one whose minor number changed the protocol. Releases before a major version's
    // first known one (1.0) still speak its dialect.
    std::optional<Dialect> found;
    for (std::size_t i = 0; i < DIALECT_TEXT.size(); ++i) {
        const auto& row = DIALECT_TEXT[i];
        if (row.hmi.major == hmi.major && (!found || row.hmi <= hmi))
            found = Dialect(static_cast<Value>(i));
    }
    return found;
}

Version Dialect::hmi() const {
    return dialect_text(*this).hmi;
}

Handshake Handshake::from_reply(std::span<const std::uint8_t, REPLY_LENGTH> reply) {
    return {{reply[1], reply[2]}, {reply[3], reply[4]}};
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
