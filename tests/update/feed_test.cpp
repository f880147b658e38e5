#include "gui/backend/update/feed.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/backend/update/builtin.hpp"
#include "tests/cli/env_guard.hpp"
#include "update_support.hpp"

namespace {

using namespace kavrel::gui;
using namespace kavrel::gui::update;
using kavrel::test::env_with;
using kavrel::test::TestKey;

TEST(Versions, ParseTable) {
    struct Row {
        std::string text;
        std::optional<std::vector<std::uint32_t>> parts;
    };
    // clang-format off
    const Row rows[] = {
        {"0.2.0", std::vector<std::uint32_t>{0, 2, 0}},
        {"1", std::vector<std::uint32_t>{1}},
        {"10.20.30.40.50.60.70.80", std::vector<std::uint32_t>{10, 20, 30, 40, 50, 60, 70, 80}},
        {"1.2.3.4.5.6.7.8.9", std::nullopt},          // nine parts
        {"007.1", std::vector<std::uint32_t>{7, 1}},    // leading zeros are still numbers
        {"999999999.0", std::vector<std::uint32_t>{999999999, 0}},
        {"1000000000.0", std::nullopt},               // ten digits
        {"", std::nullopt},
        {"1.", std::nullopt},
        {".1", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.x", std::nullopt},
        {"v1.2", std::nullopt},
        {"1.2-beta", std::nullopt},
        {"1.2 ", std::nullopt},
        {"-1.2", std::nullopt},
        {"+1.2", std::nullopt},
        {"1/2", std::nullopt},
    };
    // clang-format on
    for (const auto& row : rows) {
        EXPECT_EQ(parse_version(row.text), row.parts) << row.text;
    }
}

TEST(Versions, CompareTable) {
    struct Row {
        std::string a;
        std::string b;
        std::strong_ordering order;
    };
    // clang-format off
    const Row rows[] = {
        {"0.2.0", "0.1.1", std::strong_ordering::greater},
        {"0.1.1", "0.1.1", std::strong_ordering::equal},
        {"0.1.1.0", "0.1.1", std::strong_ordering::equal},
        {"0.1", "0.1.0.0", std::strong_ordering::equal},
        {"0.1.10", "0.1.9", std::strong_ordering::greater},   // numbers, not text
        {"0.10", "0.9.9", std::strong_ordering::greater},
        {"1.0.0", "0.99.99", std::strong_ordering::greater},
        {"0.1.0", "0.1.1", std::strong_ordering::less},
        {"0.01.1", "0.1.1", std::strong_ordering::equal},
    };
    // clang-format on
    for (const auto& row : rows) {
        EXPECT_EQ(compare_versions(row.a, row.b), row.order) << row.a << " vs " << row.b;
        EXPECT_EQ(is_newer(row.a, row.b), row.order == std::strong_ordering::greater);
    }
}

TEST(Feed, ReadsEveryReleaseInOrder) {
    TestKey key;
    const auto a = key.release("0.2.0", "two");
    auto b = key.release("0.3.0", "three");
    b.url = "https://mirror.example/kavrel-0.3.0";
    const auto releases = parse_feed(kavrel::test::feed_json({a, b}));
    ASSERT_TRUE(releases) << releases.error();
    EXPECT_EQ(*releases, (std::vector<Release>{a, b}));
    EXPECT_EQ(newest(*releases), b);
}

TEST(Feed, ExtraKeysAreIgnoredAndAnEmptyListIsNoRelease) {
    const auto releases = parse_feed(R"({"name": "kavrel", "releases": [], "more": {}})");
    ASSERT_TRUE(releases) << releases.error();
    EXPECT_TRUE(releases->empty());
    EXPECT_EQ(newest(*releases), std::nullopt);
}

TEST(Feed, NewestIsTheHighestVersionAndTheFirstOfEquals) {
    TestKey key;
    auto first = key.release("0.3", "a");
    auto equal = key.release("0.3.0", "b");
    auto lower = key.release("0.2.9", "c");
    EXPECT_EQ(newest({lower, first, equal}), first);
}

TEST(Feed, RefusesWhatIsNotAFeed) {
    const std::string sha(64, 'a');
    const std::string sig(128, 'b');
    auto entry = [&](std::string fields) { return R"({"releases": [)" + fields + "]}"; };
    auto with = [&](std::string version, std::string size, std::string s, std::string g) {
        return entry(fmt::format(
            R"({{"version": {}, "url": "kavrel-x", "size": {}, "sha256": "{}", "signature": "{}"}})",
            version, size, s, g));
    };
    struct Row {
        std::string body;
        std::string error;
    };
    // clang-format off
    const Row rows[] = {
        {"", "the update feed is not JSON"},
        {"<html>maintenance</html>", "the update feed is not JSON"},
        {R"({"releases": [)", "the update feed is not JSON"},
        {"[]", "the update feed has no list of releases"},
        {"{}", "the update feed has no list of releases"},
        {R"({"releases": {}})", "the update feed has no list of releases"},
        {R"({"releases": [1]})", "release 1 of the update feed is not an object"},
        {with(R"("0.2.x")", "3", sha, sig), "release 1 of the update feed has no valid version"},
        {with("2", "3", sha, sig), "release 1 of the update feed has no valid version"},
        {with(R"("")", "3", sha, sig), "release 1 of the update feed has no valid version"},
        {with(R"("0.2")", "0", sha, sig), "release 1 of the update feed has no valid size (1 to 1073741824 bytes)"},
        {with(R"("0.2")", "-3", sha, sig), "release 1 of the update feed has no valid size (1 to 1073741824 bytes)"},
        {with(R"("0.2")", "3.5", sha, sig), "release 1 of the update feed has no valid size (1 to 1073741824 bytes)"},
        {with(R"("0.2")", R"("3")", sha, sig), "release 1 of the update feed has no valid size (1 to 1073741824 bytes)"},
        {with(R"("0.2")", "1073741825", sha, sig), "release 1 of the update feed has no valid size (1 to 1073741824 bytes)"},
        {with(R"("0.2")", "3", sha.substr(2), sig), "release 1 of the update feed has no valid sha256 (64 hex digits)"},
        {with(R"("0.2")", "3", "zz" + sha.substr(2), sig), "release 1 of the update feed has no valid sha256 (64 hex digits)"},
        {with(R"("0.2")", "3", sha, sig + "00"), "release 1 of the update feed has no valid signature (128 hex digits)"},
        {entry(R"({"version": "0.2", "size": 3})"), "release 1 of the update feed has no url"},
        {entry(R"({"version": "0.2", "url": "", "size": 3})"), "release 1 of the update feed has no url"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto releases = parse_feed(row.body);
        ASSERT_FALSE(releases) << row.body;
        EXPECT_EQ(releases.error(), row.error) << row.body;
    }
}

TEST(Feed, TheSecondOfTwoReleasesIsNamedWhenItIsBroken) {
    TestKey key;
    auto body = nlohmann::ordered_json::parse(kavrel::test::feed_json({key.release("0.2", "a")}));
    body["releases"].push_back({{"version", "latest"}});
    const auto releases = parse_feed(body.dump());
    ASSERT_FALSE(releases);
    EXPECT_EQ(releases.error(), "release 2 of the update feed has no valid version");
}

TEST(Feed, TheStatementBindsVersionSizeAndChecksum) {
    Release release;
    release.version = "0.2.0";
    release.size = 42;
    release.sha256.fill(0xab);
    std::string hex;
    for (int i = 0; i < 32; ++i) {
        hex += "ab";
    }
    EXPECT_EQ(release_statement(release), "kavrel-release 0.2.0 42 " + hex + "\n");
}

TEST(Feed, RedactsWhatMayNotBeLogged) {
    struct Row {
        std::string location;
        std::string logged;
    };
    // clang-format off
    const Row rows[] = {
        {"https://updates.example/updates", "https://updates.example/updates"},
        {"https://updates.example:8443/updates", "https://updates.example:8443/updates"},
        {"https://user:secret@updates.example/updates", "https://updates.example/updates"},
        {"https://token@updates.example/updates", "https://updates.example/updates"},
        {"https://updates.example/updates?token=secret", "https://updates.example/updates"},
        {"https://updates.example/updates#secret", "https://updates.example/updates"},
        {"https://updates.example?token=secret", "https://updates.example"},
        {"https://u:p?x#y@updates.example/updates?t=1", "https://updates.example/updates"},
        {"https://updates.example/a@b/updates", "https://updates.example/a@b/updates"},
        {"http://127.0.0.1:8080/updates", "http://127.0.0.1:8080/updates"},
        {"not a location?token=secret", "not a location"},
        {"", ""},
    };
    // clang-format on
    for (const auto& row : rows) {
        EXPECT_EQ(redact_location(row.location), row.logged) << row.location;
    }
}

TEST(Feed, LocationComesFromTheEnvironmentWhenItIsText) {
    struct Row {
        std::optional<std::string> value;
        std::string feed;
    };
    // clang-format off
    const Row rows[] = {
        {std::nullopt, std::string(BUILTIN_FEED)},
        {"http://127.0.0.1:9/updates", "http://127.0.0.1:9/updates"},
        {"", ""},                                          // set, even to nothing
        {"https://h\xff/updates", std::string(BUILTIN_FEED)},  // not UTF-8
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto env = env_with({{FEED_ENV, row.value}});
        EXPECT_EQ(feed_location(), row.feed) << row.value.value_or("(unset)");
    }
}

TEST(Feed, TheBuiltInLocationIsHttpsAndEndsInUpdates) {
    EXPECT_TRUE(BUILTIN_FEED.starts_with("https://"));
    EXPECT_TRUE(BUILTIN_FEED.ends_with("/updates"));
}

TEST(Feed, PublicKeysAreSixtyFourHexDigits) {
    EXPECT_TRUE(parse_public_key(std::string(64, 'f')));
    EXPECT_FALSE(parse_public_key(std::string(62, 'f')));
    EXPECT_FALSE(parse_public_key(std::string(66, 'f')));
    EXPECT_FALSE(parse_public_key(""));
    EXPECT_FALSE(parse_public_key(std::string(63, 'f') + "g"));
}

}  // namespace
