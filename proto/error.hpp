// What can go wrong while decoding what a unit sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "proto/types.hpp"

namespace kavrel::proto {

struct ProtoError {
    // A frame is shorter than its content requires.
    struct TooShort {
        std::size_t needed;
        std::size_t got;
        friend bool operator==(const TooShort&, const TooShort&) = default;
    };
    // The first byte of a handshake reply was not 7A.
    struct BadHandshake {
        std::uint8_t value;
        friend bool operator==(const BadHandshake&, const BadHandshake&) = default;
    };

    std::variant<TooShort, BadHandshake> value;

    static ProtoError too_short(std::size_t needed, std::size_t got) {
        return {TooShort{needed, got}};
    }
    static ProtoError bad_handshake(std::uint8_t id) { return {BadHandshake{id}}; }

    friend bool operator==(const ProtoError&, const ProtoError&) = default;
};

// "message too short: needed 5 bytes, got 3", "unexpected HMI version reply id 0x3F (expected
// 0x7A)"
std::string to_string(const ProtoError& e);
// TooShort { needed: 5, got: 3 }, BadHandshake(63)
std::string debug(const ProtoError& e);

}  // namespace kavrel::proto

KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::ProtoError);
