/*
 * Turns the text of a unit's address into a control session or a client for its Wi-Fi module. Both
 * paths go through unit_addr first, so text that is no address, or an address no unit can have,
 * fails before a connection is tried. The context itself is only read: settings are built afresh
 * for each session.
 */
#include "cli/ctx.hpp"

#include <chrono>

#include <fmt/format.h>

#include "client/address.hpp"
#include "client/text.hpp"

namespace kavrel::cli {

client::SessionOptions Ctx::session_options() const {
    using std::chrono::seconds;
    return client::SessionOptions{
        .connect_timeout = seconds(5),
        .reply_timeout = seconds(3),
        .poll_interval = seconds(5),
        .idle_timeout = seconds(15),
        .dialect = dialect,
        .unrecognised = nullptr,
    };
}

Result<client::Endpoint> unit_addr(std::string_view target) {
    if (auto addr = client::control_addr(target)) {
        if (const auto reason = client::never_a_unit(*addr)) {
            return fail(
                Error(fmt::format("{} is no unit's address: {}", client::quoted(target), *reason)));
        }
        return *addr;
    }
    return fail(Error(fmt::format("{} is not an IP address (or IP:PORT)", client::quoted(target))));
}

boost::asio::awaitable<Result<client::Session>> Ctx::connect(
    std::string_view target, std::shared_ptr<client::UnrecognisedLog> unrecognised) const {
    const auto addr = unit_addr(target);
    if (!addr) {
        co_return fail(addr.error());
    }
    auto options = session_options();
    // session_options leaves the log null. It is filled in on this call's own copy, so tasks
    // sharing the const context do not affect each other.
    options.unrecognised = std::move(unrecognised);
    auto session = co_await client::Session::connect(*addr, options);
    if (!session) {
        // Only connection failures get this context; an address error has already returned above
        // without it.
        co_return fail(Error(std::move(session.error()))
                           .context(fmt::format("connecting to {}", client::to_string(*addr))));
    }
    co_return std::move(*session);
}

Result<client::xpico::XpicoClient> Ctx::xpico(std::string_view target) const {
    const auto addr = unit_addr(target);
    if (!addr) {
        return fail(addr.error());
    }
    return client::xpico::XpicoClient::with_credentials(addr->address(), http_port, xpico_user,
                                                        xpico_password);
}

}  // namespace kavrel::cli
