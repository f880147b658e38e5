// Linking receivers and repeaters to a transmitter over their sessions. The units pair by
// themselves once both sides are in linking mode; this only switches the mode (which the units
// offer only as a toggle, so the current mode is always read first) and watches for the result.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/error.hpp"
#include "client/session/handle.hpp"

namespace kavrel::client {

struct LinkResult {
    Endpoint addr;  // the receiver's control address
    bool linked = false;
    friend bool operator==(const LinkResult&, const LinkResult&) = default;
};

namespace link {

// Puts the unit into linking mode or takes it out; sends nothing when it already is so.
boost::asio::awaitable<Result<void>> set_linking_mode(const Session& session, bool on);

// Links every receiver to the transmitter, or gives up on a receiver after `timeout`. One result
// per receiver, in the order given. The transmitter leaves linking mode in every case.
boost::asio::awaitable<Result<std::vector<LinkResult>>> link(const Session& transmitter,
                                                             std::vector<const Session*> receivers,
                                                             Duration timeout);

// The receivers' half of link().
boost::asio::awaitable<Result<std::vector<LinkResult>>> link_receivers(
    std::vector<const Session*> receivers, Duration timeout, proto::LinkMac transmitter_mac);

}  // namespace link
}  // namespace kavrel::client
