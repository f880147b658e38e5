/*
 * Turns a tree of command definitions and a word list into matched values or a page of text to
 * print. CLI11 only splits the words. Apps for the commands on the typed path are filled in as
 * parsing enters them, and the entered path is recorded in order. Afterwards the path is walked:
 * command-line values are checked and stored, gaps are filled from the environment or defaults,
 * then required arguments and subcommands are checked. CLI11's exceptions are turned into help,
 * version or error pages. The free functions at the end look up matched values and build the same
 * pages without a parse.
 */
#include "cli/parser/parser.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/parser/text.hpp"
#include "cli/parser/values.hpp"

namespace kavrel::cli::parser {

namespace {

using text::Chain;

// One command of the definition with the CLI11 app built for it.
struct Node {
    // The definitions from the root down to this command. They point into the parser's own
    // definition tree, which must not change or move while nodes exist.
    Chain chain;
    // Not owned: the root's app is a member of the parser, a subcommand's belongs to the CLI11 app
    // above it.
    CLI::App* app = nullptr;
    // Each definition beside the CLI11 option made for it; empty until parsing enters the command.
    std::vector<std::pair<const Arg*, CLI::Option*>> options;
    // Held by pointer because the pre-parse hooks and the entered path keep node addresses, which
    // must survive growth of this vector.
    std::vector<std::unique_ptr<Node>> children;
};

// Thrown from CLI11's pre-parse hook: a command that needs a subcommand got no arguments.
struct HelpInstead {};

// CLI11 reads a list positional's value "[a,b]" as a list of its own syntax, so "[::1]" would
// arrive as "::1". A word is handed over with MARK after it when it ends in ']' or in MARK, and
// every word read back loses one trailing MARK, which gives back exactly what was typed.
constexpr char MARK = '\x01';

// "[::1]" becomes "[::1]" plus MARK, so it no longer ends in a bracket. A typed trailing MARK is
// doubled, since unescaped() takes one off again.
std::string escaped(std::string word) {
    if (!word.empty() && (word.back() == ']' || word.back() == MARK)) {
        word.push_back(MARK);
    }
    return word;
}

// Must be applied exactly once to a word read back; a second pass could eat a MARK the user typed.
std::string unescaped(std::string word) {
    if (!word.empty() && word.back() == MARK) {
        word.pop_back();
    }
    return word;
}

// CLI11's own messages may quote an escaped word.
std::string without_marks(std::string text) {
    // Drops MARK anywhere in the text, because the quoted word may stand in the middle of a
    // message. This is for display only; values go through unescaped().
    std::erase(text, MARK);
    return text;
}

// Good for one parse: entering a command adds options to its app and grows the entered path, and
// neither is reset. An object must also stay where it was built, as the hooks hold `this` and the
// top node points at members.
class Parser {
  public:
    // The app's initialiser reads root_, the member, not the moved-from parameter; this relies on
    // root_ being declared before app_.
    Parser(CommandDef root, std::string program)
        : root_(text::with_help(std::move(root))),
          program_(std::move(program)),
          app_(root_.about, root_.name) {
        top_.chain = {&root_};
        top_.app = &app_;
        announce(top_);
        if (!root_.version.empty()) {
            // Triggering while parsing prints the version as soon as the flag is read, before
            // later words can raise an error.
            app_.set_version_flag("-V,--version", root_.version, "Print version")
                ->trigger_on_parse();
        }
    }

    Outcome parse(std::span<const std::string> args) {
        std::vector<std::string> reversed;
        // CLI11 takes a word vector in reverse order. Index 0 is the program path and is left out:
        // {"kavrel", "a", "b"} gives {"b", "a"}. An empty list or a lone program path gives no
        // words.
        for (std::size_t i = args.size(); i > 1; --i) {
            reversed.push_back(escaped(args[i - 1]));
        }
        // The specific CLI11 exceptions all derive from ParseError, so its handler has to come
        // last or it would swallow help, version and the reworded errors.
        try {
            app_.parse(std::move(reversed));
        } catch (const HelpInstead&) {
            // The hook records the command before it throws, so current() is the one that lacked
            // its subcommand. The page counts as an error, unlike help that was asked for.
            return Output{text::help_page(current().chain, program_), true};
        } catch (const CLI::CallForHelp&) {
            const Node* asker = help_asker();
            return Output{text::help_page((asker != nullptr ? *asker : current()).chain, program_),
                          false};
        } catch (const CLI::CallForVersion&) {
            return Output{fmt::format("{} {}\n", root_.name, root_.version), false};
        } catch (const CLI::ExtrasError&) {
            return extras_error();
        } catch (const CLI::ArgumentMismatch& e) {
            return missing_value(e.what());
        } catch (const CLI::ParseError& e) {
            return fail(current(), without_marks(e.what()));
        }
        return finish();
    }

  private:
    // Makes a command's app ready to be entered. Its arguments and subcommands are added only
    // when parsing enters it: a run pays for the commands on its path, not for all of them.
    void announce(Node& node) {
        // At most one subcommand per level, so that a later word that happens to be a command
        // name is a positional value; whether one is required is checked after parsing.
        node.app->require_subcommand(0, node.chain.back()->subcommands.empty() ? 0 : 1);
        // The order matters: the options must exist before CLI11 reads the next word, and the node
        // must be on the path before the throw, so that the page shown is its own. `remaining` is
        // the number of words after the command's name. With options but no subcommand it is not
        // zero, and finish() reports the gap instead. A -h given further up suppresses the throw,
        // so that request is answered as ordinary help.
        node.app->preparse_callback([this, &node](std::size_t remaining) {
            populate(node);
            entered_.push_back(&node);
            if (node.chain.back()->subcommand_required && remaining == 0 && !help_asker()) {
                throw HelpInstead{};
            }
        });
    }

    void populate(Node& node) {
        for (const Arg* arg : text::accepted(node.chain)) {
            node.options.emplace_back(arg, add(*node.app, *arg));
        }
        for (const auto& sub : node.chain.back()->subcommands) {
            // The hook registered by announce() refers to the heap object, so moving the pointer
            // into the list afterwards leaves it valid.
            auto child = std::make_unique<Node>();
            child->chain = node.chain;
            child->chain.push_back(&sub);
            // Takes the -h/--help of its parent.
            child->app = node.app->add_subcommand(sub.name, sub.about);
            announce(*child);
            node.children.push_back(std::move(child));
        }
    }

    static CLI::Option* add(CLI::App& app, const Arg& arg) {
        // Short name 'v' and long name "verbose" give "-v,--verbose". A positional ignores this
        // string and registers under its id, which CLI11 takes as positional because it has no
        // dashes.
        const std::string names =
            (arg.short_name != 0 ? fmt::format("-{},", arg.short_name) : "") + "--" + arg.long_name;
        if (arg.kind != Arg::Kind::Value) {
            return app.add_flag(names);
        }
        CLI::Option* option = arg.positional ? app.add_option(arg.id) : app.add_option(names);
        // A repeatable positional may take no words at all; whether it is required is decided in
        // check_required(). Anything else takes exactly one word per occurrence, so in "--opt a b"
        // the b is left for a positional.
        if (arg.positional && arg.multiple) {
            option->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args(true);
        } else {
            option->expected(1)->allow_extra_args(false);
        }
        // Keeps the values of repeated occurrences instead of raising an error; Level::value()
        // later picks the last.
        return option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }

    // The command parsing is in.
    const Node& current() const { return entered_.empty() ? top_ : *entered_.back(); }

    // The first command on the path whose -h/--help was given.
    const Node* help_asker() const {
        // Goes from the root down, so with -h at two levels the outer command's page is shown.
        for (const Node* node : entered_) {
            if (node->app->get_help_ptr() != nullptr && node->app->get_help_ptr()->count() > 0) {
                return node;
            }
        }
        return nullptr;
    }

    Output fail(const Node& node, std::string_view message) const {
        return Output{text::error_page(node.chain, program_, message), true};
    }

    Output extras_error() const {
        // Starts at the deepest command and reports only the first leftover word found.
        // remaining(false) leaves out the extras of subcommands, so the word is charged to the
        // command that holds it.
        for (auto it = entered_.rbegin(); it != entered_.rend(); ++it) {
            const auto extras = (*it)->app->remaining(false);
            if (extras.empty()) {
                continue;
            }
            const auto word = unescaped(extras.front());
            // A lone "-" is not option-like. Where subcommands exist, "foo" is reported as an
            // unrecognized subcommand but "--foo" as an unexpected argument.
            const bool option_like = word.size() > 1 && word.front() == '-';
            if (!option_like && !(*it)->chain.back()->subcommands.empty()) {
                return fail(**it, fmt::format("unrecognized subcommand '{}'", text::shown(word)));
            }
            return fail(**it, fmt::format("unexpected argument '{}' found", text::shown(word)));
        }
        return fail(current(), "unexpected argument found");
    }

    // CLI11 says "--dialect: 1 required DIALECT missing"; the option's name comes first.
    Output missing_value(std::string_view what) const {
        // Without a colon the whole message is taken as the name; it then matches no argument and
        // falls through to the plain message below.
        const auto name = what.substr(0, what.find(':'));
        for (auto it = entered_.rbegin(); it != entered_.rend(); ++it) {
            for (const auto& [arg, option] : (*it)->options) {
                const bool match =
                    (!arg->positional && name == "--" + arg->long_name) ||
                    (arg->short_name != 0 && name == fmt::format("-{}", arg->short_name)) ||
                    name == arg->id;
                if (match) {
                    return fail(**it,
                                fmt::format("a value is required for '{}' but none was supplied",
                                            text::display(*arg)));
                }
            }
        }
        return fail(current(), what);
    }

    // Why a value is refused, or nothing.
    static std::optional<std::string> refuse(const Arg& arg, std::string_view value,
                                             bool from_command_line) {
        const auto where = text::display(arg);
        // Applies only to typed words: the environment and defaults may supply a value with a
        // leading dash. "-5" is refused unless the argument allows negative numbers, while "-"
        // alone passes.
        if (from_command_line && arg.positional && !arg.negative_numbers && value.size() > 1 &&
            value.front() == '-') {
            return fmt::format("unexpected argument '{}' found", text::shown(value));
        }
        std::optional<std::string> reason;
        // The encoding comes first, so a check sees text that is not UTF-8 only for arguments that
        // accept any bytes.
        if (!arg.any_bytes && !is_utf8(value)) {
            reason = "invalid UTF-8";
        } else if (arg.check) {
            reason = arg.check(value);
        }
        if (!reason) {
            return std::nullopt;
        }
        // A secret is never repeated back, not even when it is wrong.
        auto message = arg.secret
                           ? fmt::format("invalid value for '{}'", where)
                           : fmt::format("invalid value '{}' for '{}'", text::shown(value), where);
        // An empty reason still means refused; it only adds no explanation, as for word lists,
        // whose words follow below.
        if (!reason->empty()) {
            message += ": " + *reason;
        }
        if (!arg.possible_values.empty()) {
            message +=
                fmt::format("\n  [possible values: {}]", fmt::join(arg.possible_values, ", "));
        }
        return message;
    }

    Outcome help_topics(const Node& help) const {
        // The help subcommand always sits below another command, so there are at least two
        // entries. Topics are looked up relative to the command above it.
        const Node& base = *entered_[entered_.size() - 2];
        std::vector<std::string> names;
        // Skips the root, since resolve() takes names below it. "kavrel unit help show" starts
        // with {"unit"} and grows to {"unit", "show"}.
        for (std::size_t i = 1; i < base.chain.size(); ++i) {
            names.push_back(base.chain[i]->name);
        }
        for (const auto& [arg, option] : help.options) {
            for (const auto& result : option->results()) {
                const auto topic = unescaped(result);
                names.push_back(topic);
                // Checked after each added word, so the error names the first unknown topic and
                // the final lookup cannot come back empty.
                if (!text::resolve(root_, names)) {
                    return fail(help,
                                fmt::format("unrecognized subcommand '{}'", text::shown(topic)));
                }
            }
        }
        return Output{text::help_page(*text::resolve(root_, names), program_), false};
    }

    // Needs a parse that ended without an exception, when at least the root has been entered. Help
    // topics are handled first, so that missing arguments do not get in the way of help.
    Outcome finish() const {
        if (entered_.back()->chain.back()->is_help) {
            return help_topics(*entered_.back());
        }
        Matches matches;
        for (const Node* node : entered_) {
            matches.path.push_back(Level{node->chain.back()->name, {}, {}});
        }
        // This reference points into the path vector, so no level may be added from here on.
        Level& top = matches.path.front();
        // All levels are collected before anything is filled in, otherwise a root default could
        // land ahead of a global value typed after a subcommand. Going from the root down also
        // makes the deepest value the last: "--x a sub --x b" stores {"a", "b"}, and value() gives
        // "b".
        for (std::size_t i = 0; i < entered_.size(); ++i) {
            const Node& node = *entered_[i];
            Level& level = matches.path[i];
            if (auto failure = collect(node, level, top)) {
                return fail(node, *failure);
            }
        }
        // What the command line left out comes from the environment, else from the defaults.
        for (std::size_t i = 0; i < entered_.size(); ++i) {
            const Node& node = *entered_[i];
            for (const auto& [arg, option] : node.options) {
                // Global arguments share the root's level, so they are filled in the first round
                // alone.
                if (arg->global && i > 0) {
                    continue;
                }
                if (auto failure = fill(node, *arg, arg->global ? top : matches.path[i])) {
                    return fail(node, *failure);
                }
            }
        }
        // Runs after filling, so a value from the environment or a default satisfies a required
        // argument.
        for (std::size_t i = 0; i < entered_.size(); ++i) {
            if (auto failure = check_required(*entered_[i], matches.path[i], top)) {
                return fail(*entered_[i], *failure);
            }
        }
        const Node& last = *entered_.back();
        // Reached when the command got some words, such as options, but no subcommand; with no
        // words at all the hook has already shown the help.
        if (last.chain.back()->subcommand_required) {
            std::vector<std::string> names;
            for (const auto& sub : last.chain.back()->subcommands) {
                names.push_back(sub.name);
            }
            return fail(last, fmt::format("a subcommand is required but one was not provided\n"
                                          "  [subcommands: {}]",
                                          fmt::join(names, ", ")));
        }
        return matches;
    }

    // Takes the command line's values of one command into its level (the global ones into the
    // root's), checking each.
    static std::optional<std::string> collect(const Node& node, Level& level, Level& top) {
        for (const auto& [arg, option] : node.options) {
            Level& into = arg->global ? top : level;
            if (arg->kind != Arg::Kind::Value) {
                for (const auto& result : option->results()) {
                    // CLI11 lets a flag carry a value ("--trace=0"); this tool's flags take none.
                    if (result != "true") {
                        return fmt::format(
                            "unexpected value '{}' for '--{}' found; no more were expected",
                            text::shown(unescaped(result)), arg->long_name);
                    }
                }
                if (option->count() > 0) {
                    // Adds rather than assigns, because a global flag can occur at several levels:
                    // "-v sub -vv" counts 3.
                    into.counts[arg->id] += option->count();
                }
                continue;
            }
            for (const auto& result : option->results()) {
                auto value = unescaped(result);
                if (auto failure = refuse(*arg, value, true)) {
                    return failure;
                }
                into.values[arg->id].push_back(std::move(value));
            }
        }
        // A separate pass, after the values have been checked, so a bad value is reported before a
        // conflict. Only what was typed counts here; the environment and defaults never cause a
        // conflict error.
        for (const auto& [arg, option] : node.options) {
            if (!given(node, *arg)) {
                continue;
            }
            for (const auto& other : arg->conflicts) {
                const auto it =
                    std::find_if(node.options.begin(), node.options.end(),
                                 [&](const auto& entry) { return entry.first->id == other; });
                if (it != node.options.end() && given(node, *it->first)) {
                    return fmt::format("the argument '{}' cannot be used with '{}'",
                                       text::display(*arg), text::display(*it->first));
                }
            }
        }
        return std::nullopt;
    }

    // Compares addresses, not ids, so the argument must come from this same node's list.
    static bool given(const Node& node, const Arg& arg) {
        for (const auto& [a, option] : node.options) {
            if (a == &arg) {
                return option->count() > 0;
            }
        }
        return false;
    }

    static std::optional<std::string> fill(const Node& node, const Arg& arg, Level& level) {
        // A typed value replaces the environment and the defaults entirely; the sources are never
        // merged.
        if (arg.kind != Arg::Kind::Value || level.values.contains(arg.id)) {
            return std::nullopt;
        }
        if (!arg.env.empty()) {
            // A conflicting argument on the command line says this one is not wanted, so the
            // environment does not supply it either.
            const bool excluded = std::any_of(
                arg.conflicts.begin(), arg.conflicts.end(), [&](const std::string& other) {
                    return std::any_of(node.options.begin(), node.options.end(),
                                       [&](const auto& e) {
                                           return e.first->id == other && e.second->count() > 0;
                                       });
                });
            const char* value = std::getenv(arg.env.c_str());
            // A variable set to the empty string counts as unset. A usable one supplies a single
            // value, unsplit, and keeps the defaults out.
            if (value != nullptr && *value != '\0' && !excluded) {
                if (auto failure = refuse(arg, value, false)) {
                    return failure;
                }
                level.values[arg.id].emplace_back(value);
                return std::nullopt;
            }
        }
        // Defaults go through the same checks as other values. With no defaults, no map entry is
        // made, which is how check_required() recognises a missing argument.
        for (const auto& value : arg.defaults) {
            if (auto failure = refuse(arg, value, false)) {
                return failure;
            }
            level.values[arg.id].push_back(value);
        }
        return std::nullopt;
    }

    static std::optional<std::string> check_required(const Node& node, const Level& level,
                                                     const Level& top) {
        // Gathers every missing argument of the command, so the user sees them in one message, one
        // per line.
        std::vector<std::string> missing;
        for (const auto& [arg, option] : node.options) {
            const Level& from = arg->global ? top : level;
            if (arg->required && !from.values.contains(arg->id)) {
                missing.push_back("  " + text::display(*arg));
            }
        }
        if (missing.empty()) {
            return std::nullopt;
        }
        return fmt::format("the following required arguments were not provided:\n{}",
                           fmt::join(missing, "\n"));
    }

    // Declared ahead of app_, which is built from it; the chains of all nodes point into it.
    CommandDef root_;
    std::string program_;
    CLI::App app_;
    Node top_;
    // The commands entered so far, root first, appended by the hooks; index i here matches index i
    // of the resulting path.
    std::vector<const Node*> entered_;
};

}  // namespace

// With several values the last one wins, so a repeated option overrides its earlier occurrences.
std::optional<std::string> Level::value(std::string_view id) const {
    const auto it = values.find(id);
    if (it == values.end() || it->second.empty()) {
        return std::nullopt;
    }
    return it->second.back();
}

std::vector<std::string> Level::all(std::string_view id) const {
    const auto it = values.find(id);
    return it == values.end() ? std::vector<std::string>{} : it->second;
}

// Covers flags only; occurrences of arguments that take values are not counted here, so their ids
// give 0.
std::size_t Level::count(std::string_view id) const {
    const auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
}

Outcome parse(CommandDef root, std::span<const std::string> args) {
    // Worked out before root is moved into the parser, because its name stands in when there is no
    // program path.
    auto program = args.empty() ? root.name : program_name(args.front());
    try {
        Parser parser(std::move(root), std::move(program));
        return parser.parse(args);
    } catch (const std::exception& e) {
        // Only a definition CLI11 refuses gets here (two options of one name, say).
        return Output{fmt::format("error: {}\n", e.what()), true};
    }
}

Output error(const CommandDef& root, std::string_view program, std::span<const std::string> path,
             std::string_view message) {
    const auto full = text::with_help(root);
    // A path that does not resolve falls back to the root's page. The chain points into `full`,
    // which therefore has to outlive it.
    const auto chain = text::resolve(full, path).value_or(Chain{&full});
    return Output{text::error_page(chain, program, message), true};
}

std::string help(const CommandDef& root, std::string_view program,
                 std::span<const std::string> path) {
    const auto full = text::with_help(root);
    const auto chain = text::resolve(full, path).value_or(Chain{&full});
    return text::help_page(chain, program);
}

std::string program_name(std::string_view path) {
    // "/usr/bin/kavrel" gives "kavrel"; a path without a slash is returned whole, and one ending
    // in a slash gives an empty name.
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kavrel::cli::parser
