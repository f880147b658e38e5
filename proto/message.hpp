// The reply side of the protocol: the unit's status record and the messages it sends, decoded
// and encoded per dialect. Decoding never throws; a short frame is a ProtoError value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/error.hpp"
#include "proto/types.hpp"
#include "proto/version.hpp"

namespace kavrel::proto {

using Bytes = std::vector<std::uint8_t>;

// The unit's main status record, the reply 01.
struct Status {
    std::uint8_t channel = 0;
    DeviceType device_type = DeviceType::Rx;
    LinkStatus link = LinkStatus::NoLink;
    bool dravel = false;  // Dravel radio mode on
    InterfaceType interface = InterfaceType::Analog;
    bool interface_connected = true;
    Battery battery;
    std::optional<bool> mute = std::nullopt;           // from V2_0 on
    std::optional<Zone> zone = std::nullopt;           // from V2_0 on
    std::optional<bool> rx_attenuator = std::nullopt;  // from V2_1 on
    std::optional<bool> auto_reboot = std::nullopt;    // V4_0
    std::optional<Delay> delay = std::nullopt;         // when linked and not a transmitter

    static std::expected<Status, ProtoError> parse(std::span<const std::uint8_t> bytes,
                                                   Dialect dialect);
    Bytes encode(Dialect dialect) const;

    friend bool operator==(const Status&, const Status&) = default;
};

struct Message {
    // Alternatives with a single payload hold it in `value`.
    struct Ready {
        Status value;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Battery {
        proto::Battery battery;
        std::optional<std::int16_t> temperature = std::nullopt;  // raw reading, from V3_0 on
        friend bool operator==(const Battery&, const Battery&) = default;
    };
    struct LinkStatus {
        proto::LinkStatus value;
        friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
    };
    struct Delay {
        proto::Delay value;
        friend bool operator==(const Delay&, const Delay&) = default;
    };
    struct Signal {
        proto::Signal tx;  // heard from the transmitter
        proto::Signal rp;  // heard through a repeater
        friend bool operator==(const Signal&, const Signal&) = default;
    };
    struct Mute {
        bool value;
        friend bool operator==(const Mute&, const Mute&) = default;
    };
    struct Channel {
        std::uint8_t value;
        friend bool operator==(const Channel&, const Channel&) = default;
    };
    struct Zone {
        proto::Zone value;
        friend bool operator==(const Zone&, const Zone&) = default;
    };
    struct LinkMac {
        proto::LinkMac value;
        friend bool operator==(const LinkMac&, const LinkMac&) = default;
    };
    struct Tpc {
        std::int16_t value;
        friend bool operator==(const Tpc&, const Tpc&) = default;
    };
    struct RxAttenuator {
        bool value;
        friend bool operator==(const RxAttenuator&, const RxAttenuator&) = default;
    };
    struct InterfaceConnected {
        bool value;
        friend bool operator==(const InterfaceConnected&, const InterfaceConnected&) = default;
    };
    struct AutoReboot {
        bool value;
        friend bool operator==(const AutoReboot&, const AutoReboot&) = default;
    };
    // A message the system does not interpret: the whole frame.
    struct Other {
        Bytes value;
        friend bool operator==(const Other&, const Other&) = default;
    };

    using Variant = std::variant<Ready, Battery, LinkStatus, Delay, Signal, Mute, Channel, Zone,
                                 LinkMac, Tpc, RxAttenuator, InterfaceConnected, AutoReboot, Other>;
    Variant value;

    template <typename T>
    requires std::is_constructible_v<Variant, T> &&
        (!std::is_same_v<std::decay_t<T>, Message>)Message(T alternative)
        : value(std::move(alternative)) {}

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    static std::expected<Message, ProtoError> parse(std::span<const std::uint8_t> frame,
                                                    Dialect dialect);
    Bytes encode(Dialect dialect) const;
    // The message-type byte a request's reply codes are compared with; Other gives its own
    // first byte, or 0 when it is empty.
    std::uint8_t code() const;

    friend bool operator==(const Message&, const Message&) = default;
};

// Status { channel: 36, device_type: Tx, ... }
std::string debug(const Status& s);
// Mute(true), Battery { battery: Battery { level: Percent(85), charging: false }, ... }
std::string debug(const Message& m);

}  // namespace kavrel::proto
