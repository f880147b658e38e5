// The 24 requests a unit understands. Each goes on the wire as exactly 5 bytes: an opcode and
// four argument bytes, zero-filled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "proto/types.hpp"
#include "proto/version.hpp"

namespace kavrel::proto {

struct Command {
    // Alternatives with an argument hold it in `value`.
    struct GetReady {};
    struct GetBattery {};
    struct GetDelay {};
    struct GetSignal {};
    struct GetLinkMac {};
    struct GetTpc {};
    struct GetMute {};
    struct GetZone {};
    struct GetRxAttenuator {};
    struct GetAutoReboot {};
    struct SetDelayActive {
        bool value;
    };
    struct SetDelay {
        std::uint32_t value;  // written unmasked: bit 31 goes out as given
    };
    struct SetAutoSignal {
        bool value;
    };
    struct Mute {
        bool value;
    };
    struct SetZone {
        Zone value;
    };
    struct SetChannel {
        std::uint8_t value;
    };
    struct SetTpc {
        std::int8_t value;
    };
    struct SetRxAttenuator {
        bool value;
    };
    struct SetAutoReboot {
        bool value;
    };
    struct Identify {};
    struct Unlink {};
    struct ToggleLinking {};
    struct ToggleDravel {};
    struct Reboot {};

    using Variant =
        std::variant<GetReady, GetBattery, GetDelay, GetSignal, GetLinkMac, GetTpc, GetMute,
                     GetZone, GetRxAttenuator, GetAutoReboot, SetDelayActive, SetDelay,
                     SetAutoSignal, Mute, SetZone, SetChannel, SetTpc, SetRxAttenuator,
                     SetAutoReboot, Identify, Unlink, ToggleLinking, ToggleDravel, Reboot>;
    Variant value;

    template <typename T>
    requires std::is_constructible_v<Variant, T> &&
        (!std::is_same_v<std::decay_t<T>, Command>)constexpr Command(T alternative)
        : value(alternative) {}

    template <typename T>
    constexpr bool is() const {
        return std::holds_alternative<T>(value);
    }

    // The request exactly as written to the unit.
    std::array<std::uint8_t, 5> encode() const;
    // The command a unit reads from these bytes, or nothing when no command has them. Argument
    // bytes a command does not use are ignored.
    static std::optional<Command> decode(std::span<const std::uint8_t, 5> request);
    // Message codes of the replies that complete this request, in order; empty when the
    // request is complete once written.
    std::span<const std::uint8_t> reply_codes() const;
    // The oldest dialect that accepts the command.
    Dialect min_dialect() const;
    // The variant's name: "GetReady", "SetZone", ...
    std::string_view name() const;

    friend bool operator==(const Command& a, const Command& b);
};

// "SetZone(Usa)", "SetDelay(48000)", "Mute(true)", "GetReady".
std::string debug(const Command& c);

}  // namespace kavrel::proto
