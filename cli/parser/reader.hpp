// The parser's checks made of the value readers; the Reader, which takes typed values out of one
// parsed level by argument id; and a level's subcommands as rows, each one's definition beside
// its reading. The parser has already checked every value, so a failure of the Reader means the
// definitions and the records disagree; the first one is kept and reported as an argument error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/parser/parser.hpp"
#include "cli/parser/values.hpp"

namespace kavrel::cli {

// A parser check made of one of the value readers.
template <typename T>
parser::Check check_with(Parsed<T> (*parse)(std::string_view)) {
    return [parse](std::string_view text) -> std::optional<std::string> {
        auto parsed = parse(text);
        if (parsed) {
            return std::nullopt;
        }
        return parsed.error();
    };
}

// A word outside a value list needs no reason: the error lists the words.
template <typename E>
parser::Check check_word() {
    return [](std::string_view text) -> std::optional<std::string> {
        if (parse_word<E>(text)) {
            return std::nullopt;
        }
        return std::string();
    };
}

// The on or off a command turns a thing to: "STATE", positional and required.
inline parser::Arg state_arg() {
    return {.id = "state",
            .value_name = "STATE",
            .positional = true,
            .required = true,
            .possible_values = words<OnOff>(),
            .check = check_word<OnOff>()};
}

// A record field's default as the parser's default text, which the help shows and the Reader
// reads back: the default stays written once, in the record.
template <typename T>
std::vector<std::string> default_text(const T& value) {
    if constexpr (std::is_arithmetic_v<T>) {
        return {fmt::format("{}", value)};
    } else if constexpr (requires { ValueList<T>::words; }) {
        return {std::string(word(value))};
    } else if constexpr (requires { value.to_string(); }) {
        return {value.to_string()};
    } else if constexpr (requires { value.begin(); }) {
        std::vector<std::string> out;
        for (const auto& each : value) {
            out.push_back(default_text(each).front());
        }
        return out;
    } else {
        return {std::string(to_string(value))};
    }
}

class Reader;

// Why a reading failed, and where: the names of the levels from the reader's own down to the
// one that failed (none: the reader's own level).
struct Failure {
    std::vector<std::string> path;
    std::string message;
};

// One subcommand of a level: its definition, and how its parsed level becomes its part of the
// record (Value, the variant of the level's records).
template <typename Value>
struct Row {
    parser::CommandDef def;
    std::function<Value(Reader& in)> read;
};

class Reader {
  public:
    // `below` holds the levels under this one, the chosen subcommand's first.
    explicit Reader(const parser::Level& level, std::span<const parser::Level> below = {})
        : level_(level), below_(below) {}

    const std::string& name() const { return level_.name; }
    const std::optional<Failure>& failure() const { return failure_; }

    std::string text(std::string_view id) {
        auto value = level_.value(id);
        if (!value) {
            missing(id);
            return {};
        }
        return std::move(*value);
    }
    std::optional<std::string> maybe_text(std::string_view id) const { return level_.value(id); }
    std::vector<std::string> texts(std::string_view id) const { return level_.all(id); }
    bool flag(std::string_view id) const { return level_.count(id) > 0; }
    std::size_t count(std::string_view id) const { return level_.count(id); }

    template <typename T>
    std::optional<T> maybe(std::string_view id, Parsed<T> (*parse)(std::string_view)) {
        const auto value = level_.value(id);
        if (!value) {
            return std::nullopt;
        }
        return take(id, *value, parse);
    }

    template <typename T>
    T value(std::string_view id, Parsed<T> (*parse)(std::string_view), T fallback) {
        if (!level_.value(id)) {
            missing(id);
            return fallback;
        }
        return maybe(id, parse).value_or(fallback);
    }

    // The value into a record's field; without one (the definition and the record disagree)
    // the field keeps its default.
    template <typename T>
    void value_into(T& field, std::string_view id, Parsed<T> (*parse)(std::string_view)) {
        field = value(id, parse, std::move(field));
    }

    template <typename E>
    std::optional<E> maybe_word(std::string_view id) {
        return maybe<E>(id, &read_word<E>);
    }

    template <typename E>
    E word(std::string_view id) {
        return value<E>(id, &read_word<E>, E{});
    }

    template <typename E>
    std::vector<E> words(std::string_view id) {
        std::vector<E> out;
        for (const auto& text : level_.all(id)) {
            if (auto value = take<E>(id, text, &read_word<E>)) {
                out.push_back(*value);
            }
        }
        return out;
    }

    void fail(std::string message) { fail_at({{}, std::move(message)}); }

    // The record of the subcommand chosen below this level, read by its row.
    template <typename Value>
    Value below(const std::vector<Row<Value>>& rows);

  private:
    template <typename E>
    static Parsed<E> read_word(std::string_view text) {
        if (auto value = parse_word<E>(text)) {
            return *value;
        }
        return std::unexpected(std::string("not one of the possible values"));
    }

    template <typename T>
    std::optional<T> take(std::string_view id, std::string_view text,
                          Parsed<T> (*parse)(std::string_view)) {
        auto parsed = parse(text);
        if (!parsed) {
            fail(fmt::format("invalid value for {}: {}", id, parsed.error()));
            return std::nullopt;
        }
        return *parsed;
    }

    void missing(std::string_view id) {
        fail(fmt::format("the following required argument was not provided: {}", id));
    }

    void fail_at(Failure failure) {
        if (!failure_) {
            failure_ = std::move(failure);
        }
    }

    const parser::Level& level_;
    std::span<const parser::Level> below_;
    std::optional<Failure> failure_;
};

// The definitions of the rows, in their order, as a command's subcommands.
template <typename Value>
std::vector<parser::CommandDef> definitions(const std::vector<Row<Value>>& rows) {
    std::vector<parser::CommandDef> out;
    for (const auto& row : rows) {
        out.push_back(row.def);
    }
    return out;
}

// The record of the path's first level, read by the row of its name; the levels after it are
// those of its own subcommands.
template <typename Value>
std::expected<Value, Failure> read_row(const std::vector<Row<Value>>& rows,
                                       std::span<const parser::Level> path) {
    if (path.empty()) {
        return std::unexpected(Failure{{}, "a subcommand is required but one was not provided"});
    }
    const auto& level = path.front();
    const auto row = std::ranges::find(rows, level.name, [](const auto& r) { return r.def.name; });
    if (row == rows.end()) {
        return std::unexpected(
            Failure{{}, fmt::format("the subcommand '{}' wasn't recognized", level.name)});
    }
    Reader in(level, path.subspan(1));
    auto value = row->read(in);
    if (auto failure = in.failure()) {
        failure->path.insert(failure->path.begin(), level.name);
        return std::unexpected(std::move(*failure));
    }
    return value;
}

template <typename Value>
Value Reader::below(const std::vector<Row<Value>>& rows) {
    if (below_.empty()) {
        fail("a subcommand is required but one was not provided");
        return {};
    }
    auto value = read_row(rows, below_);
    if (!value) {
        fail_at(std::move(value.error()));
        return {};
    }
    return std::move(*value);
}

}  // namespace kavrel::cli
