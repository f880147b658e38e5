/*
 * Keeps one fixed table of the nine channels per zone plan and answers every question from it.
 * plan_of picks the table, channel_plan copies it out whole, and channel_info searches it for a
 * single channel. The tables are constants built by no() and yes(), so nothing here changes at run
 * time.
 */
#include "proto/channels.hpp"

namespace kavrel::proto::channels {

namespace {

using Plan = std::array<ChannelInfo, 9>;
using Tpc = std::pair<std::int8_t, std::int8_t>;

constexpr Tpc FULL_TPC{TPC_MIN, TPC_MAX};
// Steps -3 to 0, where FULL_TPC goes on up to 10.
constexpr Tpc LIMITED_TPC{TPC_MIN, 0};
constexpr std::string_view INDOOR = "Indoor";
constexpr std::string_view LIMITED = "Limited Transmission Power available";

constexpr ChannelInfo no(std::uint8_t channel) {
    return ChannelInfo{channel, false, std::nullopt, std::nullopt};
}

// The parameters run tpc, note but ChannelInfo's fields run note, tpc, so the initialiser swaps
// them.
constexpr ChannelInfo yes(std::uint8_t channel, std::optional<Tpc> tpc = std::nullopt,
                          std::optional<std::string_view> note = std::nullopt) {
    return ChannelInfo{channel, true, note, tpc};
}

// Also the plan of every zone without a name.
constexpr Plan NONE_PLAN{
    no(36), no(40), no(44), no(48), no(149), no(153), no(157), no(161), no(165),
};

constexpr Plan USA_PLAN{
    no(36),
    yes(40, LIMITED_TPC, LIMITED),
    yes(44, FULL_TPC),
    yes(48, FULL_TPC),
    yes(149, FULL_TPC),
    yes(153, FULL_TPC),
    yes(157, FULL_TPC),
    yes(161, FULL_TPC),
    yes(165, FULL_TPC),
};

constexpr Plan CANADA_PLAN{
    yes(36, std::nullopt, INDOOR),
    yes(40, std::nullopt, INDOOR),
    yes(44, std::nullopt, INDOOR),
    yes(48, std::nullopt, INDOOR),
    yes(149, FULL_TPC),
    yes(153, FULL_TPC),
    yes(157, FULL_TPC),
    yes(161, FULL_TPC),
    yes(165, FULL_TPC),
};

// Licensed and unlicensed Europe share one plan.
constexpr Plan EUROPE_PLAN{
    no(36), no(40), no(44), no(48), yes(149), yes(153), yes(157), yes(161), yes(165),
};

const Plan& plan_of(Zone zone) {
    switch (zone.kind) {
        case Zone::Usa:
            return USA_PLAN;
        case Zone::Canada:
            return CANADA_PLAN;
        case Zone::EuropeUnlicensed:
        case Zone::EuropeLicensed:
            return EUROPE_PLAN;
        // Both kinds fall to the return below, which bars all nine channels.
        case Zone::None:
        case Zone::Other:
            break;
    }
    return NONE_PLAN;
}

}  // namespace

std::vector<ChannelInfo> channel_plan(Zone zone) {
    const auto& plan = plan_of(zone);
    return std::vector<ChannelInfo>(plan.begin(), plan.end());
}

// A barred channel still gives an entry, with `allowed` false: 36 in the USA does, while 52 gives
// nothing.
std::optional<ChannelInfo> channel_info(Zone zone, std::uint8_t channel) {
    for (const auto& info : plan_of(zone)) {
        if (info.channel == channel)
            return info;
    }
    return std::nullopt;
}

}  // namespace kavrel::proto::channels
