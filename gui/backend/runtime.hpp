// The app's threads beside the window's: one event loop run by a few threads for the back end's
// tasks, and a pool for work that blocks a thread (downloads, file writes).
//
//     AppRuntime runtime(4, 4);
//     const AppHandle app(host, runtime.executor(), runtime.blocking());
//     ... the manager and the updater start their tasks on it ...
//     runtime.stop();                     // before what the tasks hold is destroyed
//
// The command line gives every thread a loop of its own (client/runtime.hpp): a command there
// serves up to hundreds of units at once, and work that stays on its thread wakes no other. The
// app's load is of another kind: a few dozen units that mostly wait, and the page's commands,
// some of which run for seconds (a Wi-Fi change, a demo start, a search). On one loop shared by
// up to four threads, a thread busy with one of them holds up nobody: any free thread takes the
// next piece of work. The price is that a task may resume on another thread than before, so
// every task that owns a stream or a timer runs on a strand of its own.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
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
