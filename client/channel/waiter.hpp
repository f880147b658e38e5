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
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

namespace kavrel::client::detail {

namespace asio = boost::asio;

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

// An execution context knows nothing of the handlers parked in our channels. When it shuts
// down with a coroutine still waiting in one, nothing would destroy that coroutine, and the
// channel it waits in is often owned by the coroutine itself: both would leak. This service
// lists the waiters parked with executors of its context and, when the context shuts down,
// destroys their handlers, as the context does with its own pending operations. A handler
// without an executor of its own (an operation of a parallel group, unless bound with
// bind_executor) belongs to the system executor, and to no context this service can see.
class ParkedWaiters : public asio::execution_context::service {
  public:
    // One parked waiter, linked into the list of its context's service.
    struct Entry {
        Entry* prev = nullptr;
        Entry* next = nullptr;
        bool linked = false;
        // What shutdown needs to abandon the waiter: its owner, kept alive meanwhile, and how.
        std::weak_ptr<void> keep;
        void* waiter = nullptr;
        void (*abandon)(void* waiter) = nullptr;
    };

    static inline asio::execution_context::id id;

    explicit ParkedWaiters(asio::execution_context& context) : service(context) {}

    // False once the context has shut down: such a handler will never run anyway.
    bool add(Entry& entry) {
        std::lock_guard lock(mutex_);
        if (shut_down_)
            return false;
        entry.prev = nullptr;
        entry.next = head_;
        if (head_ != nullptr)
            head_->prev = &entry;
        head_ = &entry;
        entry.linked = true;
        return true;
    }

    void remove(Entry& entry) {
        std::lock_guard lock(mutex_);
        unlink(entry);
    }

  private:
    void shutdown() override {
        for (;;) {
            std::shared_ptr<void> owner;
            Entry* entry = nullptr;
            {
                std::lock_guard lock(mutex_);
                // An owner already on its way out unlinks its own waiters.
                while (head_ != nullptr && !owner) {
                    entry = head_;
                    unlink(*entry);
                    owner = entry->keep.lock();
                }
                if (!owner) {
                    shut_down_ = true;
                    return;
                }
            }
            // The owner is alive while `owner` holds it, and so is the entry inside it.
            entry->abandon(entry->waiter);
        }
    }

    void unlink(Entry& entry) {
        if (!entry.linked)
            return;
        (entry.prev != nullptr ? entry.prev->next : head_) = entry.next;
        if (entry.next != nullptr)
            entry.next->prev = entry.prev;
        entry.prev = entry.next = nullptr;
        entry.linked = false;
    }

    std::mutex mutex_;
    Entry* head_ = nullptr;
    bool shut_down_ = false;
};

// At most one parked operation. Every member is called with the owner's mutex held.
template <typename R>
class Waiter {
  public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { enlisted_.reset(); }

    bool parked() const { return parked_.has_value(); }

    // Parks `parked`. `keep` keeps this waiter and `mutex` (the owner's lock) alive while the
    // cancellation handler may run; `cancelled` is what a cancelled operation completes with.
    void park(Parked<R> parked, std::shared_ptr<void> keep, std::mutex& mutex, R cancelled) {
        auto slot = asio::get_associated_cancellation_slot(parked.handler);
        const auto ticket = ++ticket_;
        mutex_ = &mutex;
        auto& context = asio::query(parked.executor, asio::execution::context);
        parked_.emplace(std::move(parked));
        enlisted_.enlist(context, this, keep);
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(std::move(keep), this, &mutex, ticket,
                                             std::move(cancelled));
        }
    }

    // Takes the parked handler out; the caller completes it after releasing the lock.
    std::optional<Parked<R>> take() {
        std::optional<Parked<R>> p;
        if (parked_) {
            enlisted_.reset();
            p.emplace(std::move(*parked_));
            parked_.reset();
        }
        return p;
    }

  private:
    // This waiter's entry in the list of its handler's context.
    struct Enlisted {
        ParkedWaiters::Entry entry;
        ParkedWaiters* service = nullptr;  // while listed

        void enlist(asio::execution_context& context, Waiter* waiter,
                    const std::shared_ptr<void>& keep) {
            auto& found = asio::use_service<ParkedWaiters>(context);
            entry.keep = keep;
            entry.waiter = waiter;
            entry.abandon = &Waiter::abandon;
            if (found.add(entry))
                service = &found;
        }
        void reset() {
            if (service != nullptr) {
                service->remove(entry);
                service = nullptr;
            }
        }
    };

    // The context is shutting down: the handler is destroyed without being run.
    static void abandon(void* waiter) {
        auto* self = static_cast<Waiter*>(waiter);
        std::optional<Parked<R>> dropped;
        {
            std::lock_guard lock(*self->mutex_);
            dropped = self->take();
        }
    }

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
    std::mutex* mutex_ = nullptr;
    Enlisted enlisted_;
};

}  // namespace kavrel::client::detail
