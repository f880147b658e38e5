#include "proto/command.hpp"

#include <cstddef>
#include <utility>

namespace kavrel::proto {

namespace {

// What the protocol fixes about one command. `arg` is the first argument byte when the command
// fixes it, otherwise 0 (commands with an argument write it over the zero-filled bytes). A fixed
// argument is never 0, so 0 also means "any" when reading a request.
struct CommandFacts {
    std::uint8_t opcode;
    std::uint8_t arg;
    std::array<std::uint8_t, 2> replies;
    std::uint8_t reply_count;
    Dialect min_dialect;
    std::string_view name;
};

// One row per alternative of Command::Variant, in declaration order.
// 2F among the zone replies is the SetZone opcode itself: no recognised reply carries it, so in
// practice only a 30 reply completes those two.
constexpr std::array<CommandFacts, 24> COMMANDS{{
    // opcode, fixed first argument, reply codes (the first n count), lowest dialect, name
    {0x00, 0x00, {0x01, 0x00}, 1, Dialect::V1, "GetReady"},
    {0x02, 0x00, {0x03, 0x00}, 1, Dialect::V1, "GetBattery"},
    {0x10, 0x00, {0x12, 0x00}, 1, Dialect::V1, "GetDelay"},
    {0x16, 0x00, {0x18, 0x00}, 1, Dialect::V1, "GetSignal"},
    {0x3B, 0x00, {0x3D, 0x00}, 1, Dialect::V1, "GetLinkMac"},
    {0x51, 0x00, {0x53, 0x00}, 1, Dialect::V1, "GetTpc"},
    {0x19, 0x00, {0x1C, 0x00}, 1, Dialect::V2_0, "GetMute"},
    {0x2E, 0x00, {0x30, 0x2F}, 2, Dialect::V2_0, "GetZone"},
    {0x6B, 0x00, {0x6D, 0x00}, 1, Dialect::V2_1, "GetRxAttenuator"},
    {0x9A, 0x00, {0x9C, 0x00}, 1, Dialect::V4_0, "GetAutoReboot"},
    {0x0E, 0x00, {0x01, 0x12}, 2, Dialect::V1, "SetDelayActive"},
    {0x11, 0x00, {0x01, 0x00}, 1, Dialect::V1, "SetDelay"},
    {0x17, 0x00, {0x18, 0x00}, 1, Dialect::V1, "SetAutoSignal"},
    {0x1B, 0x00, {0x1C, 0x00}, 1, Dialect::V2_0, "Mute"},  // 1A when muting
    {0x2F, 0x00, {0x30, 0x2F}, 2, Dialect::V2_0, "SetZone"},
    {0x38, 0x00, {0x2D, 0x00}, 1, Dialect::V1, "SetChannel"},
    {0x52, 0x00, {0x53, 0x00}, 1, Dialect::V1, "SetTpc"},
    {0x6C, 0x00, {0x6D, 0x00}, 1, Dialect::V2_1, "SetRxAttenuator"},
    {0x9B, 0x00, {0x9C, 0x00}, 1, Dialect::V4_0, "SetAutoReboot"},
    {0x56, 0x00, {0x00, 0x00}, 0, Dialect::V1, "Identify"},
    {0x37, 0x00, {0x09, 0x00}, 1, Dialect::V1, "Unlink"},
    {0x95, 0x02, {0x09, 0x00}, 1, Dialect::V1, "ToggleLinking"},
    {0x95, 0x01, {0x01, 0x00}, 1, Dialect::V1, "ToggleDravel"},
    {0x99, 0x00, {0x01, 0x00}, 1, Dialect::V1, "Reboot"},
}};
static_assert(COMMANDS.size() == std::variant_size_v<Command::Variant>);

template <typename T>
concept HasArgument = requires(const T& t) {
    t.value;
};

const CommandFacts& facts(const Command& c) {
    return COMMANDS[c.value.index()];
}

// Writes a command's argument into its request. Commands without one keep the table's bytes.
template <typename T>
void put_argument(std::array<std::uint8_t, 5>&, const T&) {}

void put_argument(std::array<std::uint8_t, 5>& out, const Command::SetDelay& c) {
    // All 32 bits as given: the on/off bit belongs to SetDelayActive, not to this mask.
    for (std::size_t i = 0; i < 4; ++i)
        out[1 + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
}

void put_argument(std::array<std::uint8_t, 5>& out, const Command::Mute& c) {
    // Mute carries its state in the opcode: 1B unmutes, 1A mutes.
    out[0] ^= std::uint8_t(c.value);
}

void put_argument(std::array<std::uint8_t, 5>& out, const Command::SetZone& c) {
    out[1] = c.value.code();
}

void put_argument(std::array<std::uint8_t, 5>& out, const Command::SetChannel& c) {
    out[1] = c.value;
}

void put_argument(std::array<std::uint8_t, 5>& out, const Command::SetTpc& c) {
    out[1] = static_cast<std::uint8_t>(c.value);
}

template <typename T>
requires std::same_as<decltype(T::value), bool>
void put_argument(std::array<std::uint8_t, 5>& out, const T& c) {
    out[1] = c.value ? 1 : 0;
}

// Whether a request is one of command T's, whose row is `f`.
template <typename T>
bool matches(const CommandFacts& f, std::span<const std::uint8_t, 5> r) {
    if constexpr (std::is_same_v<T, Command::Mute>)
        return (r[0] | 1) == f.opcode;
    else
        return r[0] == f.opcode && (f.arg == 0 || r[1] == f.arg);
}

// Reads command T's argument back out of a request that matches it: the inverse of
// put_argument.
template <typename T>
T take_argument(std::span<const std::uint8_t, 5> r) {
    if constexpr (std::is_same_v<T, Command::SetDelay>) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value |= std::uint32_t(r[1 + i]) << (8 * i);
        return {value};
    } else if constexpr (std::is_same_v<T, Command::Mute>) {
        return {(r[0] & 1) == 0};
    } else if constexpr (std::is_same_v<T, Command::SetZone>) {
        return {Zone::from_code(r[1])};
    } else if constexpr (std::is_same_v<T, Command::SetChannel>) {
        return {r[1]};
    } else if constexpr (std::is_same_v<T, Command::SetTpc>) {
        return {static_cast<std::int8_t>(r[1])};
    } else if constexpr (HasArgument<T>) {
        static_assert(std::is_same_v<decltype(T::value), bool>);
        return {r[1] != 0};
    } else {
        return {};
    }
}

// Tries each row in table order; the first that matches decides.
template <std::size_t... I>
std::optional<Command> decode_row(std::span<const std::uint8_t, 5> r, std::index_sequence<I...>) {
    std::optional<Command> out;
    (void)((matches<std::variant_alternative_t<I, Command::Variant>>(COMMANDS[I], r) &&
            (out.emplace(take_argument<std::variant_alternative_t<I, Command::Variant>>(r)),
             true)) ||
           ...);
    return out;
}

}  // namespace

std::optional<Command> Command::decode(std::span<const std::uint8_t, 5> request) {
    return decode_row(request, std::make_index_sequence<std::variant_size_v<Variant>>());
}

std::array<std::uint8_t, 5> Command::encode() const {
    const auto& f = facts(*this);
    std::array<std::uint8_t, 5> out{f.opcode, f.arg, 0, 0, 0};
    std::visit([&](const auto& alt) { put_argument(out, alt); }, value);
    return out;
}

std::span<const std::uint8_t> Command::reply_codes() const {
    const auto& f = facts(*this);
    return std::span<const std::uint8_t>(f.replies.data(), f.reply_count);
}

Dialect Command::min_dialect() const {
    return facts(*this).min_dialect;
}

std::string_view Command::name() const {
    return facts(*this).name;
}

bool operator==(const Command& a, const Command& b) {
    if (a.value.index() != b.value.index())
        return false;
    return std::visit(
        [&](const auto& alt) {
            using T = std::decay_t<decltype(alt)>;
            if constexpr (HasArgument<T>)
                return alt.value == std::get<T>(b.value).value;
            else
                return true;
        },
        a.value);
}

std::string debug(const Command& c) {
    return std::visit(
        [&](const auto& alt) {
            using T = std::decay_t<decltype(alt)>;
            if constexpr (HasArgument<T>)
                return std::string(c.name()) + "(" + debug(alt.value) + ")";
            else
                return std::string(c.name());
        },
        c.value);
}

}  // namespace kavrel::proto
