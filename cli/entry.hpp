// The entry of the command-line tool: parse, set up logging, run the one command on a
// multi-threaded runtime, print the error if it failed, and give the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/command_line.hpp"
#include "cli/error.hpp"

namespace kavrel::cli {

// The whole command line; `args` is the process's argument list, the program path first.
// Returns the exit status: 0 success (and help or the version), 1 a failed command, 2 an
// argument error.
int main(std::span<const std::string> args);

// Runs the command the command line names; `spread` gives the executors of tasks that run
// side by side (see Ctx::spread).
boost::asio::awaitable<Result<void>> run(Cli cli,
                                         std::function<boost::asio::any_io_executor()> spread);

// The log filter the options ask for: "warn", "info" (-v) or "debug" (-vv and more), with
// ",kavrel::wire=trace" for --trace.
std::string log_filter_text(std::uint8_t verbose, bool trace);

// Whether info lines of the tool would be shown.
bool cli_verbose();

}  // namespace kavrel::cli
