/*
 * Takes the process arguments to an exit status. Help and argument errors are printed straight
 * after parsing, before logging or threads exist. Otherwise the command runs as a coroutine on the
 * runtime while the main thread blocks on a future for its result, and the runtime is torn down
 * before a failure is printed.
 */
#include "cli/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "cli/commands.hpp"
#include "cli/ctx.hpp"
#include "cli/out.hpp"
#include "client/log.hpp"
#include "client/runtime.hpp"
#include "client/spawn.hpp"

namespace kavrel::cli {

namespace {

// Lines on standard error: time, level and message; the target is left out.
void install_logging(const Cli& cli) {
    const auto builtin = log::Filter::parse(log_filter_text(cli.verbose, cli.trace));
    // If the text does not parse, a default-constructed filter takes its place, so logging setup
    // never stops the command.
    log::set_filter(log::effective_filter(builtin.value_or(log::Filter())));

    log::set_sinks({log::line_sink(stderr, log::colour_wanted(std::getenv("NO_COLOR")),
                                   log::Columns::WithoutTarget)});
}

}  // namespace

std::string log_filter_text(std::uint8_t verbose, bool trace) {
    std::string text = verbose == 0 ? "warn" : verbose == 1 ? "info" : "debug";
    if (trace) {
        // With verbose 1 the text becomes "info,kavrel::wire=trace": the level stays and the wire
        // target gets its own.
        text += ",kavrel::wire=trace";
    }
    return text;
}

bool cli_verbose() {
    // Asks the logger, not the -v count, so the answer follows the filter in effect and is
    // meaningful only after install_logging.
    return log::get(log::CLI)->should_log(spdlog::level::info);
}

boost::asio::awaitable<Result<void>> run(Cli cli,
                                         std::function<boost::asio::any_io_executor()> spread) {
    // Lives in this coroutine's frame. The body takes it by reference, which stays valid because
    // run finishes only after the body does.
    const Ctx ctx{
        .xpico_user = cli.xpico.xpico_user,
        .xpico_password = cli.xpico.xpico_password,
        .http_port = cli.xpico.http_port,
        .dialect = cli.dialect,
        .spread = std::move(spread),
    };
    // The body's task is made first and awaited by name: GCC 12 mishandles temporaries inside a
    // co_await expression.
    auto body =
        std::visit([&](auto& cmd) { return commands::run(ctx, std::move(cmd)); }, cli.cmd.value);
    co_return co_await std::move(body);
}

int main(std::span<const std::string> args) {
    // Must precede the first output: by default SIGPIPE would end the process once the reader of a
    // pipe has gone.
    out::ignore_sigpipe();
    auto parsed = parse_cli(args);
    if (auto* output = std::get_if<parser::Output>(&parsed)) {
        if (output->error) {
            out::error(output->text);
        } else {
            out::write(output->text);
        }
        return output->status();
    }
    auto& cli = std::get<Cli>(parsed);
    install_logging(cli);

    // Optional so that construction can fail inside the try and the runtime can be destroyed at a
    // chosen point below.
    std::optional<client::Runtime> runtime;
    try {
        runtime.emplace(std::thread::hardware_concurrency());
    } catch (const std::exception& e) {
        out::error(fmt::format("error: {}\n", e.what()));
        return 1;
    }
    std::promise<Result<void>> finished;
    auto result_of_run = finished.get_future();
    // Both lambdas refer to locals of main, so main must not return before the future is ready.
    client::spawn_result(
        runtime->executor(), run(std::move(cli), [&] { return runtime->spread(); }),
        [&finished](Result<void> result) { finished.set_value(std::move(result)); });
    auto result = result_of_run.get();
    // Whatever still runs ends here: a session's connection task, a connection a simulated unit
    // still serves.
    runtime.reset();

    if (!result) {
        out::error(fmt::format("error: {}\n", result.error().to_string()));
        return 1;
    }
    return 0;
}

}  // namespace kavrel::cli
