// A stand-in for the window: keeps every event the back end emits, in order, and can be told to
// refuse them.
//
//     auto host = std::make_shared<RecordingHost>();
//     AppHandle app(host, io.get_executor(), blocking.get_executor());
//     ... run the back end ...
//     EXPECT_EQ(host->events().front().name, "unit");
//     host->wait_for([](const auto& events) { return events.size() >= 2; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/backend/app_handle.hpp"

namespace kavrel::test {

struct RecordedEvent {
    std::string name;
    gui::Json payload;
};

class RecordingHost : public gui::AppHost {
  public:
    explicit RecordingHost(std::optional<std::filesystem::path> log_dir = std::nullopt)
        : log_dir_(std::move(log_dir)) {}

    std::expected<void, std::string> emit(std::string_view event,
                                          const gui::Json& payload) override {
        std::lock_guard lock(mutex_);
        if (refusal_) {
            return std::unexpected(*refusal_);
        }
        events_.push_back({std::string(event), payload});
        changed_.notify_all();
        return {};
    }
    std::optional<std::filesystem::path> log_dir() const override { return log_dir_; }
    void exit(int status) override {
        std::lock_guard lock(mutex_);
        exit_status_ = status;
        ++exits_;
        changed_.notify_all();
    }

    // From now on every emit fails with this text (none: emits succeed again).
    void refuse(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(text);
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::optional<int> exit_status() const {
        std::lock_guard lock(mutex_);
        return exit_status_;
    }
    // How many times the back end asked to end the application.
    int exits() const {
        std::lock_guard lock(mutex_);
        return exits_;
    }

    // Waits until `done` holds for the events recorded so far; false after `limit`.
    bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::optional<std::string> refusal_;
    std::optional<int> exit_status_;
    int exits_ = 0;
    std::optional<std::filesystem::path> log_dir_;
};

}  // namespace kavrel::test
