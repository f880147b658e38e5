// Tasks that any thread can stop.
//
//     auto task = spawn_task(executor, supervise(unit), log_thrown);
//     ...
//     task.abort();  // from any thread: the task stops at its next wait and never resumes
//
// A task runs on a strand of its own, and every resumption of it passes through an executor
// that knows whether the task was aborted. Once it was, a resumption is dropped instead of run,
// and dropping it destroys the coroutine where it waits: its locals, and every awaitable it was
// inside, as a context that shuts down destroys what waits in it. So nothing the task would do
// after its next wait ever happens, and no code inside it has to look at a flag. abort() also
// cancels the operation the task is waiting in, so that this happens at once and not only when
// that operation would have completed. A step that runs at the moment abort() is called, on
// another thread, still runs to its next wait.
//
// Work that must outlive an abort (a connection other tasks share, a task that is not to be
// stopped with this one) is started on another executor than the task's own.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

namespace kavrel::client {

namespace detail {

struct AbortState {
    std::atomic<bool> aborted{false};
    // On the task's strand only, like every other touch of the task's operations: the
    // cancellation, and whether the coroutine still exists. Once it is gone the slot may still
    // hold the handler of the operation it last waited in, which must not be called any more.
    boost::asio::cancellation_signal signal;
    bool running = true;
};

// Marks the task's coroutine gone when the frame that holds it is destroyed: at its end, or
// where an abort left it.
class Running {
  public:
    explicit Running(std::shared_ptr<AbortState> state) : state_(std::move(state)) {}
    Running(Running&&) noexcept = default;
    Running& operator=(Running&&) = delete;
    ~Running() {
        if (state_) {
            state_->running = false;
        }
    }

  private:
    std::shared_ptr<AbortState> state_;
};

// The completion of a task. It has a cancellation slot but no executor of its own, and so
// co_spawn hands a cancellation straight to the task: through the task's executor, which
// drops work once the task is aborted, the cancellation of an abort would never arrive.
struct Ended {
    std::function<void(std::exception_ptr)> thrown;
    boost::asio::cancellation_slot slot;

    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }

    void operator()(std::exception_ptr e) {
        if (e && thrown) {
            thrown(e);
        }
    }
};

inline boost::asio::awaitable<void> guarded(Running running, boost::asio::awaitable<void> body) {
    (void)running;
    co_await std::move(body);
}

}  // namespace detail

// The executor of an abortable task: its strand, with every function dropped unrun once the
// task has been aborted.
class AbortableExecutor {
  public:
    AbortableExecutor(boost::asio::any_io_executor inner, std::shared_ptr<detail::AbortState> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}

    // Looked at when `f` is due to run, not before: the task may be aborted while `f` waits in
    // the strand. A dropped `f` is destroyed there too, so the task's coroutine is never
    // destroyed on one thread while the strand runs another part of it.
    template <typename F>
    void execute(F&& f) const {
        inner_.execute([state = state_, f = std::forward<F>(f)]() mutable {
            if (!state->aborted.load(std::memory_order_acquire)) {
                std::move(f)();
            }
        });
    }

    template <typename Property>
    requires boost::asio::can_query<const boost::asio::any_io_executor&,
                                    Property>::value decltype(auto)
    query(const Property& property) const {
        return boost::asio::query(inner_, property);
    }

    template <typename Property>
    requires boost::asio::can_require<const boost::asio::any_io_executor&, Property>::value
        AbortableExecutor
        require(const Property& property)
    const { return AbortableExecutor(boost::asio::require(inner_, property), state_); }

    template <typename Property>
    requires boost::asio::can_prefer<const boost::asio::any_io_executor&, Property>::value
        AbortableExecutor
        prefer(const Property& property)
    const { return AbortableExecutor(boost::asio::prefer(inner_, property), state_); }

    // The task's strand itself, whose work an abort does not drop.
    const boost::asio::any_io_executor& strand() const { return inner_; }

    friend bool operator==(const AbortableExecutor& a, const AbortableExecutor& b) noexcept {
        return a.state_ == b.state_ && a.inner_ == b.inner_;
    }

  private:
    boost::asio::any_io_executor inner_;
    std::shared_ptr<detail::AbortState> state_;
};

// A handle on a task started by spawn_task. Copies stop the same task; a handle made by the
// default constructor stops nothing.
class TaskHandle {
  public:
    TaskHandle() = default;
    TaskHandle(boost::asio::any_io_executor strand, std::shared_ptr<detail::AbortState> state)
        : strand_(std::move(strand)), state_(std::move(state)) {}

    // Stops the task at its next wait; it never resumes. Any thread may call this, any number
    // of times, also after the task has ended.
    void abort() const {
        if (!state_ || state_->aborted.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        // Posted to the strand itself, not through the task's executor, which now drops work.
        boost::asio::post(strand_, [state = state_] {
            if (state->running) {
                state->signal.emit(boost::asio::cancellation_type::terminal);
            }
        });
    }

    bool aborted() const { return state_ && state_->aborted.load(std::memory_order_acquire); }

  private:
    boost::asio::any_io_executor strand_;
    std::shared_ptr<detail::AbortState> state_;
};

// Starts `body` on a new strand of `executor`. Nothing of it runs before spawn_task returns,
// so a caller may start a task while it holds a lock. What the body throws is handed to
// `thrown` (nothing is done with it when `thrown` is empty); an aborted task reports nothing.
inline TaskHandle spawn_task(boost::asio::any_io_executor executor,
                             boost::asio::awaitable<void> body,
                             std::function<void(std::exception_ptr)> thrown = {}) {
    namespace asio = boost::asio;
    auto state = std::make_shared<detail::AbortState>();
    asio::any_io_executor strand = asio::make_strand(std::move(executor));
    asio::any_io_executor task_executor = AbortableExecutor(strand, state);
    // Started from the strand: spawned here, on a thread of the same loop, the task would run
    // at once inside the caller.
    asio::post(strand, [task_executor, state, body = std::move(body),
                        thrown = std::move(thrown)]() mutable {
        asio::co_spawn(task_executor, detail::guarded(detail::Running(state), std::move(body)),
                       detail::Ended{std::move(thrown), state->signal.slot()});
    });
    return TaskHandle(std::move(strand), std::move(state));
}

}  // namespace kavrel::client
