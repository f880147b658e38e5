// Small helpers for the back end's own tasks.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/error.hpp"
#include "client/spawn.hpp"

namespace kavrel::gui {

// The text of what a task threw.
using client::thrown_text;

// Logs what a task threw, as an error of the target kavrel::manager: "{what}: {text}".
std::function<void(std::exception_ptr)> log_thrown(std::string what);

// Starts `body` on a strand of `executor`; nothing waits for it or stops it. What it throws is
// logged with `what`.
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                    std::string what);

// Runs `work` as a task of its own on a strand of `executor` and waits for its result. What the
// work starts (a session's connection task) then belongs to that executor, not to the caller's
// task, and a caller that is aborted meanwhile leaves the work to finish on its own: the wait is
// not cancelled, and its result is dropped with the caller.
template <typename T>
boost::asio::awaitable<T> elsewhere(boost::asio::any_io_executor executor,
                                    boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    // co_spawn wants a result it can default-construct.
    auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(w);
    };
    auto spawned = asio::co_spawn(
        asio::make_strand(std::move(executor)), wrapped(std::move(work)),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    auto result = co_await std::move(spawned);
    co_return std::move(*result);
}

// Runs `work` against `limit`: its result, or nothing when the limit passed first. The limit
// winning cancels the work, and this waits for the work to end, so nothing of it is left
// running (a request to a Wi-Fi module). What the work throws is thrown here.
template <typename T>
boost::asio::awaitable<std::optional<T>> within(client::Duration limit,
                                                boost::asio::awaitable<T> work) {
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

}  // namespace kavrel::gui
