// Threads for the tasks of the client library: one event loop per thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace kavrel::client {

// A unit's connection wakes its task for every byte it reads and every request it gets. On a
// shared pool each wake-up may land on another thread, and a hundred units spend more time
// waking threads than working. Here every thread runs a loop of its own: work started on one
// loop stays there, and commands that serve many units at once spread them over the loops.
class Runtime {
  public:
    explicit Runtime(unsigned threads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops every loop, then destroys what they still hold.
    ~Runtime();

    // The loop the command itself runs on.
    boost::asio::any_io_executor executor() const;
    // A loop for one more task, in turn.
    boost::asio::any_io_executor spread();

  private:
    struct Loop;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace kavrel::client
