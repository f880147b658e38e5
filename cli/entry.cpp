#include "cli/entry.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <boost/asio/co_spawn.hpp>

#include "cli/commands.hpp"
#include "cli/ctx.hpp"
#include "cli/out.hpp"
#include "client/log.hpp"
#include "client/runtime.hpp"
#include "client/spawn.hpp"

namespace kavrel::cli {

namespace {

// The level in five columns, as the lines of every other tool of ours show it.
class LevelFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view text = "     ";
        switch (msg.level) {
            case spdlog::level::trace:
                text = "TRACE";
                break;
            case spdlog::level::debug:
                text = "DEBUG";
                break;
            case spdlog::level::info:
                text = " INFO";
                break;
            case spdlog::level::warn:
                text = " WARN";
                break;
            case spdlog::level::err:
                text = "ERROR";
                break;
            case spdlog::level::critical:
                text = " CRIT";
                break;
            default:
                break;
        }
        dest.append(text.data(), text.data() + text.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

bool colours_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

// Lines on standard error: time, level and message; the target is left out.
void install_logging(const Cli& cli) {
    const auto builtin = log::Filter::parse(log_filter_text(cli.verbose, cli.trace));
    log::set_filter(log::effective_filter(builtin.value_or(log::Filter())));

    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        colours_wanted() ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    sink->set_formatter(std::move(formatter));
    log::set_sinks({std::move(sink)});
}

}  // namespace

std::string log_filter_text(std::uint8_t verbose, bool trace) {
    std::string text = verbose == 0 ? "warn" : verbose == 1 ? "info" : "debug";
    if (trace) {
        text += ",kavrel::wire=trace";
    }
    return text;
}

bool cli_verbose() {
    return log::get("kavrel_cli")->should_log(spdlog::level::info);
}

boost::asio::awaitable<Result<void>> run(Cli cli,
                                         std::function<boost::asio::any_io_executor()> spread) {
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

    std::optional<client::Runtime> runtime;
    try {
        runtime.emplace(std::thread::hardware_concurrency());
    } catch (const std::exception& e) {
        out::error(fmt::format("error: {}\n", e.what()));
        return 1;
    }
    std::promise<Result<void>> finished;
    auto result_of_run = finished.get_future();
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
