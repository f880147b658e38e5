// Unbounded multi-producer, single-consumer queue. Both ends see its closing: the receiver learns
// that every sender is gone once it has taken what they sent, and senders are refused at once
// after the receiver has closed it.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/channel/waiter.hpp"

namespace kavrel::client {

enum class RecvError {
    Closed,     // nothing more will come
    Cancelled,  // the wait was cancelled; nothing was taken
};

template <typename T>
class Queue {
    struct Core {
        std::mutex mutex;
        std::deque<T> items;
        std::size_t senders = 0;
        bool closed = false;  // by the receiver
        detail::Waiter<std::expected<T, RecvError>> waiter;
    };
    using R = std::expected<T, RecvError>;

  public:
    class Sender {
      public:
        Sender(const Sender& other) : core_(other.core_) { add(); }
        Sender& operator=(const Sender&) = delete;
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        ~Sender() { release(); }

        // False when the receiver has closed the queue or is gone; the item is then dropped.
        bool send(T item) const {
            std::optional<detail::Parked<std::expected<T, RecvError>>> h;
            {
                std::lock_guard lock(core_->mutex);
                if (core_->closed)
                    return false;
                if (!core_->waiter.parked()) {
                    core_->items.push_back(std::move(item));
                    return true;
                }
                h = core_->waiter.take();
            }
            detail::complete_parked(std::move(h), std::expected<T, RecvError>(std::move(item)));
            return true;
        }

      private:
        friend class Queue;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { add(); }
        void add() {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
        void release() {
            if (!core_)
                return;
            std::optional<detail::Parked<std::expected<T, RecvError>>> h;
            {
                std::lock_guard lock(core_->mutex);
                if (--core_->senders == 0 && core_->items.empty() && core_->waiter.parked()) {
                    h = core_->waiter.take();
                }
            }
            detail::complete_parked(std::move(h), closed());
        }
        std::shared_ptr<Core> core_;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (core_)
                close();
        }

        // Waits for the next item; Closed once every sender is gone and nothing is left.
        template <typename Token = const boost::asio::use_awaitable_t<>&>
        auto async_receive(Token&& token = boost::asio::use_awaitable) {
            return boost::asio::async_initiate<Token, void(std::expected<T, RecvError>)>(
                [core = core_](auto handler) {
                    std::unique_lock lock(core->mutex);
                    if (auto item = pop(*core)) {
                        lock.unlock();
                        detail::complete_later(detail::park_handler<R>(std::move(handler)),
                                               std::expected<T, RecvError>(std::move(*item)));
                    } else if (core->senders == 0) {
                        lock.unlock();
                        detail::complete_later(detail::park_handler<R>(std::move(handler)),
                                               closed());
                    } else {
                        core->waiter.park(detail::park_handler<R>(std::move(handler)), core,
                                          core->mutex, std::unexpected(RecvError::Cancelled));
                    }
                },
                token);
        }

        // The next item if one is there, without waiting.
        std::optional<T> try_receive() {
            std::lock_guard lock(core_->mutex);
            return pop(*core_);
        }

        // Refuses every later send; what was sent before stays receivable.
        void close() {
            std::lock_guard lock(core_->mutex);
            core_->closed = true;
        }

      private:
        friend class Queue;
        explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::shared_ptr<Core> core_;
    };

    static std::pair<Sender, Receiver> make() {
        auto core = std::make_shared<Core>();
        return {Sender(core), Receiver(core)};
    }

  private:
    static std::optional<T> pop(Core& core) {
        if (core.items.empty())
            return std::nullopt;
        T item = std::move(core.items.front());
        core.items.pop_front();
        return item;
    }
    static std::expected<T, RecvError> closed() { return std::unexpected(RecvError::Closed); }
};

}  // namespace kavrel::client
