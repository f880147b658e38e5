// Firmware versions and the protocol dialect they select.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/types.hpp"

namespace kavrel::proto {

// A firmware version; ordered by major, then minor.
struct Version {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    friend constexpr auto operator<=>(const Version&, const Version&) = default;
};

// The unit's two firmware versions as its handshake reply tells them.
struct Handshake {
    // The first request on every connection, and its reply: 7A, then the HMI major and minor,
    // then the radio major and minor.
    static constexpr std::array<std::uint8_t, 5> REQUEST{0x79, 0x00, 0x00, 0x00, 0x00};
    static constexpr std::uint8_t REPLY_CODE = 0x7A;
    static constexpr std::size_t REPLY_LENGTH = 5;

    Version hmi;     // HMI firmware; selects the dialect
    Version kavrel;  // radio system firmware

    // The versions in a reply whose code has been checked.
    static Handshake from_reply(std::span<const std::uint8_t, REPLY_LENGTH> reply);

    friend constexpr bool operator==(const Handshake&, const Handshake&) = default;
};

// The protocol version spoken on one connection. Ordered: a feature that exists "from V2_1 on"
// exists in every dialect that compares greater or equal.
// Compare and switch through the enumerator it converts to.
class Dialect {
  public:
    enum Value : std::uint8_t { V1, V2_0, V2_1, V3_0, V4_0 };
    constexpr Dialect(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }

    // The dialect an HMI firmware version speaks, or none for firmware nobody knows.
    static std::optional<Dialect> for_hmi(Version hmi);
    // The HMI firmware a unit speaking this dialect reports: the first release known to speak
    // it (for_hmi gives this dialect back).
    Version hmi() const;

  private:
    Value v_;
};

std::string to_string(Version v);       // "2.1"
std::string debug(Version v);           // Version { major: 2, minor: 1 }
std::string_view to_string(Dialect d);  // "1", "2.0", "2.1", "3.0", "4.0"
std::string debug(Dialect d);           // V1, V2_0, ...

}  // namespace kavrel::proto

KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::Version);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::Dialect);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::Dialect::Value);
