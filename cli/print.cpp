/*
 * Turns device states, protocol messages and channel plans into the text the user reads. The
 * functions that return strings only build text; unit and channel_plan hand theirs to write_lines,
 * which passes it to out::write one line at a time. Much of the input is optional, and an absent
 * value usually drops its line or part of a line, while a unit with no status gets a shortened
 * block. The only state kept between calls is the start time inside now.
 */
#include "cli/print.hpp"

#include <chrono>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/out.hpp"
#include "client/text.hpp"
#include "proto/channels.hpp"
#include "proto/overloaded.hpp"

namespace kavrel::cli::print {

namespace {

using proto::DeviceType;

constexpr std::string_view SEP = " \u00B7 ";

std::string_view on_off(bool on) {
    return on ? "on" : "off";
}

// Anything other than a Tx counts, so Rx and Rp units are treated alike.
bool follows_a_tx(DeviceType type) {
    return type != DeviceType::Tx;
}

// The lines of a unit block after the first two start with a caption in 13 columns.
std::string row(std::string_view caption, std::string_view value) {
    // The width pads a caption but never cuts it. The longest one in use, "power (TPC)", has 11
    // characters, so at least two blanks come before the value.
    return fmt::format("    {:<13}{}\n", caption, value);
}

// The gap belongs to the result, so a missing or empty name leaves no stray blanks in the caller's
// line.
std::string name_part(const std::optional<std::string>& name, std::string_view gap) {
    if (!name || name->empty()) {
        return {};
    }
    // The name comes from the unit's Wi-Fi module; an escape sequence in it must not reach the
    // terminal.
    return fmt::format("{}\"{}\"", gap, client::printable(*name));
}

std::string label(const SystemUnit& unit) {
    return fmt::format("{} {}{}", kind(unit.status), client::to_string(unit.addr),
                       name_part(unit.name, " "));
}

// The result starts with a blank, or is empty, so that it can be put straight after the battery
// text.
std::string battery_temperature(const proto::Message::Battery& battery,
                                std::optional<DeviceType> device_type) {
    if (!battery.temperature) {
        return {};
    }
    // Classifying a reading takes the unit's kind; without it only the raw number can be given.
    if (!device_type) {
        return fmt::format(" temperature raw {}", *battery.temperature);
    }
    return fmt::format(" temperature {} (raw {})",
                       proto::TemperatureClass::classify(*device_type, *battery.temperature),
                       *battery.temperature);
}

// Writes a text of whole lines one line at a time.
void write_lines(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        // The newline is written together with its line. A last piece without one is written as it
        // stands, and empty text writes nothing.
        const auto length = end == std::string_view::npos ? text.size() : end + 1;
        out::write(text.substr(0, length));
        text.remove_prefix(length);
    }
}

}  // namespace

std::string_view kind(const std::optional<proto::Status>& status) {
    // The unit's kind is known only from its status.
    return status ? proto::to_string(status->device_type) : "??";
}

// Builds the block from top to bottom. The heading and the firmware row need no status and are
// always there; everything after them does need one. Both ways out end the block with a blank
// line, so blocks can be printed one after another.
std::string unit_text(const client::Endpoint& addr, const std::optional<std::string>& name,
                      const proto::Handshake& handshake, proto::Dialect dialect,
                      const client::DeviceState& state) {
    std::string out = fmt::format("{}  {}{}\n", kind(state.status), client::to_string(addr),
                                  name_part(name, "  "));
    out += row("firmware", fmt::format("HMI {}{}KAVREL {} (protocol {})", handshake.hmi, SEP,
                                       handshake.kavrel, dialect));
    // The status is dereferenced from here on, so this return has to stay ahead of the rows below.
    if (!state.status) {
        out += "    (no status)\n\n";
        return out;
    }
    const proto::Status& status = *state.status;
    const DeviceType type = status.device_type;

    std::string link(proto::to_string(status.link));
    // link_mac has two meanings: on a Tx it is the unit's own address, on the other kinds that of
    // the TX they belong to. An all-zero address is left out for the latter, as it names no TX.
    if (state.link_mac && type == DeviceType::Tx) {
        link += fmt::format("{}own MAC {}", SEP, *state.link_mac);
    } else if (state.link_mac && !state.link_mac->is_zero() && follows_a_tx(type)) {
        link += fmt::format("{}to TX {}", SEP, *state.link_mac);
    }
    out += row("link", link);

    auto channel = fmt::to_string(status.channel);
    if (status.zone) {
        channel += fmt::format("{}zone {}", SEP, *status.zone);
    }
    out += row("channel", channel);

    if (state.tpc) {
        out += row("power (TPC)", fmt::to_string(*state.tpc));
    }

    std::string interface(proto::to_string(status.interface));
    // The network state is shown for Dante alone; for other interfaces interface_connected is
    // ignored.
    if (status.interface == proto::InterfaceType::Dante) {
        interface +=
            status.interface_connected ? " (network connected)" : " (network NOT connected)";
    }
    out += row("interface", interface);

    auto battery = proto::to_string(status.battery);
    // Unlike in battery_temperature, the unit's kind is known at this point, so the class is
    // always given beside the raw number.
    if (state.temperature) {
        battery += fmt::format("{}temperature {} (raw {})", SEP,
                               proto::TemperatureClass::classify(type, *state.temperature),
                               *state.temperature);
    }
    out += row("battery", battery);

    // Mute is always listed, with "n/a" when the status has no value for it. The other parts of
    // this row are simply left out when absent.
    auto audio = fmt::format("mute {}", status.mute ? on_off(*status.mute) : "n/a");
    // A Tx shows neither delay nor attenuator, even if its state holds them.
    if (follows_a_tx(type)) {
        if (state.delay) {
            audio += fmt::format("{}delay {}", SEP, *state.delay);
        }
        if (status.rx_attenuator) {
            audio += fmt::format("{}RX attenuator {}", SEP, on_off(*status.rx_attenuator));
        }
    }
    out += row("audio", audio);

    auto options = fmt::format("Dravel {}", on_off(status.dravel));
    if (status.auto_reboot) {
        options += fmt::format("{}auto reboot {}", SEP, on_off(*status.auto_reboot));
    }
    out += row("options", options);

    if (state.signal) {
        out += row("signal",
                   fmt::format("{} from TX{}{} via RP", state.signal->tx, SEP, state.signal->rp));
    }
    out += '\n';
    return out;
}

void unit(const client::Endpoint& addr, const std::optional<std::string>& name,
          const proto::Handshake& handshake, proto::Dialect dialect,
          const client::DeviceState& state) {
    write_lines(unit_text(addr, name, handshake, dialect, state));
}

// Works in two passes over the same units. The first lists each TX with the receivers linked to
// it, and the second lists the receivers that found no place under a TX. Units without a status
// appear in neither.
std::string system_text(std::span<const SystemUnit> units) {
    std::string out = "System\n";
    // Runs parallel to units by index: the first pass sets an entry and the second reads it.
    std::vector<bool> placed(units.size(), false);
    for (const auto& tx : units) {
        if (!tx.status || tx.status->device_type != DeviceType::Tx) {
            continue;
        }
        out += fmt::format("  {}{}channel {}{}\n", label(tx), SEP, tx.status->channel,
                           tx.status->link == proto::LinkStatus::Linking ? " [linking mode]" : "");
        // Without this, a TX with no address or an all-zero one would compare equal to linked
        // receivers in the same state and be shown as their partner.
        if (!tx.link_mac || tx.link_mac->is_zero()) {
            continue;
        }
        // The indexes are collected before anything is written, because the last receiver gets a
        // different branch sign.
        std::vector<std::size_t> receivers;
        for (std::size_t i = 0; i < units.size(); ++i) {
            const auto& rx = units[i];
            // Sharing the address is not enough: a receiver must also report Linked, so one in
            // linking mode goes to the second pass.
            if (rx.status && rx.status->device_type != DeviceType::Tx &&
                rx.status->link == proto::LinkStatus::Linked && rx.link_mac == tx.link_mac) {
                receivers.push_back(i);
            }
        }
        for (std::size_t k = 0; k < receivers.size(); ++k) {
            const auto& rx = units[receivers[k]];
            placed[receivers[k]] = true;
            const auto signal =
                rx.signal ? fmt::format("{}signal {}", SEP, rx.signal->tx) : std::string();
            // With three receivers, k = 0 and k = 1 get the branch sign and k = 2 gets the corner
            // that closes the tree.
            out += fmt::format("     {} {}{}\n", k + 1 == receivers.size() ? "\u2514" : "\u251C",
                               label(rx), signal);
        }
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto& unit = units[i];
        if (placed[i] || !unit.status || unit.status->device_type == DeviceType::Tx) {
            continue;
        }
        // Stays as it is also for a unit that reports Linked but gives no address or an all-zero
        // one, since there is no TX to name.
        std::string state = "not linked";
        if (unit.status->link == proto::LinkStatus::Linking) {
            state = "in linking mode";
        } else if (unit.status->link == proto::LinkStatus::Linked && unit.link_mac &&
                   !unit.link_mac->is_zero()) {
            // The first pass has placed every receiver whose address matches a listed TX, so none
            // of the units given here reported this one.
            state = fmt::format("linked to a TX not listed here ({})", *unit.link_mac);
        }
        out += fmt::format("  {}: {}\n", label(unit), state);
    }
    out += '\n';
    return out;
}

std::string message(const proto::Message& message, std::optional<DeviceType> device_type) {
    using M = proto::Message;
    // std::visit needs a matching overload for each alternative of the variant, so a new kind of
    // message does not compile until it is handled here.
    return std::visit(
        Overloaded{
            [](const M::Ready& m) {
                const auto& s = m.value;
                auto text = fmt::format("status: {} ch {} {} battery {}", s.device_type, s.channel,
                                        s.link, s.battery);
                // The delay is optional in a status and is added only when present.
                if (s.delay) {
                    text += fmt::format(" delay {}", *s.delay);
                }
                return text;
            },
            [&](const M::Battery& m) {
                // The only case that uses device_type; with none given, the temperature is printed
                // as a raw number.
                return fmt::format("battery {}{}", m.battery, battery_temperature(m, device_type));
            },
            [](const M::LinkStatus& m) { return fmt::format("link: {}", m.value); },
            [](const M::Delay& m) { return fmt::format("delay {}", m.value); },
            [](const M::Signal& m) {
                return fmt::format("signal {} from TX{}{} via RP", m.tx, SEP, m.rp);
            },
            [](const M::Mute& m) { return fmt::format("mute {}", on_off(m.value)); },
            [](const M::Channel& m) { return fmt::format("channel {}", m.value); },
            [](const M::Zone& m) { return fmt::format("zone {}", m.value); },
            [](const M::LinkMac& m) { return fmt::format("link MAC {}", m.value); },
            [](const M::Tpc& m) { return fmt::format("TPC {}", m.value); },
            [](const M::RxAttenuator& m) {
                return fmt::format("RX attenuator {}", on_off(m.value));
            },
            [](const M::InterfaceConnected& m) {
                return fmt::format("interface network {}", m.value ? "connected" : "disconnected");
            },
            [](const M::AutoReboot& m) { return fmt::format("auto reboot {}", on_off(m.value)); },
            [](const M::Other& m) {
                // A message of no known kind is still shown, with its content in hex.
                return fmt::format("unknown message {}", client::hex(m.value));
            },
        },
        message.value);
}

std::string channel_plan_text(proto::Zone zone) {
    std::string out = fmt::format("Channels in zone {}:\n", zone);
    for (const auto& info : proto::channels::channel_plan(zone)) {
        std::string tpc;
        // The TPC column stays blank for a channel that is not allowed, so "no TPC" appears only
        // for channels that may be used.
        if (info.allowed) {
            tpc = info.tpc ? fmt::format("TPC {}..{}", info.tpc->first, info.tpc->second)
                           : std::string("no TPC");
        }
        // The widths fit the fixed texts: "not allowed" fills its 11 columns exactly. Channel
        // numbers are aligned to the right in three.
        out += fmt::format("  {:>3}  {:<11} {:<10} {}\n", info.channel,
                           info.allowed ? "allowed" : "not allowed", tpc, info.note.value_or(""));
    }
    return out;
}

void channel_plan(proto::Zone zone) {
    write_lines(channel_plan_text(zone));
}

std::string now() {
    // Set by the first call, not at process start, so the first event of a watch reads 0.0.
    static const auto start = std::chrono::steady_clock::now();
    // steady_clock is not affected by changes to the system time, so the readings never run
    // backwards. The static start is set before this line reads the clock, which keeps even the
    // first result from being negative.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Eight columns and the unit: 12.34 seconds give four blanks and "12.3s", so the times of
    // successive events line up.
    return fmt::format("{:>8.1f}s", elapsed.count());
}

}  // namespace kavrel::cli::print
