// The simulator's own parts: the units' state in one world, the requests they answer, and the
// task that serves one control connection. Only the simulator's files and their tests see these.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/channel/broadcast.hpp"
#include "client/sim/simulator.hpp"
#include "proto/message.hpp"
#include "proto/types.hpp"
#include "proto/version.hpp"

namespace kavrel::client::sim {

// The state of one simulated unit. `status` holds everything a status record reports except the
// delay, which lives in `delay` and `delay_active` and is put in whenever a status goes out.
struct Unit {
    proto::Status status;
    std::uint32_t delay = 0;  // samples
    bool delay_active = false;
    std::array<std::uint8_t, 4> handshake{};  // HMI major, minor, radio major, minor
    Mac mac{};
    proto::LinkMac link_mac;  // of the unit followed; zero when none
    std::int16_t temperature = 0;
    proto::Dialect dialect = proto::Dialect::V4_0;
    std::int8_t tpc = 0;
    std::uint8_t tx_signal = 0;  // base level heard from the transmitter
    std::uint8_t rp_signal = 0;  // base level heard through a repeater

    // The unit at `index` of `configs` as it starts; `targets` are every configuration's link
    // targets.
    static Unit from_config(const SimUnitConfig& config, std::size_t index,
                            std::span<const std::optional<std::size_t>> targets,
                            std::span<const SimUnitConfig> configs);

    // The status record as the unit reports it.
    proto::Status reported_status() const;
    // A signal report with `jitter` (0 to 4) added to the base levels.
    proto::Message::Signal signal(std::uint8_t jitter) const;
};

// Every unit of one simulator, by list index, behind one lock that is held for one request at a
// time and never across a wait.
struct World {
    std::mutex mutex;
    std::vector<Unit> units;

    static std::shared_ptr<World> build(std::span<const SimUnitConfig> configs);
};

// Messages that one unit's action causes at another unit, addressed by list index. Every
// connection reads them all and writes those for its own unit.
using Push = std::pair<std::size_t, proto::Message>;
using PushSender = Broadcast<Push>::Sender;
inline constexpr std::size_t PUSH_CAPACITY = 64;

// The unit's MAC and its Wi-Fi module's MAC for list index `index`.
Mac unit_mac(std::size_t index);
Mac wifi_mac(std::size_t index);

// The jitter of a signal reading: the milliseconds within the clock's second, modulo 5.
std::uint8_t jitter(std::chrono::system_clock::time_point now);

// What one request yields.
struct Outcome {
    std::vector<proto::Message> replies;  // in order; empty: no reply
    bool restart = false;                 // close the connection after the replies
    bool linking = false;  // the unit entered linking mode: links are to be resolved later
};

// Applies one request (not the handshake) to unit `index`. `auto_signal` is the connection's
// automatic-report flag; `jitter` goes into any signal report.
Outcome handle(World& world, std::size_t index, std::span<const std::uint8_t, 5> request,
               PushSender& push, bool& auto_signal, std::uint8_t jitter);

// Links every receiver and repeater in linking mode to the first transmitter in linking mode.
void resolve_links(World& world, PushSender& push);

// What every task of one simulator shares.
struct Env {
    Env(std::shared_ptr<World> world, PushSender push, SimOptions options,
        boost::asio::any_io_executor executor)
        : world(std::move(world)),
          push(std::move(push)),
          options(std::move(options)),
          executor(std::move(executor)) {}

    std::shared_ptr<World> world;
    PushSender push;
    SimOptions options;
    boost::asio::any_io_executor executor;  // new tasks run on strands of this
};

// Serves one accepted control connection of unit `index` until the peer closes it, a read or
// write fails, or the unit restarts.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::size_t index, Env env);

}  // namespace kavrel::client::sim
