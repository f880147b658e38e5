/*
 * Opens a connection to a unit and gives callers a handle for asking it commands. Connecting, the
 * handshake and the choice of dialect run on one strand, and the socket is then handed to an actor
 * on that strand, so the handle never touches it again. After that a command is turned into a
 * Pending, queued for the actor and answered through a one-shot channel, while the actor publishes
 * what it learns through the state watch and the event broadcast. A refresh is a series of such
 * commands, chosen from the status the first one brought.
 */
#include "client/session/handle.hpp"

// GCC 12 mistakes the coroutine frames' own allocation functions for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/log.hpp"
#include "client/session/actor.hpp"
#include "client/session/pending.hpp"
#include "client/text.hpp"
#include "client/tuple_awaitable.hpp"
#include "proto/framer.hpp"

namespace kavrel::client {

namespace asio = boost::asio;
using asio::ip::tcp;
using proto::Command;
using proto::Message;

namespace {

constexpr std::size_t HANDSHAKE_LENGTH = proto::Handshake::REPLY_LENGTH;

// Reads once into `buf`, giving up at `deadline`. Bytes that arrived are never dropped in
// favour of the deadline: a read that completed counts even when the timer fired with it.
// Not Beast's tcp_stream: its time-out closes the socket, which the session goes on using.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some_until(
    tcp::socket& socket, asio::mutable_buffer buf, std::chrono::steady_clock::time_point deadline) {
    // The deadline is a point in time, not a duration, so a caller that reads repeatedly shares
    // one limit over all its reads. The group cancels the loser and completes only when both
    // operations have ended, so nothing still refers to `buf` or the timer afterwards.
    asio::steady_timer timer(socket.get_executor(), deadline);
    auto [order, read_ec, n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_read_some(buf, asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    if (!read_ec || read_ec != asio::error::operation_aborted)
        co_return std::tuple{read_ec, n};
    // Only a read the timer cancelled gets here. The abort is renamed so that callers can tell a
    // time-out from a socket error.
    co_return std::tuple{boost::system::error_code(asio::error::timed_out), std::size_t(0)};
}

// The whole of connect, run on the strand that will own the socket.
asio::awaitable<Result<Session>> connect_on_strand(
    Endpoint addr, SessionOptions options,
    std::function<Session(tcp::socket, proto::Handshake, proto::Dialect)> start) {
    // This is the strand, because connect spawns the coroutine there. The socket takes it as its
    // executor, and the actor later builds its timer and inbox on the socket's executor.
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    const auto addr_text = to_string(addr);

    {
        asio::steady_timer timer(ex, options.connect_timeout);
        auto [order, connect_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                socket.async_connect(addr, asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timer_ec;
        // An aborted connect means the timer finished first. A connect that succeeded just as the
        // timer fired reports no error and goes on.
        if (connect_ec == asio::error::operation_aborted) {
            co_return fail(Error::timeout(fmt::format("connecting to {}", addr_text)));
        }
        if (connect_ec)
            co_return fail(Error::io(connect_ec));
    }

    boost::system::error_code ec;
    // Requests are a few bytes each; without this, Nagle's algorithm could hold one back until
    // earlier data is acknowledged.
    socket.set_option(tcp::no_delay(true), ec);
    if (ec)
        co_return fail(Error::io(ec));

    log::get(log::WIRE)->trace("{} -> {}", addr_text, Hex{proto::Handshake::REQUEST});
    auto [write_ec, written] = co_await asio::async_write(
        socket, asio::buffer(proto::Handshake::REQUEST), tuple_awaitable);
    (void)written;
    if (write_ec)
        co_return fail(Error::io(write_ec));

    // At most 16 bytes are consumed: whatever the unit sent beyond them stays in the socket and
    // reaches the actor as ordinary input.
    std::array<std::uint8_t, 16> buf{};
    std::size_t held = 0;
    // The limit starts once the request is written and covers the whole reply, however many reads
    // it takes.
    const auto deadline = std::chrono::steady_clock::now() + options.reply_timeout;
    // A reply may arrive in pieces: after a first read of 3 bytes, the next one fills from offset
    // 3 with room for 13. A wrong first byte ends the loop at once, since waiting for more could
    // not make it a valid reply.
    do {
        auto [read_ec, n] = co_await read_some_until(
            socket, asio::buffer(buf.data() + held, buf.size() - held), deadline);
        if (read_ec == asio::error::timed_out) {
            co_return fail(
                Error::timeout(fmt::format("waiting for {} to send its version", addr_text)));
        }
        if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
            co_return fail(Error::disconnected(
                fmt::format("{} closed the connection during the handshake", addr_text)));
        }
        if (read_ec)
            co_return fail(Error::io(read_ec));
        held += n;
    } while (held < HANDSHAKE_LENGTH && buf[0] == proto::Handshake::REPLY_CODE);

    const std::span<const std::uint8_t> reply(buf.data(), held);
    log::get(log::WIRE)->trace("{} <- {}", addr_text, Hex{reply});
    // Length is checked before the code, so a short reply with a wrong first byte is reported as
    // too short.
    if (held < HANDSHAKE_LENGTH) {
        co_return fail(Error(Error::Proto{proto::ProtoError::too_short(HANDSHAKE_LENGTH, held)}));
    }
    if (buf[0] != proto::Handshake::REPLY_CODE) {
        co_return fail(Error(Error::Proto{proto::ProtoError::bad_handshake(buf[0])}));
    }
    // The surplus in `buf` is dropped here: only the socket goes on to the actor, not these bytes.
    if (held > HANDSHAKE_LENGTH) {
        log::get(log::SESSION)
            ->debug("{}: ignoring {} extra handshake bytes (the app does too)", addr_text,
                    held - HANDSHAKE_LENGTH);
    }

    const auto handshake = proto::Handshake::from_reply(std::span(buf).first<HANDSHAKE_LENGTH>());
    // A forced dialect wins over the firmware's, so firmware that implies none is refused only
    // when the caller forced nothing.
    const auto dialect = options.dialect ? options.dialect : proto::Dialect::for_hmi(handshake.hmi);
    if (!dialect)
        co_return fail(Error(Error::UnsupportedFirmware{handshake.hmi}));
    // Old firmware only earns a warning; the connection goes ahead.
    if (const auto oldest = proto::Dialect(proto::Dialect::V1).hmi(); handshake.hmi < oldest) {
        log::get(log::SESSION)
            ->warn("{}: HMI firmware {} is older than the app accepted ({})", addr_text,
                   handshake.hmi, oldest);
    }
    log::get(log::SESSION)
        ->debug("{}: HMI {} KAVREL {} -> protocol {}", addr_text, handshake.hmi, handshake.kavrel,
                *dialect);
    co_return start(std::move(socket), handshake, *dialect);
}

}  // namespace

Session::Session(Endpoint addr, Queue<Pending>::Sender requests, Watch<DeviceState>::Receiver state,
                 Broadcast<Event>::Sender events, proto::Handshake handshake,
                 proto::Dialect dialect)
    : addr_(addr),
      requests_(std::move(requests)),
      state_(std::move(state)),
      events_(std::move(events)),
      handshake_(handshake),
      dialect_(dialect) {}

Session::Session(Session&&) noexcept = default;
Session::~Session() = default;

// The flags steer the actor. An empty `expect` completes the request as soon as it is written.
// `stops_polling` ends the battery polls after the write and turns a missing reply, or a
// connection lost after it, into success. `reply` stays empty until enqueue fills it; the actor's
// own battery polls leave it so.
Pending Pending::of(const Command& command) {
    const auto codes = command.reply_codes();
    return Pending{
        .reply = std::nullopt,
        .expect = {codes.begin(), codes.end()},
        .stops_polling = command.is<Command::ToggleDravel>() || command.is<Command::Reboot>(),
        .unlinks = command.is<Command::Unlink>(),
        .bytes = command.encode(),
    };
}

// Delivers at most one result: the sender is cleared after use, and a request nobody waits for is
// ignored.
void Pending::complete(Reply result) {
    if (reply) {
        reply->send(std::move(result));
        reply.reset();
    }
}

asio::awaitable<Result<Session>> Session::connect(Endpoint addr, SessionOptions options) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Runs on the strand as the last step of connecting, so no actor exists for a failed
    // handshake. The event sender is shared: the actor publishes through its copy, and the session
    // keeps the other for new subscribers.
    auto start = [addr, options, strand](tcp::socket socket, proto::Handshake handshake,
                                         proto::Dialect dialect) {
        auto [requests_tx, requests_rx] = Queue<Pending>::make();
        auto [state_tx, state_rx] = Watch<DeviceState>::make(DeviceState{});
        auto events = Broadcast<Event>::make(EVENT_CAPACITY);
        detail::Actor::spawn(strand, detail::Actor::Parts{
                                         .framer = proto::Framer(dialect),
                                         .options = options,
                                         .addr = addr,
                                         .socket = std::move(socket),
                                         .requests = std::move(requests_rx),
                                         .state = std::move(state_tx),
                                         .events = events,
                                     });
        return Session(addr, std::move(requests_tx), std::move(state_rx), std::move(events),
                       handshake, dialect);
    };
    // co_spawn needs a default-constructible result, hence the optional.
    auto result = co_await asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<std::optional<Result<Session>>> {
            // Capturing by reference works because connect's frame, which holds all three, stays
            // suspended until this coroutine has finished.
            co_return co_await connect_on_strand(addr, options, start);
        },
        asio::use_awaitable);
    co_return std::move(*result);
}

asio::awaitable<Reply> Session::send(Command command) const {
    // Checked before queueing, so a command too new for the unit is never written.
    if (command.min_dialect() > dialect_) {
        co_return fail(Error(Error::Unsupported{command, command.min_dialect(), dialect_}));
    }
    // A named request: GCC 12 destroys temporaries inside a co_await expression twice.
    auto pending = Pending::of(command);
    co_return co_await enqueue(std::move(pending));
}

asio::awaitable<Reply> Session::enqueue(Pending pending) const {
    auto [tx, rx] = OneShot<Reply>::make();
    pending.reply.reset();
    pending.reply.emplace(std::move(tx));
    // Fails once the actor has closed the queue at its end.
    if (!requests_.send(std::move(pending))) {
        co_return fail(Error::disconnected("session has ended"));
    }
    // There is no time limit here; the actor's starts when the request is written. With the
    // default 3 s, a request behind two that get no reply can wait about 9 s.
    auto result = co_await rx.async_receive();
    if (!result)
        co_return fail(Error::disconnected("session has ended"));
    co_return std::move(*result);
}

asio::awaitable<Reply> Session::send_raw(std::array<std::uint8_t, 5> bytes,
                                         std::vector<std::uint8_t> expect) const {
    // With both flags false the bytes are not interpreted: polling goes on, and a missing expected
    // reply is an error. An empty `expect` succeeds once the bytes are written.
    Pending pending{.reply = std::nullopt,
                    .expect = std::move(expect),
                    .stops_polling = false,
                    .unlinks = false,
                    .bytes = bytes};
    co_return co_await enqueue(std::move(pending));
}

asio::awaitable<Result<DeviceState>> Session::refresh() const {
    if (auto r = co_await send(Command::GetReady{}); !r)
        co_return fail(std::move(r.error()));
    // The actor applies a reply to the state before completing the request, so the status is
    // already in this snapshot. The choices below use the snapshot, not later changes.
    const auto state = this->state();
    if (!state.status)
        co_return fail(Error::other("no status after Ready Confirmation"));

    const auto& status = *state.status;
    const bool tx = status.device_type == proto::DeviceType::Tx;
    const bool linked = !tx && status.link == proto::LinkStatus::Linked;
    // Only what applies to the unit is asked. A Tx on V3_0 gets GetTpc, GetLinkMac and GetBattery;
    // the attenuator and signal queries need a linked receiver.
    std::vector<Command> follow_ups;
    if (tx || status.device_type == proto::DeviceType::Rp)
        follow_ups.push_back(Command::GetTpc{});
    if (linked && dialect_ >= proto::Dialect::V2_1)
        follow_ups.push_back(Command::GetRxAttenuator{});
    if (!tx && !status.delay)
        follow_ups.push_back(Command::GetDelay{});
    if (linked)
        follow_ups.push_back(Command::GetSignal{});
    follow_ups.push_back(Command::GetLinkMac{});
    if (dialect_ >= proto::Dialect::V3_0)
        follow_ups.push_back(Command::GetBattery{});

    // One at a time, each waiting for its reply. A failed query leaves its part of the state as it
    // was and does not fail the refresh; only a lost connection does, as the rest would fail too.
    for (const auto& command : follow_ups) {
        auto r = co_await send(command);
        if (r)
            continue;
        if (r.error().is<Error::Disconnected>())
            co_return fail(std::move(r.error()));
        log::get(log::SESSION)
            ->warn("{}: {} failed: {}", to_string(addr_), log::Debug{command}, r.error().message());
    }
    // Read again, because the snapshot above predates the follow-up replies.
    co_return this->state();
}

}  // namespace kavrel::client
