// What a session knows of its unit, and what it tells its subscribers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/message.hpp"
#include "proto/types.hpp"

namespace kavrel::client {

// The two signal readings of one report.
struct SignalPair {
    proto::Signal tx;  // heard from the transmitter
    proto::Signal rp;  // heard through a repeater
    friend bool operator==(const SignalPair&, const SignalPair&) = default;
};

// The session's latest knowledge of the unit; every part absent on a new connection.
struct DeviceState {
    std::optional<std::int16_t> tpc;
    std::optional<std::int16_t> temperature;
    std::optional<proto::Delay> delay;
    std::optional<proto::Status> status;
    std::optional<SignalPair> signal;
    std::optional<proto::LinkMac> link_mac;

    // Applies one message; `unlinks` when it completes an Unlink request.
    void apply(const proto::Message& message, bool unlinks);

    friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

struct Event {
    struct Message {
        proto::Message value;
    };
    // Bytes the framer could not delimit; they were dropped.
    struct Unrecognised {
        std::vector<std::uint8_t> value;
    };
    // The connection ended, for this reason.
    struct Closed {
        std::string value;
    };
    std::variant<Message, Unrecognised, Closed> value;

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
};

inline constexpr std::size_t EVENT_CAPACITY = 256;

}  // namespace kavrel::client
