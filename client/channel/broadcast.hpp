// Every item sent reaches every receiver that existed when it was sent. The channel holds the
// last `capacity` items; a receiver that falls further behind loses the oldest and is told how
// many on its next receive. Having no receiver is not an error: the item is simply not kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/channel/waiter.hpp"

namespace kavrel::client {

struct BroadcastError {
    enum Kind { Closed, Lagged, Cancelled };
    Kind kind;
    std::uint64_t missed = 0;  // for Lagged: how many items were lost
    friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

template <typename T>
class Broadcast {
    using Result = std::expected<T, BroadcastError>;
    struct Core;
    struct Node {
        std::shared_ptr<Core> core;
        std::uint64_t next = 0;  // sequence number of the next item to receive
        detail::Waiter<Result> waiter;
    };
    struct Core {
        explicit Core(std::size_t cap) : capacity(cap) {}
        std::mutex mutex;
        const std::size_t capacity;
        // Grows to `capacity` as items come, then wraps: item n lives at n % capacity.
        std::vector<T> ring;
        std::uint64_t head = 0;  // sequence number of the next item sent
        std::size_t senders = 0;
        std::size_t receivers = 0;
        std::vector<std::shared_ptr<Node>> parked;
    };
    using R = Result;

  public:
    class Receiver;

    class Sender {
      public:
        Sender(const Sender& other) : core_(other.core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
        Sender& operator=(const Sender&) = delete;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        ~Sender() {
            if (!core_)
                return;
            std::vector<std::optional<detail::Parked<Result>>> handlers;
            {
                std::lock_guard lock(core_->mutex);
                if (--core_->senders > 0)
                    return;
                for (auto& node : core_->parked)
                    handlers.push_back(node->waiter.take());
                core_->parked.clear();
            }
            for (auto& h : handlers) {
                detail::complete_parked(std::move(h), Result(std::unexpected(closed())));
            }
        }

        // Returns how many receivers the item reached (0 when there are none).
        std::size_t send(const T& item) {
            std::vector<std::optional<detail::Parked<Result>>> handlers;
            std::size_t reached = 0;
            {
                std::lock_guard lock(core_->mutex);
                reached = core_->receivers;
                if (reached == 0)
                    return 0;
                auto& core = *core_;
                if (core.ring.size() < core.capacity) {
                    core.ring.push_back(item);
                } else {
                    core.ring[core.head % core.capacity] = item;
                }
                ++core.head;
                // A parked receiver had taken everything, so this item is exactly its next one.
                for (auto& node : core.parked) {
                    if (auto h = node->waiter.take()) {
                        node->next = core.head;
                        handlers.push_back(std::move(h));
                    }
                }
                core.parked.clear();
            }
            for (auto& h : handlers)
                detail::complete_parked(std::move(h), Result(item));
            return reached;
        }

        Receiver subscribe() const {
            std::lock_guard lock(core_->mutex);
            return Receiver(core_, core_->head);
        }

      private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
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
            std::lock_guard lock(node_->core->mutex);
            --node_->core->receivers;
            std::erase(node_->core->parked, node_);
            h = node_->waiter.take();
        }

        // The next item; Lagged (with the count) when items were lost, Closed when every
        // sender is gone and everything has been received.
        template <typename Token = const boost::asio::use_awaitable_t<>&>
        auto async_receive(Token&& token = boost::asio::use_awaitable) {
            return boost::asio::async_initiate<Token, void(Result)>(
                [node = node_](auto handler) {
                    auto& core = *node->core;
                    std::unique_lock lock(core.mutex);
                    if (auto r = take(*node)) {
                        lock.unlock();
                        detail::complete_later(detail::park_handler<R>(std::move(handler)),
                                               std::move(*r));
                    } else if (core.senders == 0) {
                        lock.unlock();
                        detail::complete_later(detail::park_handler<R>(std::move(handler)),
                                               Result(std::unexpected(closed())));
                    } else {
                        node->waiter.park(
                            detail::park_handler<R>(std::move(handler)), node, core.mutex,
                            std::unexpected(BroadcastError{BroadcastError::Cancelled}));
                        if (std::find(core.parked.begin(), core.parked.end(), node) ==
                            core.parked.end()) {
                            core.parked.push_back(node);
                        }
                    }
                },
                token);
        }

        // The next item if one is there, without waiting.
        std::optional<Result> try_receive() {
            std::lock_guard lock(node_->core->mutex);
            return take(*node_);
        }

      private:
        friend class Broadcast;
        Receiver(std::shared_ptr<Core> core, std::uint64_t next) {
            ++core->receivers;
            node_ = std::make_shared<Node>(std::move(core), next);
        }

        // Under the lock.
        static std::optional<Result> take(Node& node) {
            auto& core = *node.core;
            const std::uint64_t cap = core.capacity;
            const std::uint64_t oldest = core.head > cap ? core.head - cap : 0;
            if (node.next < oldest) {
                const auto missed = oldest - node.next;
                node.next = oldest;
                return Result(std::unexpected(BroadcastError{BroadcastError::Lagged, missed}));
            }
            if (node.next < core.head)
                return Result(core.ring[node.next++ % cap]);
            return std::nullopt;
        }

        std::shared_ptr<Node> node_;
    };

    static Sender make(std::size_t capacity) {
        return Sender(std::make_shared<Core>(std::max<std::size_t>(capacity, 1)));
    }

  private:
    static BroadcastError closed() { return BroadcastError{BroadcastError::Closed}; }
};

}  // namespace kavrel::client
