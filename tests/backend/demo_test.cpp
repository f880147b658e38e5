// The demo: seven simulated units of a stage system, started and stopped from the page.
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

#include "gui/backend/command_table.hpp"
#include "gui/backend/demo.hpp"
#include "tests/backend/backend_support.hpp"

namespace {

using namespace kavrel;
using namespace kavrel::test;

std::vector<std::string> demo_ids(const gui::Manager& manager) {
    std::vector<std::string> ids;
    for (const auto& view : manager.views()) {
        if (view["demo"] == true) {
            ids.push_back(view["id"]);
        }
    }
    return ids;
}

std::map<std::string, std::string> ids_by_name(const gui::Manager& manager) {
    std::map<std::string, std::string> out;
    for (const auto& view : manager.views()) {
        if (view["demo"] == true) {
            out[view["name"]] = view["id"];
        }
    }
    return out;
}

std::size_t removals(const Events& events) {
    return std::ranges::count_if(events,
                                 [](const RecordedEvent& e) { return e.name == "unit-removed"; });
}

TEST(Demo, SevenUnitsOfAStageSystem) {
    Backend b;
    EXPECT_EQ(b.call("start_demo"), Json(nullptr));
    const auto ids = ids_by_name(*b.manager);
    ASSERT_EQ(ids.size(), 7u);
    for (const auto& row : gui::DEMO_UNITS) {
        const auto& id = ids.at(std::string(row.name));
        EXPECT_TRUE(id.starts_with("127.0.0.1:")) << id;
        // Named from the first event on.
        ASSERT_TRUE(b.wait_view(id, [](const Json&) { return true; }));
        const auto views = b.views(id);
        ASSERT_FALSE(views.empty());
        EXPECT_EQ(views.front()["name"], std::string(row.name));
        EXPECT_EQ(views.front()["demo"], true);
    }
    struct Row {
        const char* name;
        const char* kind;
        const char* protocol;
        int channel;
        const char* interface;
        const char* link;
    };
    // clang-format off
    const Row rows[] = {
        {"Stage left",       "TX", "4.0", 149, "Dante",  "linked"},
        {"Wedge 1",          "RX", "4.0", 149, "Analog", "linked"},
        {"Wedge 2",          "RX", "4.0", 149, "Analog", "linked"},
        {"Balcony repeater", "RP", "4.0", 149, "Analog", "linked"},
        {"Drum riser",       "TX", "4.0", 157, "Analog", "linked"},
        {"FOH rack",         "RX", "3.0", 157, "AES3",   "linked"},
        {"Spare",            "RX", "2.0", 149, "Analog", "none"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto view = b.wait_view(ids.at(row.name), reporting);
        ASSERT_TRUE(view) << row.name;
        EXPECT_EQ((*view)["kind"], row.kind) << row.name;
        EXPECT_EQ((*view)["firmware"]["protocol"], row.protocol) << row.name;
        EXPECT_EQ((*view)["channel"], row.channel) << row.name;
        EXPECT_EQ((*view)["interface"], row.interface) << row.name;
        EXPECT_EQ((*view)["link"], row.link) << row.name;
    }
    // "FOH rack" follows "Drum riser", the fifth unit.
    EXPECT_TRUE(b.wait_view(ids.at("FOH rack"),
                            [](const Json& v) { return v["linkMac"] == "02:4B:41:56:00:05"; }));
    // Only "Wedge 2" also hears its transmitter through the repeater.
    const auto wedge2 = b.wait_view(ids.at("Wedge 2"), [](const Json& v) {
        return v["signal"].is_object() && v["signal"]["rp"]["level"] != 0;
    });
    ASSERT_TRUE(wedge2);
    EXPECT_GE((*wedge2)["signal"]["rp"]["level"].get<int>(), 41);
    const auto wedge1 =
        b.wait_view(ids.at("Wedge 1"), [](const Json& v) { return v["signal"].is_object(); });
    ASSERT_TRUE(wedge1);
    EXPECT_EQ((*wedge1)["signal"]["rp"]["level"], 0);
}

TEST(Demo, AStartedDemoIsNotStartedAgain) {
    Backend b;
    EXPECT_EQ(b.call("start_demo"), Json(nullptr));
    const auto first = demo_ids(*b.manager);
    EXPECT_EQ(b.call("start_demo"), Json(nullptr));
    EXPECT_EQ(demo_ids(*b.manager), first);
    EXPECT_EQ(first.size(), 7u);
}

TEST(Demo, StoppingWithoutADemoChangesNothing) {
    Backend b;
    const auto kept = b.add(fmt::format("127.0.0.1:{}", refusing_port()));
    EXPECT_EQ(b.call("stop_demo"), Json(nullptr));
    EXPECT_EQ(removals(b.host->events()), 0u);
    EXPECT_TRUE(b.manager->unit(kept));
}

TEST(Demo, StoppingRemovesTheDemoUnitsAndStopsTheSimulation) {
    Backend b;
    const auto kept = b.add(fmt::format("127.0.0.1:{}", refusing_port()));
    EXPECT_EQ(b.call("start_demo"), Json(nullptr));
    const auto ids = demo_ids(*b.manager);
    ASSERT_EQ(ids.size(), 7u);
    EXPECT_EQ(b.call("stop_demo"), Json(nullptr));
    ASSERT_TRUE(b.wait_events([](const Events& e) { return removals(e) == 7; }));

    std::vector<std::string> removed;
    for (const auto& e : b.host->events()) {
        if (e.name == "unit-removed") {
            removed.push_back(e.payload);
        }
    }
    EXPECT_EQ(removed, ids);  // in id order
    EXPECT_TRUE(demo_ids(*b.manager).empty());
    EXPECT_TRUE(b.manager->unit(kept));
    // Nobody listens on their ports any more (the listeners close as soon as their strands run).
    EXPECT_TRUE(eventually([&] {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(*client::control_addr(ids.front()), ec);
        return ec == asio::error::connection_refused;
    }));
}

TEST(Demo, ASecondRunIsNewUnits) {
    Backend b;
    EXPECT_EQ(b.call("start_demo"), Json(nullptr));
    const auto first = demo_ids(*b.manager);
    EXPECT_EQ(b.call("stop_demo"), Json(nullptr));
    EXPECT_EQ(b.call("start_demo"), Json(nullptr));
    const auto second = demo_ids(*b.manager);
    ASSERT_EQ(second.size(), 7u);
    for (const auto& id : first) {
        EXPECT_EQ(std::ranges::count(second, id), 0) << id;
    }
}

TEST(Demo, ADemoThatCannotListenSaysWhyAndAddsNothing) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
    auto options = short_options();
    options.demo_bind = taken.local_endpoint();
    Backend b(std::move(options));
    EXPECT_EQ(b.call("start_demo"),
              gui::Outcome(std::unexpected("could not start the demo: Address already in use")));
    EXPECT_TRUE(b.call("list_units")->empty());
    EXPECT_TRUE(b.host->events().empty());
}

TEST(Demo, ADemoUnitIsRenamedInItsSimulatedModule) {
    Backend b;
    EXPECT_EQ(b.call("start_demo"), Json(nullptr));
    const auto id = ids_by_name(*b.manager).at("Wedge 1");
    EXPECT_EQ(b.call("rename_unit", {{"id", id}, {"name", "Monitor 1"}}), Json(nullptr));
    EXPECT_TRUE(b.wait_view(id, [](const Json& v) { return v["name"] == "Monitor 1"; }));
}

// A window that keeps the first demo unit's event until the test lets it go: the start that
// emits it stands still in the middle of adding its units.
class HeldWindow : public RecordingHost {
  public:
    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        if (event == "unit" && payload["demo"] == true) {
            std::unique_lock lock(gate_);
            if (!held_once_) {
                held_once_ = holding_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !holding_; });
            }
        }
        return RecordingHost::emit(event, payload);
    }
    bool wait_holding() {
        std::unique_lock lock(gate_);
        return changed_.wait_for(lock, BOUND, [&] { return holding_; });
    }
    void release() {
        std::lock_guard lock(gate_);
        holding_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex gate_;
    std::condition_variable changed_;
    bool held_once_ = false;
    bool holding_ = false;
};

// Every unit event of a unit comes before its removal.
void expect_nothing_after_removals(const Events& events) {
    std::set<std::string> removed;
    for (const auto& e : events) {
        if (e.name == "unit-removed") {
            removed.insert(e.payload.get<std::string>());
        } else if (e.name == "unit") {
            EXPECT_FALSE(removed.contains(e.payload["id"])) << "after its removal: " << e.payload;
        }
    }
}

TEST(Demo, AStopWhileTheStartIsAddingLeavesNoDemoUnit) {
    auto window = std::make_shared<HeldWindow>();
    Backend b(short_options(), window);
    auto start = b.send("start_demo");
    // Let go whatever happens below: a window held forever would hold the test.
    struct Release {
        HeldWindow& window;
        ~Release() { window.release(); }
    } release_at_end{*window};
    // Mostly the start's own first event: the start stands still after its first unit. (When a
    // supervision's event comes first, that one is held and the start runs on.)
    ASSERT_TRUE(window->wait_holding());
    auto stop = b.send("stop_demo");
    std::this_thread::sleep_for(20ms);
    window->release();

    ASSERT_EQ(start.wait_for(BOUND), std::future_status::ready);
    ASSERT_EQ(stop.wait_for(BOUND), std::future_status::ready);
    EXPECT_EQ(start.get(), Json(nullptr));
    EXPECT_EQ(stop.get(), Json(nullptr));
    EXPECT_TRUE(demo_ids(*b.manager).empty());
    ASSERT_TRUE(b.wait_events([](const Events& e) { return removals(e) == 7; }));
    std::this_thread::sleep_for(200ms);
    const auto events = window->events();
    EXPECT_EQ(removals(events), 7u);
    expect_nothing_after_removals(events);
    // And the demo can run again.
    EXPECT_EQ(b.call("start_demo"), Json(nullptr));
    EXPECT_EQ(demo_ids(*b.manager).size(), 7u);
}

TEST(Demo, StartsAndStopsThatCrossLeaveEitherTheWholeDemoOrNone) {
    Backend b;
    for (int round = 0; round < 20; ++round) {
        const auto mark = b.mark();
        auto start = b.send("start_demo");
        // At every stage of the start, from before it began to after it ended.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
        auto stop = b.send("stop_demo");
        ASSERT_EQ(start.wait_for(BOUND), std::future_status::ready);
        ASSERT_EQ(stop.wait_for(BOUND), std::future_status::ready);
        EXPECT_EQ(start.get(), Json(nullptr));
        const auto left = demo_ids(*b.manager);
        // A stop that came first leaves the start's demo running: then all of it.
        if (!left.empty()) {
            EXPECT_EQ(left.size(), 7u) << "round " << round;
            for (const auto& id : left) {
                EXPECT_TRUE(b.wait_view(id, online, mark)) << "round " << round << ": " << id;
            }
            EXPECT_EQ(b.call("stop_demo"), Json(nullptr));
        }
        ASSERT_TRUE(demo_ids(*b.manager).empty());
        // Each round's units leave the page before the next round's come (the system may give
        // a later unit a port, and so an id, of an earlier one).
        ASSERT_TRUE(b.wait_events([&](const Events& e) {
            return removals(Events(e.begin() + std::ptrdiff_t(mark), e.end())) == 7;
        }));
        std::this_thread::sleep_for(20ms);
        const auto events = b.host->events();
        expect_nothing_after_removals(Events(events.begin() + std::ptrdiff_t(mark), events.end()));
    }
}

}  // namespace
