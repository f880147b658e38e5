// kavrel sim: simulated units on this computer until Ctrl-C.
#include <csignal>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/commands.hpp"
#include "cli/out.hpp"
#include "client/sim.hpp"

namespace kavrel::cli::commands {

namespace {

namespace csim = client::sim;

std::vector<csim::SimUnitConfig> configs(const Cmd::Sim& cmd) {
    std::vector<csim::SimUnitConfig> out;
    for (std::size_t i = 0; i < cmd.units.size(); ++i) {
        // Port 0 lets the system choose, for every unit: counting on from 0 would hand the
        // later units the reserved ports 1, 2, ... The parser made sure that counting on from
        // any other port stays below 65536.
        const auto unit_port =
            cmd.port == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(cmd.port + i);
        // The rest as the simulator's defaults have it: following the first transmitter, no
        // discovery responder, no Wi-Fi module.
        csim::SimUnitConfig config;
        config.addr = client::Endpoint(cmd.bind, unit_port);
        config.device_type = to_device_type(cmd.units[i]);
        config.dialect = cmd.protocol;
        out.push_back(std::move(config));
    }
    return out;
}

}  // namespace

Task run(const Ctx&, Cmd::Sim cmd) {
    auto wanted = configs(cmd);
    auto started = co_await csim::Simulator::start(std::move(wanted));
    if (!started) {
        co_return fail(Error(client::Error::io(started.error())).context("starting the simulator"));
    }

    // Listening before the banner goes out: whoever reads "Ctrl-C to stop." may press it at once.
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::signal_set interrupt(executor);
    boost::system::error_code ec;
    interrupt.add(SIGINT, ec);
    if (ec) {
        co_return fail(Error(client::Error::io(ec)));
    }

    std::string banner = fmt::format("Simulating protocol {}:\n", cmd.protocol);
    std::vector<std::string> addrs;
    for (const auto& unit : started->units()) {
        addrs.push_back(client::to_string(unit.addr));
        banner += fmt::format("  {}  {}\n", unit.device_type, addrs.back());
    }
    banner += fmt::format("\nTry:  kavrel status {}\nCtrl-C to stop.\n", fmt::join(addrs, " "));
    out::write(banner);

    const auto [wait_error, signal] =
        co_await interrupt.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)signal;
    if (wait_error) {
        co_return fail(Error(client::Error::io(wait_error)));
    }
    co_return Result<void>{};
}

}  // namespace kavrel::cli::commands
