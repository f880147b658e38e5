// The connection task. It waits on five things at once (a socket read, the request queue, and
// the reply, idle and poll deadlines), and none of them may lose what it delivered because
// another was ready first. So nothing here is ever cancelled to make room for something else:
// the read and the queue receive stay outstanding until they complete, each completion records
// what it brought and wakes the task, and the task serves whatever has been recorded.
#include "client/session/actor.hpp"

#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/log.hpp"
#include "client/text.hpp"

namespace kavrel::client::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using proto::Message;
using proto::NextFrame;

namespace {

// A timer that does not apply is armed this far ahead.
constexpr auto FAR_FUTURE = std::chrono::seconds(31'536'000);
constexpr std::array<std::uint8_t, 5> BATTERY_QUERY{0x02, 0, 0, 0, 0};
constexpr std::uint8_t BATTERY_REPLY = 0x03;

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
          timer_(socket_.get_executor()),
          last_receive_(Clock::now()),
          last_send_(last_receive_),
          wakeup_(socket_.get_executor(), Clock::time_point::max()),
          random_(std::random_device{}()) {}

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

    // What a cycle can find ready, in the order of the five-way wait.
    enum Source { Read, Request, ReplyDeadline, IdleDeadline, PollDeadline, SOURCES };

    // Runs cycles until the connection ends; returns the reason.
    asio::awaitable<std::string> serve() {
        for (;;) {
            // Write when free. While the write is in progress nothing else is served; what
            // arrives meanwhile is recorded and served afterwards.
            if (!in_flight_ && !queue_.empty()) {
                if (auto reason = co_await write_front())
                    co_return *reason;
                continue;
            }

            const auto now = Clock::now();
            arm_timer(now);
            if (!has_news())
                co_await wait_for_news();
            timer_fired_ = false;

            const auto start = std::uniform_int_distribution<int>(0, SOURCES - 1)(random_);
            for (int i = 0; i < SOURCES; ++i) {
                if (auto reason = serve_one(Source((start + i) % SOURCES)))
                    co_return *reason;
            }
        }
    }

    std::optional<std::string> serve_one(Source source) {
        const auto now = Clock::now();
        switch (source) {
            case Read:
                if (!read_result_)
                    return std::nullopt;
                return take_read();
            case Request:
                if (!incoming_.empty()) {
                    for (auto& p : incoming_)
                        queue_.push_back(std::move(p));
                    incoming_.clear();
                    if (!receiving_)
                        start_receive();
                } else if (requests_closed_) {
                    return std::string("session closed");
                }
                return std::nullopt;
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
                        queue_.push_back(Pending{.reply = std::nullopt,
                                                 .expect = {BATTERY_REPLY},
                                                 .stops_polling = false,
                                                 .unlinks = false,
                                                 .bytes = BATTERY_QUERY});
                    }
                }
                return std::nullopt;
            case SOURCES:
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
        ++outstanding_;
        socket_.async_read_some(asio::buffer(buf_),
                                [this](boost::system::error_code ec, std::size_t n) {
                                    --outstanding_;
                                    read_result_.emplace(ec, n);
                                    wake();
                                });
    }

    // Frames and handles everything one read brought, then reads again.
    std::optional<std::string> take_read() {
        auto [ec, n] = *read_result_;
        read_result_.reset();
        if (ec == asio::error::eof || (!ec && n == 0))
            return std::string("closed by the unit");
        if (ec)
            return fmt::format("read failed: {}", ec.message());

        last_receive_ = Clock::now();
        const std::span<const std::uint8_t> bytes(buf_.data(), n);
        log::get(log::WIRE)->trace("{} <- {}", addr_, Hex{bytes});
        framer_.push(bytes);
        for (;;) {
            auto next = framer_.next_frame();
            if (next.kind == NextFrame::NeedMore)
                break;
            if (next.kind == NextFrame::Unknown) {
                log::get(log::SESSION)
                    ->warn("{}: dropped unrecognised bytes {}", addr_, Hex{next.bytes});
                events_.send(Event{Event::Unrecognised{std::move(next.bytes)}});
                continue;
            }
            handle(next.bytes);
        }
        start_read();
        return std::nullopt;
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
        ++outstanding_;
        requests_.async_receive(asio::bind_cancellation_slot(
            stop_receive_.slot(),
            asio::bind_executor(socket_.get_executor(),
                                [this](std::expected<Pending, RecvError> r) {
                                    --outstanding_;
                                    receiving_ = false;
                                    if (r) {
                                        incoming_.push_back(std::move(*r));
                                        // Take whatever else is already waiting, in order.
                                        while (auto more = requests_.try_receive()) {
                                            incoming_.push_back(std::move(*more));
                                        }
                                    } else if (r.error() == RecvError::Closed) {
                                        requests_closed_ = true;
                                    }
                                    wake();
                                })));
    }

    // ---- waking

    void arm_timer(Clock::time_point now) {
        auto deadline = now + FAR_FUTURE;
        if (in_flight_)
            deadline = std::min(deadline, in_flight_->deadline);
        if (options_.idle_timeout)
            deadline = std::min(deadline, last_receive_ + *options_.idle_timeout);
        if (polling())
            deadline = std::min(deadline, last_send_ + *options_.poll_interval);
        if (timer_armed_ && deadline == timer_deadline_)
            return;
        timer_deadline_ = deadline;
        timer_armed_ = true;
        timer_.expires_at(deadline);
        ++outstanding_;
        timer_.async_wait([this](boost::system::error_code ec) {
            --outstanding_;
            if (ec != asio::error::operation_aborted) {
                timer_armed_ = false;
                timer_fired_ = true;
                wake();
            } else if (ending_) {
                wake();
            }
        });
    }

    bool has_news() const {
        return read_result_ || !incoming_.empty() || requests_closed_ || timer_fired_;
    }

    // Suspends until a completion handler calls wake(). Everything runs on the strand, so
    // no lock is needed. The wait is a timer's that never expires: a context shutting down
    // destroys the operations of its timers, and with this one the task and all it owns.
    asio::awaitable<void> wait_for_news() {
        waiting_ = true;
        co_await wakeup_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    void wake() {
        if (!waiting_)
            return;
        waiting_ = false;
        wakeup_.cancel();
    }

    // ---- ending

    asio::awaitable<void> end(std::string reason) {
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
        ending_ = true;
        requests_.close();
        stop_receive_.emit(asio::cancellation_type::terminal);
        boost::system::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
        while (outstanding_ > 0)
            co_await wait_for_news();

        for (auto& p : incoming_)
            answer(p, false);
        incoming_.clear();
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

    asio::steady_timer timer_;
    Clock::time_point timer_deadline_{};
    bool timer_armed_ = false;
    bool timer_fired_ = false;
    asio::cancellation_signal stop_receive_;

    std::deque<Pending> queue_;
    std::optional<InFlight> in_flight_;
    std::array<std::uint8_t, 1024> buf_{};
    Clock::time_point last_receive_;
    Clock::time_point last_send_;
    bool polling_stopped_ = false;

    // Recorded by completion handlers, served by the task.
    std::optional<std::pair<boost::system::error_code, std::size_t>> read_result_;
    std::vector<Pending> incoming_;
    bool receiving_ = false;
    bool requests_closed_ = false;
    int outstanding_ = 0;
    bool ending_ = false;
    asio::steady_timer wakeup_;
    bool waiting_ = false;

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
