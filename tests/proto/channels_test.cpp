/*
 * Checks the channel plans of the zones against tables written out by hand. PLANS pairs a zone
 * with the entries it must have; one test compares the whole plan, while the others look up single
 * channels. Two outcomes of a lookup are kept apart: an entry that is not allowed, and no entry at
 * all for a channel outside the plan.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proto/channels.hpp"

namespace kavrel::proto::channels {
namespace {

using Tpc = std::pair<std::int8_t, std::int8_t>;
constexpr Tpc FULL{-3, 10};

ChannelInfo no(std::uint8_t ch) {
    return {ch, false, std::nullopt, std::nullopt};
}
// Takes the range before the note, while the ChannelInfo it builds takes the note first, so the
// two swap places in the return. With the channel alone, as in EUROPE, both stay empty.
ChannelInfo yes(std::uint8_t ch, std::optional<Tpc> tpc = std::nullopt,
                std::optional<std::string_view> note = std::nullopt) {
    return {ch, true, note, tpc};
}

const std::vector<ChannelInfo> NOTHING = {
    no(36), no(40), no(44), no(48), no(149), no(153), no(157), no(161), no(165),
};
const std::vector<ChannelInfo> USA = {
    no(36),         yes(40, Tpc{-3, 0}, "Limited Transmission Power available"),
    yes(44, FULL),  yes(48, FULL),
    yes(149, FULL), yes(153, FULL),
    yes(157, FULL), yes(161, FULL),
    yes(165, FULL),
};
const std::vector<ChannelInfo> CANADA = {
    yes(36, std::nullopt, "Indoor"),
    yes(40, std::nullopt, "Indoor"),
    yes(44, std::nullopt, "Indoor"),
    yes(48, std::nullopt, "Indoor"),
    yes(149, FULL),
    yes(153, FULL),
    yes(157, FULL),
    yes(161, FULL),
    yes(165, FULL),
};
const std::vector<ChannelInfo> EUROPE = {
    no(36), no(40), no(44), no(48), yes(149), yes(153), yes(157), yes(161), yes(165),
};

struct PlanRow {
    Zone zone;
    // A reference, so zones with the same plan share one vector: EUROPE serves both European
    // zones, and NOTHING also serves the codes 5, 9 and 255.
    const std::vector<ChannelInfo>& plan;
};

const PlanRow PLANS[] = {
    {Zone::of(Zone::None), NOTHING},          {Zone::of(Zone::Usa), USA},
    {Zone::of(Zone::Canada), CANADA},         {Zone::of(Zone::EuropeUnlicensed), EUROPE},
    {Zone::of(Zone::EuropeLicensed), EUROPE}, {Zone::other_code(5), NOTHING},
    {Zone::other_code(9), NOTHING},           {Zone::other_code(255), NOTHING},
};

std::string describe(const ChannelInfo& c) {
    return fmt::format("channel {} allowed {} note {} tpc {}", c.channel, c.allowed,
                       c.note ? std::string(*c.note) : "-",
                       c.tpc ? fmt::format("{}..{}", c.tpc->first, c.tpc->second) : "-");
}

TEST(ChannelPlan, PerZone) {
    for (const auto& r : PLANS) {
        SCOPED_TRACE(debug(r.zone));
        const auto plan = channel_plan(r.zone);
        // Stops the test on a length mismatch, since the loop indexes both plans with the same i.
        ASSERT_EQ(plan.size(), r.plan.size());
        for (std::size_t i = 0; i < plan.size(); ++i)
            EXPECT_EQ(plan[i], r.plan[i]) << describe(plan[i]);
    }
}

TEST(ChannelInfo, FindsEveryChannelOfThePlan) {
    for (const auto& r : PLANS) {
        SCOPED_TRACE(debug(r.zone));
        for (const auto& expected : r.plan) {
            const auto got = channel_info(r.zone, expected.channel);
            ASSERT_TRUE(got.has_value()) << int(expected.channel);
            EXPECT_EQ(*got, expected) << describe(*got);
        }
    }
}

TEST(ChannelInfo, NothingForChannelsOutsideThePlan) {
    // Values below 36, in gaps such as 38 between 36 and 40, and above 165, up to the largest a
    // byte holds.
    const std::uint8_t outside[] = {0, 1, 34, 38, 52, 64, 100, 144, 166, 255};
    for (const auto& r : PLANS) {
        for (auto ch : outside) {
            SCOPED_TRACE(testing::Message() << debug(r.zone) << " channel " << int(ch));
            EXPECT_EQ(channel_info(r.zone, ch), std::nullopt);
        }
    }
}

TEST(ChannelInfo, DisallowedChannelIsStillAnEntry) {
    // USA lists 36 with allowed false, so the lookup gives an entry; 38 would give nullopt.
    const auto info = channel_info(Zone::of(Zone::Usa), 36);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->allowed);
    EXPECT_EQ(info->tpc, std::nullopt);
    EXPECT_EQ(info->note, std::nullopt);
}

}  // namespace
}  // namespace kavrel::proto::channels
