// One wait on several sources that loses nothing. Each source (a socket read, a channel
// receive, a timer) is started with a keeper of the inbox as its completion handler; what it
// completes with is kept in the inbox, and the one task that owns the inbox takes it from
// there, one piece of news per receive.
//
//     Inbox<StateNews, TickNews> inbox(strand);
//     state.async_changed(inbox.keeper<StateNews>());
//     tick.async_wait(inbox.keeper<TickNews>());
//     for (;;) {
//         auto news = co_await inbox.async_receive();
//         ...  // handle it, then start that source's next wait with its keeper again
//     }
//
// Waiting for the first of several operations in the usual way (Asio's `a || b`, a parallel
// group waiting for one) cancels the others, and an operation that had already completed is
// dropped with its result: a request taken from a queue, a closing event. Here nothing is ever
// cancelled to make room for another source: each wait stays outstanding until it completes,
// and its result stays in the inbox until taken.
//
// The promise:
// - Everything a source brought is taken, in the order that source brought it; news that came
//   from several sources before a receive is taken one piece per receive.
// - When several sources have news, the one looked at first is chosen at random, so no source is
//   always first and none can starve another.
// - A receive that is cancelled, or whose task is aborted, takes nothing: news is taken only
//   when the receiving task actually runs, so it stays for the next receive.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/channel/queue.hpp"
#include "client/channel/waiter.hpp"

namespace kavrel::client {

template <typename... Kinds>
class Inbox {
    static_assert(sizeof...(Kinds) > 0, "an inbox has at least one source");

  public:
    // One piece of news: what one source brought, as the kind made from its completion.
    using News = std::variant<Kinds...>;
    using Result = std::expected<News, RecvError>;

    // `executor`: where the sources' completions run, the receiving task's strand.
    explicit Inbox(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)), core_(std::make_shared<Core>()) {}

    // The completion handler for one wait of the source whose news is `Kind`: what the wait
    // completes with becomes a `Kind`, built from the completion's arguments, and is kept.
    template <typename Kind>
    auto keeper() const {
        static_assert(index_of<Kind>() < SOURCES, "one source per kind of news");
        return Keeper<Kind>{core_, executor_};
    }

    // Waits until some news is kept and takes one piece of it. Only one task receives.
    // Cancelled when the wait is cancelled; nothing is taken then.
    template <typename Token = const boost::asio::use_awaitable_t<>&>
    auto async_receive(Token&& token = boost::asio::use_awaitable) {
        return boost::asio::async_initiate<Token, void(Result)>(
            [core = core_](auto handler) {
                auto parked = detail::park_handler<Result>(std::move(handler));
                std::unique_lock lock(core->mutex);
                if (core->kept.empty()) {
                    core->waiter.park(std::move(parked), core, core->mutex,
                                      std::unexpected(RecvError::Cancelled));
                    return;
                }
                lock.unlock();
                auto executor = parked.executor;
                boost::asio::post(executor, Delivery{core, std::move(parked)});
            },
            token);
    }

    // One piece of the news kept, without waiting.
    std::optional<News> try_receive() {
        std::lock_guard lock(core_->mutex);
        return core_->take();
    }

  private:
    static constexpr std::size_t SOURCES = sizeof...(Kinds);

    template <typename Kind>
    static constexpr std::size_t index_of() {
        constexpr std::array<bool, SOURCES> same{std::is_same_v<Kind, Kinds>...};
        std::size_t found = SOURCES;
        for (std::size_t i = 0; i < SOURCES; ++i) {
            if (same[i]) {
                found = found == SOURCES ? i : SOURCES + 1;
            }
        }
        return found;
    }

    struct Core {
        std::mutex mutex;
        // In the order it came. Mostly a piece or two, one per source with a wait outstanding.
        std::vector<News> kept;
        std::minstd_rand random{std::random_device{}()};
        detail::Waiter<Result> waiter;

        // Under the lock. The oldest piece of the first source with news, looking first at a
        // source chosen at random.
        std::optional<News> take() {
            if (kept.empty()) {
                return std::nullopt;
            }
            const auto first = std::uniform_int_distribution<std::size_t>(0, SOURCES - 1)(random);
            for (std::size_t i = 0; i < SOURCES; ++i) {
                const auto source = (first + i) % SOURCES;
                const auto found = std::ranges::find_if(
                    kept, [source](const News& news) { return news.index() == source; });
                if (found != kept.end()) {
                    std::optional<News> news(std::move(*found));
                    kept.erase(found);
                    return news;
                }
            }
            return std::nullopt;
        }
    };

    // Resumes the receiver with what is kept, taken only now that it runs on its own executor:
    // a receiver whose task was aborted meanwhile never runs this, and so takes nothing.
    struct Delivery {
        std::shared_ptr<Core> core;
        detail::Parked<Result> parked;

        void operator()() {
            std::unique_lock lock(core->mutex);
            auto news = core->take();
            if (!news) {
                // Only the one receiver takes news, but be safe: wait again.
                core->waiter.park(std::move(parked), core, core->mutex,
                                  std::unexpected(RecvError::Cancelled));
                return;
            }
            lock.unlock();
            auto slot = boost::asio::get_associated_cancellation_slot(parked.handler);
            if (slot.is_connected()) {
                slot.clear();
            }
            std::move(parked.handler)(Result(std::move(*news)));
        }
    };

    template <typename Kind>
    struct Keeper {
        std::shared_ptr<Core> core;
        boost::asio::any_io_executor executor;

        using executor_type = boost::asio::any_io_executor;
        executor_type get_executor() const noexcept { return executor; }

        template <typename... Args>
        void operator()(Args&&... args) {
            Inbox::put(core, News(std::in_place_index<index_of<Kind>()>,
                                  Kind{std::forward<Args>(args)...}));
        }
    };

    static void put(const std::shared_ptr<Core>& core, News news) {
        std::optional<detail::Parked<Result>> receiver;
        {
            std::lock_guard lock(core->mutex);
            core->kept.push_back(std::move(news));
            receiver = core->waiter.take();
        }
        if (receiver) {
            // The sources complete on the receiver's strand, so it mostly resumes right here,
            // without another trip through the runtime.
            auto executor = receiver->executor;
            boost::asio::dispatch(executor, Delivery{core, std::move(*receiver)});
        }
    }

    boost::asio::any_io_executor executor_;
    std::shared_ptr<Core> core_;
};

}  // namespace kavrel::client
