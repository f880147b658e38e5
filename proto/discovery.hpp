// Finding units: the UDP query their Wi-Fi modules answer and what the answer carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kavrel::proto::discovery {

using Mac = std::array<std::uint8_t, 6>;

inline constexpr std::uint16_t PORT = 30718;
inline constexpr std::array<std::uint8_t, 4> QUERY{0x00, 0x00, 0x00, 0xF6};
// Every answer starts with these bytes.
inline constexpr std::array<std::uint8_t, 4> ANSWER{0x00, 0x00, 0x00, 0xF7};
// The shortest answer that carries a MAC at MAC_OFFSET.
inline constexpr std::size_t MAC_OFFSET = 24;
inline constexpr std::size_t ANSWER_LENGTH = MAC_OFFSET + 6;

bool is_query(std::span<const std::uint8_t> datagram);
bool is_answer(std::span<const std::uint8_t> datagram);

// The answer of a module with this MAC: the answer's first bytes, the MAC at MAC_OFFSET.
std::array<std::uint8_t, ANSWER_LENGTH> answer(const Mac& mac);

// The module's MAC in an answer: six bytes starting with the vendor block modules of this kind
// carry, or else the six at MAC_OFFSET; nothing when the answer is too short for either.
std::optional<Mac> find_mac(std::span<const std::uint8_t> answer);

}  // namespace kavrel::proto::discovery
