// The bodies of the commands, one per subcommand. Each runs as one task of the command line's
// runtime, prints its report on standard output and ends with success or an error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command_line.hpp"
#include "cli/ctx.hpp"
#include "cli/error.hpp"

namespace kavrel::cli::commands {

using Task = boost::asio::awaitable<Result<void>>;

// One body per record of Cmd, so that one call runs whichever was parsed.
Task run(const Ctx& ctx, Cmd::Discover cmd);  // cmd_observe.cpp
Task run(const Ctx& ctx, Cmd::Status cmd);
Task run(const Ctx& ctx, Cmd::Watch cmd);     // cmd_watch.cpp
Task run(const Ctx& ctx, Cmd::Set cmd);       // cmd_set.cpp
Task run(const Ctx& ctx, Cmd::Identify cmd);  // cmd_actions.cpp
Task run(const Ctx& ctx, Cmd::Link cmd);
Task run(const Ctx& ctx, Cmd::Unlink cmd);
Task run(const Ctx& ctx, Cmd::LinkingMode cmd);
Task run(const Ctx& ctx, Cmd::Dravel cmd);
Task run(const Ctx& ctx, Cmd::Reboot cmd);
Task run(const Ctx& ctx, Cmd::Channels cmd);
Task run(const Ctx& ctx, Cmd::Name cmd);
Task run(const Ctx& ctx, Cmd::Wifi cmd);  // cmd_wifi.cpp
Task run(const Ctx& ctx, Cmd::Raw cmd);   // cmd_actions.cpp
Task run(const Ctx& ctx, Cmd::Sim cmd);   // cmd_sim.cpp

}  // namespace kavrel::cli::commands
