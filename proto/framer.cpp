#include "proto/framer.hpp"

#include <array>

namespace kavrel::proto {
namespace {

// No such message in that dialect: the framer cannot tell where it ends.
constexpr std::uint8_t NONE = 0;

struct FrameLength {
    std::uint8_t first;
    std::array<std::uint8_t, 5> length;  // by dialect: V1, V2_0, V2_1, V3_0, V4_0
};

// Every message a unit sends is delimited by its first byte alone, except the status record,
// which grows by the delay word (see status_carries_delay).
constexpr std::array<FrameLength, 14> FRAME_LENGTHS{{
    //         V1    V2_0  V2_1  V3_0  V4_0
    {0x01, {{4, 5, 5, 5, 5}}},              // status record, without the delay word
    {0x03, {{2, 2, 2, 4, 4}}},              // battery; the temperature came with 3.0
    {0x09, {{2, 2, 2, 2, 2}}},              // link status
    {0x12, {{5, 5, 5, 5, 5}}},              // delay
    {0x18, {{3, 3, 3, 3, 3}}},              // signal
    {0x1C, {{NONE, 2, 2, 2, 2}}},           // mute
    {0x2D, {{2, 2, 2, 2, 2}}},              // channel
    {0x30, {{NONE, 2, 2, 2, 2}}},           // zone
    {0x3D, {{7, 7, 7, 7, 7}}},              // link MAC
    {0x3F, {{3, 3, 3, 3, 3}}},              // sent by units, meaning unknown
    {0x53, {{2, 2, 2, 2, 2}}},              // TPC
    {0x6D, {{NONE, NONE, 2, 2, 2}}},        // RX attenuator
    {0x8D, {{2, 2, 2, 2, 2}}},              // interface connected
    {0x9C, {{NONE, NONE, NONE, NONE, 2}}},  // auto reboot
}};

// The table spread out by first byte, so a lookup is one index.
constexpr auto LENGTH_BY_FIRST_BYTE = [] {
    std::array<std::array<std::uint8_t, 5>, 256> by_byte{};
    for (const auto& row : FRAME_LENGTHS)
        by_byte[row.first] = row.length;
    return by_byte;
}();

constexpr std::uint8_t STATUS_RECORD = 0x01;
constexpr std::size_t STATUS_FLAGS_AT = 2;

}  // namespace

std::optional<std::size_t> base_frame_length(std::uint8_t first, Dialect dialect) {
    const auto length = LENGTH_BY_FIRST_BYTE[first][static_cast<std::size_t>(dialect)];
    if (length == NONE)
        return std::nullopt;
    return length;
}

void Framer::push(std::span<const std::uint8_t> bytes) {
    // Handing out a frame only advances start_; the consumed prefix is dropped here once it is
    // at least as long as what still waits, so every byte is moved a bounded number of times.
    if (start_ > 0 && start_ >= buffered()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

NextFrame Framer::next_frame() {
    const std::span<const std::uint8_t> pending(buf_.data() + start_, buffered());
    if (pending.empty())
        return {};

    auto length = base_frame_length(pending[0], dialect_);
    if (!length) {
        // Nothing after an unknown byte can be delimited either, so it all goes together.
        NextFrame unknown{NextFrame::Unknown, {pending.begin(), pending.end()}};
        buf_.clear();
        start_ = 0;
        return unknown;
    }
    if (pending[0] == STATUS_RECORD) {
        if (pending.size() <= STATUS_FLAGS_AT)
            return {};
        if (status_carries_delay(pending[STATUS_FLAGS_AT]))
            *length += DELAY_WORD_LENGTH;
    }
    if (pending.size() < *length)
        return {};

    NextFrame frame{NextFrame::Frame, {pending.begin(), pending.begin() + *length}};
    start_ += *length;
    if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    }
    return frame;
}

}  // namespace kavrel::proto
