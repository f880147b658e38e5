// The page's actions carried out on simulated units: what goes on the wire, what the unit then
// shows, and the refusals that reach no unit.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/text.hpp"
#include "gui/backend/command_table.hpp"
#include "proto/command.hpp"
#include "tests/backend/backend_support.hpp"

namespace {

using namespace kavrel;
using namespace kavrel::test;
using proto::Dialect;

// One simulated unit per dialect and kind a test needs, each under supervision and online.
class Actions : public ::testing::Test {
  protected:
    // Brings the units up in the order given, so one index serves for the simulated unit, its id
    // and its dialect. It returns once their refresh requests are in the log, which lets a test
    // compare exactly what its own action sent.
    void start(std::vector<client::sim::SimUnitConfig> configs) {
        // Noted before the configs are handed over, because refreshed() needs each unit's dialect
        // afterwards.
        std::vector<Dialect> dialects;
        for (const auto& config : configs) {
            dialects.push_back(config.dialect);
        }
        sims_.emplace(std::move(configs));
        for (std::size_t i = 0; i < sims_->size(); ++i) {
            // Demo units: no name fetch goes looking for a module.
            ids_.push_back(b_.manager->add(sims_->endpoint(i), true, std::nullopt, "unit"));
        }
        // A second loop, so that all units are added before the first wait.
        for (std::size_t i = 0; i < ids_.size(); ++i) {
            ASSERT_TRUE(b_.wait_view(ids_[i], online)) << ids_[i];
            // The add may show a unit online before the refresh after connecting is over; the
            // refresh's last query gone out means none of its requests comes later.
            ASSERT_TRUE(refreshed(i, dialects[i])) << ids_[i];
        }
    }

    // Polls the wire log until the refresh's last query to the unit appears, or gives up after
    // BOUND. The whole log is searched, so a query that went out before this call counts too.
    bool refreshed(std::size_t unit, Dialect dialect) {
        // Which query comes last depends on the dialect: V4_0 ends with GetBattery, V2_0 with
        // GetLinkMac. This has to follow any change to the order of the refresh, or start() could
        // return while requests are still to come.
        const auto last = dialect >= Dialect::V3_0 ? proto::Command(proto::Command::GetBattery{})
                                                   : proto::Command(proto::Command::GetLinkMac{});
        const auto bytes = client::hex(last.encode());
        const auto until = std::chrono::steady_clock::now() + BOUND;
        for (;;) {
            const auto all = log_.sent_to(sims_->addr(unit));
            if (std::find(all.begin(), all.end(), bytes) != all.end()) {
                return true;
            }
            // The deadline is checked after the search, so the log is looked at once more after
            // the last sleep.
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // The page's call: apply with the action as JSON text.
    gui::Outcome apply(std::size_t unit, const std::string& action) {
        return apply_to(ids_.at(unit), action);
    }
    // Takes an id and not an index, so that a test can name a unit that does not exist. The call
    // goes through the command table, which brings the reading of the arguments and the wording of
    // refusals into the test.
    gui::Outcome apply_to(const std::string& id, const std::string& action) {
        return b_.call("apply", {{"id", id}, {"action", Json::parse(action)}});
    }

    // What went to the unit after `from` lines, but for the requests of its supervision.
    std::vector<std::string> sent(std::size_t unit, std::size_t from = 0) {
        // Supervision sends these on its own timing, so one may fall between an action and the
        // check of its requests. An action that sent one of them itself would not show up in the
        // result.
        static const std::set<std::string> supervision{"17 01 00 00 00", "16 00 00 00 00",
                                                       "3B 00 00 00 00"};
        const auto all = log_.sent_to(sims_->addr(unit));
        std::vector<std::string> out;
        // `from` counts lines of the unfiltered log, so the skipping has to happen here: with 10
        // lines before an action, 4 of them supervision, its requests start at index 10, not 6.
        for (std::size_t i = from; i < all.size(); ++i) {
            if (!supervision.contains(all[i])) {
                out.push_back(all[i]);
            }
        }
        return out;
    }
    // Counts supervision's lines as well, as the `from` of sent() requires. Take it just before
    // the action under test.
    std::size_t sent_count(std::size_t unit) { return log_.sent_to(sims_->addr(unit)).size(); }

    std::optional<Json> wait_view(std::size_t unit, const std::function<bool(const Json&)>& want,
                                  std::size_t after = 0) {
        return b_.wait_view(ids_.at(unit), want, after);
    }

    // Members are destroyed in reverse order: the back end goes before the simulated units it
    // talks to, and the log capture, set up first, outlasts both.
    LogCapture log_{wire_filter()};
    std::optional<Sims> sims_;
    Backend b_;
    std::vector<std::string> ids_;
};

// A delay above 144000 samples is cut to that limit, then written and read back. 144000 is
// 0x00023280 and travels low byte first, as 80 32 02 00. Neighbouring rows ask for different
// delays, so a late view of the previous row cannot satisfy the next.
TEST_F(Actions, ADelayIsClampedAndReadBack) {
    start({tx(), rx_of(0)});
    struct Row {
        const char* action;
        std::vector<std::string> wire;
        std::uint32_t shown;
    };
    // clang-format off
    const Row rows[] = {
        {R"({"type":"delay","value":200000})", {"11 80 32 02 00", "10 00 00 00 00"}, 144000},
        {R"({"type":"delay","value":0})",      {"11 00 00 00 00", "10 00 00 00 00"}, 0},
        {R"({"type":"delay","value":144000})", {"11 80 32 02 00", "10 00 00 00 00"}, 144000},
        {R"({"type":"delay","value":48})",     {"11 30 00 00 00", "10 00 00 00 00"}, 48},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto before = sent_count(1);
        // Marked before the call, since the view may be recorded before the answer arrives.
        const auto mark = b_.mark();
        EXPECT_EQ(apply(1, row.action), Json(nullptr)) << row.action;
        EXPECT_EQ(sent(1, before), row.wire) << row.action;
        // Shown as the unit reported it back.
        EXPECT_TRUE(wait_view(
            1,
            [&](const Json& v) {
                // The delay can be null, and looking up a key in a null value is an error, so the
                // null check comes first.
                return !v["delay"].is_null() && v["delay"]["samples"] == row.shown;
            },
            mark))
            << row.action;
    }
    const auto view = wait_view(1, [](const Json& v) { return v["delay"]["samples"] == 48; });
    ASSERT_TRUE(view);
    // 48 samples make one millisecond. Comparing the dumped text also pins that the number stays a
    // floating point one, "1.0" and not "1".
    EXPECT_EQ((*view)["delay"]["ms"].dump(), "1.0");
}

// The value follows the command byte: channel 52 is 34, and -3 is FD in two's complement. A flag's
// byte need not equal the flag, as mute true goes out with 00 and delayActive true with 01. The
// linkingMode and dravel rows ask for a state the unit is already in, so only the leading 00
// request is sent.
TEST_F(Actions, SettingsGoOutAsTheUnitsCommands) {
    start({tx(), rx_of(0, Dialect::V2_0)});
    struct Row {
        std::size_t unit;
        const char* action;
        std::vector<std::string> wire;
    };
    // clang-format off
    const Row rows[] = {
        {0, R"({"type":"channel","value":52})",         {"38 34 00 00 00"}},
        {0, R"({"type":"tpc","value":-3})",             {"52 FD 00 00 00"}},
        {1, R"({"type":"zone","value":9})",             {"2F 09 00 00 00"}},
        {1, R"({"type":"mute","value":true})",          {"1A 00 00 00 00"}},
        {1, R"(["delayActive",true])",                  {"0E 01 00 00 00"}},
        {1, R"({"type":"identify"})",                   {"56 00 00 00 00"}},
        {1, R"({"type":"linkingMode","value":false})",  {"00 00 00 00 00"}},
        {1, R"({"type":"dravel","value":false})",       {"00 00 00 00 00"}},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto before = sent_count(row.unit);
        EXPECT_EQ(apply(row.unit, row.action), Json(nullptr)) << row.action;
        EXPECT_EQ(sent(row.unit, before), row.wire) << row.action;
    }
    // The unit's answers reach the page: the zone outside the four named ones, and no plan.
    const auto zone9 = wait_view(1, [](const Json& v) { return v["zone"]["value"] == 9; });
    ASSERT_TRUE(zone9);
    EXPECT_EQ((*zone9)["zone"]["name"], "zone 9");
    for (const auto& channel : (*zone9)["channels"]) {
        EXPECT_EQ(channel["allowed"], false);
    }
    EXPECT_TRUE(wait_view(0, [](const Json& v) { return v["channel"] == 52; }));
}

// Each action is one step too new for its unit. The refusal names the command with its argument,
// the firmware it needs and the protocol the unit speaks.
TEST_F(Actions, TheDialectRefusesWhatItLacksAndNothingIsSent) {
    start({tx(Dialect::V1), rx_alone(Dialect::V3_0)});
    struct Row {
        std::size_t unit;
        const char* action;
        const char* refusal;
    };
    // clang-format off
    const Row rows[] = {
        {0, R"({"type":"mute","value":true})",         "Mute(true) needs HMI firmware 2.0 or later; this unit runs protocol 1"},
        {0, R"({"type":"zone","value":1})",            "SetZone(Usa) needs HMI firmware 2.0 or later; this unit runs protocol 1"},
        {0, R"({"type":"rxAttenuator","value":false})", "SetRxAttenuator(false) needs HMI firmware 2.1 or later; this unit runs protocol 1"},
        {1, R"({"type":"autoReboot","value":true})",   "SetAutoReboot(true) needs HMI firmware 4.0 or later; this unit runs protocol 3.0"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto before = sent_count(row.unit);
        EXPECT_EQ(apply(row.unit, row.action), gui::Outcome(std::unexpected(row.refusal)));
        // An empty list shows that the refusal came before any request, as sent() already leaves
        // out what supervision sends.
        EXPECT_EQ(sent(row.unit, before), std::vector<std::string>{}) << row.action;
    }
}

TEST_F(Actions, WhatThePageSendsWrongReachesNoUnit) {
    start({tx()});
    struct Row {
        const char* action;
        const char* fault;
    };
    // clang-format off
    const Row rows[] = {
        {R"({"type":"mute"})",                "missing field `value`"},
        {R"({"type":"Mute","value":true})",   "unknown variant `Mute`, expected one of `channel`, `tpc`, `delay`, `delayActive`, `mute`, `zone`, `rxAttenuator`, `autoReboot`, `identify`, `unlink`, `linkingMode`, `dravel`, `reboot`"},
        {R"({"type":"channel","value":300})", "invalid value: integer `300`, expected u8"},
        {R"({"type":"tpc","value":1.5})",     "invalid type: floating point `1.5`, expected i8"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto before = sent_count(0);
        EXPECT_EQ(apply(0, row.action),
                  gui::Outcome(std::unexpected(
                      std::string("invalid args `action` for command `apply`: ") + row.fault)));
        // Refused also for an id that is no unit: the action is read first.
        EXPECT_EQ(apply_to("127.0.0.1:1", row.action),
                  gui::Outcome(std::unexpected(
                      std::string("invalid args `action` for command `apply`: ") + row.fault)));
        // Checked after both calls, so it covers the one with the unknown id as well.
        EXPECT_EQ(sent(0, before), std::vector<std::string>{}) << row.action;
    }
}

TEST_F(Actions, UnknownAndOfflineUnits) {
    start({tx()});
    EXPECT_EQ(apply_to("127.0.0.1:1", R"({"type":"identify"})"),
              gui::Outcome(std::unexpected("unknown unit 127.0.0.1:1")));
    // This unit is added, unlike the id above, but its port refuses connections. The refusal
    // therefore speaks of its connection and not of an unknown unit.
    const auto offline = b_.add(fmt::format("127.0.0.1:{}", refusing_port()));
    EXPECT_EQ(apply_to(offline, R"({"type":"identify"})"),
              gui::Outcome(std::unexpected(offline + " is offline")));
}

TEST_F(Actions, UnlinkForgetsTheLinkAndItsSignal) {
    start({tx(), rx_of(0)});
    // A reading has to be there first; otherwise the null signal checked below would prove nothing
    // about unlinking.
    ASSERT_TRUE(wait_view(1, [](const Json& v) { return !v["signal"].is_null(); }));
    const auto mark = b_.mark();
    EXPECT_EQ(apply(1, R"({"type":"unlink"})"), Json(nullptr));
    ASSERT_TRUE(wait_view(
        1, [](const Json& v) { return v["link"] == "none"; }, mark));
    // The first view after the reply; a signal report that comes later brings a reading back.
    const auto events = b_.host->events();
    // Goes forward from the mark and stops at the first match, because wait_view gives the latest
    // match, which may already hold a new reading.
    for (auto i = mark; i < events.size(); ++i) {
        const auto& view = events[i].payload;
        if (events[i].name == "unit" && view["id"] == ids_[1] && view["link"] == "none") {
            EXPECT_TRUE(view["linkMac"].is_null());
            EXPECT_TRUE(view["signal"].is_null());
            break;
        }
    }
}

// Switching to Dravel mode takes a 00 request and then 95 01, after which the unit restarts. The
// action still has to answer with success and not with the lost connection.
TEST_F(Actions, DravelAndRebootSucceedThoughTheUnitRestarts) {
    start({tx(), rx_of(0)});
    auto before = sent_count(1);
    const auto mark = b_.mark();
    EXPECT_EQ(apply(1, R"({"type":"dravel","value":true})"), Json(nullptr));
    EXPECT_EQ(sent(1, before), (std::vector<std::string>{"00 00 00 00 00", "95 01 00 00 00"}));
    // The unit restarts; its supervision brings it back, now in Dravel mode.
    ASSERT_TRUE(wait_view(
        1, [](const Json& v) { return !online(v); }, mark));
    // A new mark once the unit was seen offline, so that only a view from after that can count as
    // its return.
    const auto offline = b_.mark();
    ASSERT_TRUE(wait_view(
        1, [](const Json& v) { return online(v) && v["dravel"] == true; }, offline));
    // The next action needs a session, so this asks the manager itself and does not rely on the
    // view alone.
    ASSERT_TRUE(eventually_online(*b_.manager, ids_[1]));
    before = sent_count(1);
    EXPECT_EQ(apply(1, R"({"type":"dravel","value":true})"), Json(nullptr));
    // The unit is in Dravel mode by now, so the 00 request is not followed by 95 and nothing
    // restarts.
    EXPECT_EQ(sent(1, before), (std::vector<std::string>{"00 00 00 00 00"}));

    before = sent_count(0);
    EXPECT_EQ(apply(0, R"({"type":"reboot"})"), Json(nullptr));
    EXPECT_EQ(sent(0, before), (std::vector<std::string>{"99 00 00 00 00"}));
}

// The same pattern as for Dravel mode: a 00 request first, then a switch only if the state
// differs, here with 95 02.
TEST_F(Actions, LinkingModeIsSwitchedOnlyWhenItDiffers) {
    start({tx()});
    auto before = sent_count(0);
    EXPECT_EQ(apply(0, R"({"type":"linkingMode","value":true})"), Json(nullptr));
    EXPECT_EQ(sent(0, before), (std::vector<std::string>{"00 00 00 00 00", "95 02 00 00 00"}));
    // The second call must find the mode already on, so the test waits until the unit shows it.
    ASSERT_TRUE(wait_view(0, [](const Json& v) { return v["link"] == "linking"; }));
    before = sent_count(0);
    EXPECT_EQ(apply(0, R"({"type":"linkingMode","value":true})"), Json(nullptr));
    EXPECT_EQ(sent(0, before), (std::vector<std::string>{"00 00 00 00 00"}));
}

}  // namespace
