/*
 * Runs the back end's tasks on one event loop shared by several threads, and blocking work on a
 * separate pool.
 */
#include "gui/backend/runtime.hpp"

#include <pthread.h>

namespace kavrel::gui {

AppRuntime::AppRuntime(unsigned task_threads, unsigned blocking_threads)
    : io_(static_cast<int>(task_threads)),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_threads) {
    for (unsigned i = 0; i < task_threads; ++i) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "kavrel-tasks");
            io_.run();
        });
    }
}

AppRuntime::~AppRuntime() {
    stop();
}

boost::asio::any_io_executor AppRuntime::executor() {
    return io_.get_executor();
}

boost::asio::any_io_executor AppRuntime::blocking() {
    return blocking_.get_executor();
}

void AppRuntime::stop() {
    // Without the guard run() may return once idle; io_.stop() also makes it return with work
    // queued. A second call finds no joinable thread, so the destructor may follow an explicit
    // stop.
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    blocking_.stop();
    blocking_.join();
}

}  // namespace kavrel::gui
