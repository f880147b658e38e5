/*
 * Checks the web page files that are compiled into the program in compressed form. The embedded
 * table is compared with the frontend directory in both directions, so the tests need that
 * directory at run time, under the path in KAVREL_FRONTEND. Further tests damage a stream to see
 * it refused, and hold texts that exist twice, the page's policy and the bridge script's limit and
 * error words, to the program's own constants and answers.
 */
#include "gui/shell/assets.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/backend/json_read.hpp"
#include "gui/shell/context.hpp"

namespace kavrel::gui {
namespace {

// Binary mode keeps line endings as they are on disk, as the comparison is byte for byte. A file
// that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Assets, EveryPageFileComesBackAsWritten) {
    std::vector<std::string> paths;
    for (const auto& asset : embedded_assets()) {
        paths.emplace_back(asset.path);
        const auto text = decompress(asset.brotli);
        ASSERT_TRUE(text) << asset.path << ": " << text.error();
        EXPECT_EQ(*text, read_file(std::string(KAVREL_FRONTEND) + std::string(asset.path)))
            << asset.path;
        // Compressed for real, not stored.
        EXPECT_LT(asset.brotli.size(), text->size()) << asset.path;
    }
    // Every file of the page, each section of its script among them.
    for (const auto& file : std::filesystem::directory_iterator(KAVREL_FRONTEND)) {
        // Embedded paths start with a slash and directory entries do not, so it is added before
        // the lookup. The listing does not descend, so a subdirectory would itself be looked up as
        // a file and fail here.
        const auto page = "/" + file.path().filename().string();
        EXPECT_NE(find_asset(embedded_assets(), page), nullptr) << page;
    }
    // Lookup is by exact path: an unknown name gives null, and so does a known one without its
    // leading slash.
    EXPECT_EQ(find_asset(embedded_assets(), "/missing.js"), nullptr);
    EXPECT_EQ(find_asset(embedded_assets(), "index.html"), nullptr);
}

// The policy stands both in the page and in a constant, so a change to one needs the same change
// in the other. The whole tag is matched as text, including its spacing and attribute order.
TEST(Assets, ThePageCarriesThePolicyItIsServedWith) {
    const auto page = decompress(find_asset(embedded_assets(), "/index.html")->brotli);
    ASSERT_TRUE(page);
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                             std::string(CONTENT_SECURITY_POLICY) + "\">";
    EXPECT_NE(page->find(meta), std::string::npos) << *page;
}

TEST(Assets, BrokenStreamsAreRefused) {
    const auto* page = find_asset(embedded_assets(), "/frame.js");
    ASSERT_NE(page, nullptr);
    std::vector<std::uint8_t> bytes(page->brotli.begin(), page->brotli.end());
    struct Row {
        const char* what;
        std::vector<std::uint8_t> bytes;
        // An empty text means that only the refusal is checked and not its wording.
        std::string error;
    };
    // Both damaged streams start from a valid one: half of it runs out of input before the end,
    // and the other is complete but carries one extra zero byte.
    auto cut = bytes;
    cut.resize(bytes.size() / 2);
    auto longer = bytes;
    longer.push_back(0);
    const Row rows[] = {
        {"cut short", cut, "the stream is cut short"},
        {"bytes after the end", longer, "bytes after the end of the stream"},
        {"no stream at all", {}, "the stream is cut short"},
        {"not brotli", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ""},
    };
    for (const auto& row : rows) {
        const auto text = decompress(row.bytes);
        ASSERT_FALSE(text) << row.what;
        if (!row.error.empty()) {
            EXPECT_EQ(text.error(), row.error) << row.what;
        }
    }
}

// Only the last extension counts, so "/a.css.map" is not served as a style sheet, and "/js" has no
// extension at all. Both get the generic binary type.
TEST(Assets, ContentTypes) {
    // clang-format off
    const std::pair<const char*, const char*> rows[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/frame.js",   "text/javascript; charset=utf-8"},
        {"/style.css",  "text/css; charset=utf-8"},
        {"/a.svg",      "image/svg+xml"},
        {"/a.png",      "image/png"},
        {"/a.css.map",  "application/octet-stream"},
        {"/js",         "application/octet-stream"},
    };
    // clang-format on
    for (const auto& [path, type] : rows) {
        EXPECT_EQ(content_type(path), type) << path;
    }
}

TEST(Assets, TheBridgeScriptIsCompiledIn) {
    EXPECT_NE(bridge_script().find("kavrelBridge"), std::string_view::npos);
}

// The bridge script refuses a long call itself, so that it is not copied out of the page first:
// with the app's limit and in the app's words, which the page gets either way.
TEST(Assets, TheBridgeScriptRefusesALongCallAsTheAppDoes) {
    const std::string_view script = bridge_script();
    EXPECT_NE(script.find(fmt::format("const MAX_MESSAGE = {};", MAX_MESSAGE)),
              std::string_view::npos);
    // One byte over the limit. The spaces are no valid call either, so finding the limit in the
    // error text below shows that the length was what got refused.
    const auto refused = read_call(std::string(MAX_MESSAGE + 1, ' '));
    ASSERT_FALSE(refused);
    // The words with the number as the script writes them: a template of its constant.
    std::string words = refused.error();
    const std::string number = std::to_string(MAX_MESSAGE);
    const auto at = words.find(number);
    // Must stop the test here, because replacing at npos would throw.
    ASSERT_NE(at, std::string::npos) << words;
    // With a limit of 100, "longer than 100 bytes" would become "longer than ${MAX_MESSAGE}
    // bytes", which is then looked for between backticks, as a JavaScript template is written.
    const std::string in_script = words.replace(at, number.size(), "${MAX_MESSAGE}");
    EXPECT_NE(script.find(fmt::format("`{}`", in_script)), std::string_view::npos) << in_script;
}

}  // namespace
}  // namespace kavrel::gui
