// The client library's task pieces: abortable tasks, the asynchronous lock, the task set.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "client/channel/async_mutex.hpp"
#include "client/channel/queue.hpp"
#include "client/channel/task.hpp"
#include "client/channel/task_set.hpp"

namespace {

namespace asio = boost::asio;
using namespace kavrel::client;
using namespace std::chrono_literals;

// An event loop on a few threads, like the app's.
class Loop {
  public:
    // Every thread runs the same io_context, so handlers of different tasks can run in parallel.
    // With one thread they run strictly one after another, which some tests rely on.
    explicit Loop(unsigned threads = 3) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    // stop() makes run() return without waiting for pending timers, so a task still asleep can't
    // hold up the joins. The threads must be joined before io_ is destroyed, since they are
    // running inside it.
    ~Loop() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

  private:
    asio::io_context io_;
    // Keeps run() from returning while there is nothing to do yet. It is declared after io_, which
    // it refers to, and before threads_, whose threads start in the constructor body.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    std::vector<std::thread> threads_;
};

// Counts the coroutine frames that hold one, so a test sees a task destroyed.
struct Probe {
    explicit Probe(std::atomic<int>& alive) : alive_(&alive) { ++*alive_; }
    // Takes over the count and leaves the source empty, so a Probe moved into a coroutine frame is
    // still counted once and the moved-from object subtracts nothing.
    Probe(Probe&& other) noexcept : alive_(std::exchange(other.alive_, nullptr)) {}
    ~Probe() {
        if (alive_) {
            --*alive_;
        }
    }
    std::atomic<int>* alive_;
};

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    // as_tuple hands back a cancelled wait's error as a value, ignored here, instead of throwing.
    // A task wrongly resumed after an abort would therefore run on to its next statement, where
    // the tests can see it.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What the tasks below share with their test. Coroutines take it by reference, never through
// a lambda's captures: a lambda called where it is made dies before its coroutine runs.
struct Shared {
    std::atomic<int> alive{0};
    std::atomic<bool> started{false};
    // Set by the test to let busy_step out of its spin.
    std::atomic<bool> release{false};
    std::atomic<bool> step_done{false};
    // Mostly set past a wait that an aborted task must not get beyond. In mark_ran and set_after
    // it says that the body ran, and in receive_one that a value arrived.
    std::atomic<bool> after{false};
    std::atomic<long> turns{0};
    std::atomic<int> done{0};
};

asio::awaitable<void> wait_long(Shared& s) {
    // Made before started is set, so a test that has seen started can rely on alive being counted
    // already.
    Probe probe(s.alive);
    s.started = true;
    // Cancelled by the abort: a plain coroutine would resume here with an error.
    co_await sleep_for(10s);
    s.after = true;
}

TEST(Task, AnAbortedTaskIsDestroyedWhereItWaitsAndNeverResumes) {
    Loop loop;
    Shared s;
    auto task = spawn_task(loop.executor(), wait_long(s));
    ASSERT_TRUE(eventually([&] { return s.started.load(); }));
    EXPECT_EQ(s.alive, 1);
    task.abort();
    EXPECT_TRUE(task.aborted());
    // The 2s limit is far below the 10s sleep, so the frame can't have gone because its timer
    // simply ran out.
    EXPECT_TRUE(eventually([&] { return s.alive == 0; }, 2s));
    // Gives a wrongly resumed task time to show itself before after is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(s.after);
}

asio::awaitable<void> busy_step(Shared& s) {
    Probe probe(s.alive);
    s.started = true;
    // Spins without a co_await, so the abort arrives in the middle of a step and has no suspension
    // point to act on until release is set.
    while (!s.release) {
        std::this_thread::yield();
    }
    s.step_done = true;
    // Ready at once; still a wait, and the task goes no further.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    s.after = true;
}

TEST(Task, AStepRunningWhenAbortedFinishesAndTheTaskStopsAtItsNextWait) {
    Loop loop;
    Shared s;
    auto task = spawn_task(loop.executor(), busy_step(s));
    ASSERT_TRUE(eventually([&] { return s.started.load(); }));
    // The abort has to come before release. The other way round, the task could pass its post and
    // set after before the abort arrives.
    task.abort();
    s.release = true;
    EXPECT_TRUE(eventually([&] { return s.alive == 0; }, 2s));
    EXPECT_TRUE(s.step_done);
    EXPECT_FALSE(s.after);
}

// The Probe is a parameter, so it lives in the coroutine frame from the call on and counts a task
// whose body has not begun.
asio::awaitable<void> mark_ran(Shared& s, Probe) {
    s.after = true;
    co_return;
}

TEST(Task, ATaskAbortedBeforeItRanNeverRuns) {
    // No thread runs this context, so the task can't start before io.run() below, and the abort is
    // sure to come first.
    asio::io_context io;
    Shared s;
    auto task = spawn_task(io.get_executor(), mark_ran(s, Probe(s.alive)));
    EXPECT_EQ(s.alive, 1);
    task.abort();
    io.run();
    EXPECT_FALSE(s.after);
    EXPECT_EQ(s.alive, 0);
}

asio::awaitable<void> set_after(Shared& s) {
    s.after = true;
    co_return;
}

// Spawns a task from a thread of the loop and looks whether any of it ran meanwhile.
asio::awaitable<bool> spawn_from_the_loop(Shared& s) {
    spawn_task(co_await asio::this_coro::executor, set_after(s));
    // There is no suspension between the spawn and this read, so a true value means the new task
    // ran inside spawn_task.
    co_return s.after.load();
}

TEST(Task, NothingOfATaskRunsInsideTheCallerThatStartsIt) {
    // One thread only: the spawning coroutine occupies it, so the new task can't run alongside on
    // another thread and set after by chance.
    Loop loop(1);
    Shared s;
    auto ran_inside = asio::co_spawn(loop.executor(), spawn_from_the_loop(s), asio::use_future);
    ASSERT_EQ(ran_inside.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(ran_inside.get());
    EXPECT_TRUE(eventually([&] { return s.after.load(); }));
}

asio::awaitable<void> throw_soon() {
    // Waits first, so the exception comes from a resumed step, after spawn_task's first run of the
    // body.
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
}

TEST(Task, WhatATaskThrowsIsReportedAndAnAbortAfterItsEndDoesNothing) {
    Loop loop;
    std::promise<std::string> reported;
    auto task = spawn_task(loop.executor(), throw_soon(), [&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            reported.set_value(x.what());
        }
    });
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "boom");
    task.abort();
    task.abort();
    // A default-made handle refers to no task; aborting it must be harmless and must not mark it
    // aborted.
    TaskHandle none;
    none.abort();
    EXPECT_FALSE(none.aborted());
}

// The receiver is taken by value and so belongs to the frame. Destroying the aborted task destroys
// it too, which is why the later send is refused.
asio::awaitable<void> receive_one(Shared& s, Queue<int>::Receiver rx) {
    Probe probe(s.alive);
    s.started = true;
    auto r = co_await rx.async_receive();
    s.after = r.has_value();
}

TEST(Task, ATaskWaitingInAChannelLeavesItWhenAborted) {
    Loop loop;
    Shared s;
    auto [tx, rx] = Queue<int>::make();
    auto task = spawn_task(loop.executor(), receive_one(s, std::move(rx)));
    ASSERT_TRUE(eventually([&] { return s.started.load(); }));
    // started is set just before the receive, so this pause gives the task time to be really
    // waiting in the channel.
    std::this_thread::sleep_for(10ms);
    task.abort();
    ASSERT_TRUE(eventually([&] { return s.alive == 0; }, 2s));
    // The receiver went with the task: nothing is taken any more.
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(s.after);
}

asio::awaitable<void> tick_forever(Shared& s) {
    Probe probe(s.alive);
    for (;;) {
        co_await sleep_for(1ms);
        ++s.turns;
    }
}

TEST(Task, ManyTasksAbortedFromSeveralThreadsWhileTheyRun) {
    Loop loop(4);
    Shared s;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 200; ++i) {
        tasks.push_back(spawn_task(loop.executor(), tick_forever(s)));
    }
    // More than 1000 turns over 200 tasks is above five each on average, so the aborts hit tasks
    // in full swing.
    ASSERT_TRUE(eventually([&] { return s.turns > 1000; }));
    // This thread takes the even indexes and the test's own the odd ones, 100 each. No handle is
    // shared between them, and the vector doesn't change meanwhile.
    std::thread other([&] {
        for (std::size_t i = 0; i < tasks.size(); i += 2) {
            tasks[i].abort();
        }
    });
    for (std::size_t i = 1; i < tasks.size(); i += 2) {
        tasks[i].abort();
    }
    other.join();
    EXPECT_TRUE(eventually([&] { return s.alive == 0; }, 5s));
    // Read once all frames are gone, so any later rise would mean that a destroyed task still ran.
    const long stopped_at = s.turns;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.turns, stopped_at);
}

// ---- AsyncMutex

using GuardedNames = AsyncMutex<std::vector<std::string>>;

asio::awaitable<void> take_turn(GuardedNames& lock, Shared& s, std::string name) {
    auto guard = co_await lock.async_lock();
    // Held across a wait: nobody else gets in meanwhile.
    co_await sleep_for(2ms);
    (*guard)->push_back(std::move(name));
    // Counted while the guard is still held; the lock is released only when the frame goes,
    // slightly later.
    ++s.done;
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
    Loop loop;
    GuardedNames lock;
    Shared s;
    // The test holds the lock itself, so all five tasks have to queue before any can write its
    // name.
    auto holder = lock.try_lock();
    ASSERT_TRUE(holder);
    for (int i = 0; i < 5; ++i) {
        spawn_task(loop.executor(), take_turn(lock, s, std::to_string(i)));
        // Each asks only once the one before it waits.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(lock.try_lock());
    holder.reset();
    ASSERT_TRUE(eventually([&] { return s.done == 5; }));
    auto guard = lock.try_lock();
    ASSERT_TRUE(guard);
    // The first star reaches the guard inside the result, the second the guarded vector.
    EXPECT_EQ(**guard, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

asio::awaitable<void> hold_long(GuardedNames& lock, Shared& s) {
    auto guard = co_await lock.async_lock();
    s.started = true;
    // Far longer than the test waits, so the lock comes free through the abort and not through the
    // end of the sleep.
    co_await sleep_for(60s);
}

TEST(AsyncMutex, AnAbortedHolderReleasesAndAnAbortedWaiterGivesUpItsPlace) {
    Loop loop;
    GuardedNames lock;
    Shared s;
    auto holder = spawn_task(loop.executor(), hold_long(lock, s));
    ASSERT_TRUE(eventually([&] { return s.started.load(); }));
    auto dropped = spawn_task(loop.executor(), take_turn(lock, s, "dropped"));
    std::this_thread::sleep_for(20ms);
    spawn_task(loop.executor(), take_turn(lock, s, "kept"));
    std::this_thread::sleep_for(20ms);
    // The waiter at the front goes while the lock is still held. When the holder is aborted next,
    // the lock must pass over the empty place to "kept".
    dropped.abort();
    std::this_thread::sleep_for(20ms);
    holder.abort();
    ASSERT_TRUE(eventually([&] { return s.done == 1; }));
    // done rises before take_turn lets go of its guard, so the release gets a moment before
    // try_lock.
    std::this_thread::sleep_for(20ms);
    auto guard = lock.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, (std::vector<std::string>{"kept"}));
}

// ---- TaskSet

asio::awaitable<void> finish_after(Shared& s, std::chrono::milliseconds time) {
    co_await sleep_for(time);
    ++s.done;
}

TEST(TaskSet, WaitsForEveryTaskAndAbortsWhatIsLeft) {
    Loop loop;
    Shared s;
    TaskSet set(loop.executor());
    for (int i = 1; i <= 3; ++i) {
        // The sleeps are 5, 10 and 15 ms, so these three end by themselves while the 10s task
        // below stays in the set.
        set.spawn(finish_after(s, std::chrono::milliseconds(5 * i)));
    }
    set.spawn(wait_long(s));
    EXPECT_EQ(set.size(), 4u);
    ASSERT_TRUE(eventually([&] { return s.done == 3; }));
    EXPECT_EQ(set.size(), 1u);

    std::promise<bool> emptied;
    // The handler is bound to the loop and fulfils a promise, which lets the test thread wait for
    // it with a time limit.
    set.async_wait_empty(asio::bind_executor(
        loop.executor(),
        [&](std::expected<void, RecvError> r) { emptied.set_value(r.has_value()); }));
    auto future = emptied.get_future();
    // A timeout is the wanted result: one task is left, so the wait must not complete yet.
    EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
    set.abort_all();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(s.alive, 0);
    EXPECT_FALSE(s.after);
}

TEST(TaskSet, DroppingTheSetAbortsItsTasks) {
    Loop loop;
    Shared s;
    {
        TaskSet set(loop.executor());
        for (int i = 0; i < 10; ++i) {
            set.spawn(wait_long(s));
        }
        // All ten must have started first, or a count of zero below could come from tasks that
        // never made their Probe.
        ASSERT_TRUE(eventually([&] { return s.alive == 10; }));
    }
    EXPECT_TRUE(eventually([&] { return s.alive == 0; }, 2s));
}

}  // namespace
