// The task behind a session: it alone touches the socket, the framer, the request queue and the
// request in flight.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "client/session/handle.hpp"
#include "client/session/pending.hpp"
#include "proto/framer.hpp"

namespace kavrel::client::detail {

class Actor {
  public:
    struct Parts {
        proto::Framer framer;
        SessionOptions options;
        Endpoint addr;
        boost::asio::ip::tcp::socket socket;  // its executor is the actor's strand
        Queue<Pending>::Receiver requests;
        Watch<DeviceState>::Sender state;
        Broadcast<Event>::Sender events;
    };

    // Starts the task on `strand`; nothing waits for it.
    static void spawn(boost::asio::strand<boost::asio::any_io_executor> strand, Parts parts);
};

}  // namespace kavrel::client::detail
