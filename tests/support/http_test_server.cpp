/*
 * Plays scripted answers to HTTP clients, one request for each connection, and records what
 * arrived. The constructor opens the port, queues accept_loop and starts the one thread on which
 * the coroutines and the handler run. accept_loop starts a serve for each connection; serve reads
 * a whole request, records it, asks handler_ for an Answer and acts it out by its kind. Tests read
 * the records from their own thread, so mutex_ guards requests_ and connections_.
 */
#include "tests/support/http_test_server.hpp"

// GCC 12 mistakes the coroutine frames' own allocation functions for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "client/tuple_awaitable.hpp"

namespace kavrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

using client::tuple_awaitable;
constexpr std::chrono::seconds READ_BOUND{10};
// A body above 64 MiB is a parse error: the connection ends without an answer or a record.
constexpr std::size_t BODY_BOUND = 64 * 1024 * 1024;

// Reads until the client closes, an error, or the stream's expiry.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
    std::array<char, 4096> chunk{};
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple_awaitable);
        (void)n;
        if (ec) {
            co_return;
        }
    }
}

}  // namespace

// The first value wins when a name is repeated. A header that is present but empty gives an empty
// string, not nullopt.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    const auto values = header_values(name);
    if (values.empty()) {
        return std::nullopt;
    }
    return values.front();
}

std::vector<std::string> HttpRequest::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
        // Header names do not depend on case; the values keep the order in which they came.
        if (beast::iequals(n, name)) {
            values.push_back(v);
        }
    }
    return values;
}

// Adds the length and the close header itself, so callers leave both out. With status 200 and the
// body "ok" it gives "HTTP/1.1 200 X", then "Content-Length: 2", "Connection: close", an empty
// line and the body.
Answer Answer::reply(unsigned status, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers) {
    std::string bytes = fmt::format("HTTP/1.1 {} X\r\n", status);
    for (const auto& [name, value] : headers) {
        bytes += fmt::format("{}: {}\r\n", name, value);
    }
    bytes += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    bytes += body;
    return Answer{Bytes, std::move(bytes)};
}

// Sent exactly as given, without a status line or length, which allows replies that are malformed
// on purpose.
Answer Answer::raw(std::string bytes) {
    return Answer{Bytes, std::move(bytes)};
}

Answer Answer::silent() {
    return Answer{Silent, {}};
}

Answer Answer::close() {
    return Answer{Close, {}};
}

Answer Answer::stall(std::string bytes) {
    return Answer{Stall, std::move(bytes)};
}

Answer Answer::drip(std::string bytes, std::chrono::milliseconds gap) {
    return Answer{Drip, std::move(bytes), gap};
}

HttpTestServer::HttpTestServer(Handler handler, asio::ip::address_v4 address)
    : handler_(std::move(handler)) {
    // Port 0 lets the system choose. The acceptor listens from here on, so a client may connect as
    // soon as the constructor returns, even before the first accept.
    tcp::acceptor acceptor(io_, tcp::endpoint(address, 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(std::move(acceptor)), asio::detached);
    // Comes after the spawn, since run() returns at once when there is no work.
    thread_ = std::thread([this] { io_.run(); });
}

HttpTestServer::~HttpTestServer() {
    // Open connections are dropped, not waited for, but a handler that is already running has to
    // return before the join can finish.
    io_.stop();
    thread_.join();
}

// A copy, so the caller can go through it while more requests arrive.
std::vector<HttpRequest> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpTestServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

asio::awaitable<void> HttpTestServer::accept_loop(tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (ec) {
            co_return;
        }
        {
            // The lock ends before the next co_await. Connections are counted before a byte is
            // read, so there may be more of them than requests.
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> HttpTestServer::serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // One deadline for the whole request, not for each read; a client that sends slowly does not
    // extend it.
    stream.expires_after(READ_BOUND);

    std::string raw;
    // raw keeps each byte as received, and fed counts those the parser has taken. What it leaves
    // over when it needs more is offered again together with the next chunk.
    std::size_t fed = 0;
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(BODY_BOUND);
    std::array<char, 4096> chunk{};
    while (!parser.is_done()) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple_awaitable);
        if (ec) {
            co_return;
        }
        raw.append(chunk.data(), n);
        while (fed < raw.size() && !parser.is_done()) {
            beast::error_code parse_ec;
            const auto used =
                parser.put(asio::buffer(raw.data() + fed, raw.size() - fed), parse_ec);
            fed += used;
            if (parse_ec == http::error::need_more) {
                break;
            }
            if (parse_ec) {
                co_return;
            }
        }
    }

    HttpRequest request;
    request.raw = raw;
    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a client that has its answer will find its request
        // in requests().
        requests_.push_back(request);
    }

    // Runs without the lock, so a handler may call requests(). It holds up all other connections
    // meanwhile, as they share its thread.
    const auto answer = handler_(request);
    switch (answer.kind) {
        case Answer::Bytes: {
            stream.expires_after(READ_BOUND);
            auto [ec, n] =
                co_await asio::async_write(stream, asio::buffer(answer.bytes), tuple_awaitable);
            (void)n;
            if (!ec) {
                // Half-close and wait for the client to finish, so the reply is not lost to
                // a reset.
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_await drain(stream);
            }
            break;
        }
        case Answer::Silent:
            stream.expires_after(SILENT_BOUND);
            // Sends nothing and ends when the client gives up or the time is over.
            co_await drain(stream);
            break;
        case Answer::Stall: {
            stream.expires_after(SILENT_BOUND);
            auto [ec, n] =
                co_await asio::async_write(stream, asio::buffer(answer.bytes), tuple_awaitable);
            (void)n;
            if (!ec) {
                // Without a half-close, the client sees neither more bytes nor an end.
                co_await drain(stream);
            }
            break;
        }
        case Answer::Drip: {
            // The stream's expiry does not cover the waits on the gap timer, so the loop watches
            // the clock itself.
            const auto until = std::chrono::steady_clock::now() + SILENT_BOUND;
            stream.expires_after(SILENT_BOUND);
            asio::steady_timer gap(co_await asio::this_coro::executor);
            for (std::size_t i = 0; i < answer.bytes.size(); ++i) {
                auto [ec, n] = co_await asio::async_write(
                    stream, asio::buffer(answer.bytes.data() + i, 1), tuple_awaitable);
                (void)n;
                if (ec || std::chrono::steady_clock::now() > until) {
                    break;
                }
                // The wait follows the last byte too: 5 bytes with a gap of 100 ms keep the
                // connection open for about 500 ms.
                gap.expires_after(answer.gap);
                co_await gap.async_wait(tuple_awaitable);
            }
            break;
        }
        // The request has been read and recorded; the client gets an end without a single byte.
        case Answer::Close:
            break;
    }
    beast::error_code ignored;
    stream.socket().close(ignored);
}

}  // namespace kavrel::test
