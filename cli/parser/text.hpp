// The texts of the command-line layer: help pages, usage lines and argument errors.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser/parser.hpp"

namespace kavrel::cli::parser::text {

// The commands from the root down to the one concerned.
using Chain = std::vector<const CommandDef*>;

// The root with a help subcommand added wherever there are subcommands.
CommandDef with_help(CommandDef root);

// The chain named by `names` below the root (which must have its help subcommands), or nothing.
std::optional<Chain> resolve(const CommandDef& root, std::span<const std::string> names);

// The arguments a command accepts: its own, then (below the root) the root's global ones.
std::vector<const Arg*> accepted(const Chain& chain);

// "--time <TIME>", "-v, --verbose", "<TARGET>", "[TARGETS]...", "<RECEIVERS>...".
std::string display(const Arg& arg);

// A value as the texts show it: invalid UTF-8 replaced.
std::string shown(std::string_view value);

std::string usage(const Chain& chain, std::string_view program);
std::string help_page(const Chain& chain, std::string_view program);
// "error: " and the message, the usage and a hint at --help.
std::string error_page(const Chain& chain, std::string_view program, std::string_view message);

}  // namespace kavrel::cli::parser::text
