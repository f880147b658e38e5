// A value that one sender keeps current and any number of receivers follow. A receiver is woken
// once per change, or once for several changes made while it was not waiting; reading the value
// does not count as having seen a change. Receivers learn when the sender is gone, and can still
// read the last value afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/channel/queue.hpp"
#include "client/channel/waiter.hpp"

namespace kavrel::client {

template <typename T>
class Watch {
    using Result = std::expected<void, RecvError>;
    struct Core;
    struct Node {
        std::shared_ptr<Core> core;
        std::uint64_t seen = 0;
        detail::Waiter<Result> waiter;
    };
    struct Core {
        explicit Core(T v) : value(std::move(v)) {}
        std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
        std::vector<std::shared_ptr<Node>> parked;
    };
    using R = Result;

    static void wake_all(std::vector<std::optional<detail::Parked<Result>>> handlers, Result r) {
        for (auto& h : handlers) {
            // A receiver whose wait was cancelled stays listed until the next wake-up.
            detail::complete_parked(std::move(h), Result(r));
        }
    }

  public:
    class Sender {
      public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        ~Sender() {
            if (!core_)
                return;
            std::vector<std::optional<detail::Parked<Result>>> handlers;
            {
                std::lock_guard lock(core_->mutex);
                core_->closed = true;
                for (auto& node : core_->parked)
                    handlers.push_back(node->waiter.take());
                core_->parked.clear();
            }
            wake_all(std::move(handlers), std::unexpected(RecvError::Closed));
        }

        // Changes the value in place and wakes every waiting receiver, even when `change` left
        // the value as it was.
        template <typename F>
        void send_modify(F&& change) {
            std::vector<std::optional<detail::Parked<Result>>> handlers;
            {
                std::lock_guard lock(core_->mutex);
                change(core_->value);
                ++core_->version;
                for (auto& node : core_->parked) {
                    node->seen = core_->version;
                    handlers.push_back(node->waiter.take());
                }
                core_->parked.clear();
            }
            wake_all(std::move(handlers), Result());
        }

        void send(T value) {
            send_modify([&](T& v) { v = std::move(value); });
        }

        T borrow() const {
            std::lock_guard lock(core_->mutex);
            return core_->value;
        }

      private:
        friend class Watch;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::shared_ptr<Core> core_;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!node_)
                return;
            std::optional<detail::Parked<Result>> h;
            {
                std::lock_guard lock(node_->core->mutex);
                std::erase(node_->core->parked, node_);
                h = node_->waiter.take();
            }
        }

        // Another receiver that has seen what this one has seen.
        Receiver clone() const {
            std::lock_guard lock(node_->core->mutex);
            return Receiver(node_->core, node_->seen);
        }

        // A copy of the current value; does not mark it seen.
        T borrow() const {
            std::lock_guard lock(node_->core->mutex);
            return node_->core->value;
        }

        // Waits until the value has changed since this receiver last saw it, and marks it seen.
        // Closed once the sender is gone and every change has been seen.
        template <typename Token = const boost::asio::use_awaitable_t<>&>
        auto async_changed(Token&& token = boost::asio::use_awaitable) {
            return boost::asio::async_initiate<Token, void(Result)>(
                [node = node_](auto handler) {
                    auto& core = *node->core;
                    std::unique_lock lock(core.mutex);
                    if (node->seen != core.version) {
                        node->seen = core.version;
                        lock.unlock();
                        detail::complete_later(detail::park_handler<R>(std::move(handler)),
                                               Result());
                    } else if (core.closed) {
                        lock.unlock();
                        detail::complete_later(detail::park_handler<R>(std::move(handler)),
                                               Result(std::unexpected(RecvError::Closed)));
                    } else {
                        node->waiter.park(detail::park_handler<R>(std::move(handler)), node,
                                          core.mutex, std::unexpected(RecvError::Cancelled));
                        if (std::find(core.parked.begin(), core.parked.end(), node) ==
                            core.parked.end()) {
                            core.parked.push_back(node);
                        }
                    }
                },
                token);
        }

      private:
        friend class Watch;
        Receiver(std::shared_ptr<Core> core, std::uint64_t seen)
            : node_(std::make_shared<Node>(std::move(core), seen)) {}
        std::shared_ptr<Node> node_;
    };

    static std::pair<Sender, Receiver> make(T initial) {
        auto core = std::make_shared<Core>(std::move(initial));
        return {Sender(core), Receiver(core, 0)};
    }
};

}  // namespace kavrel::client
