#include "cli/error.hpp"

#include <fmt/format.h>

namespace kavrel::cli {

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
    if (const auto* cause = std::get_if<client::Error>(&root_)) {
        // Its text already ends with its own cause's (an I/O or protocol error's): the cause
        // is not said a second time.
        out.push_back(cause->message());
    } else {
        out.push_back(std::get<std::string>(root_));
    }
    return out;
}

std::string Error::to_string() const {
    return fmt::format("{}", fmt::join(chain(), ": "));
}

}  // namespace kavrel::cli
