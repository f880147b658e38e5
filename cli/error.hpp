// The command line's error: a message of its own or a client-library Error (carried unchanged
// as the innermost cause), wrapped in context messages ("connecting to 10.0.0.5:10001"). It is
// printed once, as the messages from the outermost in, joined by ": ".
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "client/error.hpp"

namespace kavrel::cli {

class Error {
  public:
    explicit Error(std::string message) : root_(std::move(message)) {}
    Error(client::Error cause) : root_(std::move(cause)) {}

    // The same error inside one more context message.
    Error context(std::string message) && {
        contexts_.push_back(std::move(message));
        return std::move(*this);
    }

    // The messages from the outermost to the innermost: the contexts, then the root's message.
    std::vector<std::string> chain() const;
    // The chain joined by ": ".
    std::string to_string() const;

    // The client Error at the root, if there is one.
    const client::Error* cause() const { return std::get_if<client::Error>(&root_); }

  private:
    std::variant<std::string, client::Error> root_;
    std::vector<std::string> contexts_;  // innermost first
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace kavrel::cli
