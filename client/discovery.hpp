// Finding units: their Wi-Fi modules answer a small UDP query on port 30718. The query goes to
// every broadcast address (or to given targets) once per resend interval until the time is up;
// the first answer from each IP address is kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/error.hpp"
#include "client/session/handle.hpp"
#include "proto/discovery.hpp"

namespace kavrel::client {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using Mac = std::array<std::uint8_t, 6>;

struct DiscoveryOptions {
    std::vector<UdpEndpoint> targets;  // empty: the broadcast targets
    Duration timeout = std::chrono::seconds(3);
    Duration resend_interval = std::chrono::seconds(1);
    std::optional<std::uint16_t> port;  // absent: 30718, or a port the system chooses
    // The most addresses heard; answers from further ones are dropped, so that a host answering
    // for every address it can make up costs no more than this many.
    std::size_t most = std::numeric_limits<std::size_t>::max();
};

struct DiscoveredDevice {
    std::vector<std::uint8_t> reply;  // the first accepted answer from this address
    boost::asio::ip::address ip;
    std::optional<Mac> mac;

    static DiscoveredDevice from_reply(const UdpEndpoint& sender,
                                       std::span<const std::uint8_t> bytes);
    // "00:80:A3:12:34:56", or nothing when the answer held no MAC.
    std::optional<std::string> mac_string() const;
};

namespace discovery {

using proto::discovery::find_mac;
using proto::discovery::PORT;

// One IPv4 address of a local network interface.
struct InterfaceAddr {
    boost::asio::ip::address_v4 addr;
    boost::asio::ip::address_v4 netmask;
    std::optional<boost::asio::ip::address_v4> broadcast;
};

// Devices ordered by IP address; fails only when no socket can be set up at all.
boost::asio::awaitable<Result<std::vector<DiscoveredDevice>>> discover(DiscoveryOptions options);

// A UDP socket with address reuse and broadcast switched on, bound to `port`, or to 30718 with a
// fall-back to a port the system chooses.
Result<boost::asio::ip::udp::socket> bind_socket(const boost::asio::any_io_executor& ex,
                                                 std::optional<std::uint16_t> port);

// The global broadcast address, then each interface's, all on port 30718, without repeats.
std::vector<UdpEndpoint> broadcast_targets();
std::vector<UdpEndpoint> broadcast_targets(std::span<const InterfaceAddr> interfaces);
// The IPv4 addresses of the local interfaces; empty when they cannot be listed.
std::vector<InterfaceAddr> local_interfaces();

}  // namespace discovery
}  // namespace kavrel::client
