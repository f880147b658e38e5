// The demo: seven simulated units of a small stage system, each with its own simulated Wi-Fi
// module, on the loopback interface.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "client/sim.hpp"
#include "proto/types.hpp"
#include "proto/version.hpp"

namespace kavrel::gui {

struct DemoUnit {
    std::string_view name;
    proto::DeviceType kind;
    proto::InterfaceType interface;
    proto::Dialect::Value dialect;
    std::uint8_t channel;
    client::sim::SimLink follows;  // by position in the table
};

// Two transmitters: "Stage left" on 149 with two receivers and a repeater, "Drum riser" on 157
// with one receiver of the older dialect 3.0; "Spare" is an unlinked receiver speaking 2.0.
// clang-format off
inline constexpr std::array<DemoUnit, 7> DEMO_UNITS{{
    {"Stage left",       proto::DeviceType::Tx, proto::InterfaceType::Dante,  proto::Dialect::V4_0, 149, client::sim::SimLink::unlinked()},
    {"Wedge 1",          proto::DeviceType::Rx, proto::InterfaceType::Analog, proto::Dialect::V4_0, 149, client::sim::SimLink::to(0)},
    {"Wedge 2",          proto::DeviceType::Rx, proto::InterfaceType::Analog, proto::Dialect::V4_0, 149, client::sim::SimLink::to(0)},
    {"Balcony repeater", proto::DeviceType::Rp, proto::InterfaceType::Analog, proto::Dialect::V4_0, 149, client::sim::SimLink::to(0)},
    {"Drum riser",       proto::DeviceType::Tx, proto::InterfaceType::Analog, proto::Dialect::V4_0, 157, client::sim::SimLink::unlinked()},
    {"FOH rack",         proto::DeviceType::Rx, proto::InterfaceType::Aes,    proto::Dialect::V3_0, 157, client::sim::SimLink::to(4)},
    {"Spare",            proto::DeviceType::Rx, proto::InterfaceType::Analog, proto::Dialect::V2_0, 149, client::sim::SimLink::unlinked()},
}};
// clang-format on

// The one demo unit that also hears its transmitter through a repeater, and how well.
inline constexpr std::string_view REPEATER_PATH_UNIT = "Wedge 2";
inline constexpr std::uint8_t REPEATER_PATH_SIGNAL = 41;

// One simulator configuration per row, in table order, every listener (control and Wi-Fi
// module) on `bind`; none answers discovery.
std::vector<client::sim::SimUnitConfig> demo_configs(const client::Endpoint& bind);

}  // namespace kavrel::gui
