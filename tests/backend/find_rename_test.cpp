// Finding units (through the search the manager is given, and through discovery on loopback
// addresses) and renaming units in their Wi-Fi modules.
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/xpico.hpp"
#include "gui/backend/command_table.hpp"
#include "tests/backend/backend_support.hpp"
#include "tests/support/http_test_server.hpp"

namespace {

using namespace kavrel;
using namespace kavrel::test;
using client::DiscoveredDevice;
using client::DiscoveryOptions;

// A search that answers at once with what the test says, and keeps what it was asked.
struct FakeSearch {
    std::mutex mutex;
    std::vector<DiscoveryOptions> asked;
    client::Result<std::vector<DiscoveredDevice>> answer = std::vector<DiscoveredDevice>{};

    static asio::awaitable<client::Result<std::vector<DiscoveredDevice>>> run(
        std::shared_ptr<FakeSearch> search, DiscoveryOptions options) {
        std::lock_guard lock(search->mutex);
        search->asked.push_back(std::move(options));
        co_return search->answer;
    }
};

gui::ManagerOptions searching_with(const std::shared_ptr<FakeSearch>& search) {
    auto options = short_options();
    options.retry_wait = 60s;
    options.discover = [search](DiscoveryOptions o) {
        return FakeSearch::run(search, std::move(o));
    };
    return options;
}

DiscoveredDevice device(const char* ip) {
    return DiscoveredDevice{{0, 0, 0, 0xF7}, asio::ip::make_address(ip), std::nullopt};
}

// The answer of a search in which nobody was left out.
Json found(int answered) {
    return Json{{"answered", answered}, {"leftOut", 0}, {"why", nullptr}};
}

TEST(FindUnits, TheListeningTimeIsKeptWithinOneToFifteenSeconds) {
    auto search = std::make_shared<FakeSearch>();
    Backend b(searching_with(search));
    struct Row {
        double seconds;
        std::chrono::milliseconds listens;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // clang-format off
    const Row rows[] = {
        {0, 1000ms}, {-3, 1000ms}, {0.5, 1000ms}, {1, 1000ms}, {2.5, 2500ms},
        {15, 15000ms}, {100, 15000ms}, {nan, 1000ms}, {inf, 15000ms}, {-inf, 1000ms},
    };
    // clang-format on
    for (const auto& row : rows) {
        EXPECT_EQ(b.call("find_units", {{"seconds", row.seconds}}), found(0));
    }
    std::lock_guard lock(search->mutex);
    ASSERT_EQ(search->asked.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& asked = search->asked[i];
        EXPECT_EQ(asked.timeout, rows[i].listens) << rows[i].seconds;
        // The broadcast targets, a query every second, the usual port.
        EXPECT_TRUE(asked.targets.empty());
        EXPECT_EQ(asked.resend_interval, 1s);
        EXPECT_FALSE(asked.port);
    }
}

TEST(FindUnits, WhatAnsweredIsSupervisedOnTheControlPortOnce) {
    auto search = std::make_shared<FakeSearch>();
    search->answer = std::vector<DiscoveredDevice>{device("127.77.0.1"), device("127.77.0.2")};
    Backend b(searching_with(search));
    const auto known = b.add("127.77.0.1");
    b.add("127.77.0.2:5000");
    // Its own view, the attempt's and the failure's, of which two that meet on the way to the
    // window may be one.
    ASSERT_TRUE(b.wait_view(known, failed));
    std::this_thread::sleep_for(50ms);
    const auto before = b.views(known).size();

    EXPECT_EQ(b.call("find_units", {{"seconds", 0}}), found(2));
    std::vector<std::string> ids;
    const auto views = b.call("list_units");
    for (const auto& view : *views) {
        ids.push_back(view["id"]);
    }
    EXPECT_EQ(
        ids, (std::vector<std::string>{"127.77.0.1:10001", "127.77.0.2:10001", "127.77.0.2:5000"}));
    // Found again, but known: no event of its own.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(b.views(known).size(), before);
    const auto found = b.manager->unit("127.77.0.2:10001");
    ASSERT_TRUE(found);
    EXPECT_FALSE((*found)->demo());
    EXPECT_FALSE((*found)->web());
    EXPECT_FALSE((*found)->meta().name);
}

// Answers from `n` addresses of 127.100.0.0/16 from the `first`, in address order; nothing
// listens behind them.
std::vector<DiscoveredDevice> answers(std::size_t n, std::size_t first = 1) {
    std::vector<DiscoveredDevice> list;
    for (std::size_t i = first; i < first + n; ++i) {
        const auto ip = asio::ip::address_v4((127u << 24) | (100u << 16) | std::uint32_t(i));
        list.push_back(DiscoveredDevice{{0, 0, 0, 0xF7}, ip, std::nullopt});
    }
    return list;
}

// The bound was one search's: a host answering from new addresses every time added as many units
// with every search, thousands after a few. It is the board's now: searches add units only while
// it holds fewer than the bound, and say how many new ones they left out.
TEST(FindUnits, SearchesFillTheBoardUpToItsBoundAndSayHowManyTheyLeftOut) {
    const auto bound = gui::MOST_FOUND;
    const std::string why = fmt::format(
        "a search adds units only while the board holds fewer than {}; remove units to make room",
        bound);
    const auto outcome = [&](std::size_t answered, std::size_t left_out) {
        return Json{{"answered", answered},
                    {"leftOut", left_out},
                    {"why", left_out > 0 ? Json(why) : Json(nullptr)}};
    };
    struct Search {
        std::size_t answered;
        std::size_t first;  // address of the first answer
        std::size_t left_out;
    };
    struct Row {
        const char* what;
        std::size_t by_hand;  // units added by address first, elsewhere in 127.101.0.0/16
        std::vector<Search> searches;
        std::size_t board;  // units at the end
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"under the bound",           0,         {{bound - 1, 1, 0}},                     bound - 1},
        {"at the bound",              0,         {{bound, 1, 0}},                         bound},
        {"one past",                  0,         {{bound + 1, 1, 1}},                     bound},
        {"four times",                0,         {{4 * bound, 1, 3 * bound}},             bound},
        {"the same ones again",       0,         {{bound, 1, 0}, {bound, 1, 0}},          bound},
        {"new ones every time",       0,         {{bound, 1, 0}, {bound, bound + 1, bound},
                                                  {bound, 2 * bound + 1, bound}},         bound},
        {"known ones and new ones",   0,         {{10, 1, 0}, {bound, 1, 0}},             bound},
        {"units added by hand count", 10,        {{bound, 1, 10}},                        bound},
        {"a full board by hand",      bound + 1, {{3, 1, 3}},                             bound + 1},
    };
    // clang-format on
    for (const auto& row : rows) {
        auto search = std::make_shared<FakeSearch>();
        Backend b(searching_with(search));
        for (std::size_t i = 1; i <= row.by_hand; ++i) {
            b.add(asio::ip::address_v4((127u << 24) | (101u << 16) | std::uint32_t(i)).to_string());
        }
        std::set<std::string> addresses;
        for (const auto& one : row.searches) {
            {
                std::lock_guard lock(search->mutex);
                search->answer = answers(one.answered, one.first);
            }
            EXPECT_EQ(b.call("find_units", {{"seconds", 1}}), outcome(one.answered, one.left_out))
                << row.what;
            std::lock_guard lock(search->mutex);
            EXPECT_EQ(search->asked.back().most, 32 * bound);
        }
        const auto listed = b.call("list_units");
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), row.board) << row.what;
        // Those that were taken are the first in address order, so that searching again keeps
        // to the same ones.
        if (row.by_hand == 0) {
            std::set<std::string> first;
            for (const auto& answer : answers(row.board)) {
                first.insert(answer.ip.to_string());
            }
            for (const auto& view : *listed) {
                addresses.insert(view["address"].get<std::string>());
            }
            EXPECT_EQ(addresses, first) << row.what;
        }
    }
}

// Two searches at once listened on the same port for the same answers: one was told 0 units
// answered, the other 20. The second is refused while the first runs, and the first tells the
// truth.
TEST(FindUnits, ASecondSearchWhileOneRunsIsRefused) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<int>>(0);
    auto options = short_options();
    options.retry_wait = 60s;
    options.discover =
        [release, started](
            DiscoveryOptions) -> asio::awaitable<client::Result<std::vector<DiscoveredDevice>>> {
        ++*started;
        asio::steady_timer wait(co_await asio::this_coro::executor);
        while (!*release) {
            wait.expires_after(2ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        co_return answers(20);
    };
    Backend b(std::move(options));
    auto first = b.send("find_units", {{"seconds", 4}});
    ASSERT_TRUE(eventually([&] { return *started == 1; }));
    EXPECT_EQ(b.call("find_units", {{"seconds", 4}}),
              gui::Outcome(std::unexpected(
                  "a search for units is already running; try again when it has ended")));
    *release = true;
    ASSERT_EQ(first.wait_for(BOUND), std::future_status::ready);
    EXPECT_EQ(first.get(), found(20));
    EXPECT_EQ(*started, 1);
    // Once it has ended, searching again works.
    EXPECT_EQ(b.call("find_units", {{"seconds", 4}}), found(20));
}

TEST(FindUnits, ASearchThatCannotStartSaysWhy) {
    auto search = std::make_shared<FakeSearch>();
    search->answer =
        std::unexpected(client::Error::io(std::make_error_code(std::errc::address_in_use)));
    Backend b(searching_with(search));
    EXPECT_EQ(b.call("find_units", {{"seconds", 4}}),
              gui::Outcome(std::unexpected("I/O error: Address already in use")));
    EXPECT_EQ(b.call("list_units"), Json::array());
}

TEST(FindUnits, AUnitAnsweringDiscoveryOnLoopbackIsFound) {
    auto config = tx();
    // An address of its own: no other test answers there.
    config.discovery = client::UdpEndpoint(asio::ip::make_address("127.88.1.1"), 0);
    Sims sims({config, tx()});
    const auto responder = *sims.unit(0).discovery;
    auto options = short_options();
    options.retry_wait = 60s;
    options.discover = [responder](DiscoveryOptions o) {
        o.targets = {responder};
        o.port = 0;
        return client::discovery::discover(std::move(o));
    };
    Backend b(std::move(options));
    EXPECT_EQ(b.call("find_units", {{"seconds", 0}}), found(1));
    EXPECT_TRUE(b.wait_view("127.88.1.1:10001", [](const Json& v) {
        return v["address"] == "127.88.1.1" && v["demo"] == false;
    }));
    EXPECT_EQ(b.call("list_units")->size(), 1u);
}

// ---- rename

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

class Rename : public ::testing::Test {
  protected:
    Rename()
        : sims_({unit_config(proto::DeviceType::Tx, client::sim::SimLink::unlinked(),
                             proto::Dialect::V4_0, true)}) {}

    // A demo-like unit (no name fetch) whose module is the simulated one.
    std::string add(const client::Endpoint& control) {
        return b_.manager->add(control, true, sims_.unit(0).web, "simulated");
    }
    gui::Outcome rename(const std::string& id, const std::string& name) {
        return b_.call("rename_unit", {{"id", id}, {"name", name}});
    }
    client::xpico::DeviceConfig module_file() {
        const auto& web = *sims_.unit(0).web;
        auto client = client::xpico::XpicoClient::with_credentials(
            web.address(), web.port(), "admin", std::string(client::xpico::DEFAULT_PASSWORD));
        auto read = b_.run([](client::xpico::XpicoClient c)
                               -> asio::awaitable<client::Result<client::xpico::DeviceConfig>> {
            co_return co_await c.config();
        }(std::move(client)));
        EXPECT_TRUE(read) << read.error().message();
        return read ? *read : client::xpico::DeviceConfig{};
    }

    Sims sims_;
    Backend b_;
};

TEST_F(Rename, TheModuleHoldsTheNameAsGivenAndThePageSeesIt) {
    const auto id = add(sims_.endpoint(0));
    struct Row {
        std::string name;
        Json shown;
    };
    const std::vector<Row> rows = {
        {"Stage left", "Stage left"},
        {"A ]]> B <&> \"q\"", "A ]]> B <&> \"q\""},
        {"  padded  ", "  padded  "},
        {repeated("\u00e9", 40), repeated("\u00e9", 40)},
        {"", nullptr},
    };
    for (const auto& row : rows) {
        const auto mark = b_.mark();
        EXPECT_EQ(rename(id, row.name), Json(nullptr)) << row.name;
        const auto file = module_file();
        EXPECT_EQ(file.name, row.name == "  padded  " ? "padded" : row.name);
        // The module's other setting went back as it was.
        EXPECT_EQ(file.delay_unit, "ms");
        EXPECT_TRUE(b_.wait_view(
            id, [&](const Json& v) { return v["name"] == row.shown; }, mark))
            << row.name;
        EXPECT_EQ((*b_.manager->unit(id))->meta().name, row.name);
    }
}

TEST_F(Rename, AnOfflineUnitIsRenamedThroughItsModule) {
    const auto id = add(client::Endpoint(asio::ip::address_v4::loopback(), refusing_port()));
    EXPECT_EQ(rename(id, "FOH rack"), Json(nullptr));
    EXPECT_EQ(module_file().name, "FOH rack");
}

TEST_F(Rename, RefusalsChangeNothing) {
    const auto id = add(sims_.endpoint(0));
    // Online and settled: from here on it shows a change only when one is made.
    ASSERT_TRUE(b_.wait_view(id, online));
    std::this_thread::sleep_for(100ms);
    const auto no_module = b_.manager->add(
        client::Endpoint(asio::ip::address_v4::loopback(), refusing_port()), true,
        client::Endpoint(asio::ip::address_v4::loopback(), refusing_port()), "kept");
    struct Row {
        std::string id;
        std::string name;
        std::string refusal;  // the whole text, or its start when it ends with "..."
    };
    const std::vector<Row> rows = {
        {"127.0.0.1:1", "x", "unknown unit 127.0.0.1:1"},
        {id,
         "a\x01"
         "b",
         "\"a\\u{1}b\" cannot be a unit name: the Wi-Fi module's name file cannot hold the "
         "character U+0001"},
        {id, "tab\tok\x1f",
         "\"tab\\tok\\u{1f}\" cannot be a unit name: the Wi-Fi module's name file cannot hold "
         "the character U+001F"},
        {id, "end\xEF\xBF\xBF",
         "\"end\xEF\xBF\xBF\" cannot be a unit name: the Wi-Fi module's name file cannot hold the "
         "character U+FFFF"},
        {id, std::string(41, 'n'),
         fmt::format("\"{}\" cannot be a unit name: a unit name holds at most 40 characters (this "
                     "one has 41)",
                     std::string(41, 'n'))},
        {id, std::string(900'000, 'n'),
         fmt::format("\"{}\u2026\" cannot be a unit name: a unit name holds at most 40 characters "
                     "(this one has 900000)",
                     std::string(200, 'n'))},
        {no_module, "x", "reading the name failed: ..."},
    };
    for (const auto& row : rows) {
        const auto mark = b_.mark();
        const auto outcome = rename(row.id, row.name);
        ASSERT_FALSE(outcome) << row.name;
        if (row.refusal.ends_with("...")) {
            EXPECT_TRUE(outcome.error().starts_with(row.refusal.substr(0, row.refusal.size() - 3)))
                << outcome.error();
        } else {
            EXPECT_EQ(outcome.error(), row.refusal);
        }
        // The online unit shows no change (the other one's supervision keeps failing).
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(b_.wait_view(
            id, [](const Json&) { return true; }, mark, 0ms));
    }
    EXPECT_EQ(module_file().name, "simulated");
    EXPECT_EQ((*b_.manager->unit(no_module))->meta().name, "kept");
}

TEST_F(Rename, AModuleThatRefusesTheNewFileKeepsTheOldName) {
    HttpTestServer module([](const HttpRequest& r) {
        if (r.method == "PUT") {
            return test::Answer::reply(500, "");
        }
        return test::Answer::reply(200, "<xml><name>Old</name><sample>ms</sample></xml>");
    });
    const auto id =
        b_.manager->add(client::Endpoint(asio::ip::address_v4::loopback(), refusing_port()), true,
                        client::Endpoint(asio::ip::address_v4::loopback(), module.port()), "Old");
    const auto outcome = rename(id, "New");
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(
        outcome.error().starts_with("saving the name failed: HTTP: PUT /fs/config.xml: 500"))
        << outcome.error();
    EXPECT_EQ((*b_.manager->unit(id))->meta().name, "Old");
}

}  // namespace
