/*
 * Turns caught exceptions into text and starts detached tasks that report that text to a callback.
 * Both text functions rely on one helper and differ in their wording for a null pointer and an
 * unknown type.
 */
#include "client/spawn.hpp"

#include <optional>

#include <fmt/format.h>

namespace kavrel::client {

namespace {

// The exception's own text; nothing for an exception of unknown type.
std::optional<std::string> what_of(std::exception_ptr thrown) {
    // The pointer's type can only be learned by rethrowing. Callers rule out null first, because
    // rethrowing a null pointer is undefined.
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::string thrown_text(std::exception_ptr thrown) {
    if (!thrown) {
        return "nothing";
    }
    return what_of(std::move(thrown)).value_or("an exception of unknown type");
}

std::string internal_error_text(std::exception_ptr thrown) {
    const auto what = thrown ? what_of(std::move(thrown)) : std::nullopt;
    return what ? fmt::format("internal error: {}", *what) : "internal error";
}

void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::function<void(std::string)> thrown) {
    boost::asio::co_spawn(executor, std::move(task),
                          [thrown = std::move(thrown)](std::exception_ptr e) {
                              // The pointer is null when the task ended normally, so the callback
                              // runs only after a throw.
                              if (e) {
                                  thrown(thrown_text(std::move(e)));
                              }
                          });
}

}  // namespace kavrel::client
