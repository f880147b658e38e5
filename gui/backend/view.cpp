#include "gui/backend/view.hpp"

#include <array>
#include <cstdint>

#include "client/text.hpp"
#include "proto/channels.hpp"
#include "proto/command.hpp"

namespace kavrel::gui::view {

namespace {

using proto::Command;
using proto::Dialect;

// The page's words, which differ from the protocol's display texts in places ("none" for
// "not linked", "Unknown" with a capital U).
constexpr std::array<std::string_view, 3> LINK_WORD{"none", "linked", "linking"};
constexpr std::array<std::string_view, 4> INTERFACE_WORD{"Analog", "AES3", "Dante", "Unknown"};

// Which controls a dialect offers: the page shows a control only where its flag is true. A
// control that sends a command is there from the command's own first dialect on; the
// temperature has no command, it comes in the battery reports of dialect 3.0 on.
struct Feature {
    std::string_view key;
    std::optional<Command> command;
    Dialect::Value from = Dialect::V1;  // without a command

    Dialect first_dialect() const { return command ? command->min_dialect() : Dialect(from); }
};
const std::array<Feature, 5> FEATURES{{
    {"mute", Command::Mute{}},
    {"zone", Command::SetZone{}},
    {"rxAttenuator", Command::SetRxAttenuator{}},
    {"autoReboot", Command::SetAutoReboot{}},
    {"temperature", std::nullopt, Dialect::V3_0},
}};

template <typename T, typename F>
Json or_null(const std::optional<T>& value, F&& write) {
    return value ? Json(write(*value)) : Json(nullptr);
}

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json signal_view(const proto::Signal& signal) {
    Json out = Json::object();
    out["level"] = signal.level;
    out["loss"] = proto::to_string(signal.loss);
    return out;
}

Json battery_view(const proto::Battery& battery) {
    Json out = Json::object();
    out["percent"] = battery.level.kind == proto::BatteryLevel::Percent
                         ? Json(battery.level.percent)
                         : Json(nullptr);
    out["charging"] = battery.charging;
    out["external"] = battery.level.kind == proto::BatteryLevel::ExternalPower;
    return out;
}

Json temperature_view(proto::DeviceType type, std::int16_t raw) {
    Json out = Json::object();
    out["raw"] = raw;
    out["class"] = proto::to_string(proto::TemperatureClass::classify(type, raw));
    return out;
}

Json delay_view(const proto::Delay& delay) {
    Json out = Json::object();
    out["samples"] = delay.samples;
    out["active"] = delay.active;
    // Multiplied first, as the page's own conversions do, so whole milliseconds come out exact.
    out["ms"] = double(delay.samples) * 1000.0 / proto::Delay::SAMPLE_RATE;
    return out;
}

Json channel_view(const proto::channels::ChannelInfo& info) {
    Json out = Json::object();
    out["channel"] = info.channel;
    out["allowed"] = info.allowed;
    out["note"] = info.note ? Json(std::string(*info.note)) : Json(nullptr);
    out["tpc"] = info.tpc ? Json::array({info.tpc->first, info.tpc->second}) : Json(nullptr);
    return out;
}

// The channel plan of a zone. There are few plans and every view carries one, so each is
// written once; a zone outside the named ones has the plan of no zone.
const Json& channels_view(proto::Zone zone) {
    static const auto plans = [] {
        std::array<Json, proto::Zone::Other + 1> all;
        for (std::size_t kind = 0; kind < all.size(); ++kind) {
            const auto z = kind == proto::Zone::Other ? proto::Zone::other_code(0xFF)
                                                      : proto::Zone::of(proto::Zone::Kind(kind));
            all[kind] = Json::array();
            for (const auto& info : proto::channels::channel_plan(z)) {
                all[kind].push_back(channel_view(info));
            }
        }
        return all;
    }();
    return plans.at(std::size_t(zone.kind));
}

}  // namespace

Json build(std::string_view id, std::string_view address, bool demo, const Meta& meta,
           const std::optional<Snapshot>& snapshot) {
    static const client::DeviceState nothing;
    const auto& state = snapshot ? snapshot->state : nothing;
    const auto& status = state.status;
    const std::optional<proto::Zone> zone = status ? status->zone : std::nullopt;

    Json out = Json::object();
    out["id"] = id;
    out["address"] = address;
    out["demo"] = demo;
    out["online"] = meta.online;
    out["connecting"] = meta.connecting;
    out["error"] = or_null(meta.error);
    // A name of nothing but white space is no name; any other is shown as it was stored.
    out["name"] = meta.name && !client::trim_white_space(*meta.name).empty() ? Json(*meta.name)
                                                                             : Json(nullptr);
    out["kind"] = or_null(status, [](const auto& s) { return proto::to_string(s.device_type); });
    out["firmware"] = or_null(snapshot, [](const Snapshot& s) {
        Json firmware = Json::object();
        firmware["hmi"] = proto::to_string(s.handshake.hmi);
        firmware["kavrel"] = proto::to_string(s.handshake.kavrel);
        firmware["protocol"] = proto::to_string(s.dialect);
        return firmware;
    });
    Json features = Json::object();
    for (const auto& feature : FEATURES) {
        features[feature.key] = snapshot && snapshot->dialect >= feature.first_dialect();
    }
    out["features"] = std::move(features);
    out["channel"] = or_null(status, [](const auto& s) { return s.channel; });
    out["zone"] = or_null(zone, [](const proto::Zone& z) {
        Json view = Json::object();
        view["value"] = z.code();
        view["name"] = proto::to_string(z);
        return view;
    });
    out["link"] = or_null(status, [](const auto& s) { return LINK_WORD.at(std::size_t(s.link)); });
    out["linkMac"] =
        state.link_mac && !state.link_mac->is_zero() ? Json(to_string(*state.link_mac)) : nullptr;
    out["tpc"] = or_null(state.tpc);
    out["battery"] = or_null(status, [](const auto& s) { return battery_view(s.battery); });
    // Only a reading beside a status can be classed: the limits depend on the kind of unit.
    out["temperature"] = status && state.temperature
                             ? temperature_view(status->device_type, *state.temperature)
                             : Json(nullptr);
    out["mute"] = status ? or_null(status->mute) : Json(nullptr);
    out["rxAttenuator"] = status ? or_null(status->rx_attenuator) : Json(nullptr);
    out["autoReboot"] = status ? or_null(status->auto_reboot) : Json(nullptr);
    out["dravel"] = or_null(status, [](const auto& s) { return s.dravel; });
    out["interface"] =
        or_null(status, [](const auto& s) { return INTERFACE_WORD.at(std::size_t(s.interface)); });
    out["interfaceConnected"] =
        or_null(status, [](const auto& s) { return s.interface_connected; });
    out["delay"] = or_null(state.delay, delay_view);
    out["signal"] = or_null(state.signal, [](const client::SignalPair& pair) {
        Json signal = Json::object();
        signal["tx"] = signal_view(pair.tx);
        signal["rp"] = signal_view(pair.rp);
        return signal;
    });
    out["channels"] = channels_view(zone.value_or(proto::Zone{}));
    return out;
}

}  // namespace kavrel::gui::view
