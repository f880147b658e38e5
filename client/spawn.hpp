// Starting tasks without letting what they throw escape into the event loop, where it would end
// the thread that runs it.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace kavrel::client {

// The text of what a task threw: the exception's own text, or "an exception of unknown type".
std::string thrown_text(std::exception_ptr thrown);

// What a task threw, as the text of an error: "internal error: <its text>", or "internal error"
// for an exception of unknown type.
std::string internal_error_text(std::exception_ptr thrown);

// Starts `task` on `executor`; nothing waits for it. What it throws reaches `thrown` as its text.
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::function<void(std::string)> thrown);

// Starts `task` on `executor` and hands its result to `done`; what it throws reaches `done` as an
// error instead (R is a std::expected whose error is made from text).
template <typename R, typename Done>
void spawn_result(const boost::asio::any_io_executor& executor, boost::asio::awaitable<R> task,
                  Done done) {
    boost::asio::co_spawn(executor, std::move(task),
                          [done = std::move(done)](std::exception_ptr thrown, R result) mutable {
                              if (thrown) {
                                  using E = typename R::error_type;
                                  done(R(std::unexpected(E(internal_error_text(thrown)))));
                                  return;
                              }
                              done(std::move(result));
                          });
}

}  // namespace kavrel::client
