// The app's threads beside the window's: an event loop run by a few threads for the back end's
// tasks, and a pool for work that blocks a thread (downloads, file writes).
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kavrel::gui {

class AppRuntime {
  public:
    AppRuntime(unsigned task_threads, unsigned blocking_threads);
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;
    // Stops both and waits for their threads; what the tasks still hold is destroyed here.
    ~AppRuntime();

    boost::asio::any_io_executor executor();
    boost::asio::any_io_executor blocking();

    // Ends the loop and the pool and waits for their threads; the tasks are destroyed later,
    // with the runtime.
    void stop();

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    boost::asio::thread_pool blocking_;
};

}  // namespace kavrel::gui
