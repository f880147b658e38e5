// Our layer over CLI11. A command line is described as data (CommandDef and Arg); the layer hands
// CLI11 the tokenising (long and short options, "--opt=value", stacked "-vv", subcommands,
// positionals) and does the rest itself, the way this tool wants it:
//
// - global options are accepted at every level and shown in every help page;
// - a `help` subcommand wherever there are subcommands;
// - a command that needs a subcommand and gets no arguments at all shows its help (as an error);
// - values are checked by our readers: value lists matched exactly, numbers range-checked,
//   text refused unless it is UTF-8; the error names the argument with its value name, lists
//   a list's words and shows the usage;
// - environment variables and defaults fill what the command line left out; the help names a
//   variable but never shows its value.
//
// The outcome is the matched values by argument id, or the text to print (help, version or an
// argument error) and where.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavrel::cli::parser {

// Nothing when the text is a good value, else why not ("expected a whole number from 0 to 255").
using Check = std::function<std::optional<std::string>(std::string_view text)>;

struct Arg {
    enum class Kind : unsigned char {
        Flag,   // no value; given or not
        Count,  // no value; counts its occurrences
        Value,  // takes one value per occurrence
    };

    std::string id = {};          // the record field it fills: "no_names"
    std::string long_name = {};   // "no-names"; empty for a positional
    char short_name = 0;          // 'v'; 0 for none
    std::string value_name = {};  // "TARGET"; empty for flags
    Kind kind = Kind::Value;
    bool positional = false;
    bool multiple = false;  // repeatable option, or a positional that takes every further word
    bool required = false;
    bool global = false;  // accepted and shown at every level below the root as well
    std::vector<std::string> defaults = {};
    bool show_default = true;
    std::string env = {};  // environment variable that supplies the value when it is not given
    bool secret = false;
    // A file path: any bytes the system gives. Every other value must be UTF-8.
    bool any_bytes = false;
    // A positional value may start with '-' (a negative number); for every other positional
    // such a word is an option the command does not have.
    bool negative_numbers = false;
    std::string help = {};
    std::vector<std::string> possible_values = {};  // shown in help and in errors
    std::vector<std::string> conflicts = {};        // ids of arguments of the same command
    Check check = {};                               // absent: any text
};

// The one unit address a command acts on: "TARGET", positional and required.
inline Arg target_arg() {
    return {.id = "target", .value_name = "TARGET", .positional = true, .required = true};
}

struct CommandDef {
    std::string name = {};
    std::string about = {};
    std::string after_help = {};
    std::string version = {};  // root only: adds -V/--version
    std::vector<Arg> args = {};
    std::vector<CommandDef> subcommands = {};
    bool subcommand_required = false;
    bool is_help = false;  // the help subcommand the layer adds
};

// The matched values of one command of the path.
struct Level {
    std::string name;
    // Every value of an argument in the order given; else the environment's, else the defaults.
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    // How often each flag was given.
    std::map<std::string, std::size_t, std::less<>> counts;

    // The last value, or nothing.
    std::optional<std::string> value(std::string_view id) const;
    std::vector<std::string> all(std::string_view id) const;
    std::size_t count(std::string_view id) const;
};

struct Matches {
    // The root first, then the chosen subcommand of each level. The global options are all in
    // the root's level, wherever they were given.
    std::vector<Level> path;
};

// Text for the user: help and the version on standard output with status 0, an argument error
// (and the help shown in its place) on standard error with status 2.
struct Output {
    std::string text;
    bool error = false;

    int status() const { return error ? 2 : 0; }
};

using Outcome = std::variant<Matches, Output>;

// Parses the process arguments, the program path first (its file name is the name the texts
// show).
Outcome parse(CommandDef root, std::span<const std::string> args);

// An argument error found after parsing, formatted against the command at `path` (subcommand
// names below the root).
Output error(const CommandDef& root, std::string_view program, std::span<const std::string> path,
             std::string_view message);

// The help page of the command at `path`.
std::string help(const CommandDef& root, std::string_view program,
                 std::span<const std::string> path);

// The file-name part of a program path.
std::string program_name(std::string_view path);

}  // namespace kavrel::cli::parser
