// The wifi command: reports on one unit's Wi-Fi module (status, scan, export), actions on it
// (restart, access-point name visibility), the setup-file example, and the plan commands that
// change several units through apply_all.
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/out.hpp"
#include "cli/wifi_apply.hpp"
#include "cli/wifi_setup.hpp"
#include "cli/wifi_text.hpp"
#include "client/xpico/wifi.hpp"

namespace kavrel::cli::commands {

namespace {

using client::wifi::WifiPlan;
using client::xpico::AccessPointSettings;

// This and the next four commands share one shape: ctx.xpico turns the target into a module or an
// error, the request is awaited by name, and the result is printed only on success. Errors of the
// request are wrapped in Error, while the error of ctx.xpico is passed on as it is.
Task run(const Ctx& ctx, WifiCmd::Status cmd) {
    auto module = ctx.xpico(cmd.target);
    if (!module) {
        co_return fail(std::move(module.error()));
    }
    auto reading = client::wifi::overview(*module);
    auto overview = co_await std::move(reading);
    if (!overview) {
        co_return fail(Error(std::move(overview.error())));
    }
    out::write(wifi_text::status(*overview));
    co_return Result<void>{};
}

Task run(const Ctx& ctx, WifiCmd::Scan cmd) {
    auto module = ctx.xpico(cmd.target);
    if (!module) {
        co_return fail(std::move(module.error()));
    }
    // Printed before the scan, so the wait does not look like a hang.
    out::line(fmt::format("scanning for {} s ...", cmd.wait));
    auto scanning = module->scan(seconds_duration(cmd.wait));
    auto networks = co_await std::move(scanning);
    if (!networks) {
        co_return fail(Error(std::move(networks.error())));
    }
    out::write(wifi_text::scan_table(*networks));
    co_return Result<void>{};
}

Task run(const Ctx& ctx, WifiCmd::Export cmd) {
    auto module = ctx.xpico(cmd.target);
    if (!module) {
        co_return fail(std::move(module.error()));
    }
    // Just one branch runs, so the group is moved once, whichever document is asked for.
    auto exporting = cmd.status ? module->export_status(std::move(cmd.group))
                                : module->export_config(std::move(cmd.group));
    auto document = co_await std::move(exporting);
    if (!document) {
        co_return fail(Error(std::move(document.error())));
    }
    out::document(*document);
    co_return Result<void>{};
}

Task run(const Ctx& ctx, WifiCmd::Reboot cmd) {
    auto module = ctx.xpico(cmd.target);
    if (!module) {
        co_return fail(std::move(module.error()));
    }
    auto restarting = module->reboot();
    auto restarted = co_await std::move(restarting);
    if (!restarted) {
        co_return fail(Error(std::move(restarted.error())));
    }
    out::line("Wi-Fi module restarting");
    co_return Result<void>{};
}

Task run(const Ctx& ctx, WifiCmd::SsidVisible cmd) {
    auto module = ctx.xpico(cmd.target);
    if (!module) {
        co_return fail(std::move(module.error()));
    }
    // Converted once, so the request and the confirmation printed below agree.
    const bool visible = to_bool(cmd.state);
    auto setting = module->set_ssid_visible(visible);
    auto set = co_await std::move(setting);
    if (!set) {
        co_return fail(Error(std::move(set.error())));
    }
    out::line(wifi_text::visibility(visible));
    co_return Result<void>{};
}

// Needs no unit, which is why the context goes unused.
Task run(const Ctx&, WifiCmd::Template) {
    out::write(wifi_text::TEMPLATE);
    co_return Result<void>{};
}

// The plan commands end here: the plan goes to every unit the command names.
Task apply_plan(const Ctx& ctx, Units units, WifiPlan plan) {
    // units and plan are parameters of this coroutine, so they live until apply_all has finished,
    // even where it takes them by reference.
    auto applying = apply_all(ctx, units, plan);
    co_return co_await std::move(applying);
}

// The network is read before a plan exists, so a bad one stops the command before the plan reaches
// a unit. It goes into the plan as a list of one, where Add fills the separate add field.
Task run(const Ctx& ctx, WifiCmd::Join cmd) {
    auto network = cmd.network.network();
    if (!network) {
        co_return fail(std::move(network.error()));
    }
    WifiPlan plan;
    plan.networks = std::vector{std::move(*network)};
    plan.reboot = !cmd.no_reboot;
    auto applying = apply_plan(ctx, std::move(cmd.units), std::move(plan));
    co_return co_await std::move(applying);
}

Task run(const Ctx& ctx, WifiCmd::Add cmd) {
    auto network = cmd.network.network();
    if (!network) {
        co_return fail(std::move(network.error()));
    }
    WifiPlan plan;
    plan.add = std::move(*network);
    plan.reboot = !cmd.no_reboot;
    auto applying = apply_plan(ctx, std::move(cmd.units), std::move(plan));
    co_return co_await std::move(applying);
}

Task run(const Ctx& ctx, WifiCmd::Forget cmd) {
    WifiPlan plan;
    plan.forget = std::move(cmd.ssid);
    plan.reboot = !cmd.no_reboot;
    auto applying = apply_plan(ctx, std::move(cmd.units), std::move(plan));
    co_return co_await std::move(applying);
}

Task run(const Ctx& ctx, WifiCmd::Apply cmd) {
    auto plan = read_file(cmd.file);
    if (!plan) {
        co_return fail(std::move(plan.error()));
    }
    // Set after the file is read, so the command line decides about the restart whatever read_file
    // left there.
    plan->reboot = !cmd.no_reboot;
    auto applying = apply_plan(ctx, std::move(cmd.units), std::move(*plan));
    co_return co_await std::move(applying);
}

// Collects what to change, then refuses bad combinations before the plan reaches a unit. A
// passphrase wins over --open, and with neither the passphrase field stays as it was constructed.
Task run(const Ctx& ctx, WifiCmd::Ap cmd) {
    AccessPointSettings settings;
    settings.ssid = cmd.ssid;
    if (cmd.passphrase) {
        settings.passphrase = std::move(*cmd.passphrase);
    } else if (cmd.open) {
        settings.passphrase = AccessPointSettings::Open{};
    }
    // Moving the passphrase out leaves the optional engaged, so testing it here still tells
    // whether one was given.
    if (!cmd.ssid && !cmd.passphrase && !cmd.open) {
        co_return fail(Error("give --passphrase, --open or --ssid"));
    }
    // The plan is the same for every unit, so a name needs exactly one target; asking for all
    // units is refused even if there is just one, and so is an empty list.
    if (cmd.ssid && (cmd.units.all || cmd.units.targets.size() != 1)) {
        co_return fail(Error("--ssid renames one unit's access point; give a single address"));
    }
    if (auto valid = settings.validate(); !valid) {
        co_return fail(Error(std::move(valid.error())));
    }
    WifiPlan plan;
    plan.access_point = std::move(settings);
    // Always off here; the other plan commands take it from no_reboot.
    plan.reboot = false;
    auto applying = apply_plan(ctx, std::move(cmd.units), std::move(plan));
    co_return co_await std::move(applying);
}

}  // namespace

// Overload resolution on the held subcommand's type picks the run function above. Each takes its
// record by value, so the task does not refer back into cmd.
Task run(const Ctx& ctx, Cmd::Wifi cmd) {
    // The subcommand's task is made first and awaited by name: GCC 12 mishandles temporaries
    // inside a co_await expression.
    auto body = std::visit([&](auto& sub) { return run(ctx, std::move(sub)); }, cmd.cmd.value);
    co_return co_await std::move(body);
}

}  // namespace kavrel::cli::commands
