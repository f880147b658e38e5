#include "client/runtime.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kavrel::client {

namespace asio = boost::asio;

struct Runtime::Loop : asio::io_context {
    Loop() : asio::io_context(1) {}
    // Public here: every loop shuts down before any is destroyed (see ~Runtime).
    using asio::execution_context::shutdown;

    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy{
        asio::make_work_guard(*this)};
};

Runtime::Runtime(unsigned threads) {
    threads = std::max(1u, threads);
    for (unsigned i = 0; i < threads; ++i) {
        loops_.push_back(std::make_unique<Loop>());
    }
    for (auto& loop : loops_) {
        threads_.emplace_back([&context = *loop] { context.run(); });
    }
}

Runtime::~Runtime() {
    for (auto& loop : loops_) {
        loop->busy.reset();
        loop->stop();
    }
    for (auto& thread : threads_) {
        thread.join();
    }
    // A task left on one loop can own sockets and timers of another: all loops let go of their
    // tasks before any loop's services are gone.
    for (auto& loop : loops_) {
        loop->shutdown();
    }
    loops_.clear();
}

asio::any_io_executor Runtime::executor() const {
    return loops_.front()->get_executor();
}

asio::any_io_executor Runtime::spread() {
    const auto i = next_.fetch_add(1, std::memory_order_relaxed);
    return loops_[i % loops_.size()]->get_executor();
}

}  // namespace kavrel::client
