#include "gui/backend/update/download.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/backend/update/install.hpp"
#include "update_support.hpp"

namespace {

using namespace kavrel::gui;
using namespace kavrel::gui::update;
using namespace kavrel::test;
namespace fs = std::filesystem;

// Every file name in the folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

// 300 kB, so that a download reports many percents.
std::string release_bytes(char fill) {
    return std::string(300'000, fill);
}

struct Download {
    TempFolder temp;
    TestKey key;
    UpdateServer server;
    std::vector<std::int16_t> percents;

    fs::path folder() const { return temp.path() / "updates"; }

    std::expected<void, std::string> run(const Release& release,
                                         const std::optional<PublicKey>& with) {
        return download_release(folder(), release, server.url("/" + release.url), with, quick(),
                                [&](std::int16_t percent) { percents.push_back(percent); });
    }
    std::expected<void, std::string> run(const Release& release) {
        return run(release, key.public_key());
    }
};

TEST(Download, AGoodReleaseIsCheckedAndWaits) {
    Download d;
    const auto bytes = release_bytes('a');
    const auto release = d.key.release("0.2.0", bytes);
    d.server.serve("/kavrel-0.2.0", Answer::reply(200, bytes));

    ASSERT_TRUE(d.run(release));
    EXPECT_EQ(read_text(release_file(d.folder(), "0.2.0")), bytes);
    EXPECT_EQ(names_in(d.folder()), (std::vector<std::string>{"kavrel-0.2.0", "pending.json"}));
    EXPECT_EQ(read_pending(d.folder()), release);
    ASSERT_FALSE(d.percents.empty());
    EXPECT_TRUE(std::ranges::is_sorted(d.percents));
    EXPECT_EQ(d.percents.back(), 100);
    EXPECT_GT(d.percents.size(), 5u);
}

TEST(Download, ANewerDownloadReplacesTheOneThatWaits) {
    Download d;
    const auto first = d.key.release("0.2.0", "first");
    const auto second = d.key.release("0.3.0", "second");
    d.server.serve("/kavrel-0.2.0", Answer::reply(200, "first"));
    d.server.serve("/kavrel-0.3.0", Answer::reply(200, "second"));
    ASSERT_TRUE(d.run(first));
    write_text(d.folder() / "kavrel-0.1.9.part", "left by a crash");
    ASSERT_TRUE(d.run(second));
    EXPECT_EQ(names_in(d.folder()), (std::vector<std::string>{"kavrel-0.3.0", "pending.json"}));
    EXPECT_EQ(read_pending(d.folder()), second);
}

TEST(Download, AnythingButTheSignedReleaseIsDeleted) {
    TestKey other;
    const auto bytes = release_bytes('a');
    auto tampered = bytes;
    tampered[150'000] = 'b';
    const auto http = [](const std::string& body) { return Answer::reply(200, body); };
    struct Row {
        std::string name;
        std::function<Release(const TestKey&)> release;  // what the feed says
        Answer answer;                                   // what the server sends
        std::string error;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"server error", [&](const TestKey& k) { return k.release("0.2.0", bytes); }, Answer::reply(500, "oops"), "the server answered HTTP 500"},
        {"missing", [&](const TestKey& k) { return k.release("0.2.0", bytes); }, Answer::reply(404, ""), "the server answered HTTP 404"},
        {"truncated", [&](const TestKey& k) { return k.release("0.2.0", bytes); }, Answer::raw("HTTP/1.1 200 X\r\nContent-Length: 300000\r\n\r\n" + bytes.substr(0, 1000)), "transfer closed with 299000 bytes remaining to read"},
        {"shorter", [&](const TestKey& k) { return k.release("0.2.0", bytes); }, http(bytes.substr(1)), "the download has 299999 bytes where the feed gives 300000"},
        {"longer", [&](const TestKey& k) { return k.release("0.2.0", bytes); }, http(bytes + "x"), "the download is larger than the 300000 bytes the feed gives"},
        {"tampered", [&](const TestKey& k) { return k.release("0.2.0", bytes); }, http(tampered), "the download does not match its SHA-256 checksum"},
        {"another key", [&](const TestKey&) { return other.release("0.2.0", bytes); }, http(bytes), "the release's signature does not match this build's key"},
        {"another version", [&](const TestKey& k) { auto r = k.release("0.1.9", bytes); r.version = "0.2.0"; return r; }, http(bytes), "the release's signature does not match this build's key"},
        {"another size", [&](const TestKey& k) { auto r = k.release("0.2.0", bytes + "x"); r.sha256 = sha256_of(bytes); r.size = bytes.size(); return r; }, http(bytes), "the release's signature does not match this build's key"},
        {"stalled", [&](const TestKey& k) { return k.release("0.2.0", bytes); }, Answer::stall("HTTP/1.1 200 X\r\nContent-Length: 300000\r\n\r\nabc"), "the server sent nothing for 1 s"},
    };
    // clang-format on
    for (const auto& row : rows) {
        Download d;
        auto release = row.release(d.key);
        release.url = "kavrel-0.2.0";
        d.server.serve("/kavrel-0.2.0", row.answer);
        const auto done = d.run(release);
        ASSERT_FALSE(done) << row.name;
        EXPECT_EQ(done.error(), row.error) << row.name;
        EXPECT_EQ(names_in(d.folder()), std::vector<std::string>{}) << row.name;
        EXPECT_EQ(read_pending(d.folder()), std::nullopt) << row.name;
    }
}

TEST(Download, WithoutAKeyNothingIsDownloaded) {
    Download d;
    const auto release = d.key.release("0.2.0", "bytes");
    d.server.serve("/kavrel-0.2.0", Answer::reply(200, "bytes"));
    const auto done = d.run(release, std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "this build has no key to check releases with");
    EXPECT_EQ(d.server.requests("/kavrel-0.2.0"), 0u);
}

TEST(Download, AFailedDownloadLeavesTheReleaseThatWaits) {
    Download d;
    const auto first = d.key.release("0.2.0", "first");
    d.server.serve("/kavrel-0.2.0", Answer::reply(200, "first"));
    ASSERT_TRUE(d.run(first));
    d.server.serve("/kavrel-0.3.0", Answer::reply(500, ""));
    ASSERT_FALSE(d.run(d.key.release("0.3.0", "second")));
    EXPECT_EQ(read_pending(d.folder()), first);
}

TEST(Pending, OnlyARecordWithItsWholeFileCounts) {
    TempFolder temp;
    TestKey key;
    const auto install = make_install(temp.path() / "app", "old");
    const auto release = key.release("0.2.0", "new bytes");
    struct Row {
        std::string name;
        std::function<void()> spoil;
        bool counts;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"whole", [] {}, true},
        {"no record", [&] { fs::remove(install.updates() / "pending.json"); }, false},
        {"no file", [&] { fs::remove(release_file(install.updates(), "0.2.0")); }, false},
        {"short file", [&] { write_text(release_file(install.updates(), "0.2.0"), "new"); }, false},
        {"record not JSON", [&] { write_text(install.updates() / "pending.json", "{"); }, false},
        {"record without signature", [&] { write_text(install.updates() / "pending.json", R"({"version":"0.2.0","url":"x","size":9,"sha256":""})"); }, false},
        {"file is a link", [&] { const auto f = release_file(install.updates(), "0.2.0"); fs::rename(f, temp.path() / "elsewhere"); fs::create_symlink(temp.path() / "elsewhere", f); }, false},
    };
    // clang-format on
    for (const auto& row : rows) {
        fs::remove_all(install.updates());
        put_pending(install, release, "new bytes");
        row.spoil();
        EXPECT_EQ(read_pending(install.updates()).has_value(), row.counts) << row.name;
    }
}

TEST(Install, OnlyAMarkedFolderIsManaged) {
    TempFolder temp;
    const auto install = make_install(temp.path() / "app", "old");
    EXPECT_TRUE(find_install(install.executable));
    // Through a link, as from ~/.local/bin.
    fs::create_symlink(install.executable, temp.path() / "link");
    const auto linked = find_install(temp.path() / "link");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->executable, install.executable);

    write_text(temp.path() / "build" / "kavrel", "a build tree");
    const auto unmanaged = find_install(temp.path() / "build" / "kavrel");
    ASSERT_FALSE(unmanaged);
    EXPECT_EQ(unmanaged.error(), fmt::format("\"{}\" was not installed through its install step",
                                             (temp.path() / "build" / "kavrel").string()));
    EXPECT_FALSE(find_install(temp.path() / "nothing"));
}

TEST(Install, TheInstallStepCopiesAndMarks) {
    TempFolder temp;
    write_text(temp.path() / "built" / "kavrel", "#!/bin/sh\necho built\n");
    const auto installed = install_copy(temp.path() / "built" / "kavrel", temp.path() / "a" / "b");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->executable, fs::canonical(temp.path() / "a" / "b" / "kavrel"));
    EXPECT_EQ(read_text(installed->executable), "#!/bin/sh\necho built\n");
    EXPECT_EQ(fs::status(installed->executable).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(fs::is_directory(installed->updates()));
    EXPECT_TRUE(fs::exists(installed->folder() / MANAGED_MARKER));
    EXPECT_EQ(names_in(installed->folder()),
              (std::vector<std::string>{".kavrel-managed", "kavrel", "updates"}));

    // Again over itself: nothing changes.
    const auto again = install_copy(installed->executable, installed->folder());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_text(installed->executable), "#!/bin/sh\necho built\n");
}

TEST(Apply, ReplacesTheExecutableAndKeepsThePreviousOne) {
    TempFolder temp;
    TestKey key;
    const auto install = make_install(temp.path() / "app", "old");
    const auto old_text = read_text(install.executable);
    const auto new_text = stand_in("new", ran_log(install));
    const auto release = key.release("0.2.0", new_text);
    put_pending(install, release, new_text);

    ASSERT_TRUE(apply_release(install, release, key.public_key()));
    EXPECT_EQ(read_text(install.executable), new_text);
    EXPECT_EQ(read_text(install.previous()), old_text);
    EXPECT_EQ(fs::status(install.executable).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(names_in(install.updates()), std::vector<std::string>{});
    EXPECT_EQ(names_in(install.folder()), (std::vector<std::string>{".kavrel-managed", "kavrel",
                                                                    "kavrel.previous", "updates"}));
}

TEST(Apply, AFailedApplyLeavesTheExecutable) {
    const std::string new_text = "#!/bin/sh\necho new\n";
    struct Row {
        std::string name;
        std::function<void(const Install&)> spoil;
        std::string error_start;
        bool release_kept;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"tampered after download", [](const Install& i) { write_text(release_file(i.updates(), "0.2.0"), "#!/bin/sh\necho bad\n"); }, "the download does not match its SHA-256 checksum", false},
        {"file gone", [](const Install& i) { fs::remove(release_file(i.updates(), "0.2.0")); }, "cannot open", false},
        {"staging blocked", [](const Install& i) { fs::create_directory(i.folder() / ".kavrel.new"); fs::create_directory(i.folder() / ".kavrel.new" / "x"); }, "cannot create", true},
        {"previous blocked", [](const Install& i) { fs::create_directory(i.previous()); fs::create_directory(i.previous() / "x"); }, "cannot rename", true},
    };
    // clang-format on
    for (const auto& row : rows) {
        TempFolder temp;
        TestKey key;
        const auto install = make_install(temp.path() / "app", "old");
        const auto old_text = read_text(install.executable);
        const auto release = key.release("0.2.0", new_text);
        put_pending(install, release, new_text);
        row.spoil(install);
        const auto applied = apply_release(install, release, key.public_key());
        ASSERT_FALSE(applied) << row.name;
        EXPECT_TRUE(applied.error().starts_with(row.error_start))
            << row.name << ": " << applied.error();
        EXPECT_EQ(read_text(install.executable), old_text) << row.name;
        EXPECT_FALSE(fs::is_regular_file(install.folder() / ".kavrel.new")) << row.name;
        EXPECT_FALSE(fs::exists(install.folder() / "kavrel.previous.new")) << row.name;
        EXPECT_EQ(read_pending(install.updates()).has_value(), row.release_kept) << row.name;
    }
}

}  // namespace
