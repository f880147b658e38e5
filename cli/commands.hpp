// The bodies of the commands, one per subcommand. Each runs as one task of the command line's
// runtime, prints its report on standard output and ends with success or an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "cli/command_line.hpp"
#include "cli/ctx.hpp"
#include "cli/error.hpp"

namespace kavrel::cli::commands {

using Task = boost::asio::awaitable<Result<void>>;

Task discover(DiscoverArgs args);
Task status(const Ctx& ctx, std::vector<std::string> targets, DiscoverArgs discover,
            bool read_names);
Task watch(const Ctx& ctx, std::string target);
Task set(const Ctx& ctx, std::string target, bool force, Setting setting);
Task identify(const Ctx& ctx, std::vector<std::string> targets);
Task link(const Ctx& ctx, std::string tx, std::vector<std::string> receivers,
          std::uint64_t timeout);
Task unlink(const Ctx& ctx, std::vector<std::string> targets);
Task linking_mode(const Ctx& ctx, std::string target, OnOff state);
Task dravel(const Ctx& ctx, std::string target, OnOff state);
Task reboot(const Ctx& ctx, std::string target);
Task channels(const Ctx& ctx, std::optional<std::string> target, std::optional<ZoneArg> zone);
Task name(const Ctx& ctx, std::string target, std::optional<std::string> new_name);
Task wifi(const Ctx& ctx, WifiCmd cmd);
Task raw(const Ctx& ctx, std::string target, std::string hex, double listen);
Task sim(std::vector<UnitArg> units, proto::Dialect protocol, boost::asio::ip::address bind,
         std::uint16_t port);

}  // namespace kavrel::cli::commands
