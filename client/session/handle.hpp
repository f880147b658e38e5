// A session: the system's handle on one control connection to one unit. One task (the actor in
// actor.cpp) owns the socket; the handle talks to it through a request queue, a state watch and
// an event broadcast.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/address.hpp"
#include "client/channel/broadcast.hpp"
#include "client/channel/queue.hpp"
#include "client/channel/watch.hpp"
#include "client/error.hpp"
#include "client/session/state.hpp"
#include "client/session/unrecognised_log.hpp"
#include "proto/command.hpp"
#include "proto/message.hpp"
#include "proto/version.hpp"

namespace kavrel::client {

struct SessionOptions {
    Duration connect_timeout = std::chrono::seconds(5);
    // Limit for the handshake reply and for the reply to each request.
    Duration reply_timeout = std::chrono::seconds(3);
    // A battery query goes out whenever nothing was sent for this long.
    std::optional<Duration> poll_interval = std::chrono::seconds(5);
    // The connection ends once nothing was received for this long.
    std::optional<Duration> idle_timeout = std::chrono::seconds(15);
    // Forced instead of the dialect the handshake implies.
    std::optional<proto::Dialect> dialect;
    // Where bytes no frame could be made of are logged: shared by the sessions of one unit, so
    // that reconnecting does not start the log's bound again. None: the connection's own.
    std::shared_ptr<UnrecognisedLog> unrecognised;
};

// What a request yields: the reply that completed it, or nothing when none was expected (or a
// missing reply counts as success).
using Reply = Result<std::optional<proto::Message>>;

// One request on its way from a handle to the actor (session/pending.hpp).
struct Pending;

class Session {
  public:
    // Connects, shakes hands and starts the actor on a strand of the caller's executor.
    static boost::asio::awaitable<Result<Session>> connect(Endpoint addr, SessionOptions options);

    Session(Session&&) noexcept;
    Session& operator=(Session&&) = delete;
    // Dropping the last handle ends the connection ("session closed").
    ~Session();

    // Asks one command and waits for the reply that completes it.
    boost::asio::awaitable<Reply> send(proto::Command command) const;
    // Five bytes of the caller's choosing, without the dialect check.
    boost::asio::awaitable<Reply> send_raw(std::array<std::uint8_t, 5> bytes,
                                           std::vector<std::uint8_t> expect) const;
    // Brings the state up to date: the status record, then what it leaves open.
    boost::asio::awaitable<Result<DeviceState>> refresh() const;

    DeviceState state() const { return state_.borrow(); }
    Broadcast<Event>::Receiver subscribe() const { return events_.subscribe(); }
    Watch<DeviceState>::Receiver watch_state() const { return state_.clone(); }

    const Endpoint& addr() const { return addr_; }
    const proto::Handshake& handshake() const { return handshake_; }
    proto::Dialect dialect() const { return dialect_; }

  private:
    Session(Endpoint addr, Queue<Pending>::Sender requests, Watch<DeviceState>::Receiver state,
            Broadcast<Event>::Sender events, proto::Handshake handshake, proto::Dialect dialect);

    // Hands a request to the actor and waits for its result.
    boost::asio::awaitable<Reply> enqueue(Pending pending) const;

    Endpoint addr_;
    Queue<Pending>::Sender requests_;
    Watch<DeviceState>::Receiver state_;
    Broadcast<Event>::Sender events_;
    proto::Handshake handshake_;
    proto::Dialect dialect_;
};

}  // namespace kavrel::client
