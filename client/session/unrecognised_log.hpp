// The log of bytes a unit sent that no frame could be made of. A unit that sends little else
// would write a line for every read, each with all its bytes in hex (megabytes a second, into a
// journal or a file). The first bytes are shown, then at most a line a minute with the counts,
// and the rest when the log goes.
//
// A session keeps one for its connection unless its options hand it one to share. Whoever
// reconnects to a unit over and over (the app's supervision, the command line's watch) shares
// one among the unit's sessions, so that a unit that sends nothing else and is reconnected every
// few seconds logs as one long connection would:
//
//     auto options = session_options;
//     options.unrecognised = std::make_shared<UnrecognisedLog>();
//     for (;;) { auto session = co_await Session::connect(addr, options); ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::client {

class UnrecognisedLog {
  public:
    using Clock = std::chrono::steady_clock;
    // Shown of the first piece; enough to recognise what the unit speaks.
    static constexpr std::size_t SHOWN_BYTES = 32;
    static constexpr auto REPORT_EVERY = std::chrono::minutes(1);

    UnrecognisedLog() = default;
    UnrecognisedLog(const UnrecognisedLog&) = delete;
    UnrecognisedLog& operator=(const UnrecognisedLog&) = delete;
    // Counts not reported yet are written now.
    ~UnrecognisedLog();

    // A piece of `bytes` from the unit at `addr` was dropped.
    void dropped(std::string_view addr, std::span<const std::uint8_t> bytes, Clock::time_point now);
    // A connection ended: counts are written when a line is due.
    void ended(Clock::time_point now);

  private:
    void report_counts();

    std::mutex mutex_;
    std::string addr_;         // of the last piece
    std::uint64_t bytes_ = 0;  // since the last line
    std::uint64_t pieces_ = 0;
    std::optional<Clock::time_point> last_line_;
};

}  // namespace kavrel::client
