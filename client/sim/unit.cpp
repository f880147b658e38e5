// The simulated units' state and how each request changes it. Nothing here waits or touches a
// socket: the connection tasks in simulator.cpp call in with one request at a time.
#include <algorithm>

#include "client/log.hpp"
#include "client/sim/simulator.hpp"
#include "client/sim/world.hpp"
#include "client/text.hpp"

namespace kavrel::client::sim {

using proto::Command;
using proto::DeviceType;
using proto::Dialect;
using proto::LinkStatus;
using proto::Message;

namespace {

// Starting values that differ from unit to unit, picked by list index.
constexpr std::array<std::uint8_t, 8> BATTERY_PERCENT{88, 64, 41, 77, 93, 14, 58, 35};
// The entry 16 is the one base below the weak-link limit of 20 in reading(), so a unit at list
// index 3, 9 and so on is the one that reports packet loss from time to time.
constexpr std::array<std::uint8_t, 6> TX_SIGNAL{44, 38, 50, 16, 47, 29};

constexpr std::int16_t TEMPERATURE_REPEATER = 900;
constexpr std::int16_t TEMPERATURE_OTHER = 1500;
constexpr std::int8_t INITIAL_TPC = 5;
constexpr proto::Version RADIO_FIRMWARE{1, 6};

// The last byte is the index plus one, cut to eight bits: index 0 gives 01, index 254 gives FF and
// index 255 gives 00. Addresses under one prefix therefore differ for the first 256 units and
// repeat after that.
Mac mac_with_prefix(std::array<std::uint8_t, 5> prefix, std::size_t index) {
    return {prefix[0], prefix[1], prefix[2],
            prefix[3], prefix[4], static_cast<std::uint8_t>((index + 1) & 0xFF)};
}

// Tests the pairing, not the link state: a unit that is in linking mode but still holds the
// transmitter's address counts as a follower. Callers that need a live link check the status as
// well, as SetChannel does.
bool follows(const Unit& unit, const Mac& tx_mac) {
    return unit.status.device_type != DeviceType::Tx && unit.link_mac.bytes == tx_mac;
}

// The sum is taken as int, so a high base cannot wrap before it is capped at MAX_LEVEL. Loss needs
// both a jitter of 0 and a level under 20: base 16 gives level 16 with Medium loss at jitter 0,
// but level 19 without loss at jitter 3.
proto::Signal reading(std::uint8_t base, std::uint8_t jitter) {
    const int level = base + jitter;
    return proto::Signal{
        .level = static_cast<std::uint8_t>(std::min<int>(level, proto::Signal::MAX_LEVEL)),
        // A weak link drops packets now and then: on about one report in five.
        .loss = jitter == 0 && level < 20 ? proto::PacketLoss::Medium : proto::PacketLoss::None,
    };
}

}  // namespace

std::optional<std::size_t> SimLink::target(const SimUnitConfig& config, std::size_t count,
                                           std::optional<std::size_t> first_tx) {
    // Tested before the link kind, so whatever link a transmitter's configuration carries is
    // ignored.
    if (config.device_type == DeviceType::Tx)
        return std::nullopt;
    switch (config.link.kind) {
        case Unlinked:
            return std::nullopt;
        case To:
            // Checks the range alone; what type of unit stands at the index makes no difference
            // here.
            if (config.link.index < count)
                return config.link.index;
            return std::nullopt;
        // Empty when the list has no transmitter, in which case the unit starts without a link.
        case FirstTx:
            return first_tx;
    }
    // Reached only by a kind outside the three enumerators; without it control would run off the
    // end of the function.
    return std::nullopt;
}

// Depends on nothing but the index, so from_config() can work out the address of a followed unit
// that has not been built yet.
Mac unit_mac(std::size_t index) {
    return mac_with_prefix({0x02, 0x4B, 0x41, 0x56, 0x00}, index);
}

Mac wifi_mac(std::size_t index) {
    return mac_with_prefix({0x00, 0x80, 0xA3, 0x5A, 0x00}, index);
}

// Turns the time into 0 to 4: 1234 ms after the epoch gives 1234 % 1000 = 234, then 234 % 5 = 4. A
// time before the epoch gives 0, because its remainder could be negative and the cast would make a
// large number of it, 255 out of -1.
std::uint8_t jitter(std::chrono::system_clock::time_point now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return static_cast<std::uint8_t>(millis % 1000 % 5);
}

// Builds a unit from its own configuration plus the whole list's link targets, which must be
// complete beforehand: a transmitter learns from them whether anybody follows it, wherever in the
// list that follower stands.
Unit Unit::from_config(const SimUnitConfig& config, std::size_t index,
                       std::span<const std::optional<std::size_t>> targets,
                       std::span<const SimUnitConfig> configs) {
    const auto target = index < targets.size() ? targets[index] : std::nullopt;
    const bool tx = config.device_type == DeviceType::Tx;
    const bool rp = config.device_type == DeviceType::Rp;

    bool linked = target.has_value();
    if (tx) {
        // A transmitter has no target of its own, so its link state comes from the others. With a
        // Tx followed by two Rx that use the default link, the targets are none, 0, 0, and unit 0
        // starts linked.
        linked = std::ranges::any_of(
            targets, [index](const auto& t) { return t.has_value() && *t == index; });
    }

    proto::Battery battery;
    if (rp) {
        battery = {proto::BatteryLevel::external_power(), false};
    } else {
        // The percentages repeat after eight units. The flag beside them is set for receivers at
        // index 1, 4, 7 and so on, and for no other type of unit.
        battery = {proto::BatteryLevel::of_percent(BATTERY_PERCENT[index % BATTERY_PERCENT.size()]),
                   config.device_type == DeviceType::Rx && index % 3 == 1};
    }

    Unit unit;
    // The followed unit's channel is read from its configuration, so a unit may follow one that
    // comes later in the list. The delay stays empty here because reported_status() fills it in
    // from the unit's own fields.
    unit.status = proto::Status{
        .channel = target && *target < configs.size() ? configs[*target].channel : config.channel,
        .device_type = config.device_type,
        .link = linked ? LinkStatus::Linked : LinkStatus::NoLink,
        .dravel = false,
        .interface = config.interface,
        .interface_connected = true,
        .battery = battery,
        .mute = false,
        .zone = proto::Zone::of(proto::Zone::EuropeUnlicensed),
        .rx_attenuator = false,
        .auto_reboot = false,
        .delay = std::nullopt,
    };
    const auto hmi = config.dialect.hmi();
    unit.handshake = {hmi.major, hmi.minor, RADIO_FIRMWARE.major, RADIO_FIRMWARE.minor};
    unit.mac = unit_mac(index);
    // ToggleLinking later reads this address to decide whether a unit that leaves linking mode
    // goes back to being linked.
    if (target)
        unit.link_mac.bytes = unit_mac(*target);
    unit.temperature = rp ? TEMPERATURE_REPEATER : TEMPERATURE_OTHER;
    unit.dialect = config.dialect;
    unit.tpc = INITIAL_TPC;
    unit.tx_signal = TX_SIGNAL[index % TX_SIGNAL.size()];
    unit.rp_signal = config.rp_signal;
    return unit;
}

// The delay lives in the unit's own two fields, and the stored status keeps its delay empty.
// Working on a copy leaves one place to update; a status sent without passing through here would
// lack the delay.
proto::Status Unit::reported_status() const {
    auto s = status;
    s.delay = proto::Delay{delay, delay_active};
    return s;
}

// Fills in just the readings the unit can hear; the others keep the report's default. A
// transmitter or an unlinked unit thus yields an empty report, a linked repeater at most the
// transmitter's level, and a linked receiver up to both. A base of 0 counts as nothing heard.
Message::Signal Unit::signal(std::uint8_t jitter) const {
    const bool linked = status.link == LinkStatus::Linked;
    Message::Signal report{};
    if (status.device_type != DeviceType::Tx && linked && tx_signal != 0)
        report.tx = reading(tx_signal, jitter);
    // Only a receiver hears a repeater.
    if (status.device_type == DeviceType::Rx && linked && rp_signal != 0)
        report.rp = reading(rp_signal, jitter);
    return report;
}

// Works in three passes: find the first transmitter, resolve every unit's target, then build the
// units. The passes cannot be merged, since a default link may point to a transmitter further down
// the list and from_config() reads the full list of targets.
std::shared_ptr<World> World::build(std::span<const SimUnitConfig> configs) {
    std::optional<std::size_t> first_tx;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        if (configs[i].device_type == DeviceType::Tx) {
            first_tx = i;
            break;
        }
    }
    std::vector<std::optional<std::size_t>> targets;
    targets.reserve(configs.size());
    for (const auto& config : configs)
        targets.push_back(SimLink::target(config, configs.size(), first_tx));

    auto world = std::make_shared<World>();
    world->units.reserve(configs.size());
    for (std::size_t i = 0; i < configs.size(); ++i)
        world->units.push_back(Unit::from_config(configs[i], i, targets, configs));
    return world;
}

namespace {

// Applies one decoded command to unit `index`; the World's lock is held.
class Apply {
  public:
    // Binds world.units[index] without a check, so handle() tests the index first. The object
    // holds references into the World and to the caller's flag, and must not outlive the call or
    // the lock.
    Apply(World& world, std::size_t index, PushSender& push, bool& auto_signal, std::uint8_t jitter)
        : world_(world),
          index_(index),
          unit_(world.units[index]),
          push_(push),
          auto_signal_(auto_signal),
          jitter_(jitter) {}

    // The overload is picked by the command's own type at compile time, so a new kind of command
    // needs its own operator() below. The outcome is moved out, which makes an Apply good for a
    // single command.
    Outcome run(const Command& command) {
        std::visit([this](const auto& c) { (*this)(c); }, command.value);
        return std::move(out_);
    }

    void operator()(Command::GetReady) { ready(); }
    void operator()(Command::GetBattery) {
        reply(Message::Battery{unit_.status.battery, unit_.temperature});
    }
    void operator()(Command::GetDelay) { reply(Message::Delay{{unit_.delay, unit_.delay_active}}); }
    void operator()(Command::GetSignal) { reply(unit_.signal(jitter_)); }
    // A transmitter answers with its own address, which is the one its followers hold, so both
    // ends of a pair give the same answer.
    void operator()(Command::GetLinkMac) {
        if (is_tx())
            reply(Message::LinkMac{{unit_.mac}});
        else
            reply(Message::LinkMac{unit_.link_mac});
    }
    // A receiver sends no reply at all; the outcome stays empty, and SetTpc treats it the same
    // way.
    void operator()(Command::GetTpc) {
        if (!is_rx())
            reply(Message::Tpc{unit_.tpc});
    }
    void operator()(Command::GetMute) { reply(Message::Mute{unit_.status.mute.value_or(false)}); }
    void operator()(Command::GetZone) {
        reply(Message::Zone{unit_.status.zone.value_or(proto::Zone{})});
    }
    void operator()(Command::GetRxAttenuator) {
        reply(Message::RxAttenuator{unit_.status.rx_attenuator.value_or(false)});
    }
    void operator()(Command::GetAutoReboot) {
        reply(Message::AutoReboot{unit_.status.auto_reboot.value_or(false)});
    }
    // Leaves the sample count alone, so a delay can be switched off and on again without being set
    // anew.
    void operator()(Command::SetDelayActive c) {
        unit_.delay_active = c.value;
        reply(Message::Delay{{unit_.delay, c.value}});
    }
    // A value above MAX_SAMPLES is cut to it, and the value also drives the switch: 0 turns the
    // delay off, anything else turns it on. The answer is a full Ready status, not a Delay
    // message.
    void operator()(Command::SetDelay c) {
        unit_.delay = std::min(c.value, proto::Delay::MAX_SAMPLES);
        unit_.delay_active = c.value != 0;
        ready();
    }
    // The flag belongs to the caller of handle() and is not part of the World. One reading is sent
    // at once in either case, even when the reports are being switched off.
    void operator()(Command::SetAutoSignal c) {
        auto_signal_ = c.value;
        reply(unit_.signal(jitter_));
    }
    void operator()(Command::Mute c) {
        unit_.status.mute = c.value;
        reply(Message::Mute{c.value});
    }
    void operator()(Command::SetZone c) {
        unit_.status.zone = c.value;
        reply(Message::Zone{c.value});
    }
    // A transmitter takes its linked followers along: with two linked receivers, one request
    // changes three units, queues two pushes and gives one reply. A paired unit that is not linked
    // at the moment keeps its channel. On a receiver or repeater the change stays with that unit.
    void operator()(Command::SetChannel c) {
        unit_.status.channel = c.value;
        if (is_tx()) {
            for (std::size_t i = 0; i < world_.units.size(); ++i) {
                auto& other = world_.units[i];
                if (follows(other, unit_.mac) && other.status.link == LinkStatus::Linked) {
                    other.status.channel = c.value;
                    push_.send(Push{i, Message::Channel{c.value}});
                }
            }
        }
        reply(Message::Channel{c.value});
    }
    void operator()(Command::SetTpc c) {
        if (is_rx())
            return;
        unit_.tpc = c.value;
        reply(Message::Tpc{c.value});
    }
    void operator()(Command::SetRxAttenuator c) {
        unit_.status.rx_attenuator = c.value;
        reply(Message::RxAttenuator{c.value});
    }
    void operator()(Command::SetAutoReboot c) {
        unit_.status.auto_reboot = c.value;
        reply(Message::AutoReboot{c.value});
    }
    void operator()(Command::Identify) {
        log::get(log::SIM)->info("sim unit {}: *blink blink*", index_);
    }
    // A follower drops the stored address too, so that leaving linking mode later does not bring
    // the old link back. For a transmitter nothing changes, and the reply carries its present
    // state.
    void operator()(Command::Unlink) {
        if (!is_tx()) {
            unit_.link_mac = proto::LinkMac{};
            unit_.status.link = LinkStatus::NoLink;
        }
        reply(Message::LinkStatus{unit_.status.link});
    }
    // Entering linking mode keeps the stored address, so that a second toggle can restore the
    // earlier pairing. The linking itself is left to resolve_links(); out_.linking merely tells
    // the caller that the unit has entered the mode.
    void operator()(Command::ToggleLinking) {
        auto& link = unit_.status.link;
        if (link == LinkStatus::Linking) {
            link = LinkStatus::NoLink;
            if (is_tx()) {
                // Whether a follower is linked right now does not matter: it was paired.
                const bool paired = std::ranges::any_of(
                    world_.units, [this](const Unit& u) { return follows(u, unit_.mac); });
                if (paired)
                    link = LinkStatus::Linked;
            } else if (!unit_.link_mac.is_zero()) {
                link = LinkStatus::Linked;
            }
        } else {
            link = LinkStatus::Linking;
            out_.linking = true;
        }
        log::get(log::SIM)->info("sim unit {}: linking mode {}", index_,
                                 link == LinkStatus::Linking);
        reply(Message::LinkStatus{link});
    }
    // The flag is flipped before ready() builds the reply, so the client sees the new value before
    // the restart.
    void operator()(Command::ToggleDravel) {
        unit_.status.dravel = !unit_.status.dravel;
        ready();
        out_.restart = true;
    }
    // Asks the caller for a restart but resets no field, so the unit's settings live through a
    // reboot.
    void operator()(Command::Reboot) {
        ready();
        out_.restart = true;
    }

  private:
    bool is_tx() const { return unit_.status.device_type == DeviceType::Tx; }
    bool is_rx() const { return unit_.status.device_type == DeviceType::Rx; }
    void reply(Message m) { out_.replies.push_back(std::move(m)); }
    void ready() { reply(Message::Ready{unit_.reported_status()}); }

    World& world_;
    std::size_t index_;
    Unit& unit_;
    PushSender& push_;
    bool& auto_signal_;
    std::uint8_t jitter_;
    Outcome out_;
};

}  // namespace

// An unknown command, an index outside the list and a command newer than the unit's dialect all
// end in an empty outcome, which means no reply and no change. Decoding needs no shared state and
// is done before the lock.
Outcome handle(World& world, std::size_t index, std::span<const std::uint8_t, 5> request,
               PushSender& push, bool& auto_signal, std::uint8_t jitter) {
    const auto command = Command::decode(request);
    if (!command) {
        log::get(log::SIM)->debug("sim unit {}: ignoring unknown command {}", index, Hex{request});
        return {};
    }
    // Taken before the first look at the units and held until the command is fully applied,
    // because SetChannel and ToggleLinking touch other units besides the one asked. Pushes are
    // handed over while it is held.
    std::lock_guard lock(world.mutex);
    if (index >= world.units.size())
        return {};
    // A unit without the feature stays silent, as real firmware does.
    if (command->min_dialect() > world.units[index].dialect)
        return {};
    return Apply(world, index, push, auto_signal, jitter).run(*command);
}

// Pairs the waiting receivers and repeaters with one transmitter. That transmitter's own status is
// left as it is; when it leaves linking mode, ToggleLinking finds the new followers and makes it
// Linked.
void resolve_links(World& world, PushSender& push) {
    std::lock_guard lock(world.mutex);
    // With several transmitters in linking mode, the first in list order takes all the waiting
    // units.
    const auto tx = std::ranges::find_if(world.units, [](const Unit& u) {
        return u.status.device_type == DeviceType::Tx && u.status.link == LinkStatus::Linking;
    });
    // Without a transmitter the waiting units stay in linking mode, and a later call can still
    // link them.
    if (tx == world.units.end())
        return;
    for (std::size_t i = 0; i < world.units.size(); ++i) {
        auto& unit = world.units[i];
        // The state is read anew here, so a unit that left linking mode before this call is passed
        // over.
        if (unit.status.device_type == DeviceType::Tx || unit.status.link != LinkStatus::Linking)
            continue;
        unit.status.link = LinkStatus::Linked;
        // Address, channel and zone are taken over together, as a follower works on its
        // transmitter's settings. The push reports just the link state; the new channel shows in
        // the next Ready status.
        unit.link_mac.bytes = tx->mac;
        unit.status.channel = tx->status.channel;
        unit.status.zone = tx->status.zone;
        log::get(log::SIM)->info("sim unit {}: linked to {}", i, unit.link_mac);
        push.send(Push{i, Message::LinkStatus{LinkStatus::Linked}});
    }
}

}  // namespace kavrel::client::sim
