/*
 * Puts a ProtoError into words, as a sentence for display or as a debug form with its fields.
 */
#include "proto/error.hpp"

#include <fmt/format.h>

#include "proto/version.hpp"

namespace kavrel::proto {

std::string to_string(const ProtoError& e) {
    if (const auto* v = std::get_if<ProtoError::TooShort>(&e.value))
        return fmt::format("message too short: needed {} bytes, got {}", v->needed, v->got);
    // With two alternatives, only BadHandshake is left here; a third would make std::get throw.
    const auto& v = std::get<ProtoError::BadHandshake>(e.value);
    return fmt::format("unexpected HMI version reply id 0x{:02X} (expected 0x{:02X})", v.value,
                       Handshake::REPLY_CODE);
}

std::string debug(const ProtoError& e) {
    // Doubled braces print as single ones.
    if (const auto* v = std::get_if<ProtoError::TooShort>(&e.value))
        return fmt::format("TooShort {{ needed: {}, got: {} }}", v->needed, v->got);
    return fmt::format("BadHandshake({})", std::get<ProtoError::BadHandshake>(e.value).value);
}

}  // namespace kavrel::proto
