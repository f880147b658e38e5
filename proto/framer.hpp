// Cuts the byte stream of one connection into frames. A frame's length follows from its first
// byte and the connection's dialect; a first byte it does not know cannot be delimited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/version.hpp"

namespace kavrel::proto {

struct NextFrame {
    enum Kind : std::uint8_t {
        Frame,     // `bytes` is one whole frame
        Unknown,   // `bytes` is everything that was buffered; it could not be delimited
        NeedMore,  // no whole frame buffered yet
    };
    Kind kind = NeedMore;
    std::vector<std::uint8_t> bytes;
};

class Framer {
  public:
    explicit Framer(Dialect dialect) : dialect_(dialect) {}

    void push(std::span<const std::uint8_t> bytes);
    // Call after every push until it gives NeedMore.
    NextFrame next_frame();

    Dialect dialect() const { return dialect_; }
    std::size_t buffered() const { return buf_.size() - start_; }

  private:
    Dialect dialect_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;  // frames already handed out stay until the buffer is compacted
};

// The length of a frame starting with `first`, or nothing when the dialect has no such message.
// For a status record (01) this is the length without the delay word.
std::optional<std::size_t> base_frame_length(std::uint8_t first, Dialect dialect);

// A status record carries the 4-byte delay word exactly when the low three bits of its flags
// byte (its third byte) are 010: a linked unit that is not a transmitter.
inline constexpr std::size_t DELAY_WORD_LENGTH = 4;
constexpr bool status_carries_delay(std::uint8_t flags) {
    return (flags & 0x07) == 0x02;
}

}  // namespace kavrel::proto
