// HTTP Basic and Digest access authentication (RFC 7616) for the Wi-Fi module client, over
// OpenSSL's hashes and random numbers. Failures are descriptions for the caller to wrap.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::client::xpico::digest {

enum class Algorithm : std::uint8_t { Md5, Sha256, Sha512_256 };

// A parsed "Digest" challenge of a WWW-Authenticate header.
struct Challenge {
    std::string realm;  // empty when the module sent none
    std::string nonce;
    std::optional<std::string> opaque;
    Algorithm algorithm = Algorithm::Md5;
    bool session = false;          // the "-sess" form
    bool algorithm_named = false;  // the challenge carried an algorithm parameter
    bool qop_given = false;        // the challenge carried a qop parameter
    bool qop_auth = false;
    bool qop_auth_int = false;
    bool userhash = false;
    bool utf8 = false;  // charset=UTF-8

    friend bool operator==(const Challenge&, const Challenge&) = default;
};

// Parses a whole header value that begins (after optional white space) with the scheme
// name "Digest" in any letter case. Parameters of a second challenge in the same value are
// not read.
std::expected<Challenge, std::string> parse_challenge(std::string_view header_value);

// What one answer is made of besides the challenge.
struct Request {
    std::string_view user;
    std::string_view password;
    std::string_view method;
    std::string_view uri;
    std::string_view body;  // hashed under qop "auth-int"
    std::uint32_t nonce_count = 1;
    std::string_view cnonce;
};

// The Authorization value that answers the challenge: "Digest username=..., response=...".
std::expected<std::string, std::string> answer(const Challenge& challenge, const Request& request);

// A fresh client nonce: 16 random bytes as 32 lower-case hex digits.
std::expected<std::string, std::string> make_cnonce();

// The digest of the data as lower-case hex digits.
std::expected<std::string, std::string> hex_hash(Algorithm algorithm, std::string_view data);

// "MD5", "SHA-256", "SHA-512-256", with "-sess" when `session`.
std::string algorithm_name(Algorithm algorithm, bool session);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(std::string_view bytes);

// "Basic " and the Base64 of user, colon, password.
std::string basic_credentials(std::string_view user, std::string_view password);

}  // namespace kavrel::client::xpico::digest
