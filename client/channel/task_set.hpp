// Tasks started together that end together.
//
//     TaskSet tasks(executor);
//     for (auto& unit : units) tasks.spawn(apply_to(unit), log_thrown);
//     co_await tasks.async_wait_empty();  // every task has ended
//     ...                                 // or: dropping the set aborts those still running
//
// Each task is an abortable task of its own (channel/task.hpp). A task leaves the set when its
// coroutine is gone: at its end, when it threw, or where an abort stopped it.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/channel/queue.hpp"
#include "client/channel/task.hpp"
#include "client/channel/waiter.hpp"

namespace kavrel::client {

class TaskSet {
    using Result = std::expected<void, RecvError>;
    struct Core;
    struct Node {
        explicit Node(std::shared_ptr<Core> c) : core(std::move(c)) {}
        std::shared_ptr<Core> core;
        detail::Waiter<Result> waiter;
    };
    struct Core {
        std::mutex mutex;
        std::uint64_t next_id = 0;
        // Absent handle: the task is being started.
        std::map<std::uint64_t, std::optional<TaskHandle>> running;
        std::vector<std::shared_ptr<Node>> waiting;  // for the set to become empty
    };

  public:
    explicit TaskSet(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)), core_(std::make_shared<Core>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { abort_all(); }

    // Starts `body` as a task of the set; what it throws goes to `thrown`.
    void spawn(boost::asio::awaitable<void> body,
               std::function<void(std::exception_ptr)> thrown = {}) {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(core_->mutex);
            id = core_->next_id++;
            core_->running.emplace(id, std::nullopt);
        }
        auto handle =
            spawn_task(executor_, member(Member(core_, id), std::move(body)), std::move(thrown));
        std::lock_guard lock(core_->mutex);
        // A task that has ended already has taken its entry with it.
        if (auto it = core_->running.find(id); it != core_->running.end()) {
            it->second = std::move(handle);
        }
    }

    // Stops every task still running at its next wait.
    void abort_all() {
        std::vector<TaskHandle> handles;
        {
            std::lock_guard lock(core_->mutex);
            for (auto& [id, handle] : core_->running) {
                if (handle) {
                    handles.push_back(*handle);
                }
            }
        }
        for (const auto& handle : handles) {
            handle.abort();
        }
    }

    // How many tasks have not ended yet.
    std::size_t size() const {
        std::lock_guard lock(core_->mutex);
        return core_->running.size();
    }

    // Completes once no task of the set is running (at once when none is); Cancelled when the
    // wait is cancelled first.
    template <typename Token = const boost::asio::use_awaitable_t<>&>
    auto async_wait_empty(Token&& token = boost::asio::use_awaitable) {
        return boost::asio::async_initiate<Token, void(Result)>(
            [core = core_](auto handler) {
                std::unique_lock lock(core->mutex);
                if (core->running.empty()) {
                    lock.unlock();
                    detail::complete_later(detail::park_handler<Result>(std::move(handler)),
                                           Result());
                    return;
                }
                auto node = std::make_shared<Node>(core);
                node->waiter.park(detail::park_handler<Result>(std::move(handler)), node,
                                  core->mutex, std::unexpected(RecvError::Cancelled));
                core->waiting.push_back(std::move(node));
            },
            token);
    }

  private:
    // Takes the task out of the set when the coroutine that holds it is destroyed.
    class Member {
      public:
        Member(std::shared_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
        Member(Member&&) noexcept = default;
        Member& operator=(Member&&) = delete;
        ~Member() {
            if (!core_) {
                return;
            }
            std::vector<std::optional<detail::Parked<Result>>> wake;
            std::vector<std::shared_ptr<Node>> done;
            {
                std::lock_guard lock(core_->mutex);
                core_->running.erase(id_);
                if (!core_->running.empty()) {
                    return;
                }
                done.swap(core_->waiting);
                for (auto& node : done) {
                    wake.push_back(node->waiter.take());
                }
            }
            for (auto& handler : wake) {
                detail::complete_parked(std::move(handler), Result());
            }
        }

      private:
        std::shared_ptr<Core> core_;
        std::uint64_t id_;
    };

    static boost::asio::awaitable<void> member(Member member, boost::asio::awaitable<void> body) {
        (void)member;
        co_await std::move(body);
    }

    boost::asio::any_io_executor executor_;
    std::shared_ptr<Core> core_;
};

}  // namespace kavrel::client
