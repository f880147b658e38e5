// Starting tasks without letting what they throw escape into the event loop, where it would end
// the thread that runs it; and racing a task against a limit.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/error.hpp"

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

// Runs `work` against `limit`: its result, or nothing when the limit passed first. The limit
// winning cancels the work, and this waits for the work to end, so nothing of it is left
// running (a request to a Wi-Fi module). What the work throws is thrown here.
template <typename T>
boost::asio::awaitable<std::optional<T>> within(Duration limit, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    // The work and the limit meet on one strand, whatever threads the caller runs on.
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    asio::steady_timer timer(strand, limit);
    // Built before the co_await: GCC 12 destroys temporaries of the awaited expression twice.
    auto race = asio::experimental::make_parallel_group(
        asio::co_spawn(strand, std::move(work), asio::deferred), timer.async_wait(asio::deferred));
    auto [order, thrown, result, timer_error] = co_await std::move(race).async_wait(
        asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0) {
        co_return std::nullopt;
    }
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    co_return std::move(result);
}

}  // namespace kavrel::client
