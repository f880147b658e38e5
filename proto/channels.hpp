// Which of the nine 5 GHz channels a zone permits, and with which transmit power steps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/types.hpp"

namespace kavrel::proto::channels {

// The nine 5 GHz channels a unit can use, in every zone's plan.
inline constexpr std::array<std::uint8_t, 9> CHANNELS{36, 40, 44, 48, 149, 153, 157, 161, 165};
// The widest range of TPC steps any channel permits.
inline constexpr std::int8_t TPC_MIN = -3;
inline constexpr std::int8_t TPC_MAX = 10;

struct ChannelInfo {
    std::uint8_t channel = 0;
    bool allowed = false;
    std::optional<std::string_view> note;
    // Lowest and highest permitted TPC step; absent when the channel's power is not adjustable.
    std::optional<std::pair<std::int8_t, std::int8_t>> tpc;

    friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// The nine channels in the order 36, 40, 44, 48, 149, 153, 157, 161, 165.
std::vector<ChannelInfo> channel_plan(Zone zone);
// Nothing when `channel` is not one of the nine.
std::optional<ChannelInfo> channel_info(Zone zone, std::uint8_t channel);

}  // namespace kavrel::proto::channels
