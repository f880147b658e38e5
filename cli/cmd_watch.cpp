// kavrel watch: one unit's reports as they come, until Ctrl-C; reconnects by itself.
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/commands.hpp"
#include "cli/entry.hpp"
#include "cli/out.hpp"
#include "cli/print.hpp"
#include "client/address.hpp"
#include "client/text.hpp"

namespace kavrel::cli::commands {

namespace {

namespace asio = boost::asio;

constexpr auto RETRY_WAIT = std::chrono::seconds(3);
constexpr auto RECONNECT_WAIT = std::chrono::seconds(2);

// Waits for `wait` or Ctrl-C, whichever comes first; true for Ctrl-C.
asio::awaitable<bool> interrupted_during(asio::signal_set& interrupt, client::Duration wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto race = asio::experimental::make_parallel_group(interrupt.async_wait(asio::deferred),
                                                        timer.async_wait(asio::deferred));
    auto [order, signal_error, signal, timer_error] = co_await std::move(race).async_wait(
        asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)signal;
    (void)timer_error;
    // A signal that came while the losing wait was being cancelled still counts.
    co_return !signal_error;
}

std::optional<proto::DeviceType> device_type(const client::DeviceState& state) {
    if (!state.status) {
        return std::nullopt;
    }
    return state.status->device_type;
}

// How one connection ended.
enum class Ended { Interrupted, Disconnected };

// Prints the session's events until Ctrl-C or the end of the connection.
asio::awaitable<Ended> watch_events(const client::Session& session,
                                    client::Broadcast<client::Event>::Receiver& events,
                                    asio::signal_set& interrupt) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Bound to this executor so that the receive completes here and is known to it: a
        // parallel group gives its operations no executor of their own.
        auto race = asio::experimental::make_parallel_group(
            interrupt.async_wait(asio::deferred),
            events.async_receive(asio::bind_executor(executor, asio::deferred)));
        auto [order, signal_error, signal, received] = co_await std::move(race).async_wait(
            asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)signal;
        if (!signal_error) {
            co_return Ended::Interrupted;
        }
        if (!received) {
            if (received.error().kind == client::BroadcastError::Lagged) {
                continue;
            }
            // Every sender gone means the connection task is gone as well.
            out::line(fmt::format("{}  disconnected: session ended; reconnecting", print::now()));
            co_return Ended::Disconnected;
        }
        const auto& event = *received;
        if (const auto* message = event.get<client::Event::Message>()) {
            // The session's idle poll asks for the battery every few seconds; that is noise
            // unless asked for.
            if (message->value.get<proto::Message::Battery>() && !cli_verbose()) {
                continue;
            }
            const auto stamp = print::now();
            const auto state = session.state();
            out::line(
                fmt::format("{}  {}", stamp, print::message(message->value, device_type(state))));
        } else if (const auto* bytes = event.get<client::Event::Unrecognised>()) {
            out::line(
                fmt::format("{}  unrecognised bytes {}", print::now(), client::hex(bytes->value)));
        } else if (const auto* closed = event.get<client::Event::Closed>()) {
            out::line(
                fmt::format("{}  disconnected: {}; reconnecting", print::now(), closed->value));
            co_return Ended::Disconnected;
        }
    }
}

}  // namespace

Task run(const Ctx& ctx, Cmd::Watch cmd) {
    const auto executor = co_await asio::this_coro::executor;
    // Listening from the start: a Ctrl-C during a connection attempt or the pause after a
    // disconnection is kept and ends the command at the next wait.
    asio::signal_set interrupt(executor);
    boost::system::error_code ec;
    interrupt.add(SIGINT, ec);
    if (ec) {
        co_return fail(Error(client::Error::io(ec)));
    }

    // A unit that sends bytes nobody understands and drops the connection is reconnected every
    // few seconds: its log lines stay as few as on one connection.
    const auto unrecognised = std::make_shared<client::UnrecognisedLog>();
    for (;;) {
        auto connecting = ctx.connect(cmd.target, unrecognised);
        auto session = co_await std::move(connecting);
        if (!session) {
            out::error(fmt::format("{}; retrying in 3 s\n", session.error().to_string()));
            auto waiting = interrupted_during(interrupt, RETRY_WAIT);
            if (co_await std::move(waiting)) {
                co_return Result<void>{};
            }
            continue;
        }

        // Subscribed before the refresh, so that its replies are the first event lines.
        auto events = session->subscribe();
        auto refreshing = session->refresh();
        auto state = co_await std::move(refreshing);
        if (!state) {
            co_return fail(Error(std::move(state.error())));
        }
        print::unit(session->addr(), std::nullopt, session->handshake(), session->dialect(),
                    *state);
        const auto& status = state->status;
        if (status && status->device_type != proto::DeviceType::Tx &&
            status->link == proto::LinkStatus::Linked) {
            auto asking = session->send(proto::Command::SetAutoSignal{true});
            auto asked = co_await std::move(asking);
            if (!asked) {
                co_return fail(Error(std::move(asked.error())));
            }
        }
        out::line(fmt::format("watching {} (Ctrl-C to stop)", client::to_string(session->addr())));

        auto watching = watch_events(*session, events, interrupt);
        if (co_await std::move(watching) == Ended::Interrupted) {
            co_return Result<void>{};
        }
        asio::steady_timer pause(executor, RECONNECT_WAIT);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace kavrel::cli::commands
