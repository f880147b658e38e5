// scripts/update-release, the maintainer's tool, against the update layer that reads its output.
#include <sys/stat.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/backend/update/download.hpp"
#include "gui/backend/update/manager.hpp"
#include "tests/support/process.hpp"
#include "update_support.hpp"

namespace {

using namespace kavrel::gui;
using namespace kavrel::gui::update;
using namespace kavrel::test;
namespace fs = std::filesystem;

Finished release_script(const std::vector<std::string>& args) {
    return Child::start(KAVREL_SOURCE_DIR "/scripts/update-release", args).wait(BOUND);
}

TEST(ReleaseScript, SignsReleasesTheUpdaterAccepts) {
    TempFolder temp;
    const auto key_file = temp.path() / "private" / "update-key.pem";
    fs::create_directories(key_file.parent_path());
    const auto made = release_script({"keygen", key_file.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto public_key = parse_public_key(made.out.substr(0, made.out.find('\n')));
    ASSERT_TRUE(public_key) << made.out;
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms(0600));

    const auto install = make_install(temp.path() / "app", "old");
    const auto built = temp.path() / "build" / "kavrel";
    write_text(built, stand_in("new", ran_log(install)));
    const auto site = temp.path() / "site";
    const auto signed_release =
        release_script({"sign", key_file.string(), "0.2.0", built.string(), site.string()});
    ASSERT_EQ(signed_release.status, 0) << signed_release.err;

    UpdateServer server;
    server.serve("/updates", Answer::reply(200, read_text(site / "updates")));
    server.serve("/kavrel-0.2.0", Answer::reply(200, read_text(site / "kavrel-0.2.0")));
    UpdateOptions options;
    options.feed = server.feed();
    options.executable = install.executable;
    options.version = "0.1.1";
    options.key = public_key;
    const auto manager = UpdateManager::open(options);
    ASSERT_TRUE(manager) << manager.error();
    const auto offered = manager->check();
    ASSERT_TRUE(offered && *offered) << (offered ? "nothing newer" : offered.error());
    EXPECT_EQ((*offered)->version, "0.2.0");
    const auto downloaded = manager->download(**offered, [](std::int16_t) {});
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(manager->pending(), *offered);

    // Another key pair's public key does not accept it.
    const auto other = release_script({"keygen", (temp.path() / "other.pem").string()});
    options.key = parse_public_key(other.out.substr(0, other.out.find('\n')));
    drop_pending(install.updates());
    const auto refused = UpdateManager::open(options)->download(**offered, [](std::int16_t) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the release's signature does not match this build's key");
}

TEST(ReleaseScript, RefusesWhatWouldDoHarm) {
    TempFolder temp;
    write_text(temp.path() / "key.pem", "an existing key");
    write_text(temp.path() / "kavrel", "an executable");
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const auto key = (temp.path() / "key.pem").string();
    // clang-format off
    const Row rows[] = {
        {{"keygen", key}, fmt::format("update-release: {} exists; it may be the key your users' copies trust\n", key)},
        {{"sign", key, "0.2.0-beta", (temp.path() / "kavrel").string(), temp.path().string()}, "update-release: a version is dotted numbers, such as 0.2.0\n"},
        {{"sign", key, "0.2.0", (temp.path() / "missing").string(), temp.path().string()}, fmt::format("update-release: {} is not a file\n", (temp.path() / "missing").string())},
        {{"publish"}, fmt::format("update-release: usage: {}/scripts/update-release keygen KEYFILE | sign KEYFILE VERSION EXECUTABLE FOLDER\n", KAVREL_SOURCE_DIR)},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto f = release_script(row.args);
        EXPECT_EQ(f.status, 2) << row.args.front();
        EXPECT_EQ(f.err, row.err);
    }
    EXPECT_EQ(read_text(temp.path() / "key.pem"), "an existing key");
}

}  // namespace
