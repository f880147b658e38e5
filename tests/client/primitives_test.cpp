/*
 * Exercises the queue, one-shot, watch, broadcast and inbox channels: what arrives and in which
 * order, what a receiver learns once the senders are gone, and what a send does when nobody
 * receives. Coroutines either go through run() from start to end, or are spawned on an io_context
 * and moved along by hand: poll() takes them to the point where they wait, the test then sends or
 * drops an end, and run() lets them finish. An end is dropped by moving it into a variable of an
 * inner block. Two tests use thread pools, one for load and one for destroying coroutines that
 * still wait.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "client/channel/broadcast.hpp"
#include "client/channel/inbox.hpp"
#include "client/channel/oneshot.hpp"
#include "client/channel/queue.hpp"
#include "client/channel/watch.hpp"

namespace {

namespace asio = boost::asio;
using namespace kavrel::client;
using namespace std::chrono_literals;

// Runs a coroutine to completion on a fresh io_context and returns its value.
template <typename F>
auto run(F f) {
    asio::io_context io;
    // The future carries the value, or an exception thrown in the coroutine, out to the caller. f
    // stays alive as a parameter until io.run() returns, which is needed because the captures of a
    // coroutine lambda live in the lambda object and not in the coroutine.
    auto fut = asio::co_spawn(io, f(), asio::use_future);
    io.run();
    return fut.get();
}

TEST(Queue, DeliversInOrderThenClosedWhenSendersGone) {
    auto items = run([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = Queue<int>::make();
        {
            // Both senders, the copy and the moved original, end with this block. The queue counts
            // as closed only then, and the two items sent before are still delivered ahead of
            // Closed.
            auto tx2 = tx;
            tx.send(1);
            tx2.send(2);
            auto sink = std::move(tx);
        }
        std::vector<int> got;
        for (;;) {
            auto r = co_await rx.async_receive();
            if (!r) {
                EXPECT_EQ(r.error(), RecvError::Closed);
                break;
            }
            got.push_back(*r);
        }
        co_return got;
    });
    EXPECT_EQ(items, (std::vector<int>{1, 2}));
}

TEST(Queue, ParkedReceiverIsWokenBySend) {
    asio::io_context io;
    auto [tx, rx] = Queue<int>::make();
    int got = 0;
    asio::co_spawn(
        io,
        [&rx, &got]() -> asio::awaitable<void> {
            auto r = co_await rx.async_receive();
            // The -1 would show a receive that ended with an error, as opposed to the 0 of a
            // coroutine that never got this far.
            got = r.value_or(-1);
        },
        asio::detached);
    // poll() runs what is ready and returns once the coroutine waits, whereas run() would block
    // here, with no item on its way.
    io.poll();
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(tx.send(7));
    io.run();
    EXPECT_EQ(got, 7);
}

TEST(Queue, ClosedReceiverRefusesSendsButKeepsWhatWasSent) {
    auto [tx, rx] = Queue<int>::make();
    EXPECT_TRUE(tx.send(1));
    rx.close();
    EXPECT_FALSE(tx.send(2));
    // Closing stops new items only: 1 was accepted earlier and is still handed out, while the
    // refused 2 never shows up.
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Queue, DroppedReceiverRefusesSends) {
    auto [tx, rx] = Queue<int>::make();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

// A receive that loses a race against a timer must not swallow the item it was handed.
TEST(Queue, CancelledReceivesLoseNothingUnderLoad) {
    constexpr int producers = 4;
    constexpr int per_producer = 5000;
    asio::thread_pool pool(4);
    auto [tx, rx] = Queue<int>::make();

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread owns a copy of the sender, and the original is dropped after the loop, so
        // the queue closes when the last producer is done. The values p * 5000 + i do not overlap:
        // producer 0 sends 0 to 4999, producer 3 sends 15000 to 19999.
        threads.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < per_producer; ++i)
                tx.send(p * per_producer + i);
        });
    }
    { auto drop = std::move(tx); }

    // The pool has four threads; the strand keeps the coroutine and the handlers of its timer from
    // running at the same time.
    auto strand = asio::make_strand(pool);
    auto fut = asio::co_spawn(
        strand,
        [&rx]() -> asio::awaitable<std::vector<int>> {
            std::vector<int> got;
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor);
            for (int round = 0;; ++round) {
                // Every third round the timer is due at once, so it often beats a receive that is
                // just being handed an item; the other rounds leave 50 microseconds in which the
                // receive can win.
                timer.expires_after(round % 3 == 0 ? 0us : 50us);
                // Bound to the task's executor as every receive in a group is: unbound, it would
                // complete on a thread of the system executor, which may still be handing the
                // group's completion to the pool while the pool is destroyed.
                auto [order, item, timer_ec] =
                    co_await asio::experimental::make_parallel_group(
                        rx.async_receive(asio::bind_executor(executor, asio::deferred)),
                        timer.async_wait(asio::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                (void)order;
                (void)timer_ec;
                // The item is looked at whichever operation finished first, because a receive can
                // complete with an item although the timer won. An error other than Closed means
                // that the receive was cancelled, and the next round tries again.
                if (item) {
                    got.push_back(*item);
                } else if (item.error() == RecvError::Closed) {
                    break;
                }
            }
            co_return got;
        },
        asio::use_future);
    for (auto& t : threads)
        t.join();
    auto got = fut.get();
    pool.join();

    ASSERT_EQ(got.size(), std::size_t(producers * per_producer));
    // The count of 20000 alone would miss one item lost and another delivered twice; the set
    // catches that.
    std::set<int> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());
}

TEST(OneShot, DeliversTheValue) {
    auto v = run([]() -> asio::awaitable<int> {
        auto [tx, rx] = OneShot<int>::make();
        // The value is sent before anyone waits, so the channel has to hold it until the receive.
        tx.send(5);
        auto r = co_await rx.async_receive();
        co_return r.value_or(-1);
    });
    EXPECT_EQ(v, 5);
}

TEST(OneShot, DroppedSenderClosesAWaitingReceiver) {
    asio::io_context io;
    auto [tx, rx] = OneShot<int>::make();
    // The outer optional tells whether the coroutine has finished at all, the inner expected how
    // the receive ended.
    std::optional<std::expected<int, RecvError>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await rx.async_receive(); }, asio::detached);
    io.poll();
    EXPECT_FALSE(got);
    { auto drop = std::move(tx); }
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::unexpected(RecvError::Closed));
}

TEST(OneShot, SendWithoutReceiverIsSwallowed) {
    auto [tx, rx] = OneShot<std::shared_ptr<int>>::make();
    { auto gone = std::move(rx); }
    auto value = std::make_shared<int>(1);
    // value is moved into send below, so a channel that kept it would be its only owner, and this
    // weak pointer would not expire.
    std::weak_ptr<int> sent = value;
    tx.send(std::move(value));  // must not fail
    // Nobody can take it any more, so the channel does not keep it.
    EXPECT_TRUE(sent.expired());
}

TEST(Watch, WakesOncePerChangeSeenAndSeesClosing) {
    asio::io_context io;
    auto [tx, rx] = Watch<int>::make(0);
    std::vector<std::string> log;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await rx.async_changed();
                if (!r) {
                    log.push_back("closed " + std::to_string(rx.borrow()));
                    co_return;
                }
                log.push_back("changed " + std::to_string(rx.borrow()));
            }
        },
        asio::detached);
    // The receiver learns that there was a change, not how many: 1 is overwritten before it looks,
    // so the first entry reads "changed 2".
    tx.send(1);
    tx.send(2);  // both before the receiver first waits: one wake-up
    io.poll();
    tx.send_modify([](int&) {});  // no field changed, still a change
    io.poll();
    { auto drop = std::move(tx); }
    // The last value outlives the sender, which is why borrow() still gives 2 after closing.
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"changed 2", "changed 2", "closed 2"}));
}

TEST(Watch, ReceiverFromTheStartSeesEarlierChangesAtOnce) {
    auto [tx, rx] = Watch<int>::make(0);
    tx.send(3);
    // A clone takes over what its source has seen. rx has seen no change yet, so the clone reports
    // the 3 at once instead of waiting for another send.
    auto late = rx.clone();
    EXPECT_EQ(late.borrow(), 3);  // reading does not mark it seen
    auto changed = run([&]() -> asio::awaitable<bool> {
        auto r = co_await late.async_changed();
        co_return r.has_value();
    });
    EXPECT_TRUE(changed);
}

TEST(Broadcast, ReachesOnlyReceiversThatExistedAndReportsLag) {
    auto tx = Broadcast<int>::make(256);
    EXPECT_EQ(tx.send(-1), 0u);  // nobody listens: not kept
    auto rx = tx.subscribe();
    for (int i = 0; i < 300; ++i)
        tx.send(i);
    // Subscribes between 299 and 300, so it gets only the last item and does not lag.
    auto late = tx.subscribe();
    tx.send(300);

    auto first = rx.try_receive();
    ASSERT_TRUE(first && !*first);
    // By now 301 items, 0 to 300, were sent into room for 256, so the oldest 301 - 256 = 45 are
    // gone. The receiver is told that number once and then goes on with the oldest item still
    // there, 45.
    EXPECT_EQ(first->error(), (BroadcastError{BroadcastError::Lagged, 45}));
    auto next = rx.try_receive();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, 45);

    auto only = late.try_receive();
    ASSERT_TRUE(only && *only);
    // The outer optional says whether there is something to report, the inner expected whether it
    // is an item or an error.
    EXPECT_EQ(**only, 300);
    EXPECT_FALSE(late.try_receive().has_value());
}

TEST(Broadcast, ParkedReceiverGetsTheItemThenClosed) {
    asio::io_context io;
    // Held in an optional so that the sender can be destroyed in the middle of the test by
    // reset(), while the receiver waits.
    auto tx = std::optional(Broadcast<int>::make(256));
    auto rx = tx->subscribe();
    std::vector<std::string> log;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await rx.async_receive();
                if (!r) {
                    log.push_back(r.error().kind == BroadcastError::Closed ? "closed" : "?");
                    co_return;
                }
                log.push_back(std::to_string(*r));
            }
        },
        asio::detached);
    io.poll();
    tx->send(1);
    io.poll();
    tx.reset();
    io.run();
    EXPECT_EQ(log, (std::vector<std::string>{"1", "closed"}));
}

// A coroutine that owns the channel it waits in is destroyed with its context, the channel
// with it; a sender kept outside finds nobody afterwards and nothing breaks.
TEST(Channels, ACoroutineWaitingWhenItsContextIsDestroyedIsDestroyedWithIt) {
    struct Case {
        const char* name;
        // Parks a coroutine holding `token` on a channel it owns; gives a way to send there.
        std::function<std::function<void()>(asio::any_io_executor, std::shared_ptr<int>)> park;
    };
    const std::vector<Case> cases = {
        {"queue",
         [](asio::any_io_executor ex, std::shared_ptr<int> token) -> std::function<void()> {
             auto [tx, rx] = Queue<int>::make();
             asio::co_spawn(
                 ex,
                 [token, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                     co_await rx.async_receive();
                 },
                 asio::detached);
             return [tx = std::move(tx)]() mutable { tx.send(1); };
         }},
        {"one-shot",
         [](asio::any_io_executor ex, std::shared_ptr<int> token) -> std::function<void()> {
             auto [tx, rx] = OneShot<int>::make();
             asio::co_spawn(
                 ex,
                 [token, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                     co_await rx.async_receive();
                 },
                 asio::detached);
             // std::function takes only callables that can be copied; sharing the sender keeps
             // this lambda copyable.
             auto shared = std::make_shared<decltype(tx)>(std::move(tx));
             return [shared] { shared->send(1); };
         }},
        {"watch",
         [](asio::any_io_executor ex, std::shared_ptr<int> token) -> std::function<void()> {
             auto [tx, rx] = Watch<int>::make(0);
             asio::co_spawn(
                 ex,
                 [token, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                     co_await rx.async_changed();
                 },
                 asio::detached);
             auto shared = std::make_shared<decltype(tx)>(std::move(tx));
             return [shared] { shared->send(1); };
         }},
        {"broadcast with a race",
         [](asio::any_io_executor ex, std::shared_ptr<int> token) -> std::function<void()> {
             auto tx = Broadcast<int>::make(4);
             asio::co_spawn(
                 ex,
                 [token, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
                     const auto ex = co_await asio::this_coro::executor;
                     // With a timer of 24 hours neither side of the group finishes, so both
                     // operations are still pending when the pool goes.
                     asio::steady_timer never(ex, 24h);
                     co_await asio::experimental::make_parallel_group(
                         rx.async_receive(asio::bind_executor(ex, asio::deferred)),
                         never.async_wait(asio::deferred))
                         .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                 },
                 asio::detached);
             auto shared = std::make_shared<decltype(tx)>(std::move(tx));
             return [shared] { shared->send(1); };
         }},
        {"inbox",
         [](asio::any_io_executor ex, std::shared_ptr<int> token) -> std::function<void()> {
             struct Sent {
                 int value;
             };
             Inbox<Sent> inbox(ex);
             // Taken before the inbox is moved into the coroutine, since the local inbox must not
             // be used after that.
             auto keeper = inbox.keeper<Sent>();
             asio::co_spawn(
                 ex,
                 [token, inbox = std::move(inbox)]() mutable -> asio::awaitable<void> {
                     co_await inbox.async_receive();
                 },
                 asio::detached);
             return [keeper]() mutable { keeper(1); };
         }},
    };
    for (const auto& c : cases) {
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> alive = token;
        std::function<void()> send;
        {
            asio::thread_pool pool(2);
            // The token is moved in, so once park returns only the coroutine holds it, and its end
            // can be read from the weak pointer.
            send = c.park(pool.get_executor(), std::move(token));
            std::this_thread::sleep_for(20ms);  // lets it park
        }
        EXPECT_TRUE(alive.expired()) << c.name;
        // The pool and the coroutine are gone by now; the sender must cope with a receiver
        // destroyed while it waited.
        send();
    }
}

}  // namespace
