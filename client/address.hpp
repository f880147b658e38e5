// Unit addresses: the text a user gives for a unit, and a unit's address as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace kavrel::client {

// The units' control port.
inline constexpr std::uint16_t CONTROL_PORT = 10001;

using Endpoint = boost::asio::ip::tcp::endpoint;

// A unit address to the socket address of its control port: "192.168.1.20", "192.168.1.20:5000",
// "fe80::1", "[fe80::1]:7". Host names are not resolved and nothing is trimmed.
std::optional<Endpoint> control_addr(std::string_view text);

// Whether the broadcast address 255.255.255.255 may stand for the units: a discovery query may
// go to all of them, a connection only to one.
enum class BroadcastTarget : std::uint8_t { Refused, Allowed };

// Why no unit can ever answer at `ep`, or nothing when one may: the address that stands for any
// address (a connection to it reaches this host), 0.x.x.x, 240.0.0.0 and above, a multicast
// address, the broadcast address (unless allowed), or port 0. The reason reads after a colon:
// "it is a multicast address".
std::optional<std::string_view> never_a_unit(const Endpoint& ep,
                                             BroadcastTarget broadcast = BroadcastTarget::Refused);

// "192.168.1.20:10001", "[fe80::1]:7": the text form of a socket address.
std::string to_string(const Endpoint& ep);

}  // namespace kavrel::client
