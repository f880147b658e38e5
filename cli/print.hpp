// The text formats the unit commands write to standard output: a unit block, the tree of a
// system of transmitters and receivers, the one-line text of a message, a zone's channel plan,
// a unit's kind and the watch command's time stamp. Plain text for people; nothing parses it.
//
// The unit block and the channel plan have a *_text twin that gives the text instead of writing
// it; the system tree is only given as text, which the status command writes after its blocks.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/address.hpp"
#include "client/session.hpp"
#include "proto/message.hpp"
#include "proto/types.hpp"
#include "proto/version.hpp"

namespace kavrel::cli::print {

// One unit as the status command keeps it for the system tree.
struct SystemUnit {
    std::optional<std::string> name;
    client::Endpoint addr;
    std::optional<proto::Status> status;
    std::optional<client::SignalPair> signal;
    std::optional<proto::LinkMac> link_mac;
};

void unit(const client::Endpoint& addr, const std::optional<std::string>& name,
          const proto::Handshake& handshake, proto::Dialect dialect,
          const client::DeviceState& state);
std::string unit_text(const client::Endpoint& addr, const std::optional<std::string>& name,
                      const proto::Handshake& handshake, proto::Dialect dialect,
                      const client::DeviceState& state);

std::string system_text(std::span<const SystemUnit> units);

// The message's line, without a line end.
std::string message(const proto::Message& message, std::optional<proto::DeviceType> device_type);

void channel_plan(proto::Zone zone);
std::string channel_plan_text(proto::Zone zone);

// "TX", "RX" or "RP"; "??" without a status.
std::string_view kind(const std::optional<proto::Status>& status);

// Seconds since the first call, "{:>8.1}s": the first call gives "     0.0s".
std::string now();

}  // namespace kavrel::cli::print
