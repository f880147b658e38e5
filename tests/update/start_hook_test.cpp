// The start hook, run by a stand-in for the kavrel executable (the probe) in a process of its
// own, as it starts into a stand-in script when it installs a release.
#include "gui/backend/update/start_hook.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "gui/backend/update/download.hpp"
#include "tests/support/process.hpp"
#include "update_support.hpp"

namespace {

using namespace kavrel::gui;
using namespace kavrel::gui::update;
using namespace kavrel::test;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A managed install of the stand-in "old" with "new" (0.2.0 unless said) downloaded and waiting.
struct InstallRig {
    TempFolder temp;
    TestKey key;
    Install install = make_install(temp.path() / "app", "old");
    std::string old_text = read_text(install.executable);
    std::string new_text = stand_in("new", ran_log(install));

    InstallRig() { put_pending(install, key.release("0.2.0", new_text), new_text); }

    Finished probe(const Args& args, EnvChanges env = {}) const {
        env.emplace_back("KAVREL_PROBE_EXECUTABLE", install.executable.string());
        env.emplace_back("KAVREL_PROBE_KEY", key.public_hex());
        env.emplace_back("KAVREL_PROBE_VERSION", "0.1.1");
        return Child::start(KAVREL_HOOK_PROBE, args, env).wait(BOUND);
    }
    bool replaced() const { return read_text(install.executable) == new_text; }
    bool waiting() const { return read_pending(install.updates()).has_value(); }
};

std::string describe(const Finished& f) {
    return fmt::format("status {} signal {}\n--- stdout\n{}--- stderr\n{}", f.status, f.signal,
                       f.out, f.err);
}

TEST(StartHook, AppModeInstallsTheWaitingReleaseAndStartsItWithTheSameArguments) {
    for (const Args& args : {Args{}, Args{"--demo"}, Args{"--kavrel-update-frobnicate", "x"}}) {
        InstallRig rig;
        const auto f = rig.probe(args);
        EXPECT_EQ(f.status, 0) << describe(f);
        EXPECT_EQ(f.out, "") << describe(f);  // the probe itself did not go on
        EXPECT_EQ(f.err, "kavrel: installing the update to 0.2.0\n");
        EXPECT_EQ(runs(rig.install), Args{fmt::format("new {}", fmt::join(args, " "))});
        EXPECT_TRUE(rig.replaced());
        EXPECT_EQ(read_text(rig.install.previous()), rig.old_text);
        EXPECT_FALSE(rig.waiting());
    }
}

TEST(StartHook, TheCommandLineNeverInstalls) {
    InstallRig rig;
    const auto f = rig.probe({"status", "10.0.0.5"});
    EXPECT_EQ(f.status, 0) << describe(f);
    EXPECT_EQ(f.out, "probe goes on: command line\n");
    EXPECT_EQ(f.err, "");
    EXPECT_FALSE(rig.replaced());
    EXPECT_TRUE(rig.waiting());
    EXPECT_EQ(runs(rig.install), Args{});
}

TEST(StartHook, AppModeGoesOnWhenNothingNewerWaits) {
    struct Row {
        std::string name;
        std::function<void(InstallRig&)> setup;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"nothing downloaded", [](InstallRig& r) { drop_pending(r.install.updates()); }},
        {"the running version", [](InstallRig& r) { drop_pending(r.install.updates()); put_pending(r.install, r.key.release("0.1.1", r.new_text), r.new_text); }},
        {"an older version", [](InstallRig& r) { drop_pending(r.install.updates()); put_pending(r.install, r.key.release("0.1.0", r.new_text), r.new_text); }},
        {"not managed", [](InstallRig& r) { fs::remove(r.install.folder() / MANAGED_MARKER); }},
    };
    // clang-format on
    for (const auto& row : rows) {
        InstallRig rig;
        row.setup(rig);
        const auto f = rig.probe({});
        EXPECT_EQ(f.status, 0) << row.name << "\n" << describe(f);
        EXPECT_EQ(f.out, "probe goes on: app\n") << row.name;
        EXPECT_EQ(f.err, "") << row.name;
        EXPECT_FALSE(rig.replaced()) << row.name;
        EXPECT_EQ(runs(rig.install), Args{}) << row.name;
    }
}

TEST(StartHook, AFailedInstallGoesOnWithTheInstalledCopy) {
    struct Row {
        std::string name;
        std::function<void(InstallRig&)> spoil;
        std::string error;
        bool still_waiting;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"tampered", [](InstallRig& r) { auto t = r.new_text; t[12] = 'X'; write_text(release_file(r.install.updates(), "0.2.0"), t); }, "the download does not match its SHA-256 checksum", false},
        {"staging blocked", [](InstallRig& r) { fs::create_directories(r.install.folder() / ".kavrel.new" / "x"); }, "cannot create \"STAGING\": File exists", true},
    };
    // clang-format on
    for (const auto& row : rows) {
        InstallRig rig;
        row.spoil(rig);
        const auto f = rig.probe({});
        auto error = row.error;
        if (const auto at = error.find("STAGING"); at != std::string::npos) {
            error.replace(at, 7, (rig.install.folder() / ".kavrel.new").string());
        }
        EXPECT_EQ(f.status, 0) << row.name << "\n" << describe(f);
        EXPECT_EQ(f.out, "probe goes on: app\n") << row.name;
        EXPECT_EQ(f.err,
                  "kavrel: installing the update to 0.2.0\n"
                  "kavrel: cannot install the update to 0.2.0: " +
                      error + "\n")
            << row.name;
        EXPECT_EQ(read_text(rig.install.executable), rig.old_text) << row.name;
        EXPECT_FALSE(fs::exists(rig.install.previous())) << row.name;
        EXPECT_EQ(rig.waiting(), row.still_waiting) << row.name;
    }
}

TEST(StartHook, AnUnknownHookArgumentLeavesTheAppToOpen) {
    InstallRig rig;
    drop_pending(rig.install.updates());
    const auto f = rig.probe({"--kavrel-update-frobnicate", "x"});
    EXPECT_EQ(f.status, 0) << describe(f);
    EXPECT_EQ(f.out, "probe goes on: app\n");
    EXPECT_EQ(f.err, "");
    EXPECT_FALSE(rig.replaced());
}

TEST(StartHook, TheInstallStepMakesAManagedCopy) {
    TempFolder temp;
    const auto folder = temp.path() / "lib" / "kavrel";
    const auto f = Child::start(KAVREL_HOOK_PROBE, {"--kavrel-update-install", folder.string()},
                                {{"KAVREL_UPDATE_URL", "http://me:pw@127.0.0.1:9/updates?token=t"},
                                 {"KAVREL_PROBE_VERSION", "0.1.1"}})
                       .wait(BOUND);
    EXPECT_EQ(f.status, 0) << describe(f);
    EXPECT_EQ(f.out, fmt::format("kavrel 0.1.1 is installed as {}; it updates itself from "
                                 "http://127.0.0.1:9/updates\n",
                                 (folder / "kavrel").string()));
    EXPECT_EQ(read_text(folder / "kavrel"), read_text(KAVREL_HOOK_PROBE));
    EXPECT_TRUE(find_install(folder / "kavrel"));

    // The installed copy is managed: it finds what it downloaded.
    const auto again = Child::start((folder / "kavrel").string(), {}, {}).wait(BOUND);
    EXPECT_EQ(again.out, "probe goes on: app\n") << describe(again);
}

TEST(StartHook, TheInstallStepRefusesWhatItCannotDo) {
    TempFolder temp;
    write_text(temp.path() / "file", "in the way");
    // A folder's name reaches the terminal written out, never as bytes it would act on.
    write_text(temp.path() / "f\x1b]0;x\a", "in the way");
    const auto escaped = (temp.path() / "f\\x1b]0;x\\x07").string();
    struct Row {
        Args args;
        int status;
        std::string err;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {{"--kavrel-update-install", "a", "b"}, 2, "kavrel: usage: kavrel --kavrel-update-install [FOLDER]\n"},
        {{"--kavrel-update-install", (temp.path() / "file").string()}, 1, fmt::format("kavrel: cannot install: cannot create \"{}\": Not a directory\n", (temp.path() / "file").string())},
        {{"--kavrel-update-install", (temp.path() / "f\x1b]0;x\a").string()}, 1, fmt::format("kavrel: cannot install: cannot create \"{}\": Not a directory\n", escaped)},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto f = Child::start(KAVREL_HOOK_PROBE, row.args, {}).wait(BOUND);
        EXPECT_EQ(f.status, row.status) << describe(f);
        EXPECT_EQ(f.err, row.err);
    }
}

TEST(StartHook, TheApplyHookChecksItsArguments) {
    const std::string usage =
        "kavrel: usage: kavrel --kavrel-update-apply PID VERSION EXECUTABLE\n";
    // clang-format off
    const std::vector<Args> rows = {
        {},
        {"123", "0.2.0"},
        {"123", "0.2.0", "/x", "more"},
        {"x", "0.2.0", "/x"},
        {"12a", "0.2.0", "/x"},
        {"0", "0.2.0", "/x"},
        {"-5", "0.2.0", "/x"},
        {"123", "0.2.x", "/x"},
        {"123", "0.2.0", "relative/kavrel"},
    };
    // clang-format on
    for (auto args : rows) {
        args.insert(args.begin(), "--kavrel-update-apply");
        const auto f = Child::start(KAVREL_HOOK_PROBE, args, {}).wait(BOUND);
        EXPECT_EQ(f.status, 2) << fmt::format("{}", fmt::join(args, " "));
        EXPECT_EQ(f.err, usage);
    }
}

// A process that has already ended (and been reaped).
std::string ended_pid() {
    auto child = Child::start("/bin/sh", {"-c", "echo $$"});
    const auto f = child.wait(BOUND);
    return f.out.substr(0, f.out.find('\n'));
}

TEST(StartHook, TheApplyHookInstallsAfterTheAppHasEndedAndStartsTheApp) {
    InstallRig rig;
    const auto f =
        rig.probe({"--kavrel-update-apply", ended_pid(), "0.2.0", rig.install.executable.string()});
    EXPECT_EQ(f.status, 0) << describe(f);
    EXPECT_EQ(f.err, "kavrel: installing the update to 0.2.0\n");
    EXPECT_EQ(runs(rig.install), Args{"new "});  // no arguments
    EXPECT_TRUE(rig.replaced());
    EXPECT_EQ(read_text(rig.install.previous()), rig.old_text);
}

TEST(StartHook, TheApplyHookStartsTheInstalledAppWhenTheReleaseIsGone) {
    InstallRig rig;
    drop_pending(rig.install.updates());
    const auto f =
        rig.probe({"--kavrel-update-apply", ended_pid(), "0.2.0", rig.install.executable.string()});
    EXPECT_EQ(f.status, 0) << describe(f);
    EXPECT_EQ(f.err,
              "kavrel: installing the update to 0.2.0\n"
              "kavrel: the download of 0.2.0 is no longer there\n");
    EXPECT_EQ(runs(rig.install), Args{"old "});
}

TEST(StartHook, TheApplyHookGivesUpWhenTheAppDoesNotEnd) {
    InstallRig rig;
    auto app = Child::start("/bin/sh", {"-c", "echo $$; exec sleep 20"});
    ASSERT_TRUE(app.read_until("\n", BOUND));
    const auto pid = app.out().substr(0, app.out().find('\n'));
    ASSERT_FALSE(pid.empty());
    const auto f =
        rig.probe({"--kavrel-update-apply", pid, "0.2.0", rig.install.executable.string()},
                  {{"KAVREL_PROBE_EXIT_WAIT", "300"}});
    EXPECT_EQ(f.status, 1) << describe(f);
    EXPECT_EQ(f.err, "kavrel: the app did not end; the update to 0.2.0 waits for its next start\n");
    EXPECT_FALSE(rig.replaced());
    EXPECT_TRUE(rig.waiting());
    EXPECT_EQ(runs(rig.install), Args{});
}

}  // namespace
