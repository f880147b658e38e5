/*
 * Searches the local network for units over UDP and collects their answers. discover drives it:
 * broadcast_targets turns the list from local_interfaces into destinations unless the caller gave
 * some, bind_socket supplies a non-blocking socket, and one loop alternates between sending
 * queries and waiting for a datagram or a timer. Accepted datagrams go through
 * DiscoveredDevice::from_reply into a map keyed by sender address, which drops repeats and puts
 * the result in address order. Failing to get a socket ends the search with an error; send and
 * receive errors after that are logged and the loop carries on.
 */
#include "client/discovery.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/log.hpp"
#include "client/text.hpp"

namespace kavrel::client {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

std::string endpoints_debug(const std::vector<UdpEndpoint>& targets) {
    std::string out = "[";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i)
            out += ", ";
        out += fmt::format("{}:{}", targets[i].address().to_string(), targets[i].port());
    }
    return out + "]";
}

std::string endpoint_text(const UdpEndpoint& e) {
    return to_string(Endpoint(e.address(), e.port()));
}

}  // namespace

// Copies the bytes, so the caller can reuse its receive buffer for the next datagram. The sender's
// port is not kept.
DiscoveredDevice DiscoveredDevice::from_reply(const UdpEndpoint& sender,
                                              std::span<const std::uint8_t> bytes) {
    return DiscoveredDevice{
        {bytes.begin(), bytes.end()}, sender.address(), discovery::find_mac(bytes)};
}

std::optional<std::string> DiscoveredDevice::mac_string() const {
    if (!mac)
        return std::nullopt;
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", (*mac)[0], (*mac)[1], (*mac)[2],
                       (*mac)[3], (*mac)[4], (*mac)[5]);
}

namespace discovery {

Result<udp::socket> bind_socket(const asio::any_io_executor& ex,
                                std::optional<std::uint16_t> port) {
    // Each step runs only while ec is clear, so the first failure skips the rest and is the one
    // returned; the local socket closes itself on that path.
    auto bind_to = [&](std::uint16_t p) -> Result<udp::socket> {
        udp::socket socket(ex);
        boost::system::error_code ec;
        socket.open(udp::v4(), ec);
        if (!ec)
            socket.set_option(udp::socket::reuse_address(true), ec);
        if (!ec)
            socket.set_option(udp::socket::broadcast(true), ec);
        // Address reuse must already be set here, as it has no effect on a bind that is done.
        if (!ec)
            socket.bind(udp::endpoint(asio::ip::address_v4::any(), p), ec);
        // discover uses the synchronous send_to; in this mode a full send buffer gives would_block
        // instead of holding up the thread that runs the coroutine.
        if (!ec)
            socket.non_blocking(true, ec);
        if (ec)
            return fail(Error::io(ec));
        return socket;
    };
    // A port named by the caller has no fall-back: its bind error is returned.
    if (port)
        return bind_to(*port);
    auto socket = bind_to(PORT);
    if (socket)
        return socket;
    // The Io pointer cannot be null, because bind_to fails only through Error::io; another kind of
    // failure there would need a check here.
    log::get(log::DISCOVERY)
        ->warn("cannot bind UDP port {} ({}); using an ephemeral port", PORT,
               socket.error().get<Error::Io>()->code.message());
    return bind_to(0);
}

std::vector<InterfaceAddr> local_interfaces() {
    std::vector<InterfaceAddr> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // ifa_addr can be null for an interface without an address, so that test comes before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
            continue;
        auto v4 = [](const sockaddr* sa) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
            // The socket structure holds the address in network byte order, while address_v4 takes
            // a number in host order.
            return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        };
        InterfaceAddr a{v4(i->ifa_addr), v4(i->ifa_netmask), std::nullopt};
        // ifa_broadaddr can share its storage with a point-to-point peer address, so the flag
        // decides whether it is a broadcast address at all.
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
            i->ifa_broadaddr->sa_family == AF_INET) {
            a.broadcast = v4(i->ifa_broadaddr);
        }
        out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

std::vector<UdpEndpoint> broadcast_targets(std::span<const InterfaceAddr> interfaces) {
    // Added unconditionally, so there is a target even when no interface could be listed.
    std::vector<UdpEndpoint> targets{UdpEndpoint(asio::ip::address_v4::broadcast(), PORT)};
    for (const auto& i : interfaces) {
        if (i.addr.to_bytes()[0] == 127)
            continue;
        const auto address = i.broadcast
                                 ? *i.broadcast
                                 : asio::ip::address_v4(i.addr.to_uint() | ~i.netmask.to_uint());
        const UdpEndpoint target(address, PORT);
        // Two local addresses in one subnet share a broadcast address, which is then queried once
        // per round.
        if (std::ranges::find(targets, target) == targets.end())
            targets.push_back(target);
    }
    return targets;
}

std::vector<UdpEndpoint> broadcast_targets() {
    return broadcast_targets(local_interfaces());
}

asio::awaitable<Result<std::vector<DiscoveredDevice>>> discover(DiscoveryOptions options) {
    auto ex = co_await asio::this_coro::executor;
    const auto targets = options.targets.empty() ? broadcast_targets() : options.targets;
    auto bound = bind_socket(ex, options.port);
    if (!bound)
        co_return fail(bound.error());
    udp::socket& socket = *bound;

    const auto local_text = [&] {
        boost::system::error_code ec;
        const auto local = socket.local_endpoint(ec);
        return ec ? std::string("None") : fmt::format("Some({})", endpoint_text(local));
    };
    log::get(log::DISCOVERY)
        ->debug("discovery from {} to {}", log::Lazy{local_text},
                log::Lazy{[&] { return endpoints_debug(targets); }});

    const auto deadline = Clock::now() + options.timeout;
    // Already due, so the first pass sends at once.
    auto next_send = Clock::now();
    std::array<std::uint8_t, 1500> buf{};
    std::map<asio::ip::address, DiscoveredDevice> found;
    asio::steady_timer timer(ex);

    for (;;) {
        const auto now = Clock::now();
        // Tested before sending: with a 3 s timeout and a 1 s interval, rounds go out at about 0,
        // 1 and 2 s, and the pass at 3 s leaves without a fourth.
        if (now >= deadline)
            break;
        if (now >= next_send) {
            for (const auto& target : targets) {
                log::get(log::WIRE)->trace("udp {} -> {}", endpoint_text(target),
                                           Hex{proto::discovery::QUERY});
                boost::system::error_code ec;
                socket.send_to(asio::buffer(proto::discovery::QUERY), target, 0, ec);
                // Waits for room and tries once more. If the wait itself fails, ec still holds
                // would_block and is logged below.
                if (ec == asio::error::would_block) {
                    auto [wait_ec] = co_await socket.async_wait(
                        udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
                    if (!wait_ec)
                        socket.send_to(asio::buffer(proto::discovery::QUERY), target, 0, ec);
                }
                if (ec) {
                    log::get(log::DISCOVERY)
                        ->debug("discovery query to {} failed: {}", endpoint_text(target),
                                ec.message());
                }
            }
            // Counted from the start of the round, so time spent sending does not stretch the
            // interval.
            next_send = now + options.resend_interval;
        }

        // A datagram that arrived together with the deadline still counts.
        UdpEndpoint sender;
        timer.expires_at(std::min(deadline, next_send));
        // The first operation to finish cancels the other, and the group completes once both have
        // ended. No receive is therefore still using buf or sender when the next pass starts.
        auto [order, recv_ec, n, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                socket.async_receive_from(asio::buffer(buf), sender, asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)timer_ec;
        // The timer won; the top of the loop decides between another round and the end.
        if (recv_ec == asio::error::operation_aborted)
            continue;
        if (recv_ec) {
            log::get(log::DISCOVERY)->debug("discovery receive error: {}", recv_ec.message());
            continue;
        }
        const std::span<const std::uint8_t> datagram(buf.data(), n);
        log::get(log::WIRE)->trace("udp {} <- {}", endpoint_text(sender), Hex{datagram});
        // Reaching the limit does not end the search: the loop keeps running to the deadline,
        // ignoring new addresses.
        if (proto::discovery::is_answer(datagram) && found.size() < options.most &&
            !found.contains(sender.address())) {
            found.emplace(sender.address(), DiscoveredDevice::from_reply(sender, datagram));
        }
    }

    std::vector<DiscoveredDevice> devices;
    for (auto& [ip, device] : found)
        devices.push_back(std::move(device));
    co_return devices;
}

}  // namespace discovery
}  // namespace kavrel::client
