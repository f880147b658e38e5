// The unit view as the page reads it: every key, in order, null where nothing is known.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "gui/backend/view.hpp"
#include "tests/support/records.hpp"

namespace {

using namespace kavrel;
using gui::Json;
using gui::Meta;
using gui::Snapshot;
using proto::Dialect;

// Where a view departs from the keys the page reads: one line per place, none when it fits.
std::vector<std::string> shape_faults(const Json& view) {
    return test::record_faults(view, "unit");
}

// The nine channels of a zone that allows none.
std::string closed_channels() {
    std::vector<std::string> items;
    // The order is part of the result, since callers compare this text with a dumped channel list:
    // 36 has to come first and 165 last.
    for (int channel : {36, 40, 44, 48, 149, 153, 157, 161, 165}) {
        // fmt reads doubled braces as literal ones, so only the single {} after "channel": takes a
        // value. For 36 this gives {"channel":36,"allowed":false,"note":null,"tpc":null}.
        items.push_back(
            fmt::format(R"({{"channel":{},"allowed":false,"note":null,"tpc":null}})", channel));
    }
    return fmt::format("[{}]", fmt::join(items, ","));
}

// Fixes the id and address that the expected texts spell out, and leaves the rest to the caller.
// Passing std::nullopt as the snapshot stands for a unit that has never been heard from.
Json view_of(const Meta& meta, const std::optional<Snapshot>& snapshot, bool demo = false) {
    return gui::view::build("192.168.1.20:10001", "192.168.1.20", demo, meta, snapshot);
}

// Fills in only the fields that the given dialect carries and leaves the others unset, which the
// view shows as null. The checks are cumulative and rely on the Dialect values being ordered: V2_1
// passes the first two, so it gets mute, zone and attenuator but no auto reboot.
proto::Status status(proto::DeviceType kind, Dialect dialect) {
    proto::Status s;
    s.channel = 149;
    s.device_type = kind;
    s.link = proto::LinkStatus::Linked;
    // The second member is the charging flag: the view shows this battery as 64 percent and
    // charging.
    s.battery = proto::Battery{proto::BatteryLevel::of_percent(64), true};
    if (dialect >= Dialect::V2_0) {
        s.mute = false;
        // The view shows this zone with value 3. Its plan closes channel 36 and opens 149, which
        // the tests below count on.
        s.zone = proto::Zone::of(proto::Zone::EuropeUnlicensed);
    }
    if (dialect >= Dialect::V2_1) {
        s.rx_attenuator = true;
    }
    if (dialect >= Dialect::V4_0) {
        s.auto_reboot = false;
    }
    return s;
}

// The handshake is the same for every dialect, so a test that varies the dialect changes nothing
// else but the status fields that go with it. The status is set here, so callers may dereference
// it without a check.
Snapshot snapshot(Dialect dialect, proto::DeviceType kind = proto::DeviceType::Rx) {
    Snapshot snap;
    snap.handshake = proto::Handshake{{4, 0}, {1, 6}};
    snap.dialect = dialect;
    snap.state.status = status(kind, dialect);
    return snap;
}

TEST(UnitView, ANeverConnectedUnitKnowsOnlyWhatTheManagerKnows) {
    // A default Meta reads as offline, still connecting, and without a name or an error.
    const Json view = view_of(Meta{}, std::nullopt);
    EXPECT_EQ(shape_faults(view), std::vector<std::string>{});
    // Comparing the dumped text rather than parsed values also holds the keys to their order.
    // Every feature is false here, not null, because the page gets a plain yes or no even before a
    // dialect is known.
    EXPECT_EQ(view.dump(),
              R"({"id":"192.168.1.20:10001","address":"192.168.1.20","demo":false,"online":false,)"
              R"("connecting":true,"error":null,"name":null,"kind":null,"firmware":null,)"
              R"("features":{"mute":false,"zone":false,"rxAttenuator":false,"autoReboot":false,)"
              R"("temperature":false},"channel":null,"zone":null,"link":null,"linkMac":null,)"
              R"("tpc":null,"battery":null,"temperature":null,"mute":null,"rxAttenuator":null,)"
              R"("autoReboot":null,"dravel":null,"interface":null,"interfaceConnected":null,)"
              R"("delay":null,"signal":null,"channels":)" +
                  closed_channels() + "}");
}

TEST(UnitView, AConnectedUnitShowsEverythingInOrder) {
    auto snap = snapshot(Dialect::V4_0);
    snap.state.tpc = -3;
    snap.state.temperature = 1500;
    // The view adds the time in milliseconds at 48 samples each: 144000 / 48 = 3000.0.
    snap.state.delay = proto::Delay{144000, true};
    snap.state.signal =
        client::SignalPair{{44, proto::PacketLoss::None}, {41, proto::PacketLoss::High}};
    // Each byte is shown as two upper-case hex digits joined by colons, so 0x4B becomes 4B and
    // 0x00 keeps both its zeros.
    snap.state.link_mac = proto::LinkMac{{0x02, 0x4B, 0x41, 0x56, 0x00, 0x01}};
    snap.state.status->interface = proto::InterfaceType::Dante;
    snap.state.status->interface_connected = false;
    // Designated initializers have to follow the order in which Meta declares its members. The
    // blanks around the name are deliberate input: the view passes them through unchanged.
    const Meta meta{.error = std::nullopt,
                    .name = std::string(" Wedge 1 "),
                    .online = true,
                    .connecting = false};
    const Json view = view_of(meta, snap, true);
    EXPECT_EQ(shape_faults(view), std::vector<std::string>{});
    const auto channels = view["channels"];
    // The list is erased from a copy, so the long text below covers every other key while the
    // channels are checked entry by entry afterwards.
    auto without_channels = view;
    without_channels.erase("channels");
    EXPECT_EQ(
        without_channels.dump(),
        R"({"id":"192.168.1.20:10001","address":"192.168.1.20","demo":true,"online":true,)"
        R"("connecting":false,"error":null,"name":" Wedge 1 ","kind":"RX",)"
        R"("firmware":{"hmi":"4.0","kavrel":"1.6","protocol":"4.0"},)"
        R"("features":{"mute":true,"zone":true,"rxAttenuator":true,"autoReboot":true,)"
        R"j("temperature":true},"channel":149,"zone":{"value":3,"name":"Europe (unlicensed)"},)j"
        R"("link":"linked","linkMac":"02:4B:41:56:00:01","tpc":-3,)"
        R"("battery":{"percent":64,"charging":true,"external":false},)"
        R"("temperature":{"raw":1500,"class":"normal"},"mute":false,"rxAttenuator":true,)"
        R"("autoReboot":false,"dravel":false,"interface":"Dante","interfaceConnected":false,)"
        R"("delay":{"samples":144000,"active":true,"ms":3000.0},)"
        R"("signal":{"tx":{"level":44,"loss":"none"},"rp":{"level":41,"loss":"high"}}})");
    // An ASSERT rather than an EXPECT, because the lines after it index into the list.
    ASSERT_EQ(channels.size(), 9u);
    EXPECT_EQ(channels[0].dump(), R"({"channel":36,"allowed":false,"note":null,"tpc":null})");
    // Index 4 is channel 149, the first after the four from 36 to 48. The zone allows it without a
    // note or a power range, so both stay null.
    EXPECT_EQ(channels[4].dump(), R"({"channel":149,"allowed":true,"note":null,"tpc":null})");
}

TEST(UnitView, WhatEachDialectCarries) {
    // One row per dialect, each holding the JSON text expected under a key. Mute and zone arrive
    // with V2_0, the attenuator with V2_1, temperature with V3_0 and auto reboot with V4_0. The
    // text "null" means the dialect lacks the field, while "false" is a real value.
    struct Row {
        Dialect dialect;
        const char* features;
        const char* mute;
        // Rows with a zone name use the R"j( delimiter because the name ends in a parenthesis
        // followed by a quote, which would close a plain raw string early.
        const char* zone;
        const char* rx_attenuator;
        const char* auto_reboot;
    };
    // clang-format off
    const Row rows[] = {
        {Dialect::V1,   R"({"mute":false,"zone":false,"rxAttenuator":false,"autoReboot":false,"temperature":false})", "null",  "null", "null", "null"},
        {Dialect::V2_0, R"j({"mute":true,"zone":true,"rxAttenuator":false,"autoReboot":false,"temperature":false})j",   "false", R"j({"value":3,"name":"Europe (unlicensed)"})j", "null", "null"},
        {Dialect::V2_1, R"j({"mute":true,"zone":true,"rxAttenuator":true,"autoReboot":false,"temperature":false})j",    "false", R"j({"value":3,"name":"Europe (unlicensed)"})j", "true", "null"},
        {Dialect::V3_0, R"j({"mute":true,"zone":true,"rxAttenuator":true,"autoReboot":false,"temperature":true})j",     "false", R"j({"value":3,"name":"Europe (unlicensed)"})j", "true", "null"},
        {Dialect::V4_0, R"j({"mute":true,"zone":true,"rxAttenuator":true,"autoReboot":true,"temperature":true})j",      "false", R"j({"value":3,"name":"Europe (unlicensed)"})j", "true", "false"},
    };
    // clang-format on
    for (const auto& row : rows) {
        const Json view = view_of(Meta{}, snapshot(row.dialect));
        // Names the dialect in the message of any check that fails in the rest of this pass.
        SCOPED_TRACE(proto::to_string(row.dialect));
        EXPECT_EQ(view["features"].dump(), row.features);
        EXPECT_EQ(view["mute"].dump(), row.mute);
        EXPECT_EQ(view["zone"].dump(), row.zone);
        EXPECT_EQ(view["rxAttenuator"].dump(), row.rx_attenuator);
        EXPECT_EQ(view["autoReboot"].dump(), row.auto_reboot);
        // Present in every dialect.
        EXPECT_EQ(view["kind"], "RX");
        EXPECT_EQ(view["link"], "linked");
        // status() never sets the interface, so this is what a default-built status shows.
        EXPECT_EQ(view["interface"], "Analog");
        EXPECT_TRUE(view["battery"].is_object());
    }
    // A dialect 1 unit has no zone, so no channel is allowed.
    EXPECT_EQ(view_of(Meta{}, snapshot(Dialect::V1))["channels"].dump(), closed_channels());
}

TEST(UnitView, ZonesAndTheirChannelPlans) {
    auto snap = snapshot(Dialect::V2_0);
    // Code 7 has no name of its own, so the view falls back to "zone 7" and opens no channel, the
    // same plan as having no zone at all.
    snap.state.status->zone = proto::Zone::from_code(7);
    auto view = view_of(Meta{}, snap);
    EXPECT_EQ(view["zone"].dump(), R"({"value":7,"name":"zone 7"})");
    EXPECT_EQ(view["channels"].dump(), closed_channels());

    snap.state.status->zone = proto::Zone::of(proto::Zone::Usa);
    view = view_of(Meta{}, snap);
    EXPECT_EQ(view["zone"].dump(), R"({"value":1,"name":"USA"})");
    // A reference into view, so view must not be assigned again while the checks below use it.
    const auto& channels = view["channels"];
    EXPECT_EQ(channels[0].dump(), R"({"channel":36,"allowed":false,"note":null,"tpc":null})");
    // Channel 40 is the one entry in this plan with a note, and its power range stops at 0 where
    // the others reach 10.
    EXPECT_EQ(channels[1].dump(),
              R"({"channel":40,"allowed":true,"note":"Limited Transmission Power available",)"
              R"("tpc":[-3,0]})");
    // Indexes 2 to 8 are channels 44 to 165, which all share one range and carry no note.
    for (std::size_t i = 2; i < 9; ++i) {
        EXPECT_EQ(channels[i]["allowed"], true);
        EXPECT_EQ(channels[i]["tpc"].dump(), "[-3,10]");
        EXPECT_TRUE(channels[i]["note"].is_null());
    }
}

// The zones and plans the page's tests hold the preview to are the ones a unit's view carries.
TEST(UnitView, EveryZoneAndPlanAsThePageReadsThem) {
    // V2_0 is the first dialect for which status() sets a zone.
    auto snap = snapshot(Dialect::V2_0);
    // at() throws when the key is absent, so a records file without zones fails the test instead
    // of passing unchecked.
    for (const auto& row : test::records().at("zones")) {
        const int value = row.at("zone").at("value");
        snap.state.status->zone = proto::Zone::from_code(std::uint8_t(value));
        const auto view = view_of(Meta{}, snap);
        // These compare JSON values rather than text, and the streamed zone value tells which row
        // failed.
        EXPECT_EQ(view["zone"], row.at("zone")) << value;
        EXPECT_EQ(view["channels"], row.at("channels")) << value;
    }
}

TEST(UnitView, ValuesAndTheirWords) {
    // Each row makes one change to an otherwise ordinary V4_0 receiver and names the single key to
    // look at. The temperature rows show that its class depends on the device type: a raw 0 is
    // cold for a receiver, while -104 is still normal for a repeater and -105 is cold. Without a
    // status the type is unknown, so the temperature is null.
    struct Row {
        const char* what;
        // Takes both parts so that a row may alter either one. The lambdas dereference the status
        // freely because snapshot() sets it.
        std::function<void(Meta&, Snapshot&)> change;
        const char* key;
        // The dumped JSON, so expected strings carry their own quotes and null does not. Delay
        // times are floating point even when whole: 48 samples give 1.0, and 1000 give 1000 / 48 =
        // 20.833333333333332.
        const char* shown;
    };
    using proto::LinkMac;
    // clang-format off
    const std::vector<Row> rows = {
        {"zero link MAC",        [](Meta&, Snapshot& s) { s.state.link_mac = LinkMac{}; }, "linkMac", "null"},
        {"link MAC, not linked", [](Meta&, Snapshot& s) { s.state.link_mac = LinkMac{{0, 0x80, 0xA3, 0x5A, 0, 0x0F}}; s.state.status->link = proto::LinkStatus::NoLink; }, "linkMac", R"("00:80:A3:5A:00:0F")"},
        {"not linked",           [](Meta&, Snapshot& s) { s.state.status->link = proto::LinkStatus::NoLink; }, "link", R"("none")"},
        {"linking",              [](Meta&, Snapshot& s) { s.state.status->link = proto::LinkStatus::Linking; }, "link", R"("linking")"},
        {"three blanks",         [](Meta& m, Snapshot&) { m.name = "   "; }, "name", "null"},
        {"empty name",           [](Meta& m, Snapshot&) { m.name = ""; }, "name", "null"},
        {"no-break spaces",      [](Meta& m, Snapshot&) { m.name = "\u00A0\u3000"; }, "name", "null"},
        {"blanks around",        [](Meta& m, Snapshot&) { m.name = "  FOH  "; }, "name", R"("  FOH  ")"},
        {"error",                [](Meta& m, Snapshot&) { m.error = "timed out connecting to 192.168.1.20:10001"; }, "error", R"("timed out connecting to 192.168.1.20:10001")"},
        {"external power",       [](Meta&, Snapshot& s) { s.state.status->battery = proto::Battery::from_byte(101); }, "battery", R"({"percent":null,"charging":false,"external":true})"},
        {"unknown battery",      [](Meta&, Snapshot& s) { s.state.status->battery = proto::Battery::from_byte(102); }, "battery", R"({"percent":null,"charging":false,"external":false})"},
        {"AES3",                 [](Meta&, Snapshot& s) { s.state.status->interface = proto::InterfaceType::Aes; }, "interface", R"("AES3")"},
        {"fourth interface",     [](Meta&, Snapshot& s) { s.state.status->interface = proto::InterfaceType::Unknown; }, "interface", R"("Unknown")"},
        {"temperature, no status", [](Meta&, Snapshot& s) { s.state.status.reset(); s.state.temperature = 900; }, "temperature", "null"},
        {"repeater at -105",     [](Meta&, Snapshot& s) { s.state.status->device_type = proto::DeviceType::Rp; s.state.temperature = -105; }, "temperature", R"({"raw":-105,"class":"cold"})"},
        {"repeater at -104",     [](Meta&, Snapshot& s) { s.state.status->device_type = proto::DeviceType::Rp; s.state.temperature = -104; }, "temperature", R"({"raw":-104,"class":"normal"})"},
        {"receiver at 0",        [](Meta&, Snapshot& s) { s.state.temperature = 0; }, "temperature", R"({"raw":0,"class":"cold"})"},
        {"receiver at 2040",     [](Meta&, Snapshot& s) { s.state.temperature = 2040; }, "temperature", R"({"raw":2040,"class":"hot"})"},
        {"delay 1000",           [](Meta&, Snapshot& s) { s.state.delay = proto::Delay{1000, false}; }, "delay", R"({"samples":1000,"active":false,"ms":20.833333333333332})"},
        {"delay 48",             [](Meta&, Snapshot& s) { s.state.delay = proto::Delay{48, true}; }, "delay", R"({"samples":48,"active":true,"ms":1.0})"},
        {"delay 1",              [](Meta&, Snapshot& s) { s.state.delay = proto::Delay{1, true}; }, "delay", R"({"samples":1,"active":true,"ms":0.020833333333333332})"},
        {"delay 0",              [](Meta&, Snapshot& s) { s.state.delay = proto::Delay{0, false}; }, "delay", R"({"samples":0,"active":false,"ms":0.0})"},
        {"medium loss",          [](Meta&, Snapshot& s) { s.state.signal = client::SignalPair{{30, proto::PacketLoss::Medium}, {0, proto::PacketLoss::None}}; }, "signal", R"({"tx":{"level":30,"loss":"medium"},"rp":{"level":0,"loss":"none"}})"},
        {"lowest tpc",           [](Meta&, Snapshot& s) { s.state.tpc = -32768; }, "tpc", "-32768"},
    };
    // clang-format on
    for (const auto& row : rows) {
        // Both are built anew for each row, so no change carries over into the next.
        Meta meta;
        auto snap = snapshot(Dialect::V4_0);
        row.change(meta, snap);
        EXPECT_EQ(view_of(meta, snap)[row.key].dump(), row.shown) << row.what;
    }
}

}  // namespace
