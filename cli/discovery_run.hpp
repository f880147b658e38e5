// Finding units for the command line: the discovery options of a command (listen time, query
// targets) turned into one run of the client library's discovery.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/command_line.hpp"
#include "cli/error.hpp"
#include "client/discovery.hpp"

namespace kavrel::cli {

// Where to send the query for a --target text: "IP:PORT" or a bare IPv4 address, which gets the
// discovery port. An address no unit can have, and an IPv6 address (which the IPv4 query socket
// cannot reach), are refused with the reason.
Result<client::UdpEndpoint> query_target(std::string_view text);

// Queries the targets (the broadcast addresses when there are none) for the listen time and
// gives every unit that answered, in ascending address order. Nothing answering is no error.
// A bad target fails before anything is sent.
boost::asio::awaitable<Result<std::vector<client::DiscoveredDevice>>> run_discovery(
    const DiscoverArgs& args);

}  // namespace kavrel::cli
