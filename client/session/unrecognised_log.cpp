/*
 * Counts dropped bytes under a mutex and decides when a log line is due. The first piece is logged
 * with its content; later ones only add to the counters, which are written and zeroed together.
 */
#include "client/session/unrecognised_log.hpp"

#include "client/log.hpp"
#include "client/text.hpp"

namespace kavrel::client {

UnrecognisedLog::~UnrecognisedLog() {
    if (pieces_ > 0)
        report_counts();
}

void UnrecognisedLog::dropped(std::string_view addr, std::span<const std::uint8_t> bytes,
                              Clock::time_point now) {
    std::lock_guard lock(mutex_);
    addr_ = addr;
    bytes_ += bytes.size();
    ++pieces_;
    // The first piece has just been shown, so its counts are cleared below and the next line tells
    // only of what came later.
    if (!last_line_) {
        last_line_ = now;
        const auto log = log::get(log::SESSION);
        if (bytes.size() <= SHOWN_BYTES) {
            log->warn("{}: dropped unrecognised bytes {}", addr_, Hex{bytes});
        } else {
            log->warn("{}: dropped unrecognised bytes {} ... ({} bytes, the first {} shown)", addr_,
                      Hex{bytes.first(SHOWN_BYTES)}, bytes.size(), SHOWN_BYTES);
        }
        bytes_ = 0;
        pieces_ = 0;
    } else if (now - *last_line_ >= REPORT_EVERY) {
        last_line_ = now;
        report_counts();
    }
}

void UnrecognisedLog::ended(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A nonzero piece count implies that last_line_ is set, because dropped() sets it with the
    // first piece; that makes the dereference valid.
    if (pieces_ > 0 && now - *last_line_ >= REPORT_EVERY) {
        last_line_ = now;
        report_counts();
    }
}

void UnrecognisedLog::report_counts() {
    log::get(log::SESSION)
        ->warn("{}: dropped {} more unrecognised bytes in {} pieces since the last such line",
               addr_, bytes_, pieces_);
    bytes_ = 0;
    pieces_ = 0;
}

}  // namespace kavrel::client
