// Runs one coroutine to its end and hands back what it returned or rethrows what it threw.
//
//     const auto state = run(session.refresh());
//     run([&]() -> asio::awaitable<void> { ... });
//
// `run` gives the task an io_context of its own and returns once the task and everything it
// started (a session's connection task, a simulated unit's) have ended; `run_on` runs it on an
// executor that is already running, such as a pool the test keeps.
#pragma once

#include <chrono>
#include <concepts>
#include <future>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kavrel::test {

// The bound is generous: it only keeps a broken task from hanging the suite.
inline constexpr std::chrono::milliseconds RUN_BOUND{20'000};

template <typename T>
T run(boost::asio::awaitable<T> task, std::chrono::milliseconds bound = RUN_BOUND) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run_for(bound);
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error(
            fmt::format("the task did not finish within {} ms", bound.count()));
    }
    EXPECT_TRUE(io.stopped()) << "a task was still running long after the test had finished";
    return done.get();
}

// A coroutine function called without arguments: `run([&]() -> asio::awaitable<T> {...})`.
template <std::invocable F>
auto run(F&& body, std::chrono::milliseconds bound = RUN_BOUND) {
    return run(std::forward<F>(body)(), bound);
}

template <typename T>
T run_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task,
         std::chrono::milliseconds bound = RUN_BOUND) {
    auto done = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
    if (done.wait_for(bound) != std::future_status::ready) {
        throw std::runtime_error(
            fmt::format("the task did not finish within {} ms", bound.count()));
    }
    return done.get();
}

template <std::invocable F>
auto run_on(const boost::asio::any_io_executor& executor, F&& body,
            std::chrono::milliseconds bound = RUN_BOUND) {
    return run_on(executor, std::forward<F>(body)(), bound);
}

}  // namespace kavrel::test
