// A TCP port on 127.0.0.1 where every connection is refused until the test process ends.
//
// A port that was merely free a moment ago is no such port: tests run side by side, and the next
// listener on port 0 may well be given it. A socket bound without listening holds the port instead;
// connecting to it is refused, and nobody else can bind it meanwhile.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kavrel::test {

inline std::uint16_t refusing_port() {
    static std::mutex mutex;
    static boost::asio::io_context io;
    static std::deque<boost::asio::ip::tcp::socket> held;
    std::lock_guard lock(mutex);
    auto& socket = held.emplace_back(io);
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::address_v4::loopback(), 0});
    return socket.local_endpoint().port();
}

}  // namespace kavrel::test
