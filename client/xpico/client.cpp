// Transport and login of the Wi-Fi module client.
#include "client/xpico/client.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "client/log.hpp"
#include "client/text.hpp"
#include "client/tuple_awaitable.hpp"
#include "client/xpico/login.hpp"

#ifndef KAVREL_XPICO_DEFAULT_PASSWORD
#error "KAVREL_XPICO_DEFAULT_PASSWORD must be defined by the build"
#endif

namespace kavrel::client::xpico {

// Sends HTTP/1.1 requests to a module over a new TCP connection each time and learns from a 401
// reply which login to use. A call to request runs through exchange and exchange_bytes to send,
// which connects, writes and reads the reply's head; Response then holds the open connection until
// its body is read or it is closed. The learned login sits in one slot shared by the client's
// calls: remember_login fills it and credentials turns it into an Authorization value. The slot's
// guard must be released before a co_await and before calling another method that takes it.
// Failures come back as Error values, unsuccessful statuses as short readable messages.
const std::string_view DEFAULT_PASSWORD = KAVREL_XPICO_DEFAULT_PASSWORD;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Asked before the first body goes to a module whose login is not known: a small export that
// every module serves, so its answer shows whether it wants a login.
constexpr std::string_view PROBE_PATH = "/export/status";
constexpr std::string_view PROBE_FORM = "optionalGroupList=Device";

constexpr std::size_t PAGE_TEXT_CHARS = 200;

struct Reason {
    std::uint16_t status;
    std::string_view phrase;
};

// Ours rather than Beast's obsolete_reason, which lacks 103, 418 and 425 and names codes (444,
// 499, 599) that a module's reply must show as unknown.
constexpr auto REASONS = std::to_array<Reason>({
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
});

// The return after the switch gives a value outside the enumerators a defined result; method_name
// falls back to GET in the same way, so the verb on the wire and the name used for the digest and
// the log agree.
http::verb verb(Method method) {
    switch (method) {
        case Method::Get:
            return http::verb::get;
        case Method::Post:
            return http::verb::post;
        case Method::Put:
            return http::verb::put;
    }
    return http::verb::get;
}

// A failure of one step of a request, worded with the URL so a log reader knows which module.
Error http_failure(std::string_view step, std::string_view url, const beast::error_code& ec) {
    // A timeout is told apart from other failures by the second argument, true here and false
    // below, as well as by its fixed wording. tcp_stream reports an expired deadline with this
    // error code.
    if (ec == beast::error::timeout) {
        return Error::from_http(fmt::format("{} {}: operation timed out", step, url), true);
    }
    return Error::from_http(fmt::format("{} {}: {}", step, url, ec.message()), false);
}

// Header values go on the wire as they are, so a control character would split the request.
bool valid_header_value(std::string_view value) {
    // A tab passes, and so do bytes from 0x80 up and the empty value. The cast to unsigned
    // matters: where char is signed, a byte such as 0xE4 would be negative and count as below
    // 0x20.
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

// Whether the line the HTTP reader refused is the login challenge. The reader names only the kind
// of fault ("bad value"); a module whose challenge holds a control character or a stray byte is
// better told as that. The reader has taken the status line and every field it accepted out of the
// buffer, so what is left starts with the refused line.
bool challenge_unreadable(std::string_view rest) {
    // Without a colon in the remaining bytes there is no field name to compare, so the reader's
    // own error is reported instead. The comparison ignores case, as field names do in HTTP.
    const auto colon = rest.find(':');
    return colon != std::string_view::npos &&
           beast::iequals(rest.substr(0, colon), "WWW-Authenticate");
}

// Stricter than the header check: a blank or tab is refused too, since a blank ends the target in
// the request line. An empty path fails for want of the leading slash.
bool valid_path(std::string_view path) {
    return path.starts_with('/') && std::none_of(path.begin(), path.end(), [](char c) {
               const auto b = static_cast<unsigned char>(c);
               return b <= 0x20 || b == 0x7F;
           });
}

// WWW-Authenticate values that are worth parsing: visible ASCII and tabs only.
bool plain_header_value(std::string_view value) {
    // Narrower than valid_header_value: bytes from 0x80 up fail here. remember_login passes over
    // such a value instead of failing on it, so a later header can still supply the challenge.
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b <= 0x7E) || b == '\t';
    });
}

// Compares only the scheme's start, ignoring case and leading blanks and tabs; whatever follows is
// left to digest::parse_challenge. "  DIGEST realm=..." matches, "Basic realm=..." does not.
bool starts_with_digest(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    constexpr std::string_view SCHEME = "digest";
    if (value.size() < SCHEME.size()) {
        return false;
    }
    return beast::iequals(value.substr(0, SCHEME.size()), SCHEME);
}

std::string host_text(const asio::ip::address& address) {
    if (address.is_v6()) {
        // The scope belongs to the socket, not to the Host header or the URL.
        const asio::ip::address_v6 bare(address.to_v6().to_bytes());
        // The brackets keep the colons of an IPv6 address apart from the one before the port that
        // the constructor appends.
        return fmt::format("[{}]", bare.to_string());
    }
    return address.to_string();
}

}  // namespace

// --- Response ---

struct Response::State {
    // Everything one connection needs between reading the head and reading the body. It lives
    // behind a unique_ptr, so moving a Response leaves the stream, buffer and parser where they
    // are.
    State(asio::any_io_executor executor, std::string url)
        : stream(std::move(executor)), url(std::move(url)) {}

    beast::tcp_stream stream;
    // Bytes read beyond the current head stay here. The next parser, or read_body, must go on with
    // this same buffer or the start of the following data would be lost.
    beast::flat_buffer buffer;
    // Empty until send reads a head, and made anew for each interim reply, because a parser
    // handles a single message. The accessors of Response dereference it unchecked, which holds
    // since send builds a Response only after a head was read.
    std::optional<http::response_parser<http::string_body>> parser;
    std::string url;
};

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, where State is complete, as unique_ptr needs
// for deleting it. A moved-from Response has no state, so its methods must not be called.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const {
    return static_cast<std::uint16_t>(state_->parser->get().result_int());
}

// A module may send several fields of one name, such as one challenge per scheme, so each gives
// its own entry. The values are copies and outlive the connection and the Response.
std::vector<std::string> Response::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& field : state_->parser->get()) {
        if (beast::iequals(field.name_string(), name)) {
            values.emplace_back(field.value());
        }
    }
    return values;
}

asio::awaitable<Result<std::string>> Response::read_body() {
    auto& parser = *state_->parser;
    // A reply without a body, such as a 204 or one with Content-Length 0, is complete once its
    // head is read, and there is nothing left to wait for. Otherwise the deadline set in send
    // still applies here.
    if (!parser.is_done()) {
        auto [ec, n] =
            co_await http::async_read(state_->stream, state_->buffer, parser, tuple_awaitable);
        (void)n;
        if (ec) {
            co_return fail(http_failure("reading the reply from", state_->url, ec));
        }
    }
    // Moves the text out of the parser, so the body can be taken once; status and header_values
    // keep working afterwards.
    co_return std::move(parser.get().body());
}

void Response::close() {
    beast::error_code ignored;
    // The error is ignored because the module may have closed its side already, and the connection
    // is given up either way.
    state_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    state_->stream.close();
}

// --- XpicoClient ---

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
    }
    return "GET";
}

// The login slot is held by pointer, which lets const methods such as credentials and
// remember_login change the login it points to. It starts empty, meaning that nothing is known
// yet.
XpicoClient::XpicoClient(asio::ip::address address, std::uint16_t port, std::string user,
                         std::string password, XpicoOptions options)
    : address_(std::move(address)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)),
      options_(options),
      login_slot_(std::make_shared<LoginSlot>()) {
    const auto host = host_text(address_);
    base_url_ = fmt::format("http://{}:{}", host, port_);
    // The Host header leaves the port out when it is DEFAULT_PORT, while the base URL used in
    // messages and logs always names it.
    host_header_ = port_ == DEFAULT_PORT ? host : fmt::format("{}:{}", host, port_);
}

XpicoClient XpicoClient::create(const asio::ip::address& address, XpicoOptions options) {
    return with_credentials(address, DEFAULT_PORT, std::string(DEFAULT_USER),
                            std::string(DEFAULT_PASSWORD), options);
}

XpicoClient XpicoClient::with_credentials(const asio::ip::address& address, std::uint16_t port,
                                          std::string user, std::string password,
                                          XpicoOptions options) {
    return XpicoClient(address, port, std::move(user), std::move(password), options);
}

LoginGuard XpicoClient::login() const {
    return LoginGuard(login_slot_->mutex, login_slot_->login);
}

// Gives the Authorization value for one request, or nothing while the login is unknown or the
// module is open. A digest answer covers the method, path and body passed in, so they must be
// exactly those that send puts on the wire.
Result<std::optional<std::string>> XpicoClient::credentials(Method method, std::string_view path,
                                                            std::string_view body) const {
    // The guard is held to the end, so raising the count and reading the challenge it belongs to
    // are one step. Two requests at once therefore get different counts for the same nonce.
    auto slot = login();
    if (!*slot) {
        return std::nullopt;
    }
    if ((*slot)->is<Login::Basic>()) {
        return digest::basic_credentials(user_, password_);
    }
    auto* digest_login = std::get_if<Login::Digest>(&(*slot)->value);
    if (digest_login == nullptr) {
        return std::nullopt;
    }
    // Raised before use: remember_login stores 0, so the first answer to a challenge carries 1 and
    // the next 2. The count stays used even if building the answer fails.
    ++digest_login->nonce_count;
    const auto cnonce = digest::make_cnonce();
    if (!cnonce) {
        return fail(Error(Error::Http{"digest: " + cnonce.error()}));
    }
    digest::Request request;
    request.user = user_;
    request.password = password_;
    request.method = method_name(method);
    request.uri = path;
    request.body = body;
    request.nonce_count = digest_login->nonce_count;
    request.cnonce = *cnonce;
    auto answer = digest::answer(digest_login->challenge, request);
    if (!answer) {
        return fail(Error(Error::Http{"digest: " + answer.error()}));
    }
    return std::optional<std::string>(std::move(*answer));
}

// Takes the first readable Digest challenge and replaces whatever login was stored. Without one,
// even when the list is empty, it settles on Basic. It takes the slot's guard itself, so the
// caller must not hold it.
Result<void> XpicoClient::remember_login(const std::vector<std::string>& www_authenticate) const {
    std::optional<Login> learnt;
    for (const auto& value : www_authenticate) {
        if (!plain_header_value(value) || !starts_with_digest(value)) {
            continue;
        }
        auto challenge = digest::parse_challenge(value);
        if (!challenge) {
            // A malformed Digest challenge ends the search with an error; it does not fall through
            // to a later header or to Basic. The value is cut and quoted since it comes from the
            // module.
            return fail(Error(Error::Http{fmt::format("bad digest challenge {}: {}",
                                                      quoted(excerpt(value)), challenge.error())}));
        }
        learnt = Login{Login::Digest{std::move(*challenge), 0}};
        break;
    }
    if (!learnt) {
        learnt = Login{Login::Basic{}};
    }
    log::get(log::XPICO)
        ->debug("the module asks for {} credentials",
                learnt->is<Login::Digest>() ? "Digest" : "Basic");
    auto slot = login();
    *slot = std::move(learnt);
    return {};
}

// Makes one attempt on a connection of its own and returns once the final reply's head is in; a
// 401 is an ordinary result here, and the caller decides on a resend. The views passed in must
// stay valid until the coroutine ends.
asio::awaitable<Result<Response>> XpicoClient::send(Method method, std::string_view path,
                                                    std::string_view body,
                                                    std::optional<std::string_view> content_type,
                                                    Duration timeout) const {
    const auto url = base_url_ + std::string(path);
    auto authorization = credentials(method, path, body);
    if (!authorization) {
        co_return fail(std::move(authorization.error()));
    }
    const auto refused = [&](std::string_view what) {
        return Error::from_http(fmt::format("building the request to {}: {}", url, what), false);
    };
    if (!valid_path(path)) {
        co_return fail(refused("invalid path"));
    }
    if (content_type && !valid_header_value(*content_type)) {
        co_return fail(refused("invalid Content-Type header value"));
    }
    if (*authorization && !valid_header_value(**authorization)) {
        co_return fail(refused("invalid Authorization header value"));
    }

    http::request<http::string_body> request;
    request.method(verb(method));
    request.target(beast::string_view(path.data(), path.size()));
    request.version(11);
    request.set(http::field::host, host_header_);
    request.set(http::field::accept, "*/*");
    if (content_type) {
        request.set(http::field::content_type,
                    beast::string_view(content_type->data(), content_type->size()));
    }
    if (*authorization) {
        request.set(http::field::authorization, **authorization);
    }
    request.body() = std::string(body);
    // A GET without a body carries no Content-Length, while an empty POST or PUT states a length
    // of 0, so the module does not wait for a body.
    if (!body.empty() || method != Method::Get) {
        request.content_length(body.size());
    }

    log::get(log::XPICO)->debug("{} {}", method_name(method), url);

    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_unique<Response::State>(std::move(executor), url);
    const auto now = Clock::now();
    const auto deadline = now + timeout;
    // Connecting gets the shorter of the two limits. With a timeout of 30 s and a connect limit of
    // 5 s, an unreachable module fails after 5 s; if connecting takes 2 s, 28 s remain for the
    // rest.
    state->stream.expires_at(std::min(deadline, now + options_.connect_timeout));
    auto [connect_ec] =
        co_await state->stream.async_connect(tcp::endpoint(address_, port_), tuple_awaitable);
    if (connect_ec) {
        co_return fail(http_failure("connecting to", url, connect_ec));
    }
    // From here on one deadline covers writing, the reply's head and, later, its body.
    state->stream.expires_at(deadline);
    auto [write_ec, written] = co_await http::async_write(state->stream, request, tuple_awaitable);
    (void)written;
    if (write_ec) {
        co_return fail(http_failure("sending the request to", url, write_ec));
    }
    for (;;) {
        auto& parser = state->parser.emplace();
        // The parser takes a 32-bit limit, so a larger option is capped instead of being cut to
        // its low bits.
        parser.header_limit(
            static_cast<std::uint32_t>(std::min<std::size_t>(options_.header_limit, UINT32_MAX)));
        parser.body_limit(options_.body_limit);
        auto [read_ec, n] =
            co_await http::async_read_header(state->stream, state->buffer, parser, tuple_awaitable);
        (void)n;
        // Looked at before the general error check, because the refused line is still in the
        // buffer and allows a clearer message than the reader's.
        const auto held = state->buffer.data();
        if ((read_ec == http::error::bad_value || read_ec == http::error::bad_line_ending) &&
            challenge_unreadable({static_cast<const char*>(held.data()), held.size()})) {
            co_return fail(Error::from_http(
                fmt::format("could not read the login challenge from {}: it holds a control "
                            "character or a stray byte",
                            url),
                false));
        }
        if (read_ec) {
            co_return fail(http_failure("reading the reply from", url, read_ec));
        }
        // A 100 or 103 goes round again with a new parser, while 200 or 401 ends the loop. 101
        // ends it too: after switching protocols no further HTTP reply follows.
        const auto status = parser.get().result_int();
        // Interim replies ("100 Continue") come before the real one.
        if (status < 100 || status >= 200 || status == 101) {
            break;
        }
    }
    co_return Response(std::move(state));
}

asio::awaitable<Result<Exchange>> XpicoClient::exchange(Method method, std::string path,
                                                        std::string body,
                                                        std::optional<std::string> content_type,
                                                        Duration timeout) const {
    auto reply = co_await exchange_bytes(method, std::move(path), std::move(body),
                                         std::move(content_type), timeout);
    if (reply) {
        // Invalid UTF-8 is replaced here; callers that need the body byte for byte use
        // exchange_bytes.
        reply->text = lossy_utf8(reply->text);
    }
    co_return reply;
}

asio::awaitable<Result<Exchange>> XpicoClient::exchange_bytes(
    Method method, std::string path, std::string body, std::optional<std::string> content_type,
    Duration timeout) const {
    // A view into the parameter, which lives in this coroutine's frame and so outlasts each send
    // below.
    std::optional<std::string_view> type;
    if (content_type) {
        type = *content_type;
    }
    // With a body and no known login, the small probe draws the 401, so the real body can go out
    // with credentials the first time. A request without a body skips this and learns from its own
    // 401 further down.
    if (!body.empty()) {
        bool known = false;
        {
            // The inner scope releases the guard before the co_await on the probe; held across it,
            // the guard would block other requests for as long as the module takes to answer.
            auto slot = login();
            known = slot->has_value();
        }
        if (!known) {
            auto probe = co_await send(Method::Post, PROBE_PATH, PROBE_FORM, FORM_CONTENT_TYPE,
                                       options_.export_timeout);
            if (!probe) {
                co_return fail(std::move(probe.error()));
            }
            if (probe->status() == 401) {
                const auto challenges = probe->header_values("WWW-Authenticate");
                probe->close();
                if (auto learnt = remember_login(challenges); !learnt) {
                    co_return fail(std::move(learnt.error()));
                }
            } else {
                probe->close();
                auto slot = login();
                // Checked again because another request may have stored a login while the probe
                // was under way; that one is kept. Any probe status other than 401, even an error
                // such as 404, counts as needing no login.
                if (!*slot) {
                    *slot = Login{Login::Open{}};
                }
            }
        }
    }

    auto reply = co_await send(method, path, body, type, timeout);
    if (!reply) {
        co_return fail(std::move(reply.error()));
    }
    // Reached when the login was unknown or the module no longer accepts the stored one, for
    // example after it changed its nonce. The new challenge starts its count afresh, and the
    // resend uses it.
    if (reply->status() == 401) {
        const auto challenges = reply->header_values("WWW-Authenticate");
        // Some modules serve one connection at a time: let go of this one before the resend.
        reply->close();
        if (auto learnt = remember_login(challenges); !learnt) {
            co_return fail(std::move(learnt.error()));
        }
        log::get(log::XPICO)
            ->debug(
                "{} {}: the module asked for the login; sending it again with "
                "credentials",
                method_name(method), path);
        // Sent again once only: a second 401 is returned like any other status, so wrong
        // credentials cannot cause a loop. This send gets the full timeout anew, so the whole
        // exchange may last longer than one timeout.
        reply = co_await send(method, path, body, type, timeout);
        if (!reply) {
            co_return fail(std::move(reply.error()));
        }
    }
    auto text = co_await reply->read_body();
    if (!text) {
        co_return fail(std::move(text.error()));
    }
    Exchange result;
    result.status = reply->status();
    result.text = std::move(*text);
    log::get(log::XPICO)->debug("{} {}: {}", method_name(method), path, status_text(result.status));
    co_return result;
}

asio::awaitable<Result<std::string>> XpicoClient::request(Method method, std::string path,
                                                          std::string body,
                                                          std::optional<std::string> content_type,
                                                          Duration timeout) const {
    // The path is copied, not moved, because the error text below still needs it.
    auto result =
        co_await exchange(method, path, std::move(body), std::move(content_type), timeout);
    if (!result) {
        co_return fail(std::move(result.error()));
    }
    // Only 2xx counts as success; redirects are not followed, so a 302 becomes an error like a
    // 404.
    if (result->status >= 200 && result->status <= 299) {
        co_return std::move(result->text);
    }
    co_return fail(status_error(method, path, result->status, result->text));
}

// --- texts of unsuccessful replies ---

std::string status_text(std::uint16_t status) {
    // Searches by the status member. A code not in the table still shows its number: 444 gives
    // "444 <unknown status code>".
    const auto* reason = std::ranges::find(REASONS, status, &Reason::status);
    if (reason == REASONS.end()) {
        return fmt::format("{:03} <unknown status code>", status);
    }
    return fmt::format("{:03} {}", status, reason->phrase);
}

Error status_error(Method method, std::string_view path, std::uint16_t status,
                   std::string_view reply_text) {
    const auto status_part = status_text(status);
    auto text = fmt::format("{} {}: {}", method_name(method), path, status_part);
    const auto page = page_text(reply_text);
    // Leaves out a page that merely repeats the status, so a body of "<h1>404 Not Found</h1>" does
    // not give "404 Not Found: 404 Not Found".
    if (!page.empty() && page != status_part) {
        text += ": ";
        text += page;
    }
    return Error(Error::Http{std::move(text)});
}

std::string page_text(std::string_view text) {
    std::string visible;
    visible.reserve(text.size());
    bool in_tag = false;
    for (const char c : text) {
        if (c == '<') {
            in_tag = true;
        } else if (in_tag) {
            if (c == '>') {
                in_tag = false;
                // Each tag leaves a blank so that neighbouring cells do not run together:
                // "<td>a</td><td>b</td>" ends up as "a b" once white space is collapsed. A tag
                // that is never closed swallows the rest of the text.
                visible += ' ';
            }
        } else {
            visible += c;
        }
    }
    auto out = collapse_white_space(visible);
    // Entities are decoded after the tags are gone, so "&lt;b&gt;" shows as "<b>" and is not
    // dropped as a tag. The ampersand comes last: "&amp;lt;" becomes "&lt;", where decoding it
    // first would turn it into "<".
    out = replace_all(out, "&lt;", "<");
    out = replace_all(out, "&gt;", ">");
    out = replace_all(out, "&quot;", "\"");
    out = replace_all(out, "&amp;", "&");
    // The page goes into messages printed on a terminal, which an escape sequence would drive.
    return printable_excerpt(out, PAGE_TEXT_CHARS);
}

}  // namespace kavrel::client::xpico
