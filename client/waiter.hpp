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
template <typename R, typename Executor>
struct Completion {
    asio::any_completion_handler<void(R)> handler;
    R result;
    Executor work;  // keeps the executor's context running until the handler has run

    Completion(asio::any_completion_handler<void(R)> h, R r, Executor w)
        : handler(std::move(h)), result(std::move(r)), work(std::move(w)) {}
    Completion(Completion&&) = default;
    Completion(const Completion&) = delete;

    void operator()() {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.clear();
        std::move(handler)(std::move(result));
    }
};

// Resumes `handler` with `result` on its own executor, never inline.
template <typename R>
void complete_later(asio::any_completion_handler<void(R)> handler, R result) {
    auto ex =
        asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                     asio::execution::blocking.never, asio::execution::outstanding_work.tracked);
    ex.execute(Completion<R, decltype(ex)>(std::move(handler), std::move(result), ex));
}

// A handler taken out of a Waiter, or nothing. Handlers are only ever move-constructed, never
// move-assigned: this Boost's any_completion_handler wraps itself on move assignment.
template <typename R>
using Parked = std::optional<asio::any_completion_handler<void(R)>>;

template <typename R>
void complete_parked(Parked<R>&& parked, R result) {
    if (parked)
        complete_later(std::move(*parked), std::move(result));
}

// At most one parked operation. Every member is called with the owner's mutex held.
template <typename R>
class Waiter {
  public:
    using Handler = asio::any_completion_handler<void(R)>;

    bool parked() const { return handler_.has_value(); }

    // Parks `handler`. `keep` keeps this waiter and `mutex` (the owner's lock) alive while the
    // cancellation handler may run; `cancelled` is what a cancelled operation completes with.
    void park(Handler handler, std::shared_ptr<void> keep, std::mutex& mutex, R cancelled) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const auto ticket = ++ticket_;
        work_.emplace(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                   asio::execution::outstanding_work.tracked));
        handler_.emplace(std::move(handler));
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(std::move(keep), this, &mutex, ticket,
                                             std::move(cancelled));
        }
    }

    // Takes the parked handler out; the caller completes it after releasing the lock.
    Parked<R> take() {
        work_.reset();
        Parked<R> h;
        if (handler_) {
            h.emplace(std::move(*handler_));
            handler_.reset();
        }
        return h;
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
            Parked<R> h;
            {
                std::lock_guard lock(*mutex);
                if (waiter->ticket_ != ticket || !waiter->handler_)
                    return;
                h.emplace(std::move(*waiter->take()));
            }
            complete_later(std::move(*h), std::move(cancelled));
        }
    };

    std::optional<Handler> handler_;
    std::uint64_t ticket_ = 0;
    std::optional<asio::any_completion_executor> work_;
};

}  // namespace kavrel::client::detail
