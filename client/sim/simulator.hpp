// Simulated units: transmitters, receivers and repeaters that listen on TCP and answer the unit
// control protocol in their own dialect, so that everything above the client library runs
// without hardware. All units of one simulator share one World: receivers in linking mode link
// to a transmitter in linking mode, and a transmitter's channel change carries over to the
// units that follow it.
//
//     auto sim = co_await Simulator::start({SimUnitConfig{.device_type = DeviceType::Tx},
//                                           SimUnitConfig{.device_type = DeviceType::Rx}});
//     ... connect sessions to sim->units()[i].addr ...
//
// Dropping the Simulator closes its listeners; connections already accepted are served until
// their peer closes them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/address.hpp"
#include "client/channel/broadcast.hpp"
#include "client/error.hpp"
#include "proto/command.hpp"
#include "proto/types.hpp"
#include "proto/version.hpp"

namespace kavrel::client::sim {

using Mac = std::array<std::uint8_t, 6>;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

struct SimUnitConfig;

// Which unit a simulated unit follows at start.
struct SimLink {
    enum Kind : std::uint8_t {
        FirstTx,   // the first transmitter of the list
        To,        // the unit at `index`
        Unlinked,  // nobody
    };
    Kind kind = FirstTx;
    std::size_t index = 0;  // only for To

    static constexpr SimLink first_tx() { return {FirstTx, 0}; }
    static constexpr SimLink to(std::size_t i) { return {To, i}; }
    static constexpr SimLink unlinked() { return {Unlinked, 0}; }

    // The list index `config` follows among `count` configurations, given the index of the
    // first transmitter. A transmitter follows nobody; an index outside the list is nobody.
    static std::optional<std::size_t> target(const SimUnitConfig& config, std::size_t count,
                                             std::optional<std::size_t> first_tx);

    friend constexpr bool operator==(const SimLink&, const SimLink&) = default;
};

// What a caller asks for per simulated unit.
struct SimUnitConfig {
    SimLink link = SimLink::first_tx();
    std::string name;  // for the simulated Wi-Fi module
    // The control listener; port 0 lets the system choose.
    Endpoint addr{boost::asio::ip::address_v4::loopback(), 0};
    // The discovery responder; absent: none.
    std::optional<UdpEndpoint> discovery;
    // The simulated Wi-Fi module; absent: none.
    std::optional<Endpoint> web;
    proto::DeviceType device_type = proto::DeviceType::Tx;
    proto::InterfaceType interface = proto::InterfaceType::Analog;
    proto::Dialect dialect = proto::Dialect::V4_0;  // also decides the firmware versions
    std::uint8_t channel = 149;
    std::uint8_t rp_signal = 0;  // base level heard through a repeater; 0: none
};

// What the simulator reports per started unit, in list order.
struct SimUnitInfo {
    Endpoint addr;  // the control listener's actual address
    std::optional<UdpEndpoint> discovery;
    std::optional<Endpoint> web;
    Mac mac;       // 02 4B 41 56 00 NN, NN the list index plus one
    Mac wifi_mac;  // 00 80 A3 5A 00 NN
    proto::DeviceType device_type = proto::DeviceType::Tx;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Timings and the clock, so that tests can shorten the one and fix the other.
struct SimOptions {
    // Declared so that this is no aggregate: GCC 12 destroys an aggregate temporary twice when
    // it is made inside a co_await expression, as the default argument of start() is.
    SimOptions() = default;

    // From a unit entering linking mode to the linking of every unit then in linking mode.
    Duration link_delay = std::chrono::milliseconds(300);
    // From the reply to a reboot or Dravel toggle to the connection closing.
    Duration restart_delay = std::chrono::milliseconds(100);
    // Between automatic signal reports.
    Duration report_interval = std::chrono::seconds(1);
    // The signal jitter is read off this clock.
    WallClock wall_clock = [] { return std::chrono::system_clock::now(); };
};

namespace detail {
// One task a Simulator started. `stop` closes the task's socket and runs on `strand`, the
// task's own, so that it never races the task.
struct Task {
    boost::asio::any_io_executor strand;
    std::function<void()> stop;
};
}  // namespace detail

class Simulator {
  public:
    // Starts one unit per configuration on the caller's executor. Fails with the I/O error of
    // the first socket that could not be set up; the units started before it are stopped.
    static boost::asio::awaitable<std::expected<Simulator, std::error_code>> start(
        std::vector<SimUnitConfig> configs, SimOptions options = {});
    // The same, on `executor`, for callers outside a coroutine.
    static std::expected<Simulator, std::error_code> start(boost::asio::any_io_executor executor,
                                                           std::span<const SimUnitConfig> configs,
                                                           SimOptions options = {});

    Simulator(Simulator&& other) noexcept = default;
    Simulator& operator=(Simulator&& other) noexcept;
    // Closes every listener and responder. Must run before the executor's context is destroyed.
    ~Simulator();

    const std::vector<SimUnitInfo>& units() const { return units_; }

  private:
    Simulator() = default;
    void stop();

    std::vector<SimUnitInfo> units_;
    std::vector<detail::Task> tasks_;
};

}  // namespace kavrel::client::sim
