// One change the page makes to one unit, as it sends it:
//
//     {"type": "mute", "value": true}      {"type": "identify"}      ["delay", 48000]
//
// read_action turns the page's JSON into an Action or says what is wrong with it; nothing from
// the page reaches a unit unread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "gui/backend/json_read.hpp"

namespace kavrel::gui {

namespace action {
struct Channel {
    std::uint8_t value;
};
struct Tpc {
    std::int8_t value;
};
struct Delay {
    std::uint32_t value;  // samples at 48 kHz; more than the longest delay is sent as that
};
struct DelayActive {
    bool value;
};
struct Mute {
    bool value;
};
struct Zone {
    std::uint8_t value;  // zone code; 5 and above pass on as that code
};
struct RxAttenuator {
    bool value;
};
struct AutoReboot {
    bool value;
};
struct Identify {};
struct Unlink {};
struct LinkingMode {
    bool value;
};
struct Dravel {
    bool value;
};
struct Reboot {};
}  // namespace action

using Action =
    std::variant<action::Channel, action::Tpc, action::Delay, action::DelayActive, action::Mute,
                 action::Zone, action::RxAttenuator, action::AutoReboot, action::Identify,
                 action::Unlink, action::LinkingMode, action::Dravel, action::Reboot>;

// The action the page's `action` argument holds, or a description of what is wrong with it:
// "unknown variant `Mute`, expected one of `channel`, ...", "invalid value: integer `300`,
// expected u8", "missing field `value`".
std::expected<Action, std::string> read_action(const Json& json);

}  // namespace kavrel::gui
