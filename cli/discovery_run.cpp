#include "cli/discovery_run.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <boost/asio/ip/address_v4.hpp>

#include "client/address.hpp"
#include "client/text.hpp"

namespace kavrel::cli {

Result<client::UdpEndpoint> query_target(std::string_view text) {
    // control_addr reads the same two forms; only the port of a bare address differs.
    const auto addr = client::control_addr(text);
    if (!addr) {
        return fail(Error(fmt::format("{} is not an IP address", client::quoted(text))));
    }
    const bool bare =
        addr->address().is_v6() ? !text.starts_with('[') : text.find(':') == std::string_view::npos;
    const auto port = bare ? client::discovery::PORT : addr->port();
    // A query to such an address reaches no unit: the search would end in "No units answered".
    if (const auto reason = client::never_a_unit(client::Endpoint(addr->address(), port),
                                                 client::BroadcastTarget::Allowed)) {
        return fail(
            Error(fmt::format("{} is no unit's address: {}", client::quoted(text), *reason)));
    }
    // The query socket is IPv4: a query to an IPv6 address could not even be sent.
    if (addr->address().is_v6()) {
        const auto v6 = addr->address().to_v6();
        std::string instead;
        if (v6.is_v4_mapped()) {
            const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
            instead = bare ? fmt::format("; write it as {}", v4.to_string())
                           : fmt::format("; write it as {}:{}", v4.to_string(), port);
        }
        return fail(
            Error(fmt::format("{} cannot be queried: the discovery query goes out over IPv4 only{}",
                              client::quoted(text), instead)));
    }
    return client::UdpEndpoint(addr->address(), port);
}

boost::asio::awaitable<Result<std::vector<client::DiscoveredDevice>>> run_discovery(
    const DiscoverArgs& args) {
    client::DiscoveryOptions options;
    for (const auto& text : args.query_targets) {
        auto target = query_target(text);
        if (!target) {
            co_return fail(std::move(target.error()));
        }
        options.targets.push_back(*target);
    }
    // The parser lets only such times through; a caller of its own might not.
    constexpr double longest = std::chrono::duration<double>(LONGEST_WAIT).count();
    if (!std::isfinite(args.time) || args.time < 0 || args.time > longest) {
        co_return fail(
            Error(fmt::format("cannot listen for {} seconds (give 0 to {})", args.time, longest)));
    }
    options.timeout = seconds_duration(args.time);
    options.resend_interval = std::chrono::seconds(1);
    options.port = std::nullopt;
    // Awaited by name: GCC 12 destroys temporaries inside a co_await expression twice.
    auto discovering = client::discovery::discover(std::move(options));
    auto found = co_await std::move(discovering);
    if (!found) {
        co_return fail(Error(std::move(found.error())));
    }
    co_return std::move(*found);
}

}  // namespace kavrel::cli
