/*
 * Turns a module's Digest challenge into the Authorization value for one request, and builds Basic
 * values, which need no challenge. parse_challenge splits the header value with parse_params and
 * settles algorithm, qop and flags, so answer works from those fields and never reads header text
 * again. answer hashes through hex_hash and needs a client nonce whenever a qop was offered;
 * make_cnonce can supply one. No state is kept between calls, so the nonce count has to come from
 * the caller. Failures are returned as message text.
 */
#include "client/xpico/digest.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "client/text.hpp"

namespace kavrel::client::xpico::digest {

namespace {

using Failure = std::unexpected<std::string>;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The characters of an HTTP token. "=", "," and blanks are not among them, which is what ends a
// parameter name in parse_params.
bool is_tchar(char c) {
    static constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           SPECIALS.find(c) != std::string_view::npos;
}

struct AlgorithmName {
    std::string_view name;  // lower case
    Algorithm algorithm;
    bool session;
};

// Matched whole against the lower-cased name, so "SHA-256-sess" gives Sha256 with session set. A
// further Algorithm needs its case in evp_md and algorithm_name too.
constexpr std::array<AlgorithmName, 6> ALGORITHMS{{
    {"md5", Algorithm::Md5, false},
    {"md5-sess", Algorithm::Md5, true},
    {"sha-256", Algorithm::Sha256, false},
    {"sha-256-sess", Algorithm::Sha256, true},
    {"sha-512-256", Algorithm::Sha512_256, false},
    {"sha-512-256-sess", Algorithm::Sha512_256, true},
}};

// Reads the auth-params that follow the scheme name. Lenient where modules are known to be
// sloppy: empty list elements, and unquoted values that are not strictly tokens.
std::expected<std::map<std::string, std::string>, std::string> parse_params(std::string_view text,
                                                                            std::size_t pos) {
    std::map<std::string, std::string> params;
    // Returns the new position and leaves pos alone, so the loop can look past blanks before it
    // commits to them.
    const auto skip_blanks = [&](std::size_t p) {
        while (p < text.size() && is_blank(text[p])) {
            ++p;
        }
        return p;
    };
    // Each pass reads one name and value and leaves pos at a comma or at the end. A name takes at
    // least one character, so every pass moves forward.
    for (;;) {
        while (pos < text.size() && (is_blank(text[pos]) || text[pos] == ',')) {
            ++pos;
        }
        if (pos >= text.size()) {
            break;
        }
        const auto name_start = pos;
        while (pos < text.size() && is_tchar(text[pos])) {
            ++pos;
        }
        if (pos == name_start) {
            return Failure(
                fmt::format("unexpected {} at byte {}", quoted(text.substr(pos, 1)), pos));
        }
        const auto name = ascii_lower(text.substr(name_start, pos - name_start));
        // Looks for the "=" without moving pos. In `Digest nonce="x", Basic realm="y"` the name
        // "basic" is followed by "r", not "=", so reading stops there and the parameters found so
        // far stand.
        const auto after_name = skip_blanks(pos);
        if (after_name >= text.size() || text[after_name] != '=') {
            if (params.empty()) {
                return Failure(fmt::format("expected \"=\" after {}", quoted(excerpt(name))));
            }
            break;  // the scheme name of a further challenge in the same value
        }
        pos = skip_blanks(after_name + 1);
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < text.size()) {
                const char c = text[pos++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next character literal, so `a\"b` gives `a"b` and the
                // quote does not close the value. A backslash as the very last byte is kept, and
                // the value then fails as unterminated.
                if (c == '\\' && pos < text.size()) {
                    value += text[pos++];
                } else {
                    value += c;
                }
            }
            if (!closed) {
                return Failure(
                    fmt::format("unterminated quoted value of {}", quoted(excerpt(name))));
            }
        } else {
            // An unquoted value runs to a blank, comma or quote, so `nonce=ab/c=` gives "ab/c="
            // although "/" and "=" are no token characters. A quote in the middle ends the value
            // and is then refused by the comma check below.
            const auto value_start = pos;
            while (pos < text.size() && !is_blank(text[pos]) && text[pos] != ',' &&
                   text[pos] != '"') {
                ++pos;
            }
            // `realm=,` is refused here, while `realm=""` took the quoted branch and gives an
            // empty value.
            if (pos == value_start) {
                return Failure(fmt::format("parameter {} has no value", quoted(excerpt(name))));
            }
            value = text.substr(value_start, pos - value_start);
        }
        // try_emplace keeps the first value when a name is repeated.
        params.try_emplace(name, std::move(value));
        pos = skip_blanks(pos);
        if (pos < text.size() && text[pos] != ',') {
            return Failure(
                fmt::format("expected \",\" after the value of {}", quoted(excerpt(name))));
        }
    }
    return params;
}

const EVP_MD* evp_md(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::Md5:
            return EVP_md5();
        case Algorithm::Sha256:
            return EVP_sha256();
        case Algorithm::Sha512_256:
            return EVP_sha512_256();
    }
    // Reached only by a value outside the enum; hex_hash turns the null into a failure.
    return nullptr;
}

// Two digits for each byte, so 0x0a becomes "0a" and the length is always twice the byte count.
std::string hex_lower(const unsigned char* bytes, std::size_t size) {
    return fmt::format("{:02x}", fmt::join(bytes, bytes + size, ""));
}

// A quoted-string of HTTP: backslashes before quotes and backslashes.
std::string http_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

// Decides in answer whether the user name fits a quoted-string. Bytes from 0x80 up fail whether
// char is signed (negative, below 0x20) or unsigned (above 0x7E).
bool printable_ascii(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// RFC 8187 ext-value in UTF-8, for a user name that a quoted-string cannot carry.
std::string ext_value(std::string_view text) {
    static constexpr std::string_view ATTR_SPECIALS = "!#$&+-.^_`|~";
    std::string out = "UTF-8''";
    for (const char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') ||
                           ATTR_SPECIALS.find(c) != std::string_view::npos;
        // "%" is not a plain character and so is escaped itself. The two UTF-8 bytes of "é" become
        // "%C3%A9"; the text is taken to be UTF-8 already and is not checked.
        if (plain) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

}  // namespace

std::expected<Challenge, std::string> parse_challenge(std::string_view header_value) {
    std::size_t pos = 0;
    while (pos < header_value.size() && is_blank(header_value[pos])) {
        ++pos;
    }
    constexpr std::string_view SCHEME = "digest";
    // The scheme name matches in any letter case. A shorter text just fails the comparison, and
    // the blank check below refuses longer names such as "Digestive".
    if (ascii_lower(header_value.substr(pos, SCHEME.size())) != SCHEME) {
        return Failure("not a Digest challenge");
    }
    pos += SCHEME.size();
    if (pos < header_value.size() && !is_blank(header_value[pos])) {
        return Failure("expected a blank after the scheme name");
    }
    auto params = parse_params(header_value, pos);
    if (!params) {
        return Failure(std::move(params.error()));
    }
    // Null means the parameter is absent, which an empty value is not. The pointer is into params
    // and holds as long as that does.
    const auto find = [&](std::string_view name) -> const std::string* {
        const auto it = params->find(std::string(name));
        return it == params->end() ? nullptr : &it->second;
    };

    Challenge challenge;
    const auto* nonce = find("nonce");
    if (!nonce) {
        return Failure("the challenge has no nonce");
    }
    challenge.nonce = *nonce;
    if (const auto* realm = find("realm")) {
        challenge.realm = *realm;
    }
    if (const auto* opaque = find("opaque")) {
        challenge.opaque = *opaque;
    }
    // Without this parameter the algorithm stays at the default of Challenge, and algorithm_named
    // stays false so that answer does not name one either.
    if (const auto* algorithm = find("algorithm")) {
        const auto name = ascii_lower(*algorithm);
        const auto* known = std::find_if(ALGORITHMS.begin(), ALGORITHMS.end(),
                                         [&](const AlgorithmName& a) { return a.name == name; });
        if (known == ALGORITHMS.end()) {
            return Failure(fmt::format("unsupported algorithm {}", quoted(excerpt(*algorithm))));
        }
        challenge.algorithm = known->algorithm;
        challenge.session = known->session;
        challenge.algorithm_named = true;
    }
    if (const auto* qop = find("qop")) {
        challenge.qop_given = true;
        // Commas become blanks so that one split handles both: "auth,auth-int" sets both flags.
        // Unknown options are passed over as long as one known option is present.
        const auto options = replace_all(*qop, ",", " ");
        for (const auto option : split_white_space(options)) {
            const auto name = ascii_lower(option);
            challenge.qop_auth = challenge.qop_auth || name == "auth";
            challenge.qop_auth_int = challenge.qop_auth_int || name == "auth-int";
        }
        if (!challenge.qop_auth && !challenge.qop_auth_int) {
            return Failure(fmt::format("qop {} offers neither \"auth\" nor \"auth-int\"",
                                       quoted(excerpt(*qop))));
        }
    }
    if (challenge.session && !challenge.qop_given) {
        // The session forms hash a client nonce, which only a qop answer carries.
        return Failure(fmt::format("algorithm {} needs a qop",
                                   algorithm_name(challenge.algorithm, challenge.session)));
    }
    if (const auto* userhash = find("userhash")) {
        challenge.userhash = ascii_lower(*userhash) == "true";
    }
    if (const auto* charset = find("charset")) {
        challenge.utf8 = ascii_lower(*charset) == "utf-8";
    }
    return challenge;
}

// Builds the response as a hash over HA1 (who), the nonce and HA2 (what is asked), then writes the
// header from the same values. Anything hashed must also be sent unchanged, or the module computes
// a different response.
std::expected<std::string, std::string> answer(const Challenge& challenge, const Request& request) {
    const auto hash = [&](std::string_view data) { return hex_hash(challenge.algorithm, data); };
    // "auth-int" wins when both are offered, so the body is then covered by the hash. An empty qop
    // selects the older form without count and client nonce.
    const std::string_view qop = challenge.qop_auth_int ? "auth-int"
                                 : challenge.qop_auth   ? "auth"
                                                        : "";
    if (!qop.empty() && request.cnonce.empty()) {
        return Failure("no client nonce");
    }

    // Takes the plain user name and the realm without quoting backslashes, even when the header
    // below carries a hashed or escaped form.
    auto ha1 = hash(fmt::format("{}:{}:{}", request.user, challenge.realm, request.password));
    if (ha1 && challenge.session) {
        // The session form hashes the hex text of the first hash again, with both nonces.
        ha1 = hash(fmt::format("{}:{}:{}", *ha1, challenge.nonce, request.cnonce));
    }
    if (!ha1) {
        return Failure(std::move(ha1.error()));
    }
    std::string a2 = fmt::format("{}:{}", request.method, request.uri);
    if (qop == "auth-int") {
        const auto body_hash = hash(request.body);
        if (!body_hash) {
            return Failure(body_hash.error());
        }
        a2 += ':';
        a2 += *body_hash;
    }
    const auto ha2 = hash(a2);
    if (!ha2) {
        return Failure(ha2.error());
    }
    // Eight hex digits, so a count of 1 is "00000001". The same text goes into the hash and the
    // header.
    const auto nc = fmt::format("{:08x}", request.nonce_count);
    const auto response = qop.empty() ? hash(fmt::format("{}:{}:{}", *ha1, challenge.nonce, *ha2))
                                      : hash(fmt::format("{}:{}:{}:{}:{}:{}", *ha1, challenge.nonce,
                                                         nc, request.cnonce, qop, *ha2));
    if (!response) {
        return Failure(response.error());
    }

    std::string out = "Digest ";
    // With userhash the name is sent as the hash of "user:realm", and the flag added at the end
    // tells the module so.
    if (challenge.userhash) {
        const auto user_hash = hash(fmt::format("{}:{}", request.user, challenge.realm));
        if (!user_hash) {
            return Failure(user_hash.error());
        }
        out += "username=" + http_quoted(*user_hash);
    } else if (printable_ascii(request.user)) {
        out += "username=" + http_quoted(request.user);
    } else {
        out += "username*=" + ext_value(request.user);
    }
    out += ", realm=" + http_quoted(challenge.realm);
    out += ", uri=" + http_quoted(request.uri);
    if (challenge.algorithm_named) {
        out += ", algorithm=" + algorithm_name(challenge.algorithm, challenge.session);
    }
    out += ", nonce=" + http_quoted(challenge.nonce);
    // These three go together: they are sent exactly when the longer hash form was used. nc and
    // qop are written without quotes.
    if (!qop.empty()) {
        out += fmt::format(", nc={}, cnonce={}, qop={}", nc, http_quoted(request.cnonce), qop);
    }
    out += ", response=" + http_quoted(*response);
    if (challenge.opaque) {
        out += ", opaque=" + http_quoted(*challenge.opaque);
    }
    if (challenge.userhash) {
        out += ", userhash=true";
    }
    return out;
}

// Sixteen random bytes as 32 hex digits, which need no escaping in the header.
std::expected<std::string, std::string> make_cnonce() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return Failure("no random bytes for the client nonce");
    }
    return hex_lower(bytes.data(), bytes.size());
}

// The digest as lower-case hex: 32 digits for MD5, 64 for the two others. It fails when OpenSSL
// cannot supply the algorithm, as can happen with MD5 in restricted set-ups.
std::expected<std::string, std::string> hex_hash(Algorithm algorithm, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    const auto* md = evp_md(algorithm);
    if (md == nullptr ||
        EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) {
        return Failure(fmt::format("{} is not available", algorithm_name(algorithm, false)));
    }
    return hex_lower(out.data(), size);
}

// The spelling sent back to the module and used in messages; lower-cased, each result matches a
// name in ALGORITHMS.
std::string algorithm_name(Algorithm algorithm, bool session) {
    std::string_view name = "MD5";
    if (algorithm == Algorithm::Sha256) {
        name = "SHA-256";
    } else if (algorithm == Algorithm::Sha512_256) {
        name = "SHA-512-256";
    }
    return session ? fmt::format("{}-sess", name) : std::string(name);
}

std::string base64(std::string_view bytes) {
    // Four characters for every three bytes or fewer, and the NUL that EVP_EncodeBlock adds.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    // Drops the NUL. Six bytes reserve 9 characters and keep 8; empty input reserves 1 and keeps
    // none.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// User "a" and password "b" give "Basic YTpi". The receiver splits at the first colon, so a
// password may contain one but a user name must not.
std::string basic_credentials(std::string_view user, std::string_view password) {
    return "Basic " + base64(fmt::format("{}:{}", user, password));
}

}  // namespace kavrel::client::xpico::digest
