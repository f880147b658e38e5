/*
 * Checks that a Runtime places spread tasks on threads apart from each other and from the caller,
 * and that tasks still waiting are destroyed with it. Both tests spawn coroutines on executors
 * taken from spread().
 */
#include "client/runtime.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "client/channel/queue.hpp"

namespace kavrel::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Runtime, SpreadTasksRunOnThreadsOfTheirOwn) {
    Runtime runtime(3);
    std::vector<std::future<std::thread::id>> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(asio::co_spawn(
            runtime.spread(),
            []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
            asio::use_future));
    }
    std::set<std::thread::id> seen;
    for (auto& id : ids) {
        seen.insert(id.get());
    }
    // Three threads and three calls of spread(), so a thread used twice would leave fewer than
    // three ids.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

// Tasks still waiting at the end, one of them on a timer of another loop, are destroyed with
// everything they own.
TEST(Runtime, TasksLeftWaitingAreDestroyedWithIt) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    auto [tx, rx] = client::Queue<int>::make();
    {
        Runtime runtime(2);
        auto first = runtime.spread();
        auto second = runtime.spread();
        asio::co_spawn(
            second,
            [token, first, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                // The tasks hold timers on each other's loop, so whichever loop is destroyed
                // first, the other still has a task with a timer that belongs to it.
                asio::steady_timer elsewhere(first, 24h);
                co_await rx.async_receive();
            },
            asio::detached);
        asio::co_spawn(
            first,
            [token, second]() -> asio::awaitable<void> {
                asio::steady_timer elsewhere(second, 24h);
                co_await elsewhere.async_wait(asio::use_awaitable);
            },
            asio::detached);
        // Leaves the two lambdas as the only owners, so the weak pointer expires only when both
        // tasks are gone.
        token.reset();
        std::this_thread::sleep_for(20ms);  // lets both start waiting
    }
    EXPECT_TRUE(alive.expired());
    tx.send(1);  // nobody receives it, and nothing breaks
}

}  // namespace
}  // namespace kavrel::client
