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
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/spawn.hpp"

namespace kavrel::gui {

// The text of what a task threw.
using client::thrown_text;
using client::within;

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

}  // namespace kavrel::gui
