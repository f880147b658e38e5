// The update feed: where it is, what it lists, and how release versions compare.
//
// A feed is a JSON object that lists releases; each names its file relative to the feed:
//
//     {"releases": [{"version": "0.2.0", "url": "kavrel-0.2.0", "size": 14023512,
//                    "sha256": "<64 hex digits>", "signature": "<128 hex digits>"}]}
//
//     auto releases = parse_feed(body);                  // or the text that says what is wrong
//     auto best = newest(*releases);
//     if (best && is_newer(best->version, APP_VERSION)) { ... }
//
// The signature is Ed25519 over release_statement(): version, size and checksum together, so a
// file signed for one version cannot be offered as another.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavrel::gui::update {

// The environment variable that names the feed in place of the built-in one.
inline constexpr const char* FEED_ENV = "KAVREL_UPDATE_URL";

using Sha256 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using PublicKey = std::array<std::uint8_t, 32>;

// A release has no business being larger than this; a feed that says so is broken.
inline constexpr std::uint64_t MAX_RELEASE_SIZE = std::uint64_t{1} << 30;

struct Release {
    std::string version;  // dotted numbers: "0.2.0"
    std::string url;      // as the feed gives it: relative to the feed, or absolute
    std::uint64_t size = 0;
    Sha256 sha256{};
    Signature signature{};

    friend bool operator==(const Release&, const Release&) = default;
};

// KAVREL_UPDATE_URL when it is set to valid UTF-8 text (the empty text included); otherwise
// BUILTIN_FEED.
std::string feed_location();

// The location without user name, password, query or fragment: what may go into a log.
std::string redact_location(std::string_view location);

// The numbers of a version such as "0.2.0": one to eight parts of one to nine decimal digits,
// separated by single dots; nothing for any other text.
std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text);

// Compares valid versions as numbers, a missing part counting as 0 ("1.2" equals "1.2.0").
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
bool is_newer(std::string_view version, std::string_view than);

// The releases of a feed, in its order.
std::expected<std::vector<Release>, std::string> parse_feed(std::string_view body);

// One release record as a feed (or the record of a downloaded release) writes it.
std::expected<Release, std::string> parse_release(const nlohmann::json& record);
nlohmann::ordered_json release_json(const Release& release);

// The release with the highest version (the first of equals); none for an empty list.
std::optional<Release> newest(const std::vector<Release>& releases);

// The text the release's signature signs: "kavrel-release <version> <size> <sha256 hex>\n".
std::string release_statement(const Release& release);

// 64 hex digits as a key; nothing for any other text.
std::optional<PublicKey> parse_public_key(std::string_view hex);

}  // namespace kavrel::gui::update
