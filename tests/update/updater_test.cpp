#include "gui/backend/update/updater.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "gui/backend/command_table.hpp"
#include "gui/backend/update/download.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/records.hpp"
#include "tests/support/table_call.hpp"
#include "update_support.hpp"

namespace {

using namespace kavrel::gui;
using namespace kavrel::gui::update;
using namespace kavrel::test;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// One view in a line: "downloading 37 t=0.2.0 r=- e=-".
std::string brief(const Json& view) {
    auto text = [](const Json& v) { return v.is_null() ? std::string("-") : v.get<std::string>(); };
    return fmt::format("{} {} t={} r={} e={}", view["phase"].get<std::string>(),
                       view["percent"].get<int>(), text(view["target"]), text(view["ready"]),
                       text(view["error"]));
}

// 300 kB, so that a download reports many percents.
const std::string NEW_BYTES(300'000, 'n');

// Waits until the app was asked to end `count` times.
bool exits_reach(const RecordingHost& host, int count) {
    const auto until = std::chrono::steady_clock::now() + BOUND;
    while (host.exits() < count) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Rig {
    TempFolder temp;
    TestKey key;
    UpdateServer server;
    Install install = make_install(temp.path() / "app", "old");
    fs::path logs = temp.path() / "logs";
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(logs);
    asio::thread_pool runtime{2};
    asio::thread_pool blocking{4};
    AppHandle app{host, runtime.get_executor(), blocking.get_executor()};

    UpdaterOptions options() const {
        UpdaterOptions o;
        o.manager.feed = server.feed();
        o.manager.executable = install.executable;
        o.manager.version = "0.1.1";
        o.manager.key = key.public_key();
        o.manager.transport.stall_timeout = 5s;
        o.manager.helper = KAVREL_HOOK_PROBE;
        return o;
    }
    std::shared_ptr<Updater> make() { return make(options()); }
    std::shared_ptr<Updater> make(UpdaterOptions o) { return Updater::create(app, std::move(o)); }

    void offer(const std::string& version, const std::string& bytes) {
        server.publish({{key.release(version, bytes), bytes}});
    }

    Lines events() const {
        Lines out;
        for (const auto& event : host->events()) {
            EXPECT_EQ(event.name, "update");
            out.push_back(brief(event.payload));
        }
        return out;
    }
    std::size_t event_count() const { return host->events().size(); }

    // The messages of update.log, each line's time stamp checked and cut off.
    Lines logged() const {
        static const std::regex line(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ)  (.*))");
        Lines out;
        std::istringstream in(read_text(logs / "update.log"));
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(text, m, line)) << text;
            out.push_back(m[2]);
        }
        return out;
    }
    std::string started() const {
        return fmt::format("Kavrel 0.1.1 started; feed {}", server.feed());
    }

    // One of the page's update commands on `updater`, through the command table.
    Outcome call(const std::shared_ptr<Updater>& updater, std::string_view name) {
        const auto table =
            command_table({.manager = std::make_shared<Manager>(app), .updater = updater});
        return kavrel::test::call(table, name, Json::object(), BOUND);
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(runtime, std::move(task), asio::use_future);
        if (future.wait_for(BOUND) != std::future_status::ready) {
            throw std::runtime_error("the task did not finish");
        }
        return future.get();
    }
};

TEST(Updater, AGoodReleaseIsDownloadedWithProgressAndWaits) {
    Rig rig;
    rig.offer("0.2.0", NEW_BYTES);
    const auto before = update_log_stamp(std::chrono::system_clock::now());
    const auto updater = rig.make();
    ASSERT_TRUE(updater->managed());
    EXPECT_EQ(rig.event_count(), 0u);  // nothing at construction

    updater->check_and_download();
    const auto after = update_log_stamp(std::chrono::system_clock::now());

    const auto events = rig.events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "checking 0 t=- r=- e=-");
    EXPECT_EQ(events[1], "downloading 0 t=0.2.0 r=- e=-");
    EXPECT_EQ(events.back(), "ready 100 t=- r=0.2.0 e=-");
    // In between only changes of percent, each one new.
    int last = 0;
    for (std::size_t i = 2; i + 1 < events.size(); ++i) {
        int percent = 0;
        ASSERT_EQ(std::sscanf(events[i].c_str(), "downloading %d t=0.2.0 r=- e=-", &percent), 1)
            << events[i];
        EXPECT_GT(percent, last) << events[i];
        last = percent;
    }
    EXPECT_GT(events.size(), 10u);

    EXPECT_EQ(rig.logged(),
              (Lines{rig.started(), "Downloading 0.2.0", "0.2.0 downloaded; ready to install"}));
    std::istringstream in(read_text(rig.logs / "update.log"));
    for (std::string line; std::getline(in, line);) {
        const auto stamp = line.substr(0, 20);
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
    }
    EXPECT_EQ(rig.call(updater, "update_status"), rig.host->events().back().payload);
    EXPECT_EQ(read_pending(rig.install.updates())->version, "0.2.0");

    // Once downloaded, a check finds it waiting and downloads nothing again.
    updater->check_and_download();
    const auto again = rig.events();
    EXPECT_EQ(Lines(again.begin() + static_cast<long>(events.size()), again.end()),
              (Lines{"checking 100 t=- r=0.2.0 e=-", "ready 100 t=- r=0.2.0 e=-"}));
    EXPECT_EQ(rig.server.requests("/kavrel-0.2.0"), 1u);
    EXPECT_EQ(rig.logged().size(), 3u);
}

TEST(Updater, ChecksThatEndWithoutADownload) {
    TestKey other;
    const std::string bytes = "release";
    struct Row {
        std::string name;
        std::function<void(Rig&)> serve;
        Lines events;
        std::string logged;  // the line after the started line; empty for none
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"older", [&](Rig& r) { r.offer("0.1.0", bytes); }, {"checking 0 t=- r=- e=-", "current 0 t=- r=- e=-"}, ""},
        {"equal", [&](Rig& r) { r.offer("0.1.1", bytes); }, {"checking 0 t=- r=- e=-", "current 0 t=- r=- e=-"}, ""},
        {"equal, longer", [&](Rig& r) { r.offer("0.1.1.0", bytes); }, {"checking 0 t=- r=- e=-", "current 0 t=- r=- e=-"}, ""},
        {"empty feed", [&](Rig& r) { r.server.serve("/updates", Answer::reply(200, R"({"releases": []})")); }, {"checking 0 t=- r=- e=-", "current 0 t=- r=- e=-"}, ""},
        {"feed error", [&](Rig& r) { r.server.serve("/updates", Answer::reply(500, "")); }, {"checking 0 t=- r=- e=-", "failed 0 t=- r=- e=the server answered HTTP 500"}, "Update check failed: the server answered HTTP 500"},
        {"feed not JSON", [&](Rig& r) { r.server.serve("/updates", Answer::reply(200, "<html>")); }, {"checking 0 t=- r=- e=-", "failed 0 t=- r=- e=the update feed is not JSON"}, "Update check failed: the update feed is not JSON"},
        {"bad version", [&](Rig& r) { r.server.serve("/updates", Answer::reply(200, R"({"releases": [{"version": "0.2.0-beta"}]})")); }, {"checking 0 t=- r=- e=-", "failed 0 t=- r=- e=release 1 of the update feed has no valid version"}, "Update check failed: release 1 of the update feed has no valid version"},
    };
    // clang-format on
    for (const auto& row : rows) {
        Rig rig;
        row.serve(rig);
        const auto updater = rig.make();
        updater->check_and_download();
        EXPECT_EQ(rig.events(), row.events) << row.name;
        auto expected = Lines{rig.started()};
        if (!row.logged.empty()) {
            expected.push_back(row.logged);
        }
        EXPECT_EQ(rig.logged(), expected) << row.name;
        EXPECT_EQ(brief(rig.call(updater, "update_status").value()), row.events.back()) << row.name;
    }
}

TEST(Updater, AFailedDownloadIsRecordedAndLeavesNothing) {
    TestKey other;
    auto tampered = NEW_BYTES;
    tampered[1000] = 'x';
    struct Row {
        std::string name;
        std::function<void(Rig&)> serve;
        std::string error;
        int percent;  // where the progress stopped
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"server error", [](Rig& r) { r.offer("0.2.0", NEW_BYTES); r.server.serve("/kavrel-0.2.0", Answer::reply(500, "")); }, "the server answered HTTP 500", 0},
        {"truncated", [](Rig& r) { r.offer("0.2.0", NEW_BYTES); r.server.serve("/kavrel-0.2.0", Answer::raw("HTTP/1.1 200 X\r\nContent-Length: 300000\r\n\r\n" + NEW_BYTES.substr(0, 150'000))); }, "transfer closed with 150000 bytes remaining to read", 50},
        {"tampered", [&](Rig& r) { r.offer("0.2.0", NEW_BYTES); r.server.serve("/kavrel-0.2.0", Answer::reply(200, tampered)); }, "the download does not match its SHA-256 checksum", 100},
        {"bad signature", [&](Rig& r) { r.server.publish({{other.release("0.2.0", NEW_BYTES), NEW_BYTES}}); }, "the release's signature does not match this build's key", 100},
    };
    // clang-format on
    for (const auto& row : rows) {
        Rig rig;
        row.serve(rig);
        const auto updater = rig.make();
        updater->check_and_download();
        const auto events = rig.events();
        ASSERT_GE(events.size(), 4u) << row.name;
        EXPECT_EQ(events[1], "downloading 0 t=0.2.0 r=- e=-") << row.name;
        EXPECT_EQ(Lines(events.end() - 2, events.end()),
                  (Lines{fmt::format("downloading {} t=- r=- e=-", row.percent),
                         fmt::format("failed {} t=- r=- e={}", row.percent, row.error)}))
            << row.name;
        EXPECT_EQ(rig.logged(), (Lines{rig.started(), "Downloading 0.2.0",
                                       "Download of 0.2.0 failed: " + row.error}))
            << row.name;
        EXPECT_FALSE(read_pending(rig.install.updates())) << row.name;
        EXPECT_FALSE(fs::exists(release_file(rig.install.updates(), "0.2.0"))) << row.name;
        EXPECT_FALSE(fs::exists(rig.install.updates() / "kavrel-0.2.0.part")) << row.name;
    }
}

TEST(Updater, TheErrorStaysUntilTheNextCheckBegins) {
    Rig rig;
    rig.server.serve("/updates", Answer::reply(503, ""));
    const auto updater = rig.make();
    updater->check_and_download();
    EXPECT_EQ(brief(rig.call(updater, "update_status").value()),
              "failed 0 t=- r=- e=the server answered HTTP 503");
    EXPECT_EQ(brief(rig.call(updater, "update_status").value()),
              "failed 0 t=- r=- e=the server answered HTTP 503");
    rig.offer("0.1.0", "old");
    const auto answer = rig.call(updater, "update_check");
    ASSERT_TRUE(answer);
    EXPECT_EQ(brief(*answer), "current 0 t=- r=- e=-");
    const auto events = rig.events();
    EXPECT_EQ(Lines(events.end() - 2, events.end()),
              (Lines{"checking 0 t=- r=- e=-", "current 0 t=- r=- e=-"}));
}

TEST(Updater, AWaitingReleaseKeepsThePhaseReady) {
    Rig rig;
    rig.offer("0.2.0", NEW_BYTES);
    const auto updater = rig.make();
    updater->check_and_download();
    const auto downloaded = rig.event_count();

    // A newer release that fails to download.
    rig.server.publish({{rig.key.release("0.3.0", "three"), "three"}});
    rig.server.serve("/kavrel-0.3.0", Answer::reply(500, ""));
    updater->check_and_download();
    // The feed fails.
    rig.server.serve("/updates", Answer::reply(500, ""));
    updater->check_and_download();
    // Nothing newer.
    rig.offer("0.1.1", "same");
    updater->check_and_download();

    const auto events = rig.events();
    EXPECT_EQ(Lines(events.begin() + static_cast<long>(downloaded), events.end()),
              (Lines{
                  "checking 100 t=- r=0.2.0 e=-",
                  "downloading 0 t=0.3.0 r=0.2.0 e=-",
                  "downloading 0 t=- r=0.2.0 e=-",
                  "ready 0 t=- r=0.2.0 e=the server answered HTTP 500",
                  "checking 0 t=- r=0.2.0 e=-",
                  "ready 0 t=- r=0.2.0 e=the server answered HTTP 500",
                  "checking 0 t=- r=0.2.0 e=-",
                  "ready 0 t=- r=0.2.0 e=-",
              }));
    EXPECT_EQ(read_pending(rig.install.updates())->version, "0.2.0");
}

TEST(Updater, AReleaseDownloadedBeforeThisStartWaits) {
    Rig rig;
    put_pending(rig.install, rig.key.release("0.2.0", NEW_BYTES), NEW_BYTES);
    rig.offer("0.2.0", NEW_BYTES);
    const auto updater = rig.make();
    EXPECT_EQ(brief(rig.call(updater, "update_status").value()), "ready 0 t=- r=0.2.0 e=-");
    EXPECT_EQ(rig.event_count(), 0u);

    updater->check_and_download();
    EXPECT_EQ(rig.events(), (Lines{"checking 0 t=- r=0.2.0 e=-", "ready 0 t=- r=0.2.0 e=-"}));
    EXPECT_EQ(rig.server.requests("/kavrel-0.2.0"), 0u);
    EXPECT_EQ(rig.logged(), Lines{rig.started()});
}

TEST(Updater, ACopyThatWasNotInstalledNeverUpdates) {
    Rig rig;
    rig.offer("0.2.0", NEW_BYTES);
    write_text(rig.temp.path() / "build" / "kavrel", "a build tree's executable");
    auto options = rig.options();
    options.manager.executable = rig.temp.path() / "build" / "kavrel";
    options.manager.version = "9.9.9";  // the manager's; unused without one
    const auto updater = rig.make(options);
    EXPECT_FALSE(updater->managed());

    const std::string view =
        R"({"version":"0.1.1","managed":false,"phase":"idle","percent":0,"target":null,)"
        R"("ready":null,"appliesOnExit":false,"error":null})";
    EXPECT_EQ(rig.call(updater, "update_status")->dump(), view);
    const auto checked = rig.call(updater, "update_check");
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->dump(), view);
    const auto restarted = rig.call(updater, "update_restart");
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "This copy wasn't installed, so it can't update itself.");

    EXPECT_EQ(rig.event_count(), 0u);
    EXPECT_EQ(rig.server.requests("/updates"), 0u);
    EXPECT_FALSE(fs::exists(rig.logs / "update.log"));
    EXPECT_FALSE(rig.host->exit_status());
}

TEST(Updater, TheFeedFromTheEnvironmentIsLoggedWithoutItsSecrets) {
    Rig rig;
    rig.server.serve("/updates?token=secret", Answer::reply(200, feed_json({})));
    const auto feed =
        fmt::format("http://me:pass@127.0.0.1:{}/updates?token=secret", rig.server.port());
    const auto env = env_with({{FEED_ENV, feed}});
    auto options = rig.options();
    options.manager.feed = UpdateOptions::defaults().feed;
    const auto updater = rig.make(options);
    updater->check_and_download();
    EXPECT_EQ(rig.logged(), Lines{rig.started()});
    EXPECT_EQ(read_text(rig.logs / "update.log").find("secret"), std::string::npos);
    EXPECT_EQ(read_text(rig.logs / "update.log").find("pass"), std::string::npos);
    // The folder the updater made for its log is the user's alone.
    EXPECT_EQ(fs::status(rig.logs).permissions(), fs::perms::owner_all);
    // The feed itself is read with all of it.
    EXPECT_EQ(rig.server.requests("/updates?token=secret"), 1u);
    EXPECT_EQ(rig.events().back(), "current 0 t=- r=- e=-");
}

TEST(Updater, WorksWithoutALogFileOrAWindow) {
    Rig rig;
    rig.offer("0.2.0", NEW_BYTES);
    write_text(rig.temp.path() / "in-the-way", "a file");
    auto host = std::make_shared<RecordingHost>(rig.temp.path() / "in-the-way" / "logs");
    host->refuse("the window is gone");
    const AppHandle app(host, rig.runtime.get_executor(), rig.blocking.get_executor());
    const auto updater = Updater::create(app, rig.options());
    updater->check_and_download();
    EXPECT_EQ(brief(rig.call(updater, "update_status").value()), "ready 100 t=- r=0.2.0 e=-");
    EXPECT_TRUE(host->events().empty());
}

TEST(Updater, OneCheckAtATime) {
    Rig rig;
    std::promise<void> release_feed;
    auto feed_released = release_feed.get_future().share();
    rig.server.serve("/updates", [&, feed_released](const HttpRequest&) {
        feed_released.wait_for(BOUND);
        return Answer::reply(200, feed_json({}));
    });
    const auto updater = rig.make();
    std::thread first([&] { updater->check_and_download(); });
    ASSERT_TRUE(rig.host->wait_for([](const auto& events) { return !events.empty(); }));

    // The second answers at once with the view as it stands.
    const auto second = rig.call(updater, "update_check");
    ASSERT_TRUE(second);
    EXPECT_EQ(brief(*second), "checking 0 t=- r=- e=-");
    EXPECT_EQ(rig.event_count(), 1u);

    release_feed.set_value();
    first.join();
    EXPECT_EQ(rig.events(), (Lines{"checking 0 t=- r=- e=-", "current 0 t=- r=- e=-"}));
    EXPECT_EQ(rig.server.requests("/updates"), 1u);
}

TEST(Updater, TheBackgroundTaskWaitsAfterStartAndAfterEachCheck) {
    using Clock = std::chrono::steady_clock;
    Rig rig;
    std::mutex mutex;
    std::vector<Clock::time_point> checks;
    rig.server.serve("/updates", [&](const HttpRequest&) {
        {
            std::lock_guard lock(mutex);
            checks.push_back(Clock::now());
        }
        std::this_thread::sleep_for(150ms);  // a check that takes a while
        return Answer::reply(200, feed_json({}));
    });
    auto options = rig.options();
    options.first_check = 100ms;
    options.interval = 400ms;
    const auto updater = rig.make(options);
    const auto started = Clock::now();
    asio::co_spawn(rig.runtime, Updater::start(updater), asio::detached);

    const auto until = Clock::now() + BOUND;
    while (rig.server.requests("/updates") < 3 && Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex);
    ASSERT_GE(checks.size(), 3u);
    EXPECT_GE(checks[0] - started, 100ms);
    EXPECT_GE(checks[1] - checks[0], 150ms + 400ms);
    EXPECT_GE(checks[2] - checks[1], 150ms + 400ms);
}

// A feed or a release that drips a byte now and then ends at the transfer's deadline; the next
// check runs as usual.
TEST(Updater, ADripEndsAtTheTransfersDeadline) {
    const std::string drip =
        "HTTP/1.1 200 X\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'd');
    for (const bool feed : {true, false}) {
        Rig rig;
        auto options = rig.options();
        options.manager.transport.deadline = 1500ms;
        if (feed) {
            rig.server.serve("/updates", Answer::drip(drip, 200ms));
        } else {
            rig.offer("0.2.0", NEW_BYTES);
            rig.server.serve("/kavrel-0.2.0", Answer::drip(drip, 200ms));
        }
        const auto updater = rig.make(options);
        updater->check_and_download();
        const std::string failure = feed ? "Update check failed" : "Download of 0.2.0 failed";
        EXPECT_EQ(rig.logged().back(), failure + ": the transfer did not end within 1.5 s");
        EXPECT_EQ(brief(updater->view().to_json()),
                  "failed 0 t=- r=- e=the transfer did not end within 1.5 s");

        rig.offer("0.2.0", NEW_BYTES);
        updater->check_and_download();
        EXPECT_EQ(brief(updater->view().to_json()), "ready 100 t=- r=0.2.0 e=-") << feed;
    }
}

// A restart stops a check that a dripping server would hold for a minute, rather than wait for
// it, and no check starts while the restart waits.
TEST(Updater, ARestartDoesNotWaitForARunningCheck) {
    Rig rig;
    put_pending(rig.install, rig.key.release("0.2.0", NEW_BYTES), NEW_BYTES);
    rig.server.serve("/updates", Answer::drip("HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\n" +
                                                  std::string(1000, 'd'),
                                              200ms));
    auto options = rig.options();
    options.manager.transport.deadline = 60s;
    options.manager.transport.stall_timeout = 60s;
    // Arranging fails at once: what matters is that the restart got that far.
    options.manager.helper = rig.temp.path() / "missing";
    const auto updater = rig.make(options);
    std::thread check([&] { updater->check_and_download(); });
    ASSERT_TRUE(rig.host->wait_for([](const auto& events) { return !events.empty(); }));

    const auto began = std::chrono::steady_clock::now();
    const auto restarted = rig.call(updater, "update_restart");
    check.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_EQ(restarted,
              Outcome(std::unexpected(fmt::format("cannot start \"{}\": No such file or directory",
                                                  (rig.temp.path() / "missing").string()))));
    EXPECT_EQ(rig.events(), (Lines{"checking 0 t=- r=0.2.0 e=-",
                                   "ready 0 t=- r=0.2.0 e=the transfer was stopped"}));
    EXPECT_EQ(rig.logged()[1], "Update check failed: the transfer was stopped");
    EXPECT_EQ(rig.host->exits(), 0);
}

TEST(Updater, RestartNeedsADownloadedRelease) {
    Rig rig;
    const auto updater = rig.make();
    const auto restarted = rig.call(updater, "update_restart");
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "No update has finished downloading yet.");
    EXPECT_EQ(rig.host->exits(), 0);
    EXPECT_EQ(rig.logged(), Lines{rig.started()});
}

TEST(Updater, ARestartThatCannotBeArrangedChangesNothing) {
    struct Row {
        std::string name;
        std::function<void(Rig&, UpdaterOptions&)> before;  // the updater is made
        std::function<void(Rig&)> after;                    // 0.2.0 is downloaded
        std::string error;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"no helper", [](Rig& r, UpdaterOptions& o) { o.manager.helper = r.temp.path() / "missing"; }, [](Rig&) {}, "cannot start \"MISSING\": No such file or directory"},
        {"replaced meanwhile", [](Rig&, UpdaterOptions&) {}, [](Rig& r) { drop_pending(r.install.updates()); put_pending(r.install, r.key.release("0.3.0", "three"), "three"); }, "the download of 0.2.0 is no longer there; check for updates again"},
    };
    // clang-format on
    for (const auto& row : rows) {
        Rig rig;
        rig.offer("0.2.0", NEW_BYTES);
        auto options = rig.options();
        row.before(rig, options);
        const auto updater = rig.make(options);
        updater->check_and_download();
        row.after(rig);
        const auto events = rig.event_count();
        const auto view = updater->view();
        auto error = row.error;
        if (const auto at = error.find("MISSING"); at != std::string::npos) {
            error.replace(at, 7, (rig.temp.path() / "missing").string());
        }

        const auto restarted = rig.call(updater, "update_restart");
        ASSERT_FALSE(restarted) << row.name;
        EXPECT_EQ(restarted.error(), error) << row.name;
        EXPECT_EQ(rig.logged().back(), "Restart into 0.2.0 failed: " + error) << row.name;
        EXPECT_EQ(rig.host->exits(), 0) << row.name;
        EXPECT_EQ(updater->view(), view) << row.name;
        EXPECT_EQ(rig.event_count(), events) << row.name;
    }
}

// The app ends (the sleeper standing in for its process), the helper installs the release and
// starts the app again.
TEST(Updater, RestartInstallsTheReleaseAfterTheAppHasEnded) {
    for (const bool tamper : {false, true}) {
        Rig rig;
        const auto new_text = stand_in("new", ran_log(rig.install)) + std::string(100'000, '#');
        rig.offer("0.2.0", new_text);
        auto app_process = Child::start("/bin/sh", {"-c", "echo $$; exec sleep 20"});
        ASSERT_TRUE(app_process.read_until("\n", BOUND));
        auto options = rig.options();
        options.manager.app_pid = std::stoi(app_process.out());
        const auto env = env_with({{"KAVREL_PROBE_KEY", rig.key.public_hex()},
                                   {"KAVREL_PROBE_EXECUTABLE", std::nullopt}});
        const auto updater = rig.make(options);
        updater->check_and_download();
        const auto events = rig.event_count();

        // The page has its answer before the app is asked to end.
        std::promise<std::pair<Outcome, int>> answered;
        dispatch(command_table({.manager = std::make_shared<Manager>(rig.app), .updater = updater}),
                 "update_restart", Json::object(),
                 Responder("update_restart", [&](Outcome outcome) {
                     answered.set_value({std::move(outcome), rig.host->exits()});
                 }));
        auto answer = answered.get_future();
        ASSERT_EQ(answer.wait_for(BOUND), std::future_status::ready);
        const auto [restarted, exits_before] = answer.get();
        ASSERT_TRUE(restarted) << restarted.error();
        EXPECT_EQ(*restarted, Json(nullptr));
        EXPECT_EQ(exits_before, 0);
        ASSERT_TRUE(exits_reach(*rig.host, 1));
        EXPECT_EQ(rig.host->exit_status(), 0);
        EXPECT_EQ(rig.logged().back(), "Restarting into 0.2.0");
        // Once more before the process has ended: it ends the app again.
        EXPECT_EQ(rig.call(updater, "update_restart"), Outcome(Json(nullptr)));
        EXPECT_TRUE(exits_reach(*rig.host, 2));
        // No check while the restart is under way.
        ASSERT_TRUE(rig.call(updater, "update_check"));
        EXPECT_EQ(rig.event_count(), events);
        EXPECT_EQ(rig.server.requests("/updates"), 1u);

        if (tamper) {
            write_text(release_file(rig.install.updates(), "0.2.0"),
                       std::string(new_text.size(), 'x'));
        }
        const auto old_text = read_text(rig.install.executable);
        EXPECT_TRUE(runs(rig.install).empty());
        app_process.send(SIGKILL);
        app_process.wait(BOUND);
        const auto until = std::chrono::steady_clock::now() + BOUND;
        while (runs(rig.install).empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        if (tamper) {
            EXPECT_EQ(runs(rig.install), Lines{"old "});
            EXPECT_EQ(read_text(rig.install.executable), old_text);
            EXPECT_FALSE(read_pending(rig.install.updates()));
        } else {
            EXPECT_EQ(runs(rig.install), Lines{"new "});
            EXPECT_EQ(read_text(rig.install.executable), new_text);
            EXPECT_EQ(read_text(rig.install.previous()), old_text);
        }
    }
}

TEST(UpdateLog, TimeStampsAreUtcWholeSeconds) {
    using namespace std::chrono;
    struct Row {
        system_clock::time_point at;
        std::string stamp;
    };
    const auto at = [](int y, unsigned m, unsigned d, int h, int min, int s) {
        return system_clock::time_point(sys_days(year(y) / month(m) / day(d)) + hours(h) +
                                        minutes(min) + seconds(s));
    };
    // clang-format off
    const Row rows[] = {
        {at(2025, 6, 1, 14, 3, 7), "2025-06-01 14:03:07Z"},
        {at(2025, 6, 1, 14, 3, 7) + 999ms, "2025-06-01 14:03:07Z"},
        {at(2024, 2, 29, 23, 59, 59), "2024-02-29 23:59:59Z"},
        {at(2000, 1, 1, 0, 0, 0), "2000-01-01 00:00:00Z"},
        {system_clock::time_point{}, "1970-01-01 00:00:00Z"},
        {system_clock::time_point{} - 1s, "1970-01-01 00:00:00Z"},
        {system_clock::time_point{} - 1ms, "1970-01-01 00:00:00Z"},
        {at(1969, 7, 20, 20, 17, 0), "1970-01-01 00:00:00Z"},
        {at(2199, 12, 31, 23, 59, 59), "2199-12-31 23:59:59Z"},
    };
    // clang-format on
    for (const auto& row : rows) {
        EXPECT_EQ(update_log_stamp(row.at), row.stamp);
    }
}

TEST(UpdateView, KeysInOrder) {
    UpdateView view;
    view.version = "0.1.1";
    view.managed = true;
    view.phase = UpdatePhase::Downloading;
    view.percent = 42;
    view.target = "0.2.0";
    view.ready = "0.1.5";
    view.error = "no";
    EXPECT_EQ(view.to_json().dump(),
              R"({"version":"0.1.1","managed":true,"phase":"downloading","percent":42,)"
              R"("target":"0.2.0","ready":"0.1.5","appliesOnExit":false,"error":"no"})");
    EXPECT_EQ(record_faults(view.to_json(), "update"), Lines{});
    const std::pair<UpdatePhase, std::string> names[] = {
        {UpdatePhase::Idle, "idle"},
        {UpdatePhase::Checking, "checking"},
        {UpdatePhase::Downloading, "downloading"},
        {UpdatePhase::Ready, "ready"},
        {UpdatePhase::Current, "current"},
        {UpdatePhase::Failed, "failed"},
    };
    for (const auto& [phase, name] : names) {
        EXPECT_EQ(phase_name(phase), name);
    }
}

}  // namespace
