// The set command's reading of its value: the checks a setting must pass for the unit at hand
// and the request it becomes, and the delay texts it understands.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/error.hpp"
#include "proto/command.hpp"
#include "proto/message.hpp"

namespace kavrel::cli::commands {

// The nine 5 GHz channels a unit can use, in every zone's plan.
inline constexpr std::array<std::uint8_t, 9> CHANNELS{36, 40, 44, 48, 149, 153, 157, 161, 165};
// The TPC steps anyone may ask for without --force.
inline constexpr std::int8_t TPC_MIN = -3;
inline constexpr std::int8_t TPC_MAX = 10;
// 3000 ms at 48 kHz.
inline constexpr std::uint32_t MAX_DELAY_SAMPLES = 144'000;
inline constexpr std::uint32_t MAX_DELAY_MS = 3000;

// The request a setting becomes for a unit with this status, or why it is refused.
struct SettingCommand {
    proto::Command command;
    // The unit follows a transmitter, whose channel it normally takes over.
    bool linked_note = false;
};
Result<SettingCommand> setting_command(const Setting& setting, const proto::Status& status,
                                       bool force);

// Samples at 48 kHz for a delay: a number (digits and a point) and a unit: none, "spl" or
// "samples", "s", "ms", "m" (metres of sound at 343 m/s) or "ft". Rounded half away from zero,
// at most 4294967295. Units are lower case.
Result<std::uint32_t> parse_delay(std::string_view text);

}  // namespace kavrel::cli::commands
