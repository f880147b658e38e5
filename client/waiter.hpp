// The one mechanism under the channels of the client library: an asynchronous operation parked
// until another thread has something for it.
//
// A parked operation is completed exactly once: with a value, or with the owner's "cancelled"
// result when its cancellation slot fires first. Completion always goes through the handler's
// own executor, never inline, so no lock of the owner is held while a waiting coroutine resumes.
// Whoever hands a value to a parked handler has already removed it under the owner's lock, so a
// cancellation that arrives later finds nothing and the value is delivered, never dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

namespace kavrel::client::detail {

namespace asio = boost::asio;

// Resumes `handler` with `result` on its own executor.
// A handler waiting for its result, with the executor it must be resumed on. The executor is
// taken before the handler's type is erased, so that completion can be posted there: resuming a
// waiter inline from inside whoever completes it would run its code in the middle of theirs.
template <typename R>
struct Parked {
    asio::any_completion_handler<void(R)> handler;
    asio::any_io_executor executor;  // tracks work, so its context keeps running meanwhile
};

template <typename R, typename H>
Parked<R> park_handler(H&& handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
    ex = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    return Parked<R>{asio::any_completion_handler<void(R)>(std::forward<H>(handler)),
                     std::move(ex)};
}

template <typename R>
struct Completion {
    asio::any_completion_handler<void(R)> handler;
    R result;

    void operator()() {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.clear();
        std::move(handler)(std::move(result));
    }
};

// Resumes a parked handler with `result` on its own executor, never inline. Handlers are only
// ever move-constructed, never move-assigned: this Boost's any_completion_handler wraps itself
// on move assignment.
template <typename R>
void complete_later(Parked<R> parked, R result) {
    asio::post(parked.executor, Completion<R>{std::move(parked.handler), std::move(result)});
}

template <typename R>
void complete_parked(std::optional<Parked<R>>&& parked, R result) {
    if (parked)
        complete_later(std::move(*parked), std::move(result));
}

// At most one parked operation. Every member is called with the owner's mutex held.
template <typename R>
class Waiter {
  public:
    bool parked() const { return parked_.has_value(); }

    // Parks `parked`. `keep` keeps this waiter and `mutex` (the owner's lock) alive while the
    // cancellation handler may run; `cancelled` is what a cancelled operation completes with.
    void park(Parked<R> parked, std::shared_ptr<void> keep, std::mutex& mutex, R cancelled) {
        auto slot = asio::get_associated_cancellation_slot(parked.handler);
        const auto ticket = ++ticket_;
        parked_.emplace(std::move(parked));
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(std::move(keep), this, &mutex, ticket,
                                             std::move(cancelled));
        }
    }

    // Takes the parked handler out; the caller completes it after releasing the lock.
    std::optional<Parked<R>> take() {
        std::optional<Parked<R>> p;
        if (parked_) {
            p.emplace(std::move(*parked_));
            parked_.reset();
        }
        return p;
    }

  private:
    struct Canceller {
        std::shared_ptr<void> keep;
        Waiter* waiter;
        std::mutex* mutex;
        std::uint64_t ticket;
        R cancelled;

        void operator()(asio::cancellation_type type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) == asio::cancellation_type::none) {
                return;
            }
            std::optional<Parked<R>> p;
            {
                std::lock_guard lock(*mutex);
                if (waiter->ticket_ != ticket)
                    return;
                p = waiter->take();
            }
            complete_parked(std::move(p), std::move(cancelled));
        }
    };

    std::optional<Parked<R>> parked_;
    std::uint64_t ticket_ = 0;
};

}  // namespace kavrel::client::detail
