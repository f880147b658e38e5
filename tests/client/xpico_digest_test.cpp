/*
 * Checks the digest code against published vectors, against responses computed step by step in the
 * test, and against tables of accepted and refused challenge texts. The answer tests run the whole
 * path: a challenge text is parsed, combined with a Request, and the resulting header text is
 * compared. Parser tests compare whole Challenge values or exact error messages, so a changed
 * default or a reworded message shows up here. Base64, Basic credentials and client nonces are
 * checked on their own. The tests share only constants and small helpers, so they can run in any
 * order.
 */
#include "client/xpico/digest.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

// In the digest's namespace, so that `Request` is the digest's whatever a source before this one
// in its batch brought into the global namespace.
namespace kavrel::client::xpico::digest {
namespace {

// The example of RFC 7616 section 3.9.1.
constexpr std::string_view RFC_REALM = "http-auth@example.org";
constexpr std::string_view RFC_NONCE = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr std::string_view RFC_OPAQUE = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
constexpr std::string_view RFC_CNONCE = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// Goes through parse_challenge instead of filling a Challenge by hand, so the answer tests also
// depend on the parser. A failure is recorded with EXPECT because ASSERT cannot be used in a
// function that returns a value; the default Challenge then lets the caller go on to its own
// checks.
Challenge rfc_challenge(std::string_view algorithm) {
    const auto parsed = parse_challenge(
        fmt::format(R"(Digest realm="{}", qop="auth", algorithm={}, nonce="{}", opaque="{}")",
                    RFC_REALM, algorithm, RFC_NONCE, RFC_OPAQUE));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(Challenge{});
}

// Fixes the client nonce and the count, which makes the response reproducible. A count of 1 has to
// appear as nc=00000001 in the header.
Request rfc_request() {
    Request request;
    request.user = "Mufasa";
    request.password = "Circle of Life";
    request.method = "GET";
    request.uri = "/dir/index.html";
    request.nonce_count = 1;
    request.cnonce = RFC_CNONCE;
    return request;
}

// A failed hash becomes a text that can equal no hex digest, so the comparison in the calling test
// fails and shows the reason, with no need to unwrap a result at each call.
std::string hash(Algorithm algorithm, std::string_view data) {
    return hex_hash(algorithm, data).value_or("(hash failed)");
}

// Covers each algorithm with a fixed vector, and MD5 also with empty input. SHA-512/256 starts
// from its own initial values, so its digest is not the first half of the SHA-512 digest; the last
// row would catch such a mix-up.
TEST(XpicoDigest, HashVectors) {
    struct Row {
        Algorithm algorithm;
        std::string data;
        std::string expected;
    };
    const Row rows[] = {
        {Algorithm::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Algorithm::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Algorithm::Sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Algorithm::Sha512_256, "abc",
         "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(hash(row.algorithm, row.data), row.expected) << row.data;
    }
}

TEST(XpicoDigest, RfcExampleAnswers) {
    struct Row {
        std::string algorithm;
        std::string response;
    };
    const Row rows[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const auto& row : rows) {
        const auto answered = answer(rfc_challenge(row.algorithm), rfc_request());
        ASSERT_TRUE(answered) << answered.error();
        // Compares the complete header, so the order of the parameters and their quoting count
        // too: algorithm, nc and qop stand without quotes, the others with them.
        EXPECT_EQ(
            *answered,
            fmt::format(R"(Digest username="Mufasa", realm="{}", uri="/dir/index.html", )"
                        R"(algorithm={}, nonce="{}", nc=00000001, cnonce="{}", qop=auth, )"
                        R"(response="{}", opaque="{}")",
                        RFC_REALM, row.algorithm, RFC_NONCE, RFC_CNONCE, row.response, RFC_OPAQUE));
    }
}

// The response of every algorithm and qop, composed here step by step from RFC 7616.
TEST(XpicoDigest, AnswerComposition) {
    struct Row {
        std::string challenge;
        Algorithm algorithm;
        bool session;
        std::string qop;  // empty: the RFC 2069 form
    };
    // The rows pair the algorithms with the plain and the session form and with the possible qop
    // values. Where the challenge offers both "auth" and "auth-int", "auth-int" is expected for
    // this request, which has a body. The last row mixes upper and lower case to show that
    // algorithm names match in either.
    const Row rows[] = {
        {R"(Digest realm="r", nonce="n")", Algorithm::Md5, false, ""},
        {R"(Digest realm="r", nonce="n", qop="auth")", Algorithm::Md5, false, "auth"},
        {R"(Digest realm="r", nonce="n", qop="auth,auth-int")", Algorithm::Md5, false, "auth-int"},
        {R"(Digest realm="r", nonce="n", qop="auth", algorithm=MD5-sess)", Algorithm::Md5, true,
         "auth"},
        {R"(Digest realm="r", nonce="n", algorithm=SHA-256)", Algorithm::Sha256, false, ""},
        {R"(Digest realm="r", nonce="n", qop="auth-int", algorithm=SHA-256-sess)",
         Algorithm::Sha256, true, "auth-int"},
        {R"(Digest realm="r", nonce="n", qop="auth", algorithm=SHA-512-256)", Algorithm::Sha512_256,
         false, "auth"},
        {R"(Digest realm="r", nonce="n", qop="auth-int", algorithm=sha-512-256-SESS)",
         Algorithm::Sha512_256, true, "auth-int"},
    };
    for (const auto& row : rows) {
        const auto challenge = parse_challenge(row.challenge);
        ASSERT_TRUE(challenge) << row.challenge << ": " << challenge.error();
        Request request;
        request.user = "admin";
        request.password = "pw";
        request.method = "POST";
        request.uri = "/import/config";
        request.body = "the body";
        // 0x1a is 26 in decimal; the header and the hashed text must both carry it as eight
        // lower-case hex digits, 0000001a.
        request.nonce_count = 0x1a;
        request.cnonce = "c0ffee";
        const auto answered = answer(*challenge, request);
        ASSERT_TRUE(answered) << answered.error();

        const auto h = [&](std::string_view data) { return hash(row.algorithm, data); };
        auto ha1 = h("admin:r:pw");
        // A session algorithm hashes the first result again with the nonce and the client nonce.
        // The input is the hex text of the first hash, not its raw bytes.
        if (row.session) {
            ha1 = h(ha1 + ":n:c0ffee");
        }
        // With "auth-int" the hash of the body becomes part of the second hash, so the response
        // also covers the content sent.
        const auto ha2 = row.qop == "auth-int" ? h("POST:/import/config:" + h("the body"))
                                               : h("POST:/import/config");
        // Without a qop the response is made from the two hashes and the server's nonce alone; the
        // count, the client nonce and the qop are left out.
        const auto response = row.qop.empty()
                                  ? h(ha1 + ":n:" + ha2)
                                  : h(ha1 + ":n:0000001a:c0ffee:" + row.qop + ":" + ha2);
        EXPECT_NE(answered->find("response=\"" + response + "\""), std::string::npos)
            << row.challenge << "\n"
            << *answered;
        // A header without qop must not name nc or cnonce either, since the response was computed
        // without them.
        if (row.qop.empty()) {
            EXPECT_EQ(answered->find("nc="), std::string::npos) << *answered;
            EXPECT_EQ(answered->find("cnonce="), std::string::npos) << *answered;
        } else {
            // The comma at the end matters: without it, an expected "auth" would also be found in
            // "auth-int".
            EXPECT_NE(answered->find("nc=0000001a, cnonce=\"c0ffee\", qop=" + row.qop + ","),
                      std::string::npos)
                << *answered;
        }
    }
}

TEST(XpicoDigest, UserNames) {
    auto challenge = rfc_challenge("SHA-256");
    auto request = rfc_request();

    // With userhash the name is sent as the hash of "user:realm", and the header says so at its
    // end.
    challenge.userhash = true;
    auto answered = answer(challenge, request);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->starts_with(
        "Digest username=\"" + hash(Algorithm::Sha256, "Mufasa:http-auth@example.org") + "\", "))
        << *answered;
    EXPECT_TRUE(answered->ends_with(", userhash=true")) << *answered;

    // Has to be switched off again, or the names below would be sent as hashes and their encoding
    // would go unseen.
    challenge.userhash = false;
    // A name outside ASCII moves to the username* form, with its UTF-8 bytes and the space
    // percent-encoded. In the literal, the letters after the \x escapes are no hex digits, so each
    // escape ends where it should.
    request.user = "J\xC3\xA4s\xC3\xB8n Doe";
    answered = answer(challenge, request);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->starts_with("Digest username*=UTF-8''J%C3%A4s%C3%B8n%20Doe, "))
        << *answered;

    // Each quote and each backslash gets one backslash in front, so the two characters \" in the
    // name become the four characters \\\" in the header.
    request.user = "a \"quoted\\\" name";
    answered = answer(challenge, request);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->starts_with(R"(Digest username="a \"quoted\\\" name", )")) << *answered;
}

TEST(XpicoDigest, ParseChallenge) {
    struct Row {
        std::string value;
        Challenge expected;
    };
    // Sets realm and nonce only. The other fields keep their defaults, so a row built with it also
    // proves that the parser set nothing else.
    const auto make = [](std::string realm, std::string nonce) {
        Challenge c;
        c.realm = std::move(realm);
        c.nonce = std::move(nonce);
        return c;
    };
    auto full = make("r", "n");
    full.opaque = "o";
    full.algorithm = Algorithm::Sha256;
    full.session = true;
    full.algorithm_named = true;
    full.qop_given = true;
    full.qop_auth = true;
    full.qop_auth_int = true;
    full.userhash = true;
    full.utf8 = true;
    auto auth_int = make("r", "n");
    auth_int.qop_given = true;
    auth_int.qop_auth_int = true;
    // Besides the usual form, the rows accept any case of the scheme name, blanks around "=",
    // tabs, empty list entries and unquoted values, even ones with "=" inside. Unused parameters
    // are skipped, a repeated realm keeps its first value, a Basic challenge that follows changes
    // nothing, and a missing realm is left empty.
    const Row rows[] = {
        {R"(Digest realm="r", nonce="n")", make("r", "n")},
        {R"(  DIGEST realm="r",nonce="n",qop="auth, auth-int",algorithm=SHA-256-sess,)"
         R"(opaque="o",userhash=true,charset=UTF-8)",
         full},
        {R"(digest nonce="n", realm="a \"quoted\" realm")", make("a \"quoted\" realm", "n")},
        {R"(Digest realm = "r" , nonce = "n" , stale=FALSE, domain="/")", make("r", "n")},
        {R"(Digest realm=r, nonce=abc/def==)", make("r", "abc/def==")},
        {R"(Digest realm="r",, nonce="n",)", make("r", "n")},
        {R"(Digest realm="r", nonce="n", Basic realm="other")", make("r", "n")},
        {R"(Digest realm="r", nonce="n", realm="second")", make("r", "n")},
        {R"(Digest nonce="n")", make("", "n")},
        {"Digest\trealm=\"r\",\tnonce=\"n\"", make("r", "n")},
        {R"(Digest realm="r", nonce="n", qop="auth-int")", auth_int},
    };
    for (const auto& row : rows) {
        const auto parsed = parse_challenge(row.value);
        ASSERT_TRUE(parsed) << row.value << ": " << parsed.error();
        EXPECT_EQ(*parsed, row.expected) << row.value;
    }
}

TEST(XpicoDigest, ParseChallengeRefuses) {
    // Messages are compared word for word. Byte positions count from 0: in "Digest =x" the "="
    // stands at byte 7, after six letters and a blank. MD5-sess without a qop is refused because
    // its hash needs a client nonce, which that form of the answer does not send.
    const std::pair<std::string, std::string> rows[] = {
        {R"(Digest realm="r")", "the challenge has no nonce"},
        {"Digest", "the challenge has no nonce"},
        {R"(Digest realm="r", nonce="n)", "unterminated quoted value of \"nonce\""},
        {R"(Digest realm="r", nonce="n", algorithm=SHA-1)", "unsupported algorithm \"SHA-1\""},
        {R"(Digest realm="r", nonce="n", qop="other")",
         "qop \"other\" offers neither \"auth\" nor \"auth-int\""},
        {R"(Digest realm="r", nonce="n", algorithm=MD5-sess)", "algorithm MD5-sess needs a qop"},
        {R"(Digestrealm="r", nonce="n")", "expected a blank after the scheme name"},
        {R"(Digest realm)", "expected \"=\" after \"realm\""},
        {R"(Digest realm="r" nonce="n")", "expected \",\" after the value of \"realm\""},
        {R"(Digest realm=, nonce="n")", "parameter \"realm\" has no value"},
        {R"(Digest =x)", "unexpected \"=\" at byte 7"},
        {R"(Basic realm="r")", "not a Digest challenge"},
    };
    for (const auto& [value, message] : rows) {
        const auto parsed = parse_challenge(value);
        ASSERT_FALSE(parsed) << value;
        EXPECT_EQ(parsed.error(), message) << value;
    }
}

TEST(XpicoDigest, Base64) {
    // The lengths from 0 to 6 go through each padding case twice. The last row uses bytes above
    // 0x7F, which must not be taken as negative numbers, and yields "/" from the standard
    // alphabet.
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFF\xFE\xFD", "//79"},
    };
    for (const auto& [bytes, expected] : rows) {
        EXPECT_EQ(base64(bytes), expected) << bytes;
    }
    EXPECT_EQ(basic_credentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(XpicoDigest, ClientNonces) {
    const auto a = make_cnonce();
    const auto b = make_cnonce();
    // Checked before the values are dereferenced below; making a nonce can fail.
    ASSERT_TRUE(a && b);
    // 32 hex digits stand for 16 bytes. Having no quotes or backslashes, the nonce can go into a
    // quoted header value unescaped.
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kavrel::client::xpico::digest
