// The identify, link, unlink, linking-mode, dravel, reboot, channels, name and raw commands: one
// action per unit, each unit handled to its end before the next one is touched.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/commands.hpp"
#include "cli/out.hpp"
#include "cli/parser/values.hpp"
#include "cli/print.hpp"
#include "client/address.hpp"
#include "client/session/link.hpp"
#include "client/text.hpp"

namespace kavrel::cli::commands {

namespace {

namespace asio = boost::asio;
using client::Session;
using client::to_string;
namespace xpico = client::xpico;
using proto::Command;

// The session's answer to one command, or its error as the command's.
boost::asio::awaitable<Result<void>> ask(const Session& session, Command command) {
    auto reply = co_await session.send(command);
    if (!reply) {
        co_return fail(Error(std::move(reply.error())));
    }
    co_return Result<void>{};
}

std::string_view on_off(bool on) {
    return on ? "on" : "off";
}

// The one-line link report of a unit after a command: its link status as the session knows it.
std::string link_text(const client::DeviceState& state, std::string_view without_status) {
    if (!state.status) {
        return std::string(without_status);
    }
    return fmt::format("{}", state.status->link);
}

// What a unit's line says after its command was answered (the unit's reply, if any), or why the
// command failed on it.
using UnitLine = Result<std::string> (*)(const Session&, const std::optional<proto::Message>&);

// Sends the command to each unit in turn and prints "{address}: {line}" for it. The first unit
// that cannot be reached or fails ends it; the units after it are not touched.
boost::asio::awaitable<Result<void>> each_unit(const Ctx& ctx,
                                               const std::vector<std::string>& targets,
                                               Command command, UnitLine line) {
    for (const auto& target : targets) {
        auto session = co_await ctx.connect(target);
        if (!session) {
            co_return fail(std::move(session.error()));
        }
        auto reply = co_await session->send(command);
        if (!reply) {
            co_return fail(Error(std::move(reply.error())));
        }
        const auto text = line(*session, *reply);
        if (!text) {
            co_return fail(text.error());
        }
        out::line(fmt::format("{}: {}", to_string(session->addr()), *text));
    }
    co_return Result<void>{};
}

// Prints every event of the session until the channel ends or the unit disconnects, or until
// `deadline`. An event that arrives together with the deadline is still shown.
boost::asio::awaitable<void> show_events(client::Broadcast<client::Event>::Receiver& events,
                                         proto::Dialect dialect,
                                         std::chrono::steady_clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    for (;;) {
        auto [order, event, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                events.async_receive(asio::bind_executor(executor, asio::deferred)),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        if (!event) {
            // Closed, fallen too far behind, or dropped for the deadline.
            co_return;
        }
        if (const auto* message = event->get<client::Event::Message>()) {
            const auto bytes = message->value.encode(dialect);
            out::line(fmt::format("<- {}   {}", client::hex(bytes),
                                  print::message(message->value, std::nullopt)));
        } else if (const auto* bytes = event->get<client::Event::Unrecognised>()) {
            out::line(fmt::format("<- {}   (unrecognised)", client::hex(bytes->value)));
        } else if (const auto* closed = event->get<client::Event::Closed>()) {
            out::line(fmt::format("disconnected: {}", closed->value));
            co_return;
        }
        if (timer_ec != asio::error::operation_aborted) {
            co_return;
        }
    }
}

}  // namespace

Task run(const Ctx& ctx, Cmd::Identify cmd) {
    auto blinked = co_await each_unit(
        ctx, cmd.targets, Command::Identify{},
        [](const Session&, const std::optional<proto::Message>&) -> Result<std::string> {
            return "identifying (LEDs blink for a few seconds)";
        });
    if (!blinked) {
        co_return blinked;
    }
    // The last request was only written, never answered: a moment for its connection to close in
    // order before the runtime goes down.
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    auto [ec] = co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return Result<void>{};
}

Task run(const Ctx& ctx, Cmd::Link cmd) {
    auto transmitter = co_await ctx.connect(cmd.tx);
    if (!transmitter) {
        co_return fail(std::move(transmitter.error()));
    }
    std::vector<Session> sessions;
    sessions.reserve(cmd.receivers.size());
    for (const auto& target : cmd.receivers) {
        auto session = co_await ctx.connect(target);
        if (!session) {
            co_return fail(std::move(session.error()));
        }
        sessions.push_back(std::move(*session));
    }

    out::line(fmt::format("Linking {} unit(s) to {} ...", sessions.size(),
                          to_string(transmitter->addr())));
    std::vector<const Session*> handles;
    for (const auto& session : sessions) {
        handles.push_back(&session);
    }
    const auto wait = seconds_duration(cmd.timeout);
    auto results = co_await client::link::link(*transmitter, std::move(handles), wait);
    if (!results) {
        co_return fail(Error(std::move(results.error())));
    }

    std::size_t failed = 0;
    std::string report;
    for (const auto& result : *results) {
        report +=
            fmt::format("  {}: {}\n", to_string(result.addr), result.linked ? "linked" : "FAILED");
        failed += result.linked ? 0 : 1;
    }
    out::write(report);
    if (failed > 0) {
        co_return fail(Error(fmt::format("{} unit(s) did not link", failed)));
    }
    co_return Result<void>{};
}

Task run(const Ctx& ctx, Cmd::Unlink cmd) {
    // A new session knows no status until the unit reports one, which the answer to Unlink is
    // not: the line mostly reads "unlinked". A transmitter ignores the command and answers with
    // its link unchanged, which must not pass for success.
    co_return co_await each_unit(
        ctx, cmd.targets, Command::Unlink{},
        [](const Session& session,
           const std::optional<proto::Message>& reply) -> Result<std::string> {
            const auto* link = reply ? reply->get<proto::Message::LinkStatus>() : nullptr;
            if (link != nullptr && link->value == proto::LinkStatus::Linked) {
                return fail(Error(fmt::format(
                    "{} is still linked: its reply to unlink says \"linked\" (a transmitter keeps "
                    "its link; unlink its receivers instead)",
                    to_string(session.addr()))));
            }
            return link_text(session.state(), "unlinked");
        });
}

Task run(const Ctx& ctx, Cmd::LinkingMode cmd) {
    auto session = co_await ctx.connect(cmd.target);
    if (!session) {
        co_return fail(std::move(session.error()));
    }
    if (auto set = co_await client::link::set_linking_mode(*session, to_bool(cmd.state)); !set) {
        co_return fail(Error(std::move(set.error())));
    }
    if (auto read = co_await ask(*session, Command::GetReady{}); !read) {
        co_return read;
    }
    out::line(fmt::format("{}: {}", to_string(session->addr()), link_text(session->state(), "")));
    co_return Result<void>{};
}

Task run(const Ctx& ctx, Cmd::Dravel cmd) {
    auto session = co_await ctx.connect(cmd.target);
    if (!session) {
        co_return fail(std::move(session.error()));
    }
    if (auto read = co_await ask(*session, Command::GetReady{}); !read) {
        co_return read;
    }
    const auto status = session->state().status;
    const bool current = status && status->dravel;
    const bool wanted = to_bool(cmd.state);
    const auto addr = to_string(session->addr());
    if (current == wanted) {
        out::line(fmt::format("{}: Dravel mode is already {}", addr, on_off(current)));
        co_return Result<void>{};
    }
    // The unit restarts on the toggle; the session counts a missing answer as done.
    if (auto sent = co_await ask(*session, Command::ToggleDravel{}); !sent) {
        co_return sent;
    }
    out::line(fmt::format("{}: Dravel mode {}; the unit is restarting", addr, on_off(wanted)));
    co_return Result<void>{};
}

Task run(const Ctx& ctx, Cmd::Reboot cmd) {
    auto session = co_await ctx.connect(cmd.target);
    if (!session) {
        co_return fail(std::move(session.error()));
    }
    if (auto sent = co_await ask(*session, Command::Reboot{}); !sent) {
        co_return sent;
    }
    out::line(fmt::format("{}: restarting", to_string(session->addr())));
    co_return Result<void>{};
}

Task run(const Ctx& ctx, Cmd::Channels cmd) {
    if (cmd.zone) {
        print::channel_plan(to_zone(*cmd.zone));
        co_return Result<void>{};
    }
    if (!cmd.target) {
        co_return fail(Error("give a unit address or --zone"));
    }
    std::optional<proto::Zone> reported;
    {
        auto session = co_await ctx.connect(*cmd.target);
        if (!session) {
            co_return fail(std::move(session.error()));
        }
        if (auto read = co_await ask(*session, Command::GetReady{}); !read) {
            co_return read;
        }
        const auto state = session->state();
        if (state.status) {
            reported = state.status->zone;
        }
    }
    if (!reported) {
        // Units of the oldest dialect have no zone in their status.
        co_return fail(Error("this unit does not report a zone; pass --zone"));
    }
    print::channel_plan(*reported);
    co_return Result<void>{};
}

Task run(const Ctx& ctx, Cmd::Name cmd) {
    const auto client = ctx.xpico(cmd.target);
    if (!client) {
        co_return fail(client.error());
    }
    if (cmd.new_name) {
        if (auto refusal = client::unit_name_refusal(*cmd.new_name)) {
            co_return fail(Error(std::move(*refusal)));
        }
    }

    auto config = co_await client->config();
    if (!config) {
        co_return fail(
            Error(std::move(config.error())).context("reading the name from the Wi-Fi module"));
    }
    if (!cmd.new_name) {
        // The module's text: it must not drive the terminal it is shown on.
        out::line(client::printable(config->name));
        co_return Result<void>{};
    }

    // The sample text is the module's own setting: it goes back as it was read.
    config->name = *cmd.new_name;
    auto written = co_await client->set_config(std::move(*config));
    if (!written) {
        co_return fail(Error(std::move(written.error())));
    }
    out::line(fmt::format("renamed to {}", client::quoted(*cmd.new_name)));
    co_return Result<void>{};
}

Task run(const Ctx& ctx, Cmd::Raw cmd) {
    const auto parsed = client::parse_hex(cmd.hex);
    if (!parsed) {
        co_return fail(Error(fmt::format("{} is not hex", client::quoted(cmd.hex))));
    }
    if (parsed->size() > 5) {
        co_return fail(Error("commands are 5 bytes"));
    }
    std::array<std::uint8_t, 5> bytes{};
    std::copy(parsed->begin(), parsed->end(), bytes.begin());

    auto session = co_await ctx.connect(cmd.target);
    if (!session) {
        co_return fail(std::move(session.error()));
    }
    const auto& handshake = session->handshake();
    out::line(fmt::format("{}: HMI {} KAVREL {} (protocol {})", to_string(session->addr()),
                          handshake.hmi, handshake.kavrel, session->dialect()));

    // Subscribed before the bytes go out, so that not even the quickest reply is missed.
    auto events = session->subscribe();
    out::line(fmt::format("-> {}", client::hex(bytes)));
    std::vector<std::uint8_t> no_reply;
    auto sent = co_await session->send_raw(bytes, std::move(no_reply));
    if (!sent) {
        co_return fail(Error(std::move(sent.error())));
    }

    const auto deadline = std::chrono::steady_clock::now() + seconds_duration(cmd.listen);
    co_await show_events(events, session->dialect(), deadline);
    co_return Result<void>{};
}

}  // namespace kavrel::cli::commands
