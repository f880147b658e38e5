// The connection task. It waits on six things at once (a socket read, the request queue, and
// the reply, idle and poll deadlines and the end of a paced read's pause), and none of them may
// lose what it delivered because another was ready first. So the read, the queue receive and the
// one timer that stands for the four deadlines meet in an inbox (client/channel/inbox.hpp): each
// stays outstanding until it completes, what it brought is kept, and the task serves one piece
// per cycle, looking first at a source chosen at random.
#include "client/session/actor.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/channel/inbox.hpp"
#include "client/log.hpp"
#include "client/text.hpp"

namespace kavrel::client::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using proto::Command;
using proto::Message;
using proto::NextFrame;

namespace {

// A timer that does not apply is armed this far ahead.
constexpr auto FAR_FUTURE = std::chrono::seconds(31'536'000);

// Bytes the framer cannot delimit are read at most this fast. A unit that sends nothing else
// was read as fast as it sent, most of a core for nothing anybody can use; past this, what it
// sends waits in the network's buffers, then in the unit. A working unit sends a few bytes a
// second.
constexpr std::size_t UNRECOGNISED_PER_WINDOW = std::size_t{1} << 20;
constexpr auto PACE_WINDOW = std::chrono::seconds(1);

class Run {
  public:
    explicit Run(Actor::Parts parts)
        : framer_(std::move(parts.framer)),
          options_(parts.options),
          addr_(to_string(parts.addr)),
          socket_(std::move(parts.socket)),
          requests_(std::move(parts.requests)),
          state_(std::move(parts.state)),
          events_(std::move(parts.events)),
          unrecognised_(options_.unrecognised ? options_.unrecognised
                                              : std::make_shared<UnrecognisedLog>()),
          waits_(socket_.get_executor()),
          timer_(socket_.get_executor()),
          last_receive_(Clock::now()),
          last_send_(last_receive_),
          random_(std::random_device{}()) {
        // The log goes with this task's end, not with its options.
        options_.unrecognised.reset();
    }

    asio::awaitable<void> run() {
        std::string reason;
        try {
            start_read();
            start_receive();
            reason = co_await serve();
        } catch (const std::exception& e) {
            reason = fmt::format("internal error: {}", e.what());
        }
        co_await end(std::move(reason));
    }

  private:
    struct InFlight {
        Pending pending;
        Clock::time_point deadline;
    };

    // What the three waits bring.
    struct Received {
        boost::system::error_code error;
        std::size_t bytes;
    };
    struct Requested {
        std::expected<Pending, RecvError> request;
    };
    struct DeadlineDue {};
    using Waits = Inbox<Received, Requested, DeadlineDue>;

    // The deadlines the one timer stands for, in no order of priority.
    enum Deadline { ReplyDeadline, IdleDeadline, PollDeadline, ReadResume, DEADLINES };

    // Runs cycles until the connection ends; returns the reason.
    asio::awaitable<std::string> serve() {
        for (;;) {
            // Write when free. While the write is in progress nothing else is served; what
            // arrives meanwhile is kept and served afterwards.
            if (!in_flight_ && !queue_.empty()) {
                if (auto reason = co_await write_front())
                    co_return *reason;
                continue;
            }

            arm_timer(Clock::now());
            auto news = co_await next();
            std::optional<std::string> reason;
            if (auto* received = std::get_if<Received>(&news)) {
                reason = take_read(*received);
            } else if (auto* requested = std::get_if<Requested>(&news)) {
                reason = take_request(std::move(requested->request));
            } else {
                reason = take_deadlines();
            }
            if (reason)
                co_return *reason;
        }
    }

    // What one of the waits brought. The task is never cancelled: nobody holds its slot.
    asio::awaitable<Waits::News> next() {
        if (auto news = waits_.try_receive())
            co_return std::move(*news);
        auto news = co_await waits_.async_receive();
        if (!news)
            throw std::logic_error("the connection task's wait was cancelled");
        co_return std::move(*news);
    }

    std::optional<std::string> take_request(std::expected<Pending, RecvError> request) {
        receiving_ = false;
        if (!request) {
            // Closed only once the channel is empty: every handle is gone.
            return std::string("session closed");
        }
        queue_.push_back(std::move(*request));
        // Take whatever else is already waiting, in order.
        while (auto more = requests_.try_receive())
            queue_.push_back(std::move(*more));
        start_receive();
        return std::nullopt;
    }

    // The timer fired: serves whichever deadlines have passed, starting at a random one.
    std::optional<std::string> take_deadlines() {
        timer_armed_ = false;
        const auto now = Clock::now();
        const auto first = std::uniform_int_distribution<int>(0, DEADLINES - 1)(random_);
        for (int i = 0; i < DEADLINES; ++i) {
            if (auto reason = serve_deadline(Deadline((first + i) % DEADLINES), now))
                return reason;
        }
        return std::nullopt;
    }

    std::optional<std::string> serve_deadline(Deadline deadline, Clock::time_point now) {
        switch (deadline) {
            case ReplyDeadline:
                if (in_flight_ && now >= in_flight_->deadline) {
                    auto pending = std::move(in_flight_->pending);
                    in_flight_.reset();
                    if (pending.stops_polling) {
                        pending.complete(std::optional<Message>());
                    } else {
                        pending.complete(fail(Error::timeout(fmt::format(
                            "waiting for reply to {} from {}", hex(pending.bytes), addr_))));
                    }
                }
                return std::nullopt;
            case IdleDeadline:
                if (options_.idle_timeout && now >= last_receive_ + *options_.idle_timeout) {
                    return std::string("nothing received from the unit for too long");
                }
                return std::nullopt;
            case PollDeadline:
                if (polling() && now >= last_send_ + *options_.poll_interval) {
                    if (in_flight_ || !queue_.empty()) {
                        last_send_ = now;  // postponed: the unit is busy answering anyway
                    } else {
                        queue_.push_back(Pending::of(Command::GetBattery{}));
                    }
                }
                return std::nullopt;
            case ReadResume:
                if (read_resume_ && now >= *read_resume_) {
                    read_resume_.reset();
                    start_read();
                }
                return std::nullopt;
            case DEADLINES:
                break;
        }
        return std::nullopt;
    }

    bool polling() const { return options_.poll_interval && !polling_stopped_; }

    // ---- writing

    asio::awaitable<std::optional<std::string>> write_front() {
        Pending pending = std::move(queue_.front());
        queue_.pop_front();
        log::get(log::WIRE)->trace("{} -> {}", addr_, Hex{pending.bytes});
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending.bytes),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            auto reason = fmt::format("write failed: {}", ec.message());
            pending.complete(fail(Error::disconnected(reason)));
            co_return reason;
        }
        last_send_ = Clock::now();
        if (pending.stops_polling)
            polling_stopped_ = true;
        if (pending.expect.empty()) {
            pending.complete(std::optional<Message>());
        } else {
            in_flight_.emplace(InFlight{std::move(pending), last_send_ + options_.reply_timeout});
        }
        co_return std::nullopt;
    }

    // ---- reading

    void start_read() {
        reading_ = true;
        socket_.async_read_some(asio::buffer(buf_), waits_.keeper<Received>());
    }

    // Frames and handles everything one read brought, then reads again.
    std::optional<std::string> take_read(Received read) {
        reading_ = false;
        if (read.error == asio::error::eof || (!read.error && read.bytes == 0))
            return std::string("closed by the unit");
        if (read.error)
            return fmt::format("read failed: {}", read.error.message());

        last_receive_ = Clock::now();
        const std::span<const std::uint8_t> bytes(buf_.data(), read.bytes);
        log::get(log::WIRE)->trace("{} <- {}", addr_, Hex{bytes});
        framer_.push(bytes);
        std::size_t dropped = 0;
        for (;;) {
            auto next = framer_.next_frame();
            if (next.kind == NextFrame::NeedMore)
                break;
            if (next.kind == NextFrame::Unknown) {
                dropped += next.bytes.size();
                unrecognised_->dropped(addr_, next.bytes, last_receive_);
                events_.send(Event{Event::Unrecognised{std::move(next.bytes)}});
                continue;
            }
            handle(next.bytes);
        }
        if (dropped > 0 && over_pace(dropped, last_receive_)) {
            read_resume_ = pace_start_ + PACE_WINDOW;
        } else {
            start_read();
        }
        return std::nullopt;
    }

    // Counts bytes dropped in the current window; whether reading waits for the next.
    bool over_pace(std::size_t dropped, Clock::time_point now) {
        if (now - pace_start_ >= PACE_WINDOW) {
            pace_start_ = now;
            paced_bytes_ = 0;
        }
        paced_bytes_ += dropped;
        return paced_bytes_ >= UNRECOGNISED_PER_WINDOW;
    }

    void handle(std::span<const std::uint8_t> frame) {
        auto parsed = Message::parse(frame, framer_.dialect());
        if (!parsed) {
            log::get(log::SESSION)
                ->warn("{}: could not decode {}: {}", addr_, Hex{frame}, to_string(parsed.error()));
            return;
        }
        const Message& message = *parsed;
        log::get(log::SESSION)->debug("{}: {}", addr_, log::Debug{message});
        const auto code = message.code();
        const bool completes = in_flight_ && std::ranges::find(in_flight_->pending.expect, code) !=
                                                 in_flight_->pending.expect.end();
        const bool unlinks = completes && in_flight_->pending.unlinks;
        // State first, then the waiting request, then the event: whoever's send returns finds
        // the reply's effect already in the state.
        state_.send_modify([&](DeviceState& s) { s.apply(message, unlinks); });
        if (completes) {
            auto pending = std::move(in_flight_->pending);
            in_flight_.reset();
            pending.complete(std::optional<Message>(message));
        }
        events_.send(Event{Event::Message{std::move(*parsed)}});
    }

    // ---- requests

    void start_receive() {
        receiving_ = true;
        requests_.async_receive(
            asio::bind_cancellation_slot(stop_receive_.slot(), waits_.keeper<Requested>()));
    }

    // ---- deadlines

    // The soonest deadline that applies.
    Clock::time_point soonest(Clock::time_point now) const {
        auto deadline = now + FAR_FUTURE;
        if (in_flight_)
            deadline = std::min(deadline, in_flight_->deadline);
        if (options_.idle_timeout)
            deadline = std::min(deadline, last_receive_ + *options_.idle_timeout);
        if (polling())
            deadline = std::min(deadline, last_send_ + *options_.poll_interval);
        if (read_resume_)
            deadline = std::min(deadline, *read_resume_);
        return deadline;
    }

    // The one timer is armed for the soonest deadline. One that came sooner moves it, and the
    // wait cancelled for that brings no news; one that moved later (a reply came) is left to a
    // timer that fires early and finds nothing due, which costs less than moving the timer twice
    // for every request.
    void arm_timer(Clock::time_point now) {
        const auto deadline = soonest(now);
        if (timer_armed_ && deadline >= timer_deadline_)
            return;
        timer_deadline_ = deadline;
        timer_armed_ = true;
        timer_.expires_at(deadline);
        timer_.async_wait(asio::bind_executor(
            socket_.get_executor(),
            [keep = waits_.keeper<DeadlineDue>()](boost::system::error_code ec) mutable {
                if (ec != asio::error::operation_aborted)
                    keep();
            }));
    }

    // ---- ending

    asio::awaitable<void> end(std::string reason) {
        unrecognised_->ended(Clock::now());
        // A log of this connection's own writes the rest as it goes.
        unrecognised_.reset();
        log::get(log::SESSION)->debug("{}: connection ended: {}", addr_, reason);

        auto answer = [&](Pending& p, bool honour_stops_polling) {
            if (honour_stops_polling && p.stops_polling) {
                p.complete(std::optional<Message>());
            } else {
                p.complete(fail(Error::disconnected(reason)));
            }
        };
        if (in_flight_)
            answer(in_flight_->pending, true);
        in_flight_.reset();
        for (auto& p : queue_)
            answer(p, true);
        queue_.clear();

        // No hand-over succeeds from here on; what was handed over before is answered below.
        requests_.close();
        if (receiving_)
            stop_receive_.emit(asio::cancellation_type::terminal);
        boost::system::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
        // The read fills this task's buffer: it must have ended before the task does.
        while (reading_ || receiving_) {
            auto news = co_await next();
            if (std::holds_alternative<Received>(news)) {
                reading_ = false;
            } else if (auto* requested = std::get_if<Requested>(&news)) {
                receiving_ = false;
                if (requested->request)
                    answer(*requested->request, false);
            }
        }
        while (auto p = requests_.try_receive())
            answer(*p, false);

        events_.send(Event{Event::Closed{reason}});
    }

    proto::Framer framer_;
    SessionOptions options_;
    std::string addr_;
    asio::ip::tcp::socket socket_;
    Queue<Pending>::Receiver requests_;
    Watch<DeviceState>::Sender state_;
    Broadcast<Event>::Sender events_;
    std::shared_ptr<UnrecognisedLog> unrecognised_;

    Waits waits_;
    asio::steady_timer timer_;
    Clock::time_point timer_deadline_{};
    bool timer_armed_ = false;
    asio::cancellation_signal stop_receive_;
    // A read or receive is outstanding, or its news not taken yet.
    bool reading_ = false;
    bool receiving_ = false;

    std::deque<Pending> queue_;
    std::optional<InFlight> in_flight_;
    std::array<std::uint8_t, 1024> buf_{};
    Clock::time_point last_receive_;
    Clock::time_point last_send_;
    bool polling_stopped_ = false;
    // Reading undelimitable bytes at a pace: the window's start, what it dropped, and when a
    // read paused for it starts again.
    Clock::time_point pace_start_{};
    std::size_t paced_bytes_ = 0;
    std::optional<Clock::time_point> read_resume_;

    std::minstd_rand random_;
};

}  // namespace

void Actor::spawn(asio::strand<asio::any_io_executor> strand, Parts parts) {
    asio::co_spawn(
        strand,
        [run = std::make_unique<Run>(std::move(parts))]() -> asio::awaitable<void> {
            co_await run->run();
        },
        asio::detached);
}

}  // namespace kavrel::client::detail
