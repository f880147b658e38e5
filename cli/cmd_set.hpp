// The set command's reading of its value: the checks a setting must pass for the unit at hand
// and the request it becomes, and the delay texts it understands.
#pragma once

#include <cstdint>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/error.hpp"
#include "proto/command.hpp"
#include "proto/message.hpp"

namespace kavrel::cli::commands {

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
