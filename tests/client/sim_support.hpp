// What the simulator tests share: bytes from hex text (the scripted peer's reader), units of a
// kind, their MACs, and short simulator times on a clock that fixes the jitter.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/sim.hpp"
#include "client/text.hpp"
#include "tests/support/scripted_peer.hpp"

namespace kavrel::test {

using namespace std::chrono_literals;

// The jitter read off this clock is 2.
inline std::chrono::system_clock::time_point fixed_clock() {
    return std::chrono::system_clock::time_point(1002ms);
}

inline client::sim::SimOptions fast_options() {
    client::sim::SimOptions o;
    o.link_delay = 30ms;
    o.restart_delay = 20ms;
    o.report_interval = 40ms;
    o.wall_clock = fixed_clock;
    return o;
}

inline client::sim::SimUnitConfig unit(
    proto::DeviceType type, proto::Dialect dialect = proto::Dialect::V4_0,
    client::sim::SimLink link = client::sim::SimLink::first_tx()) {
    client::sim::SimUnitConfig c;
    c.device_type = type;
    c.dialect = dialect;
    c.link = link;
    return c;
}

inline client::sim::Mac mac(std::uint8_t nn) {
    return {0x02, 0x4B, 0x41, 0x56, 0x00, nn};
}

inline proto::LinkMac link_mac(std::uint8_t nn) {
    return {mac(nn)};
}

}  // namespace kavrel::test
