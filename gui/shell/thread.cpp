/*
 * Runs a function on a POSIX thread, which takes a stack size as std::thread does not, and hands
 * what it throws back through a Job that both threads use.
 */
#include "gui/shell/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace kavrel::gui {

namespace {

struct Job {
    std::string name;
    std::function<void()> work;
    std::exception_ptr thrown;
};

void* run_job(void* arg) {
    auto* job = static_cast<Job*>(arg);
    // Linux keeps thread names to 15 bytes.
    pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
    // An exception that left the thread's start routine would end the whole program, so it is kept
    // for the caller.
    try {
        job->work();
    } catch (...) {
        job->thrown = std::current_exception();
    }
    return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread(const std::string& name, std::size_t stack_bytes,
                                               std::function<void()> work) {
    Job job{.name = name, .work = std::move(work), .thrown = nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int failed = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    if (failed == 0) {
        failed = pthread_create(&thread, &attributes, run_job, &job);
    }
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        return std::unexpected(std::strerror(failed));
    }
    // The new thread works on `job` in this stack frame, so this function must not return before
    // the join.
    pthread_join(thread, nullptr);
    if (job.thrown) {
        std::rethrow_exception(job.thrown);
    }
    return {};
}

}  // namespace kavrel::gui
