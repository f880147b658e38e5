// A channel for exactly one value. The receiver learns when the sender is dropped without
// sending; a value sent after the receiver is gone is dropped silently.
#pragma once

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

// Sender and receiver share one mutex-guarded core, created by make(). Sending and dropping the
// sender both end in finish(), which hands the outcome straight to a parked receive or leaves it
// in the core for a later one. A receive looks first for a kept value, then for the sender's end,
// and parks only when it finds neither. Once the value has been taken, a further receive gets
// Closed.
template <typename T>
class OneShot {
    struct Core {
        std::mutex mutex;
        std::optional<T> value;
        // Also set by a successful send, so it means Closed only when `value` is empty.
        bool sender_gone = false;
        bool receiver_gone = false;
        detail::Waiter<std::expected<T, RecvError>> waiter;
    };
    using R = std::expected<T, RecvError>;

  public:
    class Sender {
      public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                // Ends the channel this sender held before, so a receive waiting on it gets
                // Closed.
                finish(std::nullopt);
                core_ = std::move(other.core_);
            }
            return *this;
        }
        ~Sender() { finish(std::nullopt); }

        // Delivers the value; the sender is used up.
        void send(T value) { finish(std::move(value)); }

      private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}

        void finish(std::optional<T> value) {
            if (!core_)
                return;
            // Empties the sender, so finish() acts once. After send(5) with no receive parked, 5
            // stays in the core; the destructor then finds no core, where a second pass would
            // overwrite 5 with nothing.
            auto core = std::move(core_);
            std::optional<detail::Parked<std::expected<T, RecvError>>> h;
            {
                std::lock_guard lock(core->mutex);
                core->sender_gone = true;
                if (core->receiver_gone)
                    return;
                if (core->waiter.parked()) {
                    h = core->waiter.take();
                } else {
                    core->value = std::move(value);
                    return;
                }
            }
            // Runs after the lock is released; an empty `value` here means the sender was dropped
            // without sending.
            detail::complete_parked(
                std::move(h),
                value ? std::expected<T, RecvError>(std::move(*value))
                      : std::expected<T, RecvError>(std::unexpected(RecvError::Closed)));
        }

        std::shared_ptr<Core> core_;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!core_)
                return;
            std::lock_guard lock(core_->mutex);
            core_->receiver_gone = true;
        }

        // The value, or Closed when the sender was dropped without one.
        template <typename Token = const boost::asio::use_awaitable_t<>&>
        auto async_receive(Token&& token = boost::asio::use_awaitable) {
            return boost::asio::async_initiate<Token, void(std::expected<T, RecvError>)>(
                [core = core_](auto handler) {
                    std::unique_lock lock(core->mutex);
                    if (core->value) {
                        std::expected<T, RecvError> v(std::move(*core->value));
                        // A moved-from optional still counts as filled; without the reset a second
                        // receive would get the emptied value instead of Closed.
                        core->value.reset();
                        lock.unlock();
                        detail::complete_later(detail::park_handler<R>(std::move(handler)),
                                               std::move(v));
                    } else if (core->sender_gone) {
                        lock.unlock();
                        detail::complete_later(
                            detail::park_handler<R>(std::move(handler)),
                            std::expected<T, RecvError>(std::unexpected(RecvError::Closed)));
                    } else {
                        // Parks under the same lock as the checks above, so finish() cannot slip
                        // in between and leave this receive waiting for a sender already gone.
                        core->waiter.park(detail::park_handler<R>(std::move(handler)), core,
                                          core->mutex, std::unexpected(RecvError::Cancelled));
                    }
                },
                token);
        }

      private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::shared_ptr<Core> core_;
    };

    static std::pair<Sender, Receiver> make() {
        auto core = std::make_shared<Core>();
        return {Sender(core), Receiver(core)};
    }
};

}  // namespace kavrel::client
