// The parser's checks made of the value readers, and the Reader, which takes typed values out
// of one parsed level by argument id. The parser has already checked every value, so a failure
// of the Reader means the definitions and the records disagree; the first one is kept and
// reported as an argument error.
#pragma once

#include <cstddef>
#include <optional>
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

class Reader {
  public:
    explicit Reader(const parser::Level& level) : level_(level) {}

    const std::string& name() const { return level_.name; }
    const std::optional<std::string>& failure() const { return failure_; }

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

    void fail(std::string message) {
        if (!failure_) {
            failure_ = std::move(message);
        }
    }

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

    const parser::Level& level_;
    std::optional<std::string> failure_;
};

}  // namespace kavrel::cli
