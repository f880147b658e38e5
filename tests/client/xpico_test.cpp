// Transport and login of the Wi-Fi module client against a scripted HTTP server on 127.0.0.1.
#include "client/xpico.hpp"
#include "client/xpico/login.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/http_test_server.hpp"
#include "tests/support/ports.hpp"
#include "xpico_test_util.hpp"

namespace {

namespace asio = boost::asio;
namespace xpico = kavrel::client::xpico;
namespace digest = kavrel::client::xpico::digest;
using kavrel::client::Error;
using kavrel::test::Answer;
using kavrel::test::HttpRequest;
using kavrel::test::HttpTestServer;
using xpico::Method;
using xpico::XpicoClient;
using namespace kavrel::test::xpico_client;
using namespace std::chrono_literals;

// --- Digest, checked as a module would ---

std::map<std::string, std::string> auth_params(std::string_view header) {
    // Parsing walks one position through the header and takes a name, an equals sign and a value
    // in turn. A repeated name keeps its last value. For Digest realm="a", nc=00000001 the map
    // holds realm as a and nc as 00000001.
    std::map<std::string, std::string> params;
    // Skips the scheme name. Without a blank, find gives npos and adding 1 wraps to 0, so parsing
    // starts at the first byte. An empty header then skips the loop and gives an empty map, which
    // nc_of relies on.
    std::size_t pos = header.find(' ') + 1;
    while (pos < header.size()) {
        const auto eq = header.find('=', pos);
        // A tail without an equals sign is dropped, and the pairs read so far are kept.
        if (eq == std::string_view::npos) {
            break;
        }
        const auto key = std::string(header.substr(pos, eq - pos));
        pos = eq + 1;
        std::string value;
        // A quoted value may hold commas and blanks, so it runs to its closing quote and not to
        // the next comma.
        if (header[pos] == '"') {
            ++pos;
            while (pos < header.size() && header[pos] != '"') {
                // A backslash stands for the byte after it: a\"b between quotes is read as a"b,
                // and the escaped quote does not end the value.
                if (header[pos] == '\\') {
                    ++pos;
                }
                value += header[pos++];
            }
            // Steps over the closing quote, so that both branches leave the position just behind
            // the value.
            ++pos;
        } else {
            // The last parameter has no comma after it. There find gives npos, which min turns
            // into the length of the header.
            const auto end = std::min(header.find(',', pos), header.size());
            value = header.substr(pos, end - pos);
            pos = end;
        }
        params[key] = value;
        // Takes the separator away before the next round. Otherwise the second name in realm="a",
        // nonce="b" would be read with the comma and blank in front of it.
        while (pos < header.size() && (header[pos] == ',' || header[pos] == ' ')) {
            ++pos;
        }
    }
    return params;
}

// The module's side of a Digest login. It does its own string building and shares only hex_hash
// with the client. The challenge text is never parsed here, so algorithm, session, qop, nonce and
// realm must be set to agree with it. The tests fill the fields by position, so their order
// matters.
struct DigestModule {
    std::string challenge;  // the WWW-Authenticate value
    digest::Algorithm algorithm = digest::Algorithm::Md5;
    // True for the -sess algorithms, whose first hash also takes in both nonces.
    bool session = false;
    std::string qop;  // what the client must answer with; empty: the RFC 2069 form
    std::string nonce = "n0nce";
    std::string realm = "module";

    // Whether the request carries a right answer to the challenge, computed step by step.
    bool accepts(const HttpRequest& request) const {
        // No header and another scheme are both a refusal. The comparison is case-sensitive, so
        // the client has to write Digest this way even when the challenge spelled it DIGEST.
        const auto authorization = request.header("Authorization");
        if (!authorization || !authorization->starts_with("Digest ")) {
            return false;
        }
        // Not const, because operator[] adds an empty value for a missing name. A missing username
        // therefore compares as empty and is refused like a wrong one.
        auto p = auth_params(*authorization);
        // The dereference takes for granted that hex_hash has a result for the row's algorithm.
        const auto h = [&](const std::string& data) { return *digest::hex_hash(algorithm, data); };
        // The qop must be there exactly when one is expected. contains has to run before p["qop"],
        // since that lookup would itself insert the name; the left-to-right order of the
        // conditions sees to it.
        if (p["username"] != "admin" || p["realm"] != realm || p["nonce"] != nonce ||
            p["uri"] != request.target || p.contains("qop") != !qop.empty() ||
            (!qop.empty() && p["qop"] != qop)) {
            return false;
        }
        // The first hash covers who logs in: user, realm and password. The password itself is thus
        // never part of the answer.
        auto ha1 = h("admin:" + realm + ":" + std::string(PASSWORD));
        // For a session algorithm the first hash is hashed once more with the module's nonce and
        // the client's cnonce.
        if (session) {
            ha1 = h(ha1 + ":" + nonce + ":" + p["cnonce"]);
        }
        // The second hash covers what is asked for, for example POST:/import/config.
        auto a2 = request.method + ":" + request.target;
        // Under auth-int the hash of the body is appended too, so the same answer sent with
        // another body no longer matches.
        if (qop == "auth-int") {
            a2 += ":" + h(request.body);
        }
        const auto ha2 = h(a2);
        // The RFC 2069 form joins just the two hashes and the nonce. With a qop, the nonce count,
        // the cnonce and the qop itself go in between, so a changed nc alone changes the response.
        const auto expected =
            qop.empty()
                ? h(ha1 + ":" + nonce + ":" + ha2)
                : h(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + qop + ":" + ha2);
        return p["response"] == expected;
    }
};

// Gives an empty string for a request without credentials. The test for a new challenge uses that
// to tell the first, bare request from the counted ones.
std::string nc_of(const HttpRequest& request) {
    return auth_params(request.header("Authorization").value_or(""))["nc"];
}

// --- building a client ---

TEST(XpicoClient, BaseUrlAndHostHeader) {
    struct Row {
        std::string address;
        std::uint16_t port;
        std::string base_url;
        std::string host;
    };
    // The base URL names the port even when it is 80, while the Host value leaves 80 out. IPv6
    // addresses are put in brackets in both, in their shortened lower-case form, and a scope such
    // as %1 is dropped.
    const Row rows[] = {
        {"192.168.1.20", 80, "http://192.168.1.20:80", "192.168.1.20"},
        {"192.168.1.20", 8080, "http://192.168.1.20:8080", "192.168.1.20:8080"},
        {"::1", 80, "http://[::1]:80", "[::1]"},
        {"::1", 8080, "http://[::1]:8080", "[::1]:8080"},
        {"2001:DB8:0:0:0:0:0:1", 80, "http://[2001:db8::1]:80", "[2001:db8::1]"},
        {"fe80::1%1", 80, "http://[fe80::1]:80", "[fe80::1]"},
    };
    for (const auto& row : rows) {
        const auto client = XpicoClient::with_credentials(asio::ip::make_address(row.address),
                                                          row.port, "admin", "pw");
        EXPECT_EQ(client.base_url(), row.base_url) << row.address;
        EXPECT_EQ(client.host_header(), row.host) << row.address;
        // Building a client teaches it no login, even when credentials are given. What the module
        // wants is learnt from its replies.
        EXPECT_FALSE(xpico::LoginAccess::login(client)->has_value()) << row.address;
    }
    // Without further arguments the client gets port 80 and the user admin.
    const auto made = XpicoClient::create(asio::ip::make_address("10.0.0.7"));
    EXPECT_EQ(made.base_url(), "http://10.0.0.7:80");
    EXPECT_EQ(made.user(), "admin");
    EXPECT_FALSE(xpico::DEFAULT_PASSWORD.empty());
}

// --- the request on the wire ---

TEST(XpicoClient, RequestsOnTheWire) {
    // The server never asks for credentials, so the login probe succeeds and the client settles on
    // Open.
    HttpTestServer server([](const HttpRequest&) { return Answer::reply(200, "ok"); });
    const auto client = client_for(server);
    const auto host = fmt::format("127.0.0.1:{}", server.port());

    EXPECT_EQ(
        outcome(run(client.request(Method::Get, "/ajax/fs/config.xml", "", std::nullopt, 5s))),
        "ok");
    // The first request with a body. It makes the client send the probe first, so three calls lead
    // to four requests.
    EXPECT_EQ(outcome(run(client.request(Method::Put, "/fs/config.xml", "a=b", form(), 5s))), "ok");
    EXPECT_EQ(outcome(run(client.request(Method::Post, "/reboot", "", form(), 5s))), "ok");

    // The raw bytes are compared, so the order and spelling of the headers count as well. The
    // probe's Content-Length of 24 is 17 for optionalGroupList, 1 for the equals sign and 6 for
    // Device. The last request shows that an empty form still announces a length of 0.
    const std::vector<std::string> expected{
        // a body-less request on a fresh client: no probe, no credentials
        fmt::format("GET /ajax/fs/config.xml HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n", host),
        // the first body goes after the login probe
        fmt::format("POST /export/status HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 24\r\n\r\noptionalGroupList=Device",
                    host),
        fmt::format("PUT /fs/config.xml HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 3\r\n\r\na=b",
                    host),
        fmt::format("POST /reboot HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 0\r\n\r\n",
                    host),
    };
    const auto requests = server.requests();
    // Has to stop the test on a mismatch, because the loop reads requests by the index of the
    // expected list.
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].raw, expected[i]) << i;
    }
    // one connection per request
    EXPECT_EQ(server.connections(), expected.size());
    // login gives a pointer to an optional, hence the two dereferences in the next check. This one
    // must stop the test if the optional is empty.
    ASSERT_TRUE(xpico::LoginAccess::login(client)->has_value());
    EXPECT_TRUE((*xpico::LoginAccess::login(client))->is<xpico::Login::Open>());
}

TEST(XpicoClient, OpenModule) {
    HttpTestServer server([](const HttpRequest&) { return Answer::reply(200, "fine"); });
    const auto client = client_for(server);

    // A reply other than 401 to a body-less request teaches nothing.
    EXPECT_EQ(run(client.request(Method::Get, "/a", "", std::nullopt, 5s)).value_or(""), "fine");
    // The 200 could mean an open module or just an open page, so the login stays unknown and the
    // next request with a body still has to probe.
    EXPECT_FALSE(xpico::LoginAccess::login(client)->has_value());

    // The probe goes out with its own time-out whatever the caller's, and teaches Open.
    EXPECT_EQ(run(client.request(Method::Post, "/b", "x=1", form(), 1s)).value_or(""), "fine");
    EXPECT_EQ(run(client.request(Method::Post, "/c", "x=2", form(), 1s)).value_or(""), "fine");
    // One probe serves both POST requests: once Open is learnt, the second goes out directly.
    EXPECT_EQ(targets(server),
              (std::vector<std::string>{"GET /a", "POST /export/status", "POST /b", "POST /c"}));
    for (const auto& r : server.requests()) {
        EXPECT_FALSE(r.header("Authorization")) << r.target;
    }
    // Index 1 is the probe, since the GET before it went out without one.
    EXPECT_EQ(server.requests()[1].body, PROBE_BODY);
    EXPECT_TRUE((*xpico::LoginAccess::login(client))->is<xpico::Login::Open>());
}

TEST(XpicoClient, BasicLogin) {
    // Built with the same base64 helper for the server and the checks, so the handler lets in just
    // this exact header value.
    const auto expected = "Basic " + digest::base64("admin:" + std::string(PASSWORD));
    HttpTestServer server([&](const HttpRequest& r) {
        if (r.header("Authorization") == expected) {
            return Answer::reply(200, "in");
        }
        return Answer::reply(401, "<h1>Who are you?</h1>",
                             {{"WWW-Authenticate", "Basic realm=\"m\""}});
    });
    const auto client = client_for(server);

    // The probe takes the 401 and teaches Basic, so the request proper carries credentials from
    // the start and its body crosses the wire once.
    EXPECT_EQ(run(client.request(Method::Post, "/x", "a=1", form(), 5s)).value_or(""), "in");
    EXPECT_EQ(run(client.request(Method::Get, "/y", "", std::nullopt, 5s)).value_or(""), "in");
    // Neither /x nor /y shows up twice: a learnt login is used for later requests without being
    // refused first.
    EXPECT_EQ(targets(server),
              (std::vector<std::string>{"POST /export/status", "POST /x", "GET /y"}));
    EXPECT_EQ(server.requests()[1].header("Authorization"), expected);
    EXPECT_EQ(server.requests()[2].header("Authorization"), expected);
    EXPECT_TRUE((*xpico::LoginAccess::login(client))->is<xpico::Login::Basic>());
}

TEST(XpicoClient, BasicLoginLearntFromARequestWithoutBody) {
    const auto expected = "Basic " + digest::base64("admin:" + std::string(PASSWORD));
    // A 401 that names no scheme is taken as a call for Basic.
    HttpTestServer server([&](const HttpRequest& r) {
        if (r.header("Authorization") == expected) {
            return Answer::reply(200, "in");
        }
        return Answer::reply(401, "");  // no WWW-Authenticate at all
    });
    const auto client = client_for(server);
    // A request without a body is not probed for. It goes out bare, the 401 teaches the login, and
    // the same request is sent again. The caller sees just the second reply.
    const auto reply = run(client.exchange(Method::Get, "/x", "", std::nullopt, 5s));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->text, "in");
    EXPECT_EQ(targets(server), (std::vector<std::string>{"GET /x", "GET /x"}));
    EXPECT_FALSE(server.requests()[0].header("Authorization"));
}

TEST(XpicoClient, DefaultPasswordGoesOutOnlyInTheLogin) {
    // Any credentials will do here. Which ones were sent is checked afterwards on the last
    // request.
    HttpTestServer server([](const HttpRequest& r) {
        if (r.header("Authorization")) {
            return Answer::reply(200, "in");
        }
        return Answer::reply(401, "", {{"WWW-Authenticate", "Basic realm=\"m\""}});
    });
    // A client made the way callers make one for a real unit, pointed at the test server.
    const auto client = XpicoClient::with_credentials(
        asio::ip::make_address("127.0.0.1"), server.port(), std::string(xpico::DEFAULT_USER),
        std::string(xpico::DEFAULT_PASSWORD));
    // Capture begins before the request, so the lines about the probe and the learnt login are
    // searched for the password too.
    LogCapture logs(xpico_filter(), LEVEL_AND_TEXT);
    EXPECT_EQ(outcome(run(client.request(Method::Post, "/x", "a=1", form(), 5s))), "ok");
    EXPECT_EQ(server.requests().back().header("Authorization"),
              "Basic " + digest::base64("admin:" + std::string(xpico::DEFAULT_PASSWORD)));
    EXPECT_EQ(logs.text().find(xpico::DEFAULT_PASSWORD), std::string::npos);
}

TEST(XpicoClient, DigestLogin) {
    struct Row {
        std::string what;
        DigestModule module;
    };
    using A = digest::Algorithm;
    // Each row states the challenge twice: as the text the client reads and as the settings the
    // module checks with. The two must say the same, or accepts refuses a right answer. The row
    // offering auth,auth-int expects auth-int, and the one without an algorithm name expects MD5.
    const Row rows[] = {
        {"MD5 without qop", {R"(Digest realm="module", nonce="n0nce")", A::Md5, false, ""}},
        {"MD5 auth",
         {R"(Digest realm="module", nonce="n0nce", qop="auth")", A::Md5, false, "auth"}},
        {"MD5 auth-int preferred",
         {R"(Digest realm="module", nonce="n0nce", qop="auth,auth-int", opaque="op")", A::Md5,
          false, "auth-int"}},
        {"MD5-sess auth",
         {R"(Digest realm="module", nonce="n0nce", qop="auth", algorithm=MD5-sess)", A::Md5, true,
          "auth"}},
        {"SHA-256 auth",
         {R"(Digest realm="module", nonce="n0nce", qop="auth", algorithm=SHA-256)", A::Sha256,
          false, "auth"}},
        {"SHA-256 auth-int",
         {R"(Digest realm="module", nonce="n0nce", qop="auth-int", algorithm=SHA-256)", A::Sha256,
          false, "auth-int"}},
        {"SHA-256-sess auth-int",
         {R"(Digest realm="module", nonce="n0nce", qop="auth-int", algorithm=SHA-256-sess)",
          A::Sha256, true, "auth-int"}},
        {"SHA-512-256 without qop",
         {R"(Digest realm="module", nonce="n0nce", algorithm=SHA-512-256)", A::Sha512_256, false,
          ""}},
        {"SHA-512-256 auth",
         {R"(Digest realm="module", nonce="n0nce", qop="auth", algorithm=SHA-512-256)",
          A::Sha512_256, false, "auth"}},
        {"SHA-512-256-sess auth-int",
         {R"(Digest realm="module", nonce="n0nce", qop="auth-int", algorithm=SHA-512-256-sess)",
          A::Sha512_256, true, "auth-int"}},
        {"capitals and leading blanks",
         {R"(   DIGEST realm="module", nonce="n0nce", qop="auth")", A::Md5, false, "auth"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto& module = row.module;
        // The probe is refused whatever it carries, so the challenge always comes from it. The
        // handler keeps references to the row, which outlives the server made in this round.
        HttpTestServer server([&](const HttpRequest& r) {
            if (r.target != "/export/status" && module.accepts(r)) {
                return Answer::reply(200, "in:" + r.target);
            }
            // Basic is offered first and Digest second, so a client that simply took the first
            // header would fail every row.
            return Answer::reply(401, "",
                                 {{"WWW-Authenticate", "Basic realm=\"x\""},
                                  {"WWW-Authenticate", module.challenge}});
        });
        const auto client = client_for(server);
        // bodies of the POST requests are hashed under auth-int
        EXPECT_EQ(
            outcome(run(client.request(Method::Post, "/import/config", "a=1&b=2", form(), 5s))),
            "ok");
        // The second request reuses the nonce from the probe's challenge. It has to be accepted
        // with a higher count, without a new 401.
        EXPECT_EQ(outcome(run(client.request(Method::Put, "/fs/config.xml", "<xml/>", form(), 5s))),
                  "ok");
        EXPECT_EQ(outcome(run(client.request(Method::Get, "/ajax/x", "", std::nullopt, 5s))), "ok");
        const auto requests = server.requests();
        // No target appears twice, which shows that each computed answer was right at the first
        // try.
        ASSERT_EQ(targets(server),
                  (std::vector<std::string>{"POST /export/status", "POST /import/config",
                                            "PUT /fs/config.xml", "GET /ajax/x"}));
        // The RFC 2069 form knows no nonce count or cnonce, so these checks apply to rows with a
        // qop. The count goes up by one per request under the same nonce and is written with eight
        // digits.
        if (!module.qop.empty()) {
            EXPECT_EQ(nc_of(requests[1]), "00000001");
            EXPECT_EQ(nc_of(requests[2]), "00000002");
            EXPECT_EQ(nc_of(requests[3]), "00000003");
            const auto cnonce = [](const HttpRequest& r) {
                return auth_params(*r.header("Authorization"))["cnonce"];
            };
            // The cnonce is 32 characters long and made anew for each request.
            EXPECT_EQ(cnonce(requests[1]).size(), 32u);
            EXPECT_NE(cnonce(requests[1]), cnonce(requests[2]));
        }
        // The one row whose challenge has an opaque value, which the client must hand back
        // unchanged.
        if (row.what == "MD5 auth-int preferred") {
            EXPECT_EQ(auth_params(*requests[1].header("Authorization"))["opaque"], "op");
        }
    }
}

TEST(XpicoClient, NewChallengeAfterALearntLogin) {
    // Shared with the handler, which changes it during the run. It is declared before the server
    // so that it outlives it.
    DigestModule module{R"(Digest realm="module", nonce="first", qop="auth")",
                        digest::Algorithm::Md5, false, "auth", "first"};
    // Counts accepted requests only. The bare first request leaves it at 0, so the nonce changes
    // when the fourth request arrives.
    int answered = 0;
    HttpTestServer server([&](const HttpRequest& r) {
        // After two good answers the module moves on to a new nonce.
        if (answered == 2 && module.nonce == "first") {
            module.nonce = "second";
            module.challenge = R"(Digest realm="module", nonce="second", qop="auth", stale=true)";
        }
        if (module.accepts(r)) {
            ++answered;
            return Answer::reply(200, "ok");
        }
        return Answer::reply(401, "", {{"WWW-Authenticate", module.challenge}});
    });
    const auto client = client_for(server);
    // Four calls lead to six requests. The first call takes two, as it learns the login; the
    // second takes one; the third takes two, as its nonce has gone out of use; the fourth takes
    // one. The caller sees success each time.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(outcome(run(client.request(Method::Get, "/s", "", std::nullopt, 5s))), "ok") << i;
    }
    const auto requests = server.requests();
    std::vector<std::string> counts;
    for (const auto& r : requests) {
        counts.push_back(nc_of(r));
    }
    // learnt, two answers, refused, the new nonce counted from 1 again
    EXPECT_EQ(counts, (std::vector<std::string>{"", "00000001", "00000002", "00000003", "00000001",
                                                "00000002"}));
    // Index 4 is the repeat of the refused request, already answering the new challenge.
    EXPECT_EQ(auth_params(*requests[4].header("Authorization"))["nonce"], "second");
}

TEST(XpicoClient, SecondRefusalIsTheResult) {
    // Refuses everything, with or without credentials, so a client without a bound on its repeats
    // would never finish.
    HttpTestServer server([](const HttpRequest&) {
        return Answer::reply(401, "<html><body><h1>401 Unauthorized</h1></body></html>",
                             {{"WWW-Authenticate", "Basic realm=\"m\""}});
    });
    const auto client = client_for(server);
    // Goes out bare, then once more with credentials. The second 401 is handed back as an ordinary
    // reply, because exchange does not judge the status.
    const auto reply =
        run(client.exchange(Method::Get, "/ajax/fs/config.xml", "", std::nullopt, 5s));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(server.requests().size(), 2u);

    // The login is known by now, yet a refusal still leads to one more try, since the challenge
    // may have changed. That makes four requests in all.
    const auto refused =
        run(client.request(Method::Get, "/ajax/fs/config.xml", "", std::nullopt, 5s));
    ASSERT_FALSE(refused);
    // The page's text is the same as the status text, so it is not repeated at the end of the
    // message.
    EXPECT_EQ(message(refused.error()), "HTTP: GET /ajax/fs/config.xml: 401 Unauthorized");
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(XpicoClient, RememberLogin) {
    struct Row {
        std::string what;
        std::vector<std::string> values;
        std::string expected;  // "Basic", "Digest <nonce>" or the error message
    };
    // Values are looked at in order. Those that are not Digest or hold bytes that cannot be read
    // are passed over, and with none left the result is Basic. The first readable Digest value
    // decides: if it is malformed the whole call fails, even when a good one follows.
    const Row rows[] = {
        {"no header", {}, "Basic"},
        {"Basic only", {"Basic realm=\"m\""}, "Basic"},
        {"another scheme", {"Negotiate abc"}, "Basic"},
        {"Basic then Digest",
         {"Basic realm=\"m\"", "Digest realm=\"r\", nonce=\"n1\""},
         "Digest n1"},
        {"first Digest wins",
         {"Digest realm=\"r\", nonce=\"n1\"", "Digest realm=\"r\", nonce=\"n2\""},
         "Digest n1"},
        {"capitals", {"DIGEST realm=\"r\", nonce=\"n1\""}, "Digest n1"},
        {"leading blanks", {" \t Digest realm=\"r\", nonce=\"n1\""}, "Digest n1"},
        {"tab inside", {"Digest\trealm=\"a\tb\",\tnonce=\"n1\""}, "Digest n1"},
        {"non-ASCII byte skipped", {"Digest realm=\"caf\xC3\xA9\", nonce=\"n1\""}, "Basic"},
        {"control byte skipped",
         {"Digest realm=\"r\x01\", nonce=\"n1\"", "Digest realm=\"r\", nonce=\"n2\""},
         "Digest n2"},
        {"too short", {"dig", "Diges"}, "Basic"},
        {"no nonce",
         {"Digest realm=\"r\"", "Digest realm=\"r\", nonce=\"n2\""},
         "HTTP: bad digest challenge \"Digest realm=\\\"r\\\"\": the challenge has no nonce"},
        {"a tab in the quoted value",
         {"Digest\trealm=\"r\""},
         "HTTP: bad digest challenge \"Digest\\trealm=\\\"r\\\"\": the challenge has no nonce"},
        {"seventh byte is not looked at",
         {"Digestive biscuit"},
         "HTTP: bad digest challenge \"Digestive biscuit\": expected a blank after the scheme "
         "name"},
        {"unknown algorithm",
         {"Digest nonce=\"n\", algorithm=SHA-1"},
         "HTTP: bad digest challenge \"Digest nonce=\\\"n\\\", algorithm=SHA-1\": unsupported "
         "algorithm \"SHA-1\""},
    };
    for (const auto& row : rows) {
        // Nothing is sent, so no server is needed. The login is set to Open first because no row
        // expects it: a call that changed nothing would leave the result empty and match no row.
        const auto client =
            XpicoClient::with_credentials(asio::ip::make_address("127.0.0.1"), 80, "admin", "pw");
        *xpico::LoginAccess::login(client) = xpico::Login{xpico::Login::Open{}};
        const auto learnt = xpico::LoginAccess::remember_login(client, row.values);
        std::string got;
        if (!learnt) {
            got = learnt.error().message();
            // a failure leaves the login as it was
            EXPECT_TRUE((*xpico::LoginAccess::login(client))->is<xpico::Login::Open>()) << row.what;
        } else if (const auto* d =
                       (*xpico::LoginAccess::login(client))->get<xpico::Login::Digest>()) {
            got = "Digest " + d->challenge.nonce;
            // A learnt challenge starts at 0, so the first request answering it carries 00000001.
            EXPECT_EQ(d->nonce_count, 0u);
        } else if ((*xpico::LoginAccess::login(client))->is<xpico::Login::Basic>()) {
            got = "Basic";
        }
        EXPECT_EQ(got, row.expected) << row.what;
    }
}

TEST(XpicoClient, BadChallengeFailsTheExchange) {
    HttpTestServer server([](const HttpRequest&) {
        return Answer::reply(401, "", {{"WWW-Authenticate", "Digest realm=\"r\""}});
    });
    const auto client = client_for(server);
    // The probe's 401 cannot be understood, so the call ends there with the parser's complaint,
    // and the form data stays unsent.
    const auto reply = run(client.request(Method::Post, "/x", "a=1", form(), 5s));
    ASSERT_FALSE(reply);
    EXPECT_EQ(message(reply.error()),
              "HTTP: bad digest challenge \"Digest realm=\\\"r\\\"\": the challenge has no nonce");
    // the probe alone: nothing was sent with a login nobody knows
    EXPECT_EQ(targets(server), (std::vector<std::string>{"POST /export/status"}));
    // The failure is not remembered as a login, so a later request starts from the beginning.
    EXPECT_FALSE(xpico::LoginAccess::login(client)->has_value());

    // Without a body there is no probe. The request itself gets the unreadable challenge and is
    // not repeated, which adds just one request to the count.
    const auto get = run(client.request(Method::Get, "/y", "", std::nullopt, 5s));
    ASSERT_FALSE(get);
    EXPECT_TRUE(message(get.error()).starts_with("HTTP: bad digest challenge"))
        << message(get.error());
    EXPECT_EQ(server.requests().size(), 2u);
}

// --- unsuccessful replies ---

TEST(XpicoClient, StatusErrors) {
    struct Row {
        unsigned status;
        std::string body;
        std::string expected;
    };
    // The page's text follows the status unless it is blank or says the same as the status, as in
    // 404 Not Found. A title of Not Found alone does differ and is added. Entities are decoded
    // once, and a redirect such as 302 is reported and not followed.
    const Row rows[] = {
        {404, "<html><head><title></title></head><body><h1>Not Found</h1></body></html>",
         "HTTP: GET /x: 404 Not Found: Not Found"},
        {404, "<html><body>404 Not Found</body></html>", "HTTP: GET /x: 404 Not Found"},
        {404, "", "HTTP: GET /x: 404 Not Found"},
        {599, "", "HTTP: GET /x: 599 <unknown status code>"},
        {500, "<p>a &amp;lt; b</p>", "HTTP: GET /x: 500 Internal Server Error: a &lt; b"},
        {302, "moved", "HTTP: GET /x: 302 Found: moved"},
        {403, "\n\n   \n", "HTTP: GET /x: 403 Forbidden"},
    };
    for (const auto& row : rows) {
        HttpTestServer server(
            [&](const HttpRequest&) { return Answer::reply(row.status, row.body); });
        const auto client = client_for(server);
        // request turns an unsuccessful status into an Http error, while exchange below returns
        // the same reply with its body untouched.
        const auto reply = run(client.request(Method::Get, "/x", "", std::nullopt, 5s));
        ASSERT_FALSE(reply) << row.status;
        EXPECT_TRUE(reply.error().is<Error::Http>());
        EXPECT_EQ(message(reply.error()), row.expected);

        // exchange gives any status as a result
        const auto exchanged = run(client.exchange(Method::Get, "/x", "", std::nullopt, 5s));
        ASSERT_TRUE(exchanged);
        EXPECT_EQ(exchanged->status, row.status);
        EXPECT_EQ(exchanged->text, row.body);
    }
}

TEST(XpicoClient, PageText) {
    // Exactly the length limit: 200 characters pass uncut, and one more brings the ellipsis.
    const std::string two_hundred(200, 'x');
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},
        {"<html><body><h1>Not Found</h1><p>No  such\n page.</p></body></html>",
         "Not Found No such page."},
        {"a > b", "a > b"},
        {"before <unclosed tag", "before"},
        {"&amp;lt;", "&lt;"},
        {"&lt;&gt;&quot;&amp;", "<>\"&"},
        {"&apos; &#65;", "&apos; &#65;"},
        {"<<a>b", "b"},
        {"a<br>b", "a b"},
        {"\xE3\x80\x80wide\xC2\xA0space\xE3\x80\x80", "wide space"},
        {two_hundred, two_hundred},
        {two_hundred + "y", two_hundred + "\u2026"},
        {std::string(199, 'x') + "\xC3\xA9\xC3\xA9", std::string(199, 'x') + "\xC3\xA9\u2026"},
        // What would drive the terminal the message is printed on, and what is no text at all.
        {"bad\x1B[31mred\x07 \x7F", "bad\\u{1b}[31mred\\u{7} \\u{7f}"},
        {"C1 \xC2\x9B"
         "2J",
         "C1 \\u{9b}2J"},
        {"&lt;\x1B&gt;", "<\\u{1b}>"},
        {"stray \xFF byte", "stray \xEF\xBF\xBD byte"},
        // Written out before the cut, which keeps no half of one.
        {std::string(199, 'x') + "\x1B\x1B", std::string(199, 'x') + "\u2026"},
        {std::string(190, 'x') + "\x1B\x1B", std::string(190, 'x') + "\\u{1b}\u2026"},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(xpico::page_text(text), expected) << text;
    }
    // The number is padded to three digits, so 0 becomes 000, and a code without a known name gets
    // a placeholder.
    EXPECT_EQ(xpico::status_text(404), "404 Not Found");
    EXPECT_EQ(xpico::status_text(401), "401 Unauthorized");
    EXPECT_EQ(xpico::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(xpico::status_text(0), "000 <unknown status code>");
}

TEST(XpicoClient, SilentModuleTimesOut) {
    HttpTestServer server([](const HttpRequest&) { return Answer::silent(); });
    const auto client = client_for(server);
    // Connecting works here, so the time runs out while waiting for the reply. The message names
    // that step along with the URL.
    const auto reply = run(client.request(Method::Get, "/x", "", std::nullopt, 300ms));
    ASSERT_FALSE(reply);
    ASSERT_TRUE(reply.error().is<Error::Timeout>()) << message(reply.error());
    EXPECT_EQ(message(reply.error()),
              fmt::format("timed out waiting for HTTP response (reading the reply from "
                          "http://127.0.0.1:{}/x: operation timed out)",
                          server.port()));
}

TEST(XpicoClient, BodyThatStopsComingTimesOut) {
    // Announces 100 bytes and delivers 9, so the body stays incomplete.
    HttpTestServer server([](const HttpRequest&) {
        return Answer::stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    });
    const auto client = client_for(server);
    // The head arrives in time, but the limit covers the body as well. This is a Timeout, unlike a
    // body cut off by a closed connection, which is reported as a reading error.
    const auto reply = run(client.request(Method::Get, "/x", "", std::nullopt, 300ms));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is<Error::Timeout>()) << message(reply.error());
}

TEST(XpicoClient, ProbeTimeOutEndsTheExchange) {
    HttpTestServer server([](const HttpRequest&) { return Answer::silent(); });
    xpico::XpicoOptions options;
    // Sets the probe's own limit. The caller's 5 seconds do not apply to it, so the test ends
    // after about 300 milliseconds.
    options.export_timeout = 300ms;
    const auto client = client_for(server, options);
    const auto reply = run(client.request(Method::Post, "/x", "a=1", form(), 5s));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is<Error::Timeout>()) << message(reply.error());
    // Without an answer to the probe the login is still unknown, so /x is never sent.
    EXPECT_EQ(targets(server), (std::vector<std::string>{"POST /export/status"}));
}

TEST(XpicoClient, CallerTimeLimitDropsTheRequest) {
    using namespace asio::experimental::awaitable_operators;
    HttpTestServer server([](const HttpRequest& r) {
        return r.target == "/slow" ? Answer::silent() : Answer::reply(200, "fast");
    });
    const auto client = client_for(server);
    // The captured references live in the lambda object and not in the coroutine's frame. It
    // therefore needs a name that lasts until run has finished; a temporary would be gone while
    // the coroutine still used it.
    const auto limited = [&]() -> asio::awaitable<std::string> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 100ms);
        // The request's own deadline is far beyond the bound of this run: only the caller's
        // limit can end it in time.
        const auto first = co_await (client.request(Method::Get, "/slow", "", std::nullopt, 120s) ||
                                     limit.async_wait(asio::use_awaitable));
        // The operator returns the result of whichever side finishes first and cancels the other.
        // Index 1 is the timer, so anything else means the request was not the one dropped.
        if (first.index() != 1) {
            co_return "the request ended first";
        }
        // Uses the same client again, to show that a request dropped halfway leaves it fit for the
        // next one.
        const auto second = co_await client.request(Method::Get, "/fast", "", std::nullopt, 5s);
        co_return second.value_or("(failed)");
    };
    // The bound of 30 seconds lies between the caller's 100 milliseconds and the request's 120
    // seconds, so a cancellation that failed would show as a failed run instead of a long wait.
    EXPECT_EQ(run(limited(), 30s), "fast");
}

TEST(XpicoClient, ConnectionRefused) {
    const auto port = kavrel::test::refusing_port();
    const auto client =
        XpicoClient::with_credentials(asio::ip::make_address("127.0.0.1"), port, "admin", "pw");
    // The refusal comes at once and well within the limit, so it is an Http error and not a
    // Timeout.
    const auto reply = run(client.request(Method::Get, "/x", "", std::nullopt, 5s));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is<Error::Http>());
    // The message says connecting, where faults after that step say reading the reply.
    EXPECT_EQ(message(reply.error()),
              fmt::format("HTTP: connecting to http://127.0.0.1:{}/x: Connection refused", port));
}

TEST(XpicoClient, UnexpectedReplies) {
    struct Row {
        std::string what;
        Answer answer;
        std::string expected;  // "ok:" and the text, or the start of the error's message
    };
    // Longer than the body limit of 4096 set below. In the chunked row its size is written in
    // hexadecimal: 1388 is 5000.
    const std::string big(5000, 'b');
    // The expected start tells which step failed. An unreadable WWW-Authenticate value gets its
    // own message, while a bad byte in another header counts as a fault in reading the reply.
    // Among the accepted rows, an interim 100 is skipped, and each invalid UTF-8 byte becomes one
    // replacement character, so the text can be longer than the body.
    const Row rows[] = {
        {"not HTTP", Answer::raw("SSH-2.0-dropbear\r\n\r\n"), "HTTP: reading the reply from"},
        {"closed without a word", Answer::close(), "HTTP: reading the reply from"},
        {"cut-off body", Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"),
         "HTTP: reading the reply from"},
        {"huge announced body",
         Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\nxx"),
         "HTTP: reading the reply from"},
        {"body until close beyond the limit", Answer::raw("HTTP/1.1 200 OK\r\n\r\n" + big),
         "HTTP: reading the reply from"},
        {"chunked body beyond the limit",
         Answer::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big +
                     "\r\n0\r\n\r\n"),
         "HTTP: reading the reply from"},
        {"control byte in a header value",
         Answer::raw("HTTP/1.1 200 OK\r\nX-Bad: a\x01z\r\nContent-Length: 2\r\n\r\nok"),
         "HTTP: reading the reply from"},
        {"control byte in the login challenge",
         Answer::raw("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\x01\", "
                     "nonce=\"n\"\r\nContent-Length: 0\r\n\r\n"),
         "HTTP: could not read the login challenge from http://127.0.0.1:"},
        {"stray carriage return in the login challenge",
         Answer::raw("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nwww-authenticate: "
                     "Digest\rnonce=\"n\"\r\n\r\n"),
         "HTTP: could not read the login challenge from http://127.0.0.1:"},
        {"control byte in a header after the login challenge",
         Answer::raw("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\nX-Bad: a\x01z\r\n"
                     "Content-Length: 0\r\n\r\n"),
         "HTTP: reading the reply from"},
        {"huge header",
         Answer::raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'h') +
                     "\r\nContent-Length: 2\r\n\r\nok"),
         "HTTP: reading the reply from"},
        {"four-digit status", Answer::raw("HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok"),
         "HTTP: reading the reply from"},
        {"bad chunk", Answer::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
         "HTTP: reading the reply from"},
        // what a module may send and is fine
        {"body until close", Answer::raw("HTTP/1.1 200 OK\r\n\r\nall of it"), "ok:all of it"},
        {"chunked",
         Answer::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
         "ok:abcde"},
        {"interim reply first",
         Answer::raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         "ok:ok"},
        {"invalid UTF-8", Answer::raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\na\xFF\xC3z"),
         "ok:a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"HTTP/1.0", Answer::raw("HTTP/1.0 200 OK\r\n\r\nold"), "ok:old"},
        {"obs-text in a header",
         Answer::raw("HTTP/1.1 200 OK\r\nX-Name: caf\xC3\xA9\r\n"
                     "Content-Length: 2\r\n\r\nok"),
         "ok:ok"},
    };
    for (const auto& row : rows) {
        HttpTestServer server([&](const HttpRequest&) { return row.answer; });
        xpico::XpicoOptions options;
        // Low enough for a reply of 5000 bytes to go over it, whether the body is chunked or ends
        // with the connection.
        options.body_limit = 4096;
        const auto client = client_for(server, options);
        const auto reply = run(client.request(Method::Get, "/x", "", std::nullopt, 5s));
        // The prefix of the expected text picks the branch. The error is read only when the
        // assertion fails, so a good reply is never asked for one.
        if (row.expected.starts_with("ok:")) {
            ASSERT_TRUE(reply) << row.what << ": " << message(reply.error());
            EXPECT_EQ("ok:" + *reply, row.expected) << row.what;
        } else {
            ASSERT_FALSE(reply) << row.what;
            // Only the start is compared, because the rest holds the server's port and the cause.
            EXPECT_TRUE(message(reply.error()).starts_with(row.expected))
                << row.what << ": " << message(reply.error());
        }
    }
}

TEST(XpicoClient, RefusedHeaderValuesAreNotSent) {
    HttpTestServer server([](const HttpRequest&) { return Answer::reply(200, "ok"); });
    const auto client = client_for(server);
    struct Row {
        std::string path;
        std::optional<std::string> content_type;
        std::string expected;
    };
    // A path has to begin with a slash and hold no blank or line break. A line break in either
    // value would end its line and start a header of its own. The length 3 is needed for the value
    // with a zero byte, which a plain literal would cut off after the a.
    const Row rows[] = {
        {"/x", "text/plain\r\nX-Injected: 1", "invalid Content-Type header value"},
        {"/x", std::string("a\0b", 3), "invalid Content-Type header value"},
        {"/x y", std::nullopt, "invalid path"},
        {"/x\r\nHost: other", std::nullopt, "invalid path"},
        {"x", std::nullopt, "invalid path"},
    };
    for (const auto& row : rows) {
        const auto reply = run(client.request(Method::Get, row.path, "", row.content_type, 5s));
        ASSERT_FALSE(reply) << row.path;
        // Only the end of the message is compared, which names the part that was refused.
        EXPECT_TRUE(message(reply.error()).ends_with(row.expected)) << message(reply.error());
    }
    // Counted after all rows: the values are checked before a connection is opened, so the server
    // was not even contacted.
    EXPECT_EQ(server.connections(), 0u);
}

// --- what reaches the log ---

TEST(XpicoClient, LogLines) {
    // Digest is used so that the log could contain a computed response, which is searched for
    // below.
    DigestModule module{R"(Digest realm="module", nonce="n0nce", qop="auth")",
                        digest::Algorithm::Md5, false, "auth"};
    HttpTestServer server([&](const HttpRequest& r) {
        if (module.accepts(r)) {
            return Answer::reply(200, "<r/>");
        }
        return Answer::reply(401, "", {{"WWW-Authenticate", module.challenge}});
    });
    const auto client = client_for(server);
    LogCapture logs(xpico_filter(), LEVEL_AND_TEXT);
    // These passwords travel in the body of the import request, so they would turn up if bodies
    // were logged.
    std::vector<xpico::WlanNetwork> networks{xpico::WlanNetwork::wpa2("Office", "office-pass-1")};
    xpico::AccessPointSettings ap{std::nullopt, std::string("ap-pass-123")};
    // Leads to the probe, which teaches the login, and then to the import. The following config
    // call reads the settings with the login already known.
    EXPECT_EQ(outcome(run(client.configure(networks, ap))), "ok");
    EXPECT_EQ(outcome(run(client.config())), "ok");

    const auto base = fmt::format("http://127.0.0.1:{}", server.port());
    // The line for a request gives the full URL, while the line for its reply gives the method,
    // the path and the status.
    EXPECT_TRUE(logs.has("debug POST " + base + "/export/status"));
    EXPECT_TRUE(logs.has("debug the module asks for Digest credentials"));
    EXPECT_TRUE(logs.has("debug POST " + base + "/import/config"));
    EXPECT_TRUE(logs.has("debug POST /import/config: 200 OK"));
    EXPECT_TRUE(logs.has("debug GET /ajax/fs/config.xml: 200 OK"));
    const auto text = logs.text();
    // The header name and response= stand for the login header as a whole: its values change from
    // run to run, but these two words would show that it was logged.
    for (const auto& secret :
         {std::string(PASSWORD), std::string("office-pass-1"), std::string("ap-pass-123"),
          std::string("Authorization"), std::string("response=")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    }
}

TEST(XpicoClient, ResendIsLogged) {
    // The challenge is the bare word Basic without a realm, which is enough for the client to
    // learn the scheme.
    HttpTestServer server([](const HttpRequest& r) {
        return r.header("Authorization") ? Answer::reply(200, "")
                                         : Answer::reply(401, "", {{"WWW-Authenticate", "Basic"}});
    });
    const auto client = client_for(server);
    LogCapture logs(xpico_filter(), LEVEL_AND_TEXT);
    // A request without a body on a new client, so it is refused once and sent again. A request
    // with a body would have probed and not needed the repeat.
    EXPECT_EQ(outcome(run(client.request(Method::Get, "/x", "", std::nullopt, 5s))), "ok");
    EXPECT_TRUE(logs.has("debug the module asks for Basic credentials")) << logs.text();
    EXPECT_TRUE(
        logs.has("debug GET /x: the module asked for the login; sending it again with credentials"))
        << logs.text();
    EXPECT_TRUE(logs.has("debug GET /x: 200 OK"));
    EXPECT_EQ(logs.text().find(PASSWORD), std::string::npos);
    // Base64 only encodes the password and can be turned back, so the encoded form must stay out
    // of the log as well.
    EXPECT_EQ(logs.text().find(digest::base64("admin:" + std::string(PASSWORD))),
              std::string::npos);
}

}  // namespace
