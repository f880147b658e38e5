// A value behind a lock that a task may hold across waits.
//
//     AsyncMutex<std::optional<Simulator>> slot;
//     auto guard = co_await slot.async_lock();  // expected<Guard, RecvError>
//     if (guard) { (*guard)->reset(); }         // held until the guard is dropped
//
// Tasks that wait get the lock in the order they asked for it. A wait that is cancelled (its
// task aborted) gives up its place; a lock handed to a task that no longer takes it (its
// completion dropped) is released again with the guard it would have got.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/channel/queue.hpp"
#include "client/channel/waiter.hpp"

namespace kavrel::client {

template <typename T>
class AsyncMutex {
    struct Core;
    struct Node;

  public:
    // Holds the lock; gives access to the value meanwhile.
    class Guard {
      public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() { release(std::move(core_)); }

        T& operator*() const { return core_->value; }
        T* operator->() const { return &core_->value; }

      private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::shared_ptr<Core> core_;
    };
    using Result = std::expected<Guard, RecvError>;

    explicit AsyncMutex(T value = T()) : core_(std::make_shared<Core>(std::move(value))) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    // Waiters still queued then are let go: nobody will hand the lock to them any more. One
    // still parked stays listed with its context, which destroys it when it shuts down.
    ~AsyncMutex() {
        std::deque<std::shared_ptr<Node>> dropped;
        std::lock_guard lock(core_->mutex);
        dropped.swap(core_->queue);
    }

    // The guard once the lock is free and every earlier waiter has had it; Cancelled when the
    // wait was cancelled first.
    template <typename Token = const boost::asio::use_awaitable_t<>&>
    auto async_lock(Token&& token = boost::asio::use_awaitable) {
        return boost::asio::async_initiate<Token, void(Result)>(
            [core = core_](auto handler) {
                std::unique_lock lock(core->mutex);
                if (!core->held) {
                    core->held = true;
                    lock.unlock();
                    detail::complete_later(detail::park_handler<Result>(std::move(handler)),
                                           Result(Guard(core)));
                    return;
                }
                auto node = std::make_shared<Node>(core);
                node->waiter.park(detail::park_handler<Result>(std::move(handler)), node,
                                  core->mutex, std::unexpected(RecvError::Cancelled));
                core->queue.push_back(std::move(node));
            },
            token);
    }

    // The lock at once, or nothing when it is held.
    std::optional<Guard> try_lock() {
        std::lock_guard lock(core_->mutex);
        if (core_->held) {
            return std::nullopt;
        }
        core_->held = true;
        return Guard(core_);
    }

  private:
    struct Node {
        explicit Node(std::shared_ptr<Core> c) : core(std::move(c)) {}
        std::shared_ptr<Core> core;  // keeps the mutex alive while a cancellation may come
        detail::Waiter<Result> waiter;
    };
    struct Core {
        explicit Core(T v) : value(std::move(v)) {}
        std::mutex mutex;
        bool held = false;
        // Waiters in the order they came; a cancelled one stays until its turn and is skipped.
        std::deque<std::shared_ptr<Node>> queue;
        T value;
    };

    // Hands the lock to the first waiter still waiting, or frees it.
    static void release(std::shared_ptr<Core> core) {
        if (!core) {
            return;
        }
        std::optional<detail::Parked<Result>> next;
        std::shared_ptr<Node> done;
        {
            std::lock_guard lock(core->mutex);
            while (!next && !core->queue.empty()) {
                done = std::move(core->queue.front());
                core->queue.pop_front();
                next = done->waiter.take();
            }
            if (!next) {
                core->held = false;
                return;
            }
        }
        detail::complete_later(std::move(*next), Result(Guard(std::move(core))));
    }

    std::shared_ptr<Core> core_;
};

}  // namespace kavrel::client
