/*
 * Pairs receivers with a transmitter by switching modes and polling. link() first refreshes and
 * checks every unit, then puts the transmitter into linking mode, hands the receivers to
 * link_receivers(), and takes the transmitter out again before it reports anything.
 * link_receivers() switches the receivers, polls them until each is linked or the deadline passes,
 * and takes the late ones out of linking mode. Decisions are made on a session's state() after a
 * request that updates it, so the order of send and read matters throughout.
 */
#include "client/session/link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/log.hpp"

namespace kavrel::client::link {

namespace asio = boost::asio;
using proto::Command;
using proto::DeviceType;
using proto::LinkStatus;

namespace {

// Pause before every polling pass, the first included.
constexpr auto POLL_PAUSE = std::chrono::milliseconds(750);

// An absent status counts as not linking, and so does every link status other than Linking, Linked
// included.
bool in_linking_mode(const DeviceState& s) {
    return s.status && s.status->link == LinkStatus::Linking;
}

// A receiver that is linked to some other transmitter, or whose link MAC is not known yet, does
// not count as linked here.
bool linked_to(const DeviceState& s, const proto::LinkMac& mac) {
    return s.status && s.status->link == LinkStatus::Linked && s.link_mac && *s.link_mac == mac;
}

}  // namespace

asio::awaitable<Result<void>> set_linking_mode(const Session& session, bool on) {
    // Sent for its side effect: the Ready reply replaces the status that the comparison below
    // reads. Without it a stale mode could make the toggle go the wrong way.
    if (auto r = co_await session.send(Command::GetReady{}); !r)
        co_return fail(r.error());
    // With `on` false and a unit that is already Linked, both sides are false and nothing is sent,
    // so finishing a successful link does not toggle the unit back into linking mode.
    if (in_linking_mode(session.state()) == on)
        co_return Result<void>();
    if (auto r = co_await session.send(Command::ToggleLinking{}); !r)
        co_return fail(r.error());
    co_return Result<void>();
}

// The transmitter and the receivers are held by reference and pointer across many suspensions, so
// the sessions must outlive the returned awaitable, and no pointer may be null.
asio::awaitable<Result<std::vector<LinkResult>>> link(const Session& transmitter,
                                                      std::vector<const Session*> receivers,
                                                      Duration timeout) {
    const auto tx_addr = to_string(transmitter.addr());
    auto tx_state = co_await transmitter.refresh();
    if (!tx_state)
        co_return fail(tx_state.error());
    if (!tx_state->status || tx_state->status->device_type != DeviceType::Tx) {
        co_return fail(Error::other(fmt::format("{} is not a transmitter", tx_addr)));
    }
    // The MAC is what link_receivers() compares each receiver's link MAC with, so without a usable
    // one success could not be recognised.
    if (!tx_state->link_mac || tx_state->link_mac->is_zero()) {
        co_return fail(Error::other(fmt::format("{} did not report its MAC", tx_addr)));
    }
    const auto mac = *tx_state->link_mac;

    // Every receiver passes the check before anything is switched, so a bad one leaves every
    // unit untouched.
    for (const Session* rx : receivers) {
        auto state = co_await rx->refresh();
        if (!state)
            co_return fail(state.error());
        if (!state->status || state->status->device_type == DeviceType::Tx) {
            co_return fail(Error::other(
                fmt::format("{} is not a receiver or repeater", to_string(rx->addr()))));
        }
    }

    log::get(log::LINK)->info("{}: entering linking mode", tx_addr);
    if (auto r = co_await set_linking_mode(transmitter, true); !r)
        co_return fail(r.error());

    // The result is kept, not returned at once, because the transmitter has to be switched back
    // even when the receivers failed. The receivers' error then takes precedence over one from
    // leaving the mode.
    auto results = co_await link_receivers(std::move(receivers), timeout, mac);

    log::get(log::LINK)->info("{}: leaving linking mode", tx_addr);
    auto left = co_await set_linking_mode(transmitter, false);
    if (!results)
        co_return fail(results.error());
    if (!left)
        co_return fail(left.error());
    co_return results;
}

asio::awaitable<Result<std::vector<LinkResult>>> link_receivers(
    std::vector<const Session*> receivers, Duration timeout, proto::LinkMac transmitter_mac) {
    for (const Session* rx : receivers) {
        const auto addr = to_string(rx->addr());
        // Skips only the mode switch. The entry in `linked` still starts false, and the first
        // polling pass sets it.
        if (linked_to(rx->state(), transmitter_mac)) {
            log::get(log::LINK)->info("{}: already linked to {}", addr, transmitter_mac);
            continue;
        }
        log::get(log::LINK)->info("{}: entering linking mode", addr);
        if (auto r = co_await set_linking_mode(*rx, true); !r)
            co_return fail(r.error());
    }

    // The clock starts after all receivers were switched, so a slow switch does not eat into the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<bool> linked(receivers.size(), false);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // True for an empty list, so with no receivers the loop below never pauses and the result is
    // empty.
    const auto all_linked = [&] { return std::ranges::all_of(linked, [](bool b) { return b; }); };

    // The deadline is checked only between passes. With a timeout of 1 s, passes start at about
    // 0.75 s and 1.5 s, and the second one still counts.
    while (std::chrono::steady_clock::now() < deadline && !all_linked()) {
        pause.expires_after(POLL_PAUSE);
        // as_tuple turns a timer error into a return value; plain use_awaitable would throw it.
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        for (std::size_t i = 0; i < receivers.size(); ++i) {
            if (linked[i])
                continue;
            const Session& rx = *receivers[i];
            const auto addr = to_string(rx.addr());
            if (auto r = co_await rx.send(Command::GetReady{}); !r)
                co_return fail(r.error());
            auto state = rx.state();
            // The link MAC is asked for only once the status says Linked, as linked_to() needs
            // both.
            if (state.status && state.status->link == LinkStatus::Linked) {
                if (auto r = co_await rx.send(Command::GetLinkMac{}); !r) {
                    co_return fail(r.error());
                }
                // `state` is a copy taken before the MAC arrived, so it has to be read again.
                state = rx.state();
            }
            if (linked_to(state, transmitter_mac)) {
                log::get(log::LINK)->info("{}: linked to {}", addr, transmitter_mac);
                linked[i] = true;
            } else {
                const auto status = [&] {
                    std::optional<LinkStatus> status;
                    if (state.status)
                        status = state.status->link;
                    return proto::debug(status);
                };
                log::get(log::LINK)->debug("{}: {}, link MAC {}", addr, log::Lazy{status},
                                           log::Debug{state.link_mac});
            }
        }
    }

    std::vector<LinkResult> results;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const Session& rx = *receivers[i];
        if (!linked[i]) {
            const auto addr = to_string(rx.addr());
            log::get(log::LINK)->warn("{}: did not link in time; leaving linking mode", addr);
            // A failure here is only logged, so that one unreachable receiver does not cost the
            // caller the results of the others.
            if (auto r = co_await set_linking_mode(rx, false); !r) {
                log::get(log::LINK)->warn("{}: {}", addr, r.error().message());
            }
        }
        results.push_back(LinkResult{rx.addr(), linked[i]});
    }
    co_return results;
}

}  // namespace kavrel::client::link
