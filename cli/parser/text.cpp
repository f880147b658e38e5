/*
 * Builds the plain text of the command-line layer from a tree of CommandDef and Arg values.
 * with_help completes the tree first; resolve then turns typed names into a chain of pointers from
 * the root to one command, and the usage, help and error builders work from that chain. accepted
 * decides which arguments count for the command at its end, so the usage line and the help tables
 * list the same ones. Chains and argument lists point into the tree, which must stay alive and
 * unchanged while they are in use.
 */
#include "cli/parser/text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/text.hpp"

namespace kavrel::cli::parser::text {

namespace {

constexpr std::string_view HELP_ABOUT = "Print this message or the help of the given subcommand(s)";

struct Row {
    std::string left;
    std::string right;
};

// With no rows the title and its blank line are left out too, so callers may pass empty tables.
void add_section(std::string& out, std::string_view title, const std::vector<Row>& rows) {
    if (rows.empty()) {
        return;
    }
    std::size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, row.left.size());
    }
    out += fmt::format("\n{}:\n", title);
    for (const auto& row : rows) {
        auto line = fmt::format("  {:<{}}  {}", row.left, width, row.right);
        // A row with no right-hand text would end in padding and the column gap. With width 6,
        // "help" and an empty text give "  help" plus four blanks, which are cut here.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line;
        out += '\n';
    }
}

// The help text and what the parser adds to it: environment, default, possible values.
std::string describe(const Arg& arg) {
    // Only the parts that exist are collected, so the join puts single blanks between them and
    // none at the ends. Help "Wait time" with the default "5" gives "Wait time [default: 5]".
    std::vector<std::string> parts;
    if (!arg.help.empty()) {
        parts.push_back(arg.help);
    }
    if (!arg.env.empty()) {
        parts.push_back(fmt::format("[env: {}]", arg.env));
    }
    if (!arg.defaults.empty() && arg.show_default) {
        parts.push_back(fmt::format("[default: {}]", fmt::join(arg.defaults, " ")));
    }
    if (!arg.possible_values.empty()) {
        parts.push_back(fmt::format("[possible values: {}]", fmt::join(arg.possible_values, ", ")));
    }
    return fmt::format("{}", fmt::join(parts, " "));
}

// The option column: short options line up under short options, long ones under long ones.
std::string option_left(const Arg& arg) {
    // The four blanks are as wide as "-v, ", which keeps the long names in one column.
    std::string left = arg.short_name != 0 ? fmt::format("-{}, ", arg.short_name) : "    ";
    left += "--" + arg.long_name;
    if (arg.kind == Arg::Kind::Value) {
        left += fmt::format(" <{}>", arg.value_name);
    } else if (arg.kind == Arg::Kind::Count) {
        left += "...";
    }
    return left;
}

}  // namespace

// Works on its own copy, children first, so the help command added at a level is not itself
// visited. Run it once per tree: a second pass would append another help entry at each level. It
// must also run before any chain is taken, because push_back can move the subcommands that a chain
// points to.
CommandDef with_help(CommandDef root) {
    for (auto& sub : root.subcommands) {
        sub = with_help(std::move(sub));
    }
    if (!root.subcommands.empty()) {
        CommandDef help;
        help.name = "help";
        help.about = std::string(HELP_ABOUT);
        help.is_help = true;
        help.args.push_back(Arg{.id = "command",
                                .value_name = "COMMAND",
                                .positional = true,
                                .multiple = true,
                                .help = "The subcommand whose help to print"});
        root.subcommands.push_back(std::move(help));
    }
    return root;
}

// Goes down one level per name and gives up at the first name with no exact match. No names at all
// give a chain holding just the root, so a resolved chain is never empty; the other functions rely
// on that when they call back().
std::optional<Chain> resolve(const CommandDef& root, std::span<const std::string> names) {
    Chain chain{&root};
    for (const auto& name : names) {
        const auto& subs = chain.back()->subcommands;
        const auto it = std::find_if(subs.begin(), subs.end(),
                                     [&](const CommandDef& c) { return c.name == name; });
        if (it == subs.end()) {
            return std::nullopt;
        }
        // The address of the element in the tree, not of a copy.
        chain.push_back(&*it);
    }
    return chain;
}

// Only the root's global arguments are inherited; a global one on a command in between is not
// looked at.
std::vector<const Arg*> accepted(const Chain& chain) {
    std::vector<const Arg*> out;
    for (const auto& arg : chain.back()->args) {
        out.push_back(&arg);
    }
    // For the root itself the loop above has already added its global arguments, and a second pass
    // would list them twice. Help commands show their own arguments alone.
    if (chain.size() > 1 && !chain.back()->is_help) {
        for (const auto& arg : chain.front()->args) {
            if (arg.global) {
                out.push_back(&arg);
            }
        }
    }
    return out;
}

std::string display(const Arg& arg) {
    if (arg.positional) {
        const auto name = arg.required ? fmt::format("<{}>", arg.value_name)
                                       : fmt::format("[{}]", arg.value_name);
        return arg.multiple ? name + "..." : name;
    }
    std::string out = arg.short_name != 0 ? fmt::format("-{}, ", arg.short_name) : "";
    out += "--" + arg.long_name;
    if (arg.kind == Arg::Kind::Value) {
        out += fmt::format(" <{}>", arg.value_name);
    }
    return out;
}

std::string shown(std::string_view value) {
    return client::lossy_utf8(value);
}

// Writes the path of names, the options, the positionals and last the subcommand slot. For the
// chain root, set, mute with a required positional STATE on mute, the result is "kavrel set
// <TARGET> mute [OPTIONS] <STATE>".
std::string usage(const Chain& chain, std::string_view program) {
    const CommandDef& command = *chain.back();
    // A parent's positionals stand before its subcommand's name ("kavrel set <TARGET> mute"),
    // so a usage line is a command line that can work.
    std::string out(program);
    // Starts at 1 because the program name already stands for the root.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        out += ' ';
        out += chain[i]->name;
        // The last command's positionals come after its options, so they are left to the loops
        // below.
        if (i + 1 == chain.size()) {
            break;
        }
        for (const Arg& arg : chain[i]->args) {
            if (arg.positional) {
                out += ' ';
                out += display(arg);
            }
        }
    }
    const auto args = accepted(chain);
    // -h/--help always makes at least one optional option.
    out += " [OPTIONS]";
    for (const Arg* arg : args) {
        // Required options are spelled out, since "[OPTIONS]" alone would suggest that they can be
        // left out.
        if (!arg->positional && arg->required) {
            out += fmt::format(" --{} <{}>", arg->long_name, arg->value_name);
        }
    }
    for (const Arg* arg : args) {
        if (arg->positional) {
            out += ' ';
            out += display(*arg);
        }
    }
    if (!command.subcommands.empty()) {
        out += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    }
    return out;
}

std::string help_page(const Chain& chain, std::string_view program) {
    const CommandDef& command = *chain.back();
    std::string out;
    if (!command.about.empty()) {
        out += command.about + "\n\n";
    }
    out += fmt::format("Usage: {}\n", usage(chain, program));

    std::vector<Row> commands;
    for (const auto& sub : command.subcommands) {
        commands.push_back({sub.name, sub.about});
    }
    add_section(out, "Commands", commands);

    std::vector<Row> positionals;
    std::vector<Row> options;
    for (const Arg* arg : accepted(chain)) {
        if (arg->positional) {
            positionals.push_back({display(*arg), describe(*arg)});
        } else {
            options.push_back({option_left(*arg), describe(*arg)});
        }
    }
    // These two rows are written by hand because they are not in the list from accepted. The first
    // is added for every command, so the Options section is never empty.
    options.push_back({"-h, --help", "Print help"});
    if (!command.version.empty()) {
        options.push_back({"-V, --version", "Print version"});
    }
    add_section(out, "Arguments", positionals);
    add_section(out, "Options", options);

    if (!command.after_help.empty()) {
        out += "\n" + command.after_help + "\n";
    }
    return out;
}

std::string error_page(const Chain& chain, std::string_view program, std::string_view message) {
    // The message goes in as an argument and not as part of the format string, so braces in it are
    // printed as they stand.
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                       usage(chain, program));
}

}  // namespace kavrel::cli::parser::text
