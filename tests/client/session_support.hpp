// What the session tests share: a unit's handshake replies and status records, short options,
// bounded waits for events, state changes and results, texts to compare, and the log lines the
// session tests capture.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "client/log.hpp"
#include "client/session.hpp"
#include "client/text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run.hpp"
#include "tests/support/scripted_peer.hpp"

namespace kavrel::test {

namespace asio = boost::asio;
namespace proto = kavrel::proto;
using namespace kavrel::client;
using namespace std::chrono_literals;
using proto::Command;
using proto::Dialect;
using proto::Message;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view HELLO = "79 00 00 00 00";

// Handshake replies, one per dialect.
inline constexpr std::string_view HMI_1 = "7A 01 04 01 05";
inline constexpr std::string_view HMI_2_0 = "7A 02 00 01 06";
inline constexpr std::string_view HMI_2_1 = "7A 02 07 01 06";
inline constexpr std::string_view HMI_3 = "7A 03 01 02 00";
inline constexpr std::string_view HMI_4 = "7A 04 02 02 01";

// Status records: channel 36, battery 85 %.
inline constexpr std::string_view TX_STATUS = "01 24 05 55 00";  // transmitter, not linked
// Linked receiver, V4_0: extension byte, then the delay word 48000 samples, on.
inline constexpr std::string_view RX_LINKED_V4 = "01 24 02 55 00 80 BB 00 80";
inline constexpr std::string_view RX_UNLINKED = "01 24 01 55 00";
inline constexpr std::string_view RP_UNLINKED = "01 24 09 55 00";

inline constexpr std::string_view LINK_MAC_REPLY = "3D 00 11 22 33 44 55";
inline constexpr proto::LinkMac LINK_MAC{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};

// Short time-outs. Polling and the idle end are off unless a test is about them, so a quiet
// peer never sees a battery query it did not script.
inline SessionOptions options(Millis reply = 2000ms,
                              std::optional<Dialect> dialect = std::nullopt) {
    SessionOptions o;
    o.connect_timeout = 2s;
    o.reply_timeout = reply;
    o.poll_interval = std::nullopt;
    o.idle_timeout = std::nullopt;
    o.dialect = dialect;
    return o;
}

inline std::string address(const ScriptedPeer& peer) {
    return fmt::format("127.0.0.1:{}", peer.port());
}

// `text` with every "{addr}" replaced by the peer's address.
inline std::string at(std::string text, const ScriptedPeer& peer) {
    const std::string_view mark = "{addr}";
    for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos)) {
        text.replace(pos, mark.size(), address(peer));
    }
    return text;
}

inline std::vector<Step> concat(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Message msg(std::string_view hex, Dialect dialect = Dialect::V4_0) {
    return Message::parse(bytes(hex), dialect).value();
}

inline proto::Status status(std::string_view hex, Dialect dialect) {
    return msg(hex, dialect).get<Message::Ready>()->value;
}

// The five bytes of a request, from hex text.
inline std::array<std::uint8_t, 5> five(std::string_view hex) {
    const auto b = bytes(hex);
    std::array<std::uint8_t, 5> out{};
    std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 5), out.begin());
    return out;
}

// Everything is compared through texts, so a failure shows both sides readably.
inline std::string show(const Message& m) {
    return proto::debug(m);
}

inline std::string show(const Reply& r) {
    if (!r)
        return "error: " + r.error().message();
    if (!*r)
        return "no message";
    return show(**r);
}

inline std::string show(const Event& e) {
    if (const auto* m = e.get<Event::Message>())
        return "message " + show(m->value);
    if (const auto* u = e.get<Event::Unrecognised>())
        return "unrecognised " + hex(u->value);
    return "closed: " + e.get<Event::Closed>()->value;
}

inline std::string show(const DeviceState& s) {
    const auto signal = s.signal ? fmt::format("(tx {}, rp {})", proto::debug(s.signal->tx),
                                               proto::debug(s.signal->rp))
                                 : std::string("None");
    return fmt::format("tpc {}, temperature {}, delay {}, signal {}, link_mac {}, status {}",
                       proto::debug(s.tpc), proto::debug(s.temperature), proto::debug(s.delay),
                       signal, proto::debug(s.link_mac), proto::debug(s.status));
}

inline std::string show(const proto::Handshake& h) {
    return fmt::format("HMI {} radio {}", proto::to_string(h.hmi), proto::to_string(h.kavrel));
}

inline std::string kind(const Error& e) {
    constexpr const char* names[] = {"Io",          "Timeout",      "Proto", "UnsupportedFirmware",
                                     "Unsupported", "Disconnected", "Http",  "Other"};
    return names[e.value.index()];
}

inline asio::awaitable<std::shared_ptr<Session>> open(const ScriptedPeer& peer,
                                                      SessionOptions o = options()) {
    auto s = co_await Session::connect(peer.endpoint(), o);
    if (!s) {
        ADD_FAILURE() << "connect failed: " << s.error().message();
        co_return nullptr;
    }
    co_return std::make_shared<Session>(std::move(*s));
}

// The next event, or a text saying why there was none.
inline asio::awaitable<std::string> next(Broadcast<Event>::Receiver& rx,
                                         Millis bound = STEP_BOUND) {
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    auto [order, item, timer_ec] =
        co_await asio::experimental::make_parallel_group(rx.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1)
        co_return fmt::format("no event within {} ms", bound.count());
    if (!item) {
        switch (item.error().kind) {
            case BroadcastError::Closed:
                co_return "broadcast closed";
            case BroadcastError::Lagged:
                co_return fmt::format("lagged by {}", item.error().missed);
            case BroadcastError::Cancelled:
                co_return "cancelled";
        }
    }
    co_return show(*item);
}

// "changed", "closed", or a text saying nothing happened.
inline asio::awaitable<std::string> changed(Watch<DeviceState>::Receiver& w,
                                            Millis bound = STEP_BOUND) {
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    auto [order, result, timer_ec] =
        co_await asio::experimental::make_parallel_group(w.async_changed(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1)
        co_return fmt::format("no change within {} ms", bound.count());
    if (!result)
        co_return result.error() == RecvError::Closed ? "closed" : "cancelled";
    co_return "changed";
}

// Waits until the session's state satisfies `pred`; false when it did not within the bound.
template <typename P>
asio::awaitable<bool> until(std::shared_ptr<Session> s, P pred, Millis bound = STEP_BOUND) {
    auto w = s->watch_state();
    const auto deadline = Clock::now() + bound;
    while (!pred(s->state())) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left <= 0ms)
            break;
        const auto what = co_await changed(w, left);
        if (what != "changed")
            break;
    }
    co_return pred(s->state());
}

// A send that runs on its own, so that several requests can be queued at once.
using Slot = std::shared_ptr<std::optional<Reply>>;

inline asio::awaitable<void> deliver(std::shared_ptr<Session> s, Command c, Slot out) {
    *out = co_await s->send(c);
}

inline asio::awaitable<Slot> start(std::shared_ptr<Session> s, Command c) {
    auto out = std::make_shared<std::optional<Reply>>();
    asio::co_spawn(co_await asio::this_coro::executor, deliver(std::move(s), c, out),
                   asio::detached);
    co_return out;
}

inline asio::awaitable<std::string> result(Slot slot, Millis bound = STEP_BOUND) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = Clock::now() + bound;
    while (!*slot && Clock::now() < deadline) {
        timer.expires_after(2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return *slot ? show(**slot) : fmt::format("no result within {} ms", bound.count());
}

// The session's debug lines and the wire's trace lines, and warnings of everything else.
inline log::Filter session_filter() {
    return log::Filter(spdlog::level::warn)
        .set("kavrel_client::session", spdlog::level::debug)
        .set("kavrel::wire", spdlog::level::trace);
}

}  // namespace kavrel::test
