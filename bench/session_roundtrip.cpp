// One request's round trip through a Session against a loopback peer that answers at once,
// beside the same 5-byte request and 2-byte reply over a plain blocking socket: the floor.
//
//   bench_session_roundtrip [requests]      (default 20000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "client/session.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kavrel::client::Session;
using kavrel::client::SessionOptions;
using kavrel::proto::Command;

namespace {

// Accepts one connection; answers the handshake when asked to, then every 5-byte request with
// the TPC reply 53 00.
class Peer {
  public:
    explicit Peer(bool handshake)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          thread_([this, handshake] { serve(handshake); }) {}
    // Joining returns only once serve() has ended, which takes a client that connected and then
    // closed its socket. Callers therefore declare the Peer before their socket, so that the
    // socket is destroyed first.
    ~Peer() { thread_.join(); }

    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  private:
    void serve(bool handshake) {
        tcp::socket socket = acceptor_.accept();
        // Without this, a small write could be held back until earlier data is acknowledged, and
        // that delay would be counted in the round trip.
        socket.set_option(tcp::no_delay(true));
        std::array<std::uint8_t, 5> request{};
        boost::system::error_code ec;
        if (handshake) {
            // The five bytes are consumed but not checked; whatever they hold, the same version
            // answer follows.
            asio::read(socket, asio::buffer(request), ec);
            const std::array<std::uint8_t, 5> version{0x7A, 4, 0, 1, 6};
            asio::write(socket, asio::buffer(version), ec);
        }
        const std::array<std::uint8_t, 2> reply{0x53, 0x00};
        // A failed handshake leaves ec set and skips the loop. Otherwise the client closing its
        // end makes the read fail, which is the normal way out.
        while (!ec) {
            asio::read(socket, asio::buffer(request), ec);
            if (!ec)
                asio::write(socket, asio::buffer(reply), ec);
        }
    }

    // Order matters: the acceptor needs io_, and it is already listening when thread_, made last,
    // starts to use it. A client may thus connect before accept() is reached.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

double floor_micros(int requests) {
    Peer peer(false);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(peer.endpoint());
    socket.set_option(tcp::no_delay(true));
    // Encoded once, outside the timed loop, so the floor holds socket work alone.
    const auto request = Command(Command::GetTpc{}).encode();
    std::array<std::uint8_t, 2> reply{};
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        asio::write(socket, asio::buffer(request));
        asio::read(socket, asio::buffer(reply));
    }
    const auto elapsed = Clock::now() - start;
    return std::chrono::duration<double, std::micro>(elapsed).count() / requests;
}

double session_micros(int requests) {
    Peer peer(true);
    asio::io_context io;
    SessionOptions options;
    options.poll_interval.reset();
    options.idle_timeout.reset();
    // The coroutine refers to peer and options in this frame, which stays alive because io.run()
    // below drives it to its end.
    auto result = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<double> {
            auto session = co_await Session::connect(peer.endpoint(), options);
            if (!session) {
                std::fprintf(stderr, "connect failed: %s\n", session.error().message().c_str());
                std::exit(1);
            }
            // Started after the connect, so the handshake is not in the average.
            const auto start = Clock::now();
            for (int i = 0; i < requests; ++i) {
                auto reply = co_await session->send(Command::GetTpc{});
                if (!reply) {
                    std::fprintf(stderr, "request failed: %s\n", reply.error().message().c_str());
                    std::exit(1);
                }
            }
            const auto elapsed = Clock::now() - start;
            co_return std::chrono::duration<double, std::micro>(elapsed).count() / requests;
        },
        asio::use_future);
    // Must come before get(): nothing else runs io, so the future would never become ready. get()
    // also rethrows what the coroutine threw.
    io.run();
    return result.get();
}

}  // namespace

int main(int argc, char** argv) {
    // Zero, negative or non-numeric text becomes 1, which keeps the averages from dividing by
    // zero.
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    // Below 10 requests this makes no round trips; the result is discarded either way.
    floor_micros(requests / 10);  // warm up
    const double floor = floor_micros(requests);
    const double session = session_micros(requests);
    std::printf("requests: %d\n", requests);
    std::printf("blocking socket (floor): %.2f us per round trip\n", floor);
    std::printf("session:                 %.2f us per round trip\n", session);
    // A floor of 20 us and a session of 28 us print 1.40. The goal is only shown and does not
    // affect the exit status.
    std::printf("ratio session/floor:     %.2f (goal: at most 1.50)\n", session / floor);
    return 0;
}
