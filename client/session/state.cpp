/*
 * Folds one decoded message at a time into the session's picture of the unit. A Ready message
 * replaces the whole status, while the narrower messages patch single fields of it or set the
 * values kept beside it. What a message does not mention keeps its last known value.
 */
#include "client/session/state.hpp"

#include <type_traits>

namespace kavrel::client {

using proto::Message;

void DeviceState::apply(const Message& message, bool unlinks) {
    std::visit(
        [this](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Message::Ready>) {
                // A Ready without a delay leaves the last known one in place, although the status
                // stored next has none.
                if (m.value.delay)
                    delay = m.value.delay;
                status = m.value;
            } else if constexpr (std::is_same_v<M, Message::Battery>) {
                // Here and below, a field of the status is patched only once a Ready has supplied
                // the rest; a lone value never creates a half-filled status.
                if (status)
                    status->battery = m.battery;
                if (m.temperature)
                    temperature = m.temperature;
            } else if constexpr (std::is_same_v<M, Message::LinkStatus>) {
                if (status)
                    status->link = m.value;
            } else if constexpr (std::is_same_v<M, Message::Delay>) {
                delay = m.value;
                // Updated only where the last Ready carried a delay, so status->delay stays absent
                // for a unit whose Ready has none.
                if (status && status->delay)
                    status->delay = m.value;
            } else if constexpr (std::is_same_v<M, Message::Signal>) {
                signal = SignalPair{m.tx, m.rp};
            } else if constexpr (std::is_same_v<M, Message::Mute>) {
                if (status)
                    status->mute = m.value;
            } else if constexpr (std::is_same_v<M, Message::Channel>) {
                if (status)
                    status->channel = m.value;
            } else if constexpr (std::is_same_v<M, Message::Zone>) {
                if (status)
                    status->zone = m.value;
            } else if constexpr (std::is_same_v<M, Message::LinkMac>) {
                link_mac = m.value;
            } else if constexpr (std::is_same_v<M, Message::Tpc>) {
                tpc = m.value;
            } else if constexpr (std::is_same_v<M, Message::RxAttenuator>) {
                if (status)
                    status->rx_attenuator = m.value;
            } else if constexpr (std::is_same_v<M, Message::InterfaceConnected>) {
                if (status)
                    status->interface_connected = m.value;
            } else if constexpr (std::is_same_v<M, Message::AutoReboot>) {
                if (status)
                    status->auto_reboot = m.value;
            } else {
                // Makes a new alternative of the message variant a compile error until it gets a
                // branch above.
                static_assert(std::is_same_v<M, Message::Other>);
            }
        },
        message.value);
    // Runs after the visit, so it also overrides a link MAC that came in this very message.
    if (unlinks) {
        link_mac = proto::LinkMac{};
        signal.reset();
    }
}

}  // namespace kavrel::client
