// A scripted HTTP server on 127.0.0.1 for tests of HTTP clients. It runs in a thread of its
// own, reads each request with Beast's parser, records it (raw bytes included) and answers it
// by the test's function:
//
//     HttpTestServer server([](const HttpRequest& r) {
//         return r.target == "/x" ? Answer::reply(200, "ok") : Answer::reply(404, "");
//     });
//     ... send to 127.0.0.1:server.port() ...
//     EXPECT_EQ(server.requests().size(), 1u);
//
// Every wait is bounded, so a client that misbehaves cannot hang a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kavrel::test {

struct HttpRequest {
    std::string raw;  // every byte received, head and body
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names as written
    std::string body;

    // The first value of the header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
    // Every value of that name, in order.
    std::vector<std::string> header_values(std::string_view name) const;
};

struct Answer {
    enum Kind {
        Bytes,   // `bytes` in one write, then close
        Silent,  // read on without answering until the client closes (bounded)
        Close,   // close at once without a word
        Stall,   // `bytes`, then silence until the client closes (bounded)
        Drip,    // `bytes` one at a time, `gap` apart, until the client closes (bounded)
    };
    Kind kind = Bytes;
    std::string bytes;
    std::chrono::milliseconds gap{0};

    // A complete reply with Content-Length and "Connection: close"; the reason phrase is
    // not the client's business, so it is always "X".
    static Answer reply(unsigned status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {});
    static Answer raw(std::string bytes);
    static Answer silent();
    static Answer close();
    static Answer stall(std::string bytes);
    static Answer drip(std::string bytes, std::chrono::milliseconds gap);
};

using Handler = std::function<Answer(const HttpRequest&)>;

class HttpTestServer {
  public:
    // Listens on 127.0.0.1, or on `address` (a loopback address of the test's own).
    explicit HttpTestServer(Handler handler, boost::asio::ip::address_v4 address =
                                                 boost::asio::ip::address_v4::loopback());
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Every request read so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    // Connections accepted so far (also those that sent no complete request).
    std::size_t connections() const;

  private:
    boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor);
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    Handler handler_;
    boost::asio::io_context io_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::size_t connections_ = 0;
    std::thread thread_;
};

// How long a silent answer keeps the connection open at most.
inline constexpr std::chrono::seconds SILENT_BOUND{20};

}  // namespace kavrel::test
