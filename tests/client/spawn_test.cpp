/*
 * Runs small coroutines to their end on a local io_context and checks what reaches the callback.
 * With spawn_result an exception arrives as the error side of the outcome, and with spawn_detached
 * as bare text. Nothing happens until run() is called, so each check comes after it.
 */
#include "client/spawn.hpp"

#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace kavrel::client {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<int, std::string>;

asio::awaitable<Outcome> answer(int value) {
    co_return value;
}

asio::awaitable<Outcome> throws_text() {
    throw std::runtime_error("boom");
    // Not reached, but the co_return makes this a coroutine, so the throw happens when the task
    // runs and not at the call.
    co_return 0;
}

asio::awaitable<Outcome> throws_other() {
    throw 7;
    co_return 0;
}

Outcome outcome_of(asio::awaitable<Outcome> task) {
    asio::io_context io;
    std::optional<Outcome> got;
    spawn_result(io.get_executor(), std::move(task), [&](Outcome o) { got = std::move(o); });
    io.run();
    // value() throws if the callback did not run, so a lost outcome fails the test.
    return got.value();
}

TEST(SpawnResult, WhatATaskThrowsBecomesAnError) {
    EXPECT_EQ(outcome_of(answer(4)), Outcome(4));
    EXPECT_EQ(outcome_of(throws_text()), Outcome(std::unexpected("internal error: boom")));
    EXPECT_EQ(outcome_of(throws_other()), Outcome(std::unexpected("internal error")));
}

asio::awaitable<void> fails() {
    throw std::runtime_error("lost the socket");
    co_return;
}

asio::awaitable<void> ends() {
    co_return;
}

TEST(SpawnDetached, WhatATaskThrowsIsHandedOnAsText) {
    asio::io_context io;
    std::vector<std::string> thrown;
    spawn_detached(io.get_executor(), fails(), [&](std::string text) { thrown.push_back(text); });
    spawn_detached(io.get_executor(), ends(), [&](std::string text) { thrown.push_back(text); });
    io.run();
    EXPECT_EQ(thrown, std::vector<std::string>{"lost the socket"});
}

}  // namespace
}  // namespace kavrel::client
