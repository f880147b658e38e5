// The unit registry: adding, removing, looking up and listing units, as the page's synchronous
// commands use it, and the unit events it hands the window. Every address here is a loopback
// one; most refuse connections, so their supervision only ever fails.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/backend/command_table.hpp"
#include "tests/backend/backend_support.hpp"
#include "tests/support/records.hpp"

namespace {

using namespace kavrel;
using namespace kavrel::test;

// Supervision that fails once and then waits long: the events of a test stay few and countable.
gui::ManagerOptions quiet_options() {
    auto options = short_options();
    options.retry_wait = 60s;
    return options;
}

std::size_t unit_events(const Events& events, const std::string& id) {
    return std::ranges::count_if(
        events, [&](const RecordedEvent& e) { return e.name == "unit" && e.payload["id"] == id; });
}

// The table is shared with the page's tests, which hold the browser preview's add_unit to it.
TEST(AddUnit, AddressFormsAndRefusals) {
    Backend b(quiet_options());
    std::set<std::string> ids;
    for (const auto& row : test::records().at("addresses")) {
        const std::string address = row.at("address");
        const std::string shown = row.at("shown");
        const auto added = b.call("add_unit", {{"address", address}});
        if (row.at("id").is_null()) {
            ASSERT_FALSE(added) << address;
            EXPECT_EQ(added.error(), shown);
            continue;
        }
        ASSERT_TRUE(added) << address << ": " << added.error();
        EXPECT_EQ(*added, row.at("id"));
        ids.insert(row.at("id"));
        const auto unit = b.manager->unit(row.at("id"));
        ASSERT_TRUE(unit);
        EXPECT_EQ((*unit)->address(), shown) << address;
    }
    // The refused ones added nothing.
    const auto views = b.call("list_units");
    ASSERT_TRUE(views);
    EXPECT_EQ(views->size(), ids.size());
    EXPECT_GE(ids.size(), 5u);
}

TEST(AddUnit, AKnownAddressStartsNothingAndKeepsItsName) {
    Backend b(quiet_options());
    const auto id = b.add("127.3.4.7");
    // Its own event, the attempt's and the failure's (the later of two views that meet on the
    // way to the window takes the other's place); then the 60 s pause.
    ASSERT_TRUE(b.wait_view(id, failed));
    std::this_thread::sleep_for(100ms);
    const auto before = unit_events(b.host->events(), id);
    EXPECT_LE(before, 3u);

    EXPECT_EQ(b.add(" 127.3.4.7:10001 "), id);
    EXPECT_EQ(b.manager->add(*client::control_addr("127.3.4.7"), true, std::nullopt, "Renamed"),
              id);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(unit_events(b.host->events(), id), before);
    const auto unit = b.manager->unit(id);
    ASSERT_TRUE(unit);
    EXPECT_FALSE((*unit)->meta().name);
    EXPECT_FALSE((*unit)->demo());
}

TEST(RemoveUnit, RemovesOnceAndTellsThePage) {
    Backend b(quiet_options());
    EXPECT_EQ(b.call("remove_unit", {{"id", "127.3.4.8:10001"}}), Json(nullptr));
    const auto id = b.add("127.3.4.8");
    ASSERT_TRUE(b.wait_view(id, failed));
    EXPECT_EQ(b.call("remove_unit", {{"id", id}}), Json(nullptr));
    EXPECT_EQ(b.call("remove_unit", {{"id", id}}), Json(nullptr));
    // Another thread may be handing an event to the window: the removal follows it.
    ASSERT_TRUE(b.wait_events([](const Events& e) { return e.back().name == "unit-removed"; }));
    std::this_thread::sleep_for(20ms);
    const auto events = b.host->events();
    const auto removed = std::ranges::count_if(
        events, [](const RecordedEvent& e) { return e.name == "unit-removed"; });
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(events.back().name, "unit-removed");
    EXPECT_EQ(events.back().payload, Json(id));
    EXPECT_EQ(b.manager->unit(id).error(), "unknown unit " + id);
    EXPECT_EQ(b.call("list_units"), Json::array());
}

TEST(ListUnits, InTheByteOrderOfTheIds) {
    Backend b(quiet_options());
    EXPECT_EQ(b.call("list_units"), Json::array());
    b.add("127.0.0.9:10001");
    b.add("127.0.0.10:10001");
    b.add("[::1]:10001");
    const auto views = b.call("list_units");
    ASSERT_TRUE(views);
    std::vector<std::string> ids;
    for (const auto& view : *views) {
        ids.push_back(view["id"]);
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{"127.0.0.10:10001", "127.0.0.9:10001", "[::1]:10001"}));
}

TEST(Lookup, UnknownAndOfflineUnits) {
    Backend b(quiet_options());
    const auto id = b.add("127.3.4.9");
    EXPECT_EQ(b.manager->session("127.3.4.10:10001").error(), "unknown unit 127.3.4.10:10001");
    // Whether still connecting or already failed: no session.
    EXPECT_EQ(b.manager->session(id).error(), "127.3.4.9 is offline");
    ASSERT_TRUE(b.wait_view(id, [](const Json& v) { return v["connecting"] == false; }));
    EXPECT_EQ(b.manager->session(id).error(), "127.3.4.9 is offline");
    const auto port = b.add("127.3.4.9:5000");
    EXPECT_EQ(b.manager->session(port).error(), "127.3.4.9:5000 is offline");
}

TEST(AddUnit, ANewUnitShowsNothingItsUnitWouldTell) {
    Backend b(quiet_options());
    const auto id = b.add("127.3.4.11");
    ASSERT_TRUE(b.wait_view(id, [](const Json&) { return true; }));
    const auto views = b.views(id);
    ASSERT_FALSE(views.empty());
    const auto& first = views.front();
    EXPECT_EQ(first["connecting"], true);
    EXPECT_EQ(first["online"], false);
    EXPECT_TRUE(first["firmware"].is_null());
    EXPECT_TRUE(first["kind"].is_null());
    EXPECT_EQ(first["features"]["mute"], false);
    EXPECT_EQ(first["channels"].size(), 9u);
    for (const auto& channel : first["channels"]) {
        EXPECT_EQ(channel["allowed"], false);
    }
}

TEST(Emit, AWindowThatRefusesIsLoggedAndSupervisionGoesOn) {
    LogCapture log{log::Filter(spdlog::level::warn)};
    Sims sims({tx()});
    Backend b;
    b.host->refuse("the window is gone");
    const auto id = b.add(sims.addr(0));
    ASSERT_TRUE(eventually_online(*b.manager, id));
    b.host->refuse(std::nullopt);
    // The next change reaches the page: the unit is still supervised.
    auto changed = b.run(b.manager->apply(id, gui::action::Channel{157}));
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_TRUE(b.wait_view(id, [](const Json& v) { return v["channel"] == 157; }));
    const auto lines = log.lines();
    EXPECT_NE(std::ranges::find(lines,
                                "kavrel::manager warning could not update the window: "
                                "the window is gone"),
              lines.end());
}

// A window that keeps whoever hands it an event while it is held, as a window busy drawing
// would; it notes the thread of every event it takes.
class HeldHost : public RecordingHost, public Gate {
  public:
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        pass();
        {
            std::lock_guard lock(mutex_);
            ++by_thread_[std::this_thread::get_id()];
        }
        return RecordingHost::emit(event, payload);
    }

    int taken_on(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        return by_thread_[thread];
    }

  private:
    std::mutex mutex_;
    std::map<std::thread::id, int> by_thread_;
};

// While the window is held, units keep changing: four of them a few hundred times each from
// threads of their own, and a fifth is removed and added again. Once the window takes events
// again, the page gets each unit's latest view once, in the order the units first waited, the
// removal before the view of the unit added after it, and nothing of the removed unit's own.
TEST(UnitEvents, AHeldWindowGetsTheLatestViewOfEachUnitOnceInTheOrderTheyFirstWaited) {
    constexpr int UNITS = 4;
    constexpr int CHANGES = 300;
    auto host = std::make_shared<HeldHost>();
    Backend b(quiet_options(), host);
    std::vector<std::shared_ptr<gui::Unit>> units;
    for (int i = 0; i <= UNITS; ++i) {
        const auto id =
            b.manager->add(*client::control_addr(fmt::format("127.0.0.1:{}", refusing_port())),
                           true, std::nullopt, "unit");
        ASSERT_TRUE(b.wait_view(id, failed));
        units.push_back(*b.manager->unit(id));
    }
    const auto renamed = [&](int i, int change) {
        units[i]->set_meta(gui::change::Named{fmt::format("unit {} change {}", i, change)});
        gui::Manager::emit(units[i]);
    };

    host->hold();
    std::jthread held([&] { gui::Manager::emit(units[0]); });
    ASSERT_TRUE(host->wait_holding());
    const auto mark = b.mark();
    // The order in which the units first wait: 2, 0, 3, 1, then the one to be removed.
    for (const int i : {2, 0, 3, 1, UNITS}) {
        renamed(i, 0);
    }
    const auto gone = units[UNITS];
    b.manager->remove(gone->id());
    ASSERT_EQ(b.manager->add(gone->addr(), true, std::nullopt, "again"), gone->id());
    const auto again = *b.manager->unit(gone->id());
    // Its supervision's first attempt fails while the window is held too.
    ASSERT_TRUE(eventually([&] { return failed(again->view()); }));
    gui::Manager::emit(gone);
    {
        std::vector<std::jthread> changers;
        for (int i = 0; i < UNITS; ++i) {
            changers.emplace_back([&, i] {
                for (int change = 1; change <= CHANGES; ++change) {
                    renamed(i, change);
                }
            });
        }
    }
    const auto held_thread = held.get_id();
    host->release();
    held.join();

    const std::size_t expected = 1 + UNITS + 2;
    ASSERT_TRUE(b.wait_events([&](const Events& e) { return e.size() >= mark + expected; }));
    std::this_thread::sleep_for(50ms);
    auto events = host->events();
    // The re-added unit's supervision may hand its failed attempt's view over only once the
    // window is released: one view more, of that unit, last.
    if (events.size() == mark + expected + 1 && events.back().name == "unit" &&
        events.back().payload["id"] == gone->id()) {
        events.pop_back();
    }
    ASSERT_EQ(events.size(), mark + expected);
    std::vector<std::string> shown;
    for (auto e = events.begin() + static_cast<std::ptrdiff_t>(mark); e != events.end(); ++e) {
        shown.push_back(e->name == "unit" ? e->payload["name"].get<std::string>()
                                          : e->name + " " + e->payload.get<std::string>());
    }
    const std::vector<std::string> want = {
        "unit",
        fmt::format("unit 2 change {}", CHANGES),
        fmt::format("unit 0 change {}", CHANGES),
        fmt::format("unit 3 change {}", CHANGES),
        fmt::format("unit 1 change {}", CHANGES),
        "unit-removed " + gone->id(),
        "again",
    };
    EXPECT_EQ(shown, want);
    EXPECT_EQ(events.back().payload["id"], gone->id());
    // The unit's own thread handed the window its own event only.
    EXPECT_EQ(host->taken_on(held_thread), 1);
}

}  // namespace
