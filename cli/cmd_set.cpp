// kavrel set: one setting of one unit, checked against what the unit reports first.
#include "cli/cmd_set.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/commands.hpp"
#include "cli/out.hpp"
#include "cli/print.hpp"
#include "client/address.hpp"
#include "client/text.hpp"
#include "proto/channels.hpp"
#include "proto/overloaded.hpp"

namespace kavrel::cli::commands {

namespace {

using client::quoted;
using proto::Command;
using proto::DeviceType;

constexpr double SAMPLE_RATE = proto::Delay::SAMPLE_RATE;
constexpr double SPEED_OF_SOUND = 343;  // m/s
constexpr double FOOT = 0.3048;         // m
// The largest double below 0.5: adding it rounds halves up without pushing values just below
// a half over.
constexpr double ALMOST_HALF = 0.49999999999999994;

// Samples before rounding for v in a delay unit; nothing for an unknown unit.
std::optional<double> to_samples(double v, std::string_view unit) {
    if (unit.empty() || unit == "spl" || unit == "samples") {
        return v;
    }
    if (unit == "s") {
        return v * SAMPLE_RATE;
    }
    if (unit == "ms") {
        // 12.5 ms is 12.5 / 1000 * 48000 = 600 samples.
        return v / 1000 * SAMPLE_RATE;
    }
    if (unit == "m") {
        // The time sound needs for the distance: 10 m is 10 / 343 * 48000 = 1399.4, which rounds
        // to 1399 samples.
        return v / SPEED_OF_SOUND * SAMPLE_RATE;
    }
    if (unit == "ft") {
        return v * FOOT / SPEED_OF_SOUND * SAMPLE_RATE;
    }
    return std::nullopt;
}

std::uint32_t round_samples(double samples) {
    const double rounded = std::trunc(samples + std::copysign(ALMOST_HALF, samples));
    constexpr double most = std::numeric_limits<std::uint32_t>::max();
    // Written as a negation so that NaN, for which > is false, ends up here together with zero and
    // negative values.
    if (!(rounded > 0)) {
        return 0;
    }
    return rounded >= most ? std::numeric_limits<std::uint32_t>::max()
                           : static_cast<std::uint32_t>(rounded);
}

bool is_listed(std::uint8_t channel) {
    return std::ranges::find(proto::channels::CHANNELS, channel) != proto::channels::CHANNELS.end();
}

// The device type has to be tested as well as the link: a linked transmitter does not take its
// channel from another unit and gets no note.
bool follows_a_tx(const proto::Status& status) {
    return status.device_type != DeviceType::Tx && status.link == proto::LinkStatus::Linked;
}

Result<SettingCommand> channel_command(std::uint8_t channel, const proto::Status& status,
                                       bool force) {
    // Even --force cannot send a channel the radio does not have.
    if (!is_listed(channel)) {
        return fail(Error(fmt::format("channel {} is not one of [{}]", channel,
                                      fmt::join(proto::channels::CHANNELS, ", "))));
    }
    // A unit that reports no zone cannot be checked against a channel plan, and a channel the plan
    // has no entry for passes as well; only an explicit refusal stops the command.
    if (status.zone && !force) {
        const auto info = proto::channels::channel_info(*status.zone, channel);
        if (info && !info->allowed) {
            return fail(Error(
                fmt::format("channel {} is not allowed in zone {} (use --force to send it anyway)",
                            channel, *status.zone)));
        }
    }
    return SettingCommand{Command::SetChannel{channel}, follows_a_tx(status)};
}

// Goes from the general to the particular: device type, then the overall range, then the range for
// the unit's zone and present channel. --force skips the last two, but a receiver is refused even
// with it.
Result<SettingCommand> tpc_command(std::int8_t value, const proto::Status& status, bool force) {
    if (status.device_type == DeviceType::Rx) {
        return fail(Error("only transmitters and repeaters have a TPC setting"));
    }
    if (!force) {
        if (value < proto::channels::TPC_MIN || value > proto::channels::TPC_MAX) {
            return fail(Error(fmt::format("TPC must be between {} and {}", proto::channels::TPC_MIN,
                                          proto::channels::TPC_MAX)));
        }
        if (status.zone) {
            // Looks at the channel the unit reports now; a unit with no zone gets by on the
            // overall range alone.
            const auto info = proto::channels::channel_info(*status.zone, status.channel);
            // Stricter than channel_command: a channel without an entry is refused here, since
            // there is no range to compare with.
            if (!info || !info->tpc) {
                return fail(Error(fmt::format("TPC is not available on channel {} in zone {}",
                                              status.channel, *status.zone)));
            }
            const auto [lowest, highest] = *info->tpc;
            if (value < lowest || value > highest) {
                return fail(Error(fmt::format("channel {} in zone {} allows TPC {}..{}",
                                              status.channel, *status.zone, lowest, highest)));
            }
        }
    }
    return SettingCommand{Command::SetTpc{value}, false};
}

// The words on and off become a switch command, and other text must be a length for parse_delay.
// Lower-casing comes first because both steps compare lower-case text: "10M" is read as ten
// metres.
Result<SettingCommand> delay_command(std::string_view text) {
    const auto lower = client::ascii_lower(text);
    if (lower == "on" || lower == "off") {
        return SettingCommand{Command::SetDelayActive{lower == "on"}, false};
    }
    const auto samples = parse_delay(lower);
    if (!samples) {
        return fail(samples.error());
    }
    // Compares the rounded count. force is not passed in, so --force does not lift this limit.
    if (*samples > proto::Delay::MAX_SAMPLES) {
        return fail(Error(fmt::format("the maximum delay is {} ms", proto::Delay::MAX_MS)));
    }
    return SettingCommand{Command::SetDelay{*samples}, false};
}

}  // namespace

// Splits the text at the first character that is neither a digit nor a point, so "12.5 ms" gives
// "12.5" and "ms". A sign counts as the start of the unit: "-5ms" has an empty number and is
// refused.
Result<std::uint32_t> parse_delay(std::string_view text) {
    const auto trimmed = client::trim_white_space(text);
    const auto number_end = std::ranges::find_if_not(
        trimmed, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    const auto number = trimmed.substr(0, static_cast<std::size_t>(number_end - trimmed.begin()));
    const auto unit = client::trim_white_space(trimmed.substr(number.size()));

    double v = 0;
    const auto [end, ec] =
        std::from_chars(number.data(), number.data() + number.size(), v, std::chars_format::fixed);
    // The whole run of digits and points must be one number: for "1.2.3" from_chars stops at the
    // second point, which fails the end test. An out-of-range result goes on, because its text is
    // well formed.
    if (number.empty() || end != number.data() + number.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return fail(Error(fmt::format("cannot read {} as a delay", quoted(trimmed))));
    }
    // The copy into a string gives strtod the terminating null that a view lacks. With a known
    // unit, overflow yields infinity and ends as 4294967295 samples; underflow yields a value near
    // zero and ends as 0.
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; strtod says whether it overflowed or underflowed.
        v = std::strtod(std::string(number).c_str(), nullptr);
    }
    const auto samples = to_samples(v, unit);
    if (!samples) {
        return fail(
            Error(fmt::format("unknown delay unit {} (use ms, spl, m or ft)", quoted(unit))));
    }
    return round_samples(*samples);
}

// Only channel, TPC and delay can be refused here; the other four always become a command. Those
// lambdas spell out their return type because std::visit needs the same type from each
// alternative.
Result<SettingCommand> setting_command(const Setting& setting, const proto::Status& status,
                                       bool force) {
    return std::visit(
        Overloaded{
            [&](const Setting::Channel& s) { return channel_command(s.channel, status, force); },
            [&](const Setting::Tpc& s) { return tpc_command(s.value, status, force); },
            [&](const Setting::Delay& s) { return delay_command(s.value); },
            [&](const Setting::Mute& s) -> Result<SettingCommand> {
                return SettingCommand{Command::Mute{to_bool(s.state)}, false};
            },
            [&](const Setting::Zone& s) -> Result<SettingCommand> {
                return SettingCommand{Command::SetZone{to_zone(s.zone)}, false};
            },
            [&](const Setting::RxAttenuator& s) -> Result<SettingCommand> {
                return SettingCommand{Command::SetRxAttenuator{to_bool(s.state)}, false};
            },
            [&](const Setting::AutoReboot& s) -> Result<SettingCommand> {
                return SettingCommand{Command::SetAutoReboot{to_bool(s.state)}, false};
            },
        },
        setting.value);
}

// Reads the unit's status before anything is built, so a refused setting is never sent. Each
// awaited call gets its name first, which keeps temporaries out of the co_await expressions.
Task run(const Ctx& ctx, Cmd::Set cmd) {
    auto connecting = ctx.connect(cmd.target);
    auto session = co_await std::move(connecting);
    if (!session) {
        co_return fail(std::move(session.error()));
    }
    auto refreshing = session->refresh();
    auto state = co_await std::move(refreshing);
    if (!state) {
        co_return fail(Error(std::move(state.error())));
    }
    // A refresh that succeeded always holds a status.
    if (!state->status) {
        co_return fail(Error(client::Error::other("no status after Ready Confirmation")));
    }
    const auto status = *state->status;

    auto built = setting_command(cmd.setting, status, cmd.force);
    if (!built) {
        co_return fail(std::move(built.error()));
    }
    if (built->linked_note) {
        out::error(
            "note: this unit is linked; receivers normally follow their transmitter's "
            "channel\n");
    }

    auto sending = session->send(built->command);
    auto reply = co_await std::move(sending);
    if (!reply) {
        co_return fail(Error(std::move(reply.error())));
    }
    if (!*reply) {
        // Every setting waits for an answer; a session that completes one without is broken.
        co_return fail(Error(fmt::format("{} did not answer {}", client::to_string(session->addr()),
                                         proto::debug(built->command))));
    }
    // After a Ready the status read earlier may be out of date, so it is read again and the whole
    // unit printed; another reply is printed as the message it is.
    if ((*reply)->get<proto::Message::Ready>()) {
        auto again = session->refresh();
        auto now = co_await std::move(again);
        if (!now) {
            co_return fail(Error(std::move(now.error())));
        }
        print::unit(session->addr(), std::nullopt, session->handshake(), session->dialect(), *now);
    } else {
        out::line(fmt::format("{}: {}", client::to_string(session->addr()),
                              print::message(**reply, status.device_type)));
    }
    co_return Result<void>{};
}

}  // namespace kavrel::cli::commands
