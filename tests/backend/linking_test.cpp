// Linking receivers and repeaters to a transmitter through the page's command.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/backend/command_table.hpp"
#include "tests/backend/backend_support.hpp"
#include "tests/support/records.hpp"

namespace {

using namespace kavrel;
using namespace kavrel::test;
using client::sim::SimLink;

constexpr auto TOGGLE_LINKING = "95 02 00 00 00";

// A test calls start() first, since the other helpers look units up by their index in the list
// that start() fills.
class Linking : public ::testing::Test {
  protected:
    // Units of one simulated system, and `others` of another that nobody here can link to.
    void start(std::vector<client::sim::SimUnitConfig> configs,
               std::vector<client::sim::SimUnitConfig> others = {}) {
        sims_.emplace(std::move(configs));
        // Indexes run on from the first system into the second: with two units here and one in
        // `others`, the foreign unit is number 2. Tests name units by these numbers.
        for (std::size_t i = 0; i < sims_->size(); ++i) {
            ids_.push_back(b_.manager->add(sims_->endpoint(i), true, std::nullopt, "unit"));
        }
        if (!others.empty()) {
            elsewhere_.emplace(std::move(others));
            for (std::size_t i = 0; i < elsewhere_->size(); ++i) {
                ids_.push_back(b_.manager->add(elsewhere_->endpoint(i), true, std::nullopt, "x"));
            }
        }
        // Linking refuses an offline unit, so each one must be online before a test sends its
        // command.
        for (const auto& id : ids_) {
            ASSERT_TRUE(eventually_online(*b_.manager, id)) << id;
        }
    }

    gui::Outcome link(std::size_t tx, const std::vector<std::size_t>& receivers) {
        std::vector<std::string> ids;
        for (auto i : receivers) {
            ids.push_back(ids_.at(i));
        }
        return link_ids(ids_.at(tx), ids);
    }
    // Takes raw ids, so that a test can also name units that are unknown or were added outside
    // start().
    gui::Outcome link_ids(const std::string& tx, std::vector<std::string> receivers) {
        return b_.call("link_units", {{"tx", tx}, {"receivers", receivers}});
    }
    // Counts only messages equal to the whole toggle text. The index must belong to the first
    // system, because the address is looked up in sims_.
    std::size_t toggles(std::size_t unit) {
        return std::ranges::count(log_.sent_to(sims_->addr(unit)), TOGGLE_LINKING);
    }

    Json outcomes(const std::vector<std::pair<std::size_t, bool>>& rows) {
        Json out = Json::array();
        for (const auto& [unit, linked] : rows) {
            out.push_back({{"id", ids_.at(unit)}, {"linked", linked}});
        }
        return out;
    }

    // Declared first, so it is built before the units and the backend and destroyed after them.
    // The backend, declared after both sets of units, is gone before they are.
    LogCapture log_{wire_filter()};
    std::optional<Sims> sims_;
    std::optional<Sims> elsewhere_;
    Backend b_;
    std::vector<std::string> ids_;
};

TEST_F(Linking, ReceiversAndRepeatersLinkAndComeBackInTheirOrder) {
    using proto::DeviceType;
    start({tx(), rx_alone(), unit_config(DeviceType::Rp, SimLink::unlinked()), rx_of(0)});
    const auto linked = link(0, {3, 1, 2, 1});
    ASSERT_TRUE(linked) << linked.error();
    // Given twice, counted twice; the one already linked is not switched.
    EXPECT_EQ(*linked, outcomes({{3, true}, {1, true}, {2, true}, {1, true}}));
    EXPECT_EQ(record_faults(*linked, "linkOutcomes"), std::vector<std::string>{});
    EXPECT_EQ(toggles(3), 0u);
    // One toggle in and one out for the whole command, however many receivers it names.
    EXPECT_EQ(toggles(0), 2u);
    EXPECT_TRUE(b_.wait_view(ids_[1], [](const Json& v) {
        return v["link"] == "linked" && v["linkMac"] == "02:4B:41:56:00:01";
    }));
}

TEST_F(Linking, NoReceiversStillSwitchesTheTransmitterInAndOut) {
    start({tx()});
    EXPECT_EQ(link(0, {}), Json::array());
    EXPECT_EQ(toggles(0), 2u);
}

TEST_F(Linking, AReceiverThatNeverLinksComesBackUnlinked) {
    start({tx(), rx_alone()}, {rx_alone()});
    const auto linked = link(0, {1, 2});
    ASSERT_TRUE(linked) << linked.error();
    // A receiver that fails to link does not fail the command: the result still holds a row for
    // it, with linked false.
    EXPECT_EQ(*linked, outcomes({{1, true}, {2, false}}));
    // Taken out of linking mode again.
    EXPECT_TRUE(b_.wait_view(ids_[2], [](const Json& v) { return v["link"] == "none"; }));
}

TEST_F(Linking, RefusalsBeforeAnythingIsSwitched) {
    start({tx(), rx_alone(), tx()});
    // Added after start(), so it is not in ids_ and nothing waits for it to come online; its port
    // refuses connections.
    const auto offline = b_.add(fmt::format("127.0.0.1:{}", refusing_port()));
    const auto addr = [&](std::size_t i) { return sims_->addr(i); };
    struct Row {
        std::string tx;
        std::vector<std::string> receivers;
        std::string refusal;
    };
    // Several rows put the good receiver 1 before a bad one, so a check made only on reaching each
    // receiver would already have switched something. In the last row both roles are wrong, and
    // the transmitter is the one reported.
    const std::vector<Row> rows = {
        {"127.0.0.1:1", {ids_[1]}, "unknown unit 127.0.0.1:1"},
        {ids_[0], {ids_[1], "127.0.0.1:2"}, "unknown unit 127.0.0.1:2"},
        {offline, {ids_[1]}, offline + " is offline"},
        {ids_[0], {ids_[1], offline}, offline + " is offline"},
        {ids_[0], {ids_[1], ids_[0]}, addr(0) + " is not a receiver or repeater"},
        {ids_[0], {ids_[2]}, addr(2) + " is not a receiver or repeater"},
        {ids_[1], {ids_[0]}, addr(1) + " is not a transmitter"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(link_ids(row.tx, row.receivers), gui::Outcome(std::unexpected(row.refusal)))
            << row.refusal;
    }
    // Counted once after all the rows, so a single toggle sent by any of them fails here.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(toggles(i), 0u) << i;
    }
}

}  // namespace
