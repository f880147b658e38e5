// The inbox's promise: what a source brought is always taken, one piece per receive, with no
// source always looked at first, and a receive that is cancelled or aborted takes nothing.
#include <array>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "client/channel/inbox.hpp"
#include "client/channel/queue.hpp"
#include "client/channel/task.hpp"

namespace {

namespace asio = boost::asio;
using namespace kavrel::client;
using namespace std::chrono_literals;

struct A {
    int value;
};
struct B {
    int value;
};
struct C {
    int value;
};
using Abc = Inbox<A, B, C>;

// "A1", "B2": the source and what it brought.
std::string name_of(const Abc::News& news) {
    return std::visit(
        [](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            const char* source = std::is_same_v<Kind, A>   ? "A"
                                 : std::is_same_v<Kind, B> ? "B"
                                                           : "C";
            return fmt::format("{}{}", source, kind.value);
        },
        news);
}

// Hands the inbox what one source's wait completed with, as that source's keeper does.
void bring(Abc& inbox, const std::string& news) {
    const int value = std::stoi(news.substr(1));
    switch (news[0]) {
        case 'A':
            inbox.keeper<A>()(value);
            break;
        case 'B':
            inbox.keeper<B>()(value);
            break;
        default:
            inbox.keeper<C>()(value);
            break;
    }
}

// One receive from a coroutine on `io`; what it took, once `io` has run.
std::shared_ptr<std::optional<Abc::Result>> receive_on(asio::io_context& io, Abc& inbox) {
    auto got = std::make_shared<std::optional<Abc::Result>>();
    asio::co_spawn(
        io, [&inbox, got]() -> asio::awaitable<void> { *got = co_await inbox.async_receive(); },
        asio::detached);
    return got;
}

TEST(Inbox, WhatSeveralSourcesBroughtBeforeAReceiveIsTakenOnePiecePerReceive) {
    struct Case {
        const char* name;
        std::vector<std::string> brought;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"two sources",                    {"A1", "B1"}},
        {"three sources",                  {"A1", "C1", "B1"}},
        {"one source twice, in its order", {"A1", "A2"}},
        {"all mixed",                      {"A1", "B1", "A2", "C1", "B2", "A3"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Abc inbox(io.get_executor());
        for (const auto& news : c.brought) {
            bring(inbox, news);
        }
        std::vector<std::string> taken;
        for (std::size_t i = 0; i < c.brought.size(); ++i) {
            auto got = receive_on(io, inbox);
            io.restart();
            io.run();
            ASSERT_TRUE(*got && **got);
            taken.push_back(name_of(***got));
        }
        // Each source's news in the order it came; nothing twice, nothing lost.
        std::map<char, std::vector<std::string>> brought_by, taken_by;
        for (const auto& news : c.brought) {
            brought_by[news[0]].push_back(news);
        }
        for (const auto& news : taken) {
            taken_by[news[0]].push_back(news);
        }
        EXPECT_EQ(taken_by, brought_by);

        // Nothing is left: the next receive waits for the next news.
        auto next = receive_on(io, inbox);
        io.restart();
        io.poll();
        EXPECT_FALSE(*next);
        bring(inbox, "C9");
        io.run();
        ASSERT_TRUE(*next && **next);
        EXPECT_EQ(name_of(***next), "C9");
    }
}

TEST(Inbox, NoSourceIsAlwaysLookedAtFirst) {
    asio::io_context io;
    Abc inbox(io.get_executor());
    std::map<std::string, int> first;
    for (int round = 0; round < 300; ++round) {
        bring(inbox, "A0");
        bring(inbox, "B0");
        bring(inbox, "C0");
        ++first[name_of(*inbox.try_receive())];
        while (inbox.try_receive()) {
        }
    }
    // Each one chance in three: three hundred rounds leave no room for luck.
    EXPECT_GT(first["A0"], 0);
    EXPECT_GT(first["B0"], 0);
    EXPECT_GT(first["C0"], 0);
}

// A receive inside an abortable task, like a supervising task's.
struct Receiving {
    bool asked = false;
    std::optional<Abc::Result> got;
};

asio::awaitable<void> receive_into(Abc& inbox, std::shared_ptr<Receiving> receiving) {
    receiving->asked = true;
    receiving->got = co_await inbox.async_receive();
}

TEST(Inbox, AReceiveThatIsAbortedOrCancelledTakesNothing) {
    struct Case {
        const char* name;
        // Runs one receive up to where it is stopped, with "A1" brought on the way.
        void (*stop)(asio::io_context& io, Abc& inbox, std::shared_ptr<Receiving> receiving);
    };
    const std::vector<Case> cases = {
        {"aborted while waiting",
         [](asio::io_context& io, Abc& inbox, std::shared_ptr<Receiving> receiving) {
             auto task = spawn_task(io.get_executor(), receive_into(inbox, receiving));
             io.poll();
             task.abort();
             io.poll();
             bring(inbox, "A1");
         }},
        {"aborted after the news came, before the task ran",
         [](asio::io_context& io, Abc& inbox, std::shared_ptr<Receiving> receiving) {
             auto task = spawn_task(io.get_executor(), receive_into(inbox, receiving));
             io.poll();
             // From outside the loop: the task's resumption waits in its strand.
             bring(inbox, "A1");
             task.abort();
         }},
        {"aborted with the news there before it asked",
         [](asio::io_context& io, Abc& inbox, std::shared_ptr<Receiving> receiving) {
             bring(inbox, "A1");
             auto task = spawn_task(io.get_executor(), receive_into(inbox, receiving));
             // The task starts and asks; the answer waits in its strand.
             while (!receiving->asked) {
                 io.run_one();
             }
             task.abort();
         }},
        {"cancelled while waiting",
         [](asio::io_context& io, Abc& inbox, std::shared_ptr<Receiving> receiving) {
             asio::cancellation_signal cancel;
             inbox.async_receive(asio::bind_cancellation_slot(
                 cancel.slot(), asio::bind_executor(io.get_executor(), [receiving](Abc::Result r) {
                     receiving->got = r;
                 })));
             io.poll();
             cancel.emit(asio::cancellation_type::terminal);
             io.poll();
             ASSERT_TRUE(receiving->got);
             EXPECT_FALSE(*receiving->got);
             EXPECT_EQ(receiving->got->error(), RecvError::Cancelled);
             receiving->got.reset();
             bring(inbox, "A1");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Abc inbox(io.get_executor());
        auto receiving = std::make_shared<Receiving>();
        c.stop(io, inbox, receiving);
        io.restart();
        io.run();
        EXPECT_FALSE(receiving->got);

        // The next receive finds the news still there.
        auto next = receive_on(io, inbox);
        io.restart();
        io.run();
        ASSERT_TRUE(*next && **next);
        EXPECT_EQ(name_of(***next), "A1");
    }
}

// Real sources on a loop of several threads: a queue fed from other threads and a timer that
// keeps firing. A wait that dropped what lost a race would lose items here.
TEST(Inbox, AQueueAndABusyTimerLoseNothingToEachOther) {
    constexpr int producers = 4;
    constexpr int per_producer = 5000;
    struct Item {
        std::expected<int, RecvError> item;
    };
    struct Tick {
        boost::system::error_code error;
    };
    asio::thread_pool pool(4);
    auto [tx, rx] = Queue<int>::make();

    auto strand = asio::make_strand(pool);
    auto fut = asio::co_spawn(
        strand,
        [&rx]() -> asio::awaitable<std::pair<std::vector<int>, int>> {
            const auto executor = co_await asio::this_coro::executor;
            Inbox<Item, Tick> inbox(executor);
            asio::steady_timer timer(executor);
            std::vector<int> got;
            int ticks = 0;
            rx.async_receive(inbox.keeper<Item>());
            timer.expires_after(0us);
            timer.async_wait(inbox.keeper<Tick>());
            for (;;) {
                auto news = co_await inbox.async_receive();
                if (!news) {
                    break;
                }
                if (std::holds_alternative<Tick>(*news)) {
                    ++ticks;
                    timer.expires_after(ticks % 3 == 0 ? 0us : 20us);
                    timer.async_wait(inbox.keeper<Tick>());
                    continue;
                }
                auto& item = std::get<Item>(*news).item;
                if (!item) {
                    break;
                }
                got.push_back(*item);
                rx.async_receive(inbox.keeper<Item>());
            }
            timer.cancel();
            // The cancelled wait's news comes after the loop has gone; nothing waits for it.
            co_return std::pair(std::move(got), ticks);
        },
        asio::use_future);

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([tx = tx, p]() mutable {
            for (int i = 0; i < per_producer; ++i) {
                tx.send(p * per_producer + i);
            }
        });
    }
    { auto drop = std::move(tx); }
    for (auto& t : threads) {
        t.join();
    }
    auto [got, ticks] = fut.get();
    pool.join();

    ASSERT_EQ(got.size(), std::size_t(producers * per_producer));
    // Each producer's items in the order it sent them.
    std::array<int, producers> last{-1, -1, -1, -1};
    for (int item : got) {
        auto& seen = last[item / per_producer];
        EXPECT_LT(seen, item);
        seen = item;
    }
    EXPECT_GT(ticks, 0);
}

}  // namespace
