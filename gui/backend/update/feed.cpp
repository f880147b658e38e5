/*
 * Turns the text of an update feed into checked Release records and picks the one with the highest
 * version. parse_feed() hands each list entry to parse_release(), so a record it returns has a
 * version that parse_version() accepts, a size in range and byte arrays of full length.
 * Comparisons go through parse_version() too, which makes the order numeric rather than
 * alphabetical. release_json() and release_statement() go the other way and write a record as JSON
 * or as the text to sign. No signature is verified here.
 */
#include "gui/backend/update/feed.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/address.hpp"
#include "client/text.hpp"
#include "gui/backend/update/builtin.hpp"

namespace kavrel::gui::update {

namespace {

constexpr std::size_t MAX_VERSION_PARTS = 8;
constexpr std::size_t MAX_PART_DIGITS = 9;

// The decoded length has to match exactly: for N = 32, text that gives 31 or 33 bytes yields
// nothing, so a short value is never filled up with the zeros that out starts with.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex_array(std::string_view text) {
    const auto bytes = client::parse_hex(text);
    if (!bytes || bytes->size() != N) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// The pointer leads into record and is good only while record lives unchanged. A member that holds
// JSON null is found as well; the callers' type checks turn it away.
const nlohmann::json* member(const nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& record, const char* key) {
    const auto* value = member(record, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

}  // namespace

std::string feed_location() {
    const char* value = std::getenv(FEED_ENV);
    // Text that the conversion changes was not valid UTF-8 and counts as unset.
    if (value == nullptr || client::lossy_utf8(value) != value) {
        return std::string(BUILTIN_FEED);
    }
    return value;
}

std::string redact_location(std::string_view location) {
    const auto scheme_end = location.find("://");
    std::string_view head;
    std::string_view rest = location;
    if (scheme_end != std::string_view::npos) {
        head = location.substr(0, scheme_end + 3);
        rest = location.substr(scheme_end + 3);
        // A password may hold an unescaped '?' or '#'; only the path ends the part that can
        // carry one.
        const auto path = rest.find('/');
        // The last '@' before the path counts: "me:a@b@host/f" becomes "host/f", while the first
        // '@' would leave "b@host/f" and with it a piece of the password.
        const auto at = rest.substr(0, path).rfind('@');
        if (at != std::string_view::npos) {
            rest.remove_prefix(at + 1);
        }
    }
    // This cut has to come last, since an earlier one could fall inside a password and lose the
    // host.
    rest = rest.substr(0, rest.find_first_of("?#"));
    return fmt::format("{}{}", head, rest);
}

std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text) {
    std::vector<std::uint32_t> parts;
    while (true) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        // Nine digits reach at most 999999999, which fits in 32 bits, so the sum below cannot
        // overflow. A ninth part fails because eight are already stored.
        if (part.empty() || part.size() > MAX_PART_DIGITS || parts.size() == MAX_VERSION_PARTS ||
            !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        std::uint32_t number = 0;
        for (const char c : part) {
            number = number * 10 + static_cast<std::uint32_t>(c - '0');
        }
        parts.push_back(number);
        if (dot == std::string_view::npos) {
            return parts;
        }
        // After a trailing dot nothing is left, and the next round refuses the empty part: "1.20."
        // stores 1 and 20 and then gives nothing.
        text.remove_prefix(dot + 1);
    }
}

// Text that is not a version counts as having no parts, so it equals "0.0" and is older than any
// version with a nonzero part. "1.10" against "1.9" is decided at the second part, 10 over 9.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    const auto left = parse_version(a).value_or(std::vector<std::uint32_t>{});
    const auto right = parse_version(b).value_or(std::vector<std::uint32_t>{});
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const auto l = i < left.size() ? left[i] : 0;
        const auto r = i < right.size() ? right[i] : 0;
        if (l != r) {
            return l <=> r;
        }
    }
    return std::strong_ordering::equal;
}

bool is_newer(std::string_view version, std::string_view than) {
    return compare_versions(version, than) == std::strong_ordering::greater;
}

std::expected<Release, std::string> parse_release(const nlohmann::json& record) {
    if (!record.is_object()) {
        return std::unexpected("is not an object");
    }
    Release release;
    const auto version = text_member(record, "version");
    if (!version || !parse_version(*version)) {
        return std::unexpected("has no valid version");
    }
    release.version = *version;
    const auto url = text_member(record, "url");
    if (!url || url->empty()) {
        return std::unexpected("has no url");
    }
    release.url = *url;
    const auto* size = member(record, "size");
    // The type is tested before the value is read, so a negative number, a fraction or a quoted
    // "5" is refused instead of converted.
    if (size == nullptr || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0 ||
        size->get<std::uint64_t>() > MAX_RELEASE_SIZE) {
        return std::unexpected(fmt::format("has no valid size (1 to {} bytes)", MAX_RELEASE_SIZE));
    }
    release.size = size->get<std::uint64_t>();
    // A missing member or one that is not a string fails the length test like malformed digits do,
    // and gets the same message.
    const auto sha256 = parse_hex_array<32>(text_member(record, "sha256").value_or(""));
    if (!sha256) {
        return std::unexpected("has no valid sha256 (64 hex digits)");
    }
    release.sha256 = *sha256;
    const auto signature = parse_hex_array<64>(text_member(record, "signature").value_or(""));
    if (!signature) {
        return std::unexpected("has no valid signature (128 hex digits)");
    }
    release.signature = *signature;
    return release;
}

nlohmann::ordered_json release_json(const Release& release) {
    // The width of two applies to each byte, so 10 is written as "0a" and the checksum has 64
    // digits, as parse_release() demands.
    return {
        {"version", release.version},
        {"url", release.url},
        {"size", release.size},
        {"sha256", fmt::format("{:02x}", fmt::join(release.sha256, ""))},
        {"signature", fmt::format("{:02x}", fmt::join(release.signature, ""))},
    };
}

std::expected<std::vector<Release>, std::string> parse_feed(std::string_view body) {
    // The last argument turns exceptions off; a syntax error gives a discarded value instead.
    const auto feed = nlohmann::json::parse(body, nullptr, false);
    if (feed.is_discarded()) {
        return std::unexpected("the update feed is not JSON");
    }
    const auto* list = feed.is_object() ? member(feed, "releases") : nullptr;
    if (list == nullptr || !list->is_array()) {
        return std::unexpected("the update feed has no list of releases");
    }
    std::vector<Release> releases;
    for (const auto& record : *list) {
        auto release = parse_release(record);
        if (!release) {
            // One bad record fails the whole feed. The earlier records are all stored, so with two
            // of them the message names release 3.
            return std::unexpected(fmt::format("release {} of the update feed {}",
                                               releases.size() + 1, release.error()));
        }
        releases.push_back(std::move(*release));
    }
    return releases;
}

std::optional<Release> newest(const std::vector<Release>& releases) {
    const Release* best = nullptr;
    for (const auto& release : releases) {
        // Only a strictly newer version takes over, so of "1.2" and "1.2.0" the one listed first
        // stays.
        if (best == nullptr || is_newer(release.version, best->version)) {
            best = &release;
        }
    }
    return best == nullptr ? std::nullopt : std::optional<Release>(*best);
}

std::string release_statement(const Release& release) {
    // The version goes in as written, so "1.2" and "1.2.0" need different signatures although they
    // compare as equal. The url is left out, so a file can move without being signed again.
    return fmt::format("kavrel-release {} {} {:02x}\n", release.version, release.size,
                       fmt::join(release.sha256, ""));
}

std::optional<PublicKey> parse_public_key(std::string_view hex) {
    return parse_hex_array<32>(hex);
}

}  // namespace kavrel::gui::update
