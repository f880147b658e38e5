// An https server on 127.0.0.1 with a certificate made at run time for the address 127.0.0.1,
// signed by itself. It answers every request with 200 and one body.
//
//     TlsTestServer server("feed text");
//     write_text(ca, server.certificate_pem());   // trust it, or not
//     fetch(fmt::format("https://127.0.0.1:{}/updates", server.port()), ...);
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace kavrel::test {

class TlsTestServer {
  public:
    explicit TlsTestServer(std::string body);
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;
    ~TlsTestServer();

    std::uint16_t port() const { return port_; }
    const std::string& certificate_pem() const { return certificate_pem_; }
    // Requests read after a completed handshake.
    std::size_t requests() const;

  private:
    boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor);
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    std::string body_;
    std::string certificate_pem_;
    boost::asio::ssl::context tls_;
    boost::asio::io_context io_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::size_t requests_ = 0;
    std::thread thread_;
};

}  // namespace kavrel::test
