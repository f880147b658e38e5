// Any WWW-Authenticate value is either refused with a description or parsed into a challenge
// that the client can answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "client/xpico.hpp"
#include "client/xpico/login.hpp"

namespace xpico = kavrel::client::xpico;

// Each input takes two routes: straight through the digest functions, then through a client's
// login handling. Bad input must end in a refusal, so an abort means that parsing and answering
// disagree.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const auto challenge = xpico::digest::parse_challenge(value);
    if (challenge) {
        xpico::digest::Request request;
        request.user = "admin";
        request.password = "pw";
        request.method = "POST";
        request.uri = "/import/config";
        request.body = value;
        request.cnonce = "0123456789abcdef0123456789abcdef";
        // Apart from the body, which is the input itself, the request is fixed, so a failure here
        // points to a challenge that parsed but cannot be answered.
        if (!xpico::digest::answer(*challenge, request)) {
            std::abort();
        }
    } else if (challenge.error().empty()) {
        std::abort();
    }

    // Built once and used for every later input in the process.
    static const auto client = xpico::XpicoClient::with_credentials(
        boost::asio::ip::make_address("127.0.0.1"), 80, "admin", "pw");
    const auto learnt = xpico::LoginAccess::remember_login(client, {value});
    if (learnt) {
        // Once the client has accepted the header, credentials made from that same header must
        // succeed.
        const auto authorization =
            xpico::LoginAccess::credentials(client, xpico::Method::Get, "/x", value);
        if (!authorization) {
            std::abort();
        }
    }
    return 0;
}
