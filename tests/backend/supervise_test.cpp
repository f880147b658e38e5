// The supervision of units: connecting, failing, following a session, the signal policy, the
// name fetch, and nothing shown of a removed unit.
#include <algorithm>
#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "client/xpico.hpp"
#include "gui/backend/command_table.hpp"
#include "tests/backend/backend_support.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/scripted_peer.hpp"

namespace {

using namespace kavrel;
using namespace kavrel::test;

// The meta part of each view of a unit, one line each: "connecting online error".
std::vector<std::string> meta_lines(const std::vector<Json>& views) {
    std::vector<std::string> out;
    for (const auto& v : views) {
        out.push_back(fmt::format("{} {} {}", v["connecting"] == true ? "connecting" : "-",
                                  v["online"] == true ? "online" : "offline", v["error"].dump()));
    }
    return out;
}

// Whether `lines` are the supervision's `attempts` with the one event of the add somewhere among
// them. The add shows the unit as the manager finds it, which on a busy machine may be after the
// first attempt began or even failed: so that event repeats a line the supervision shows at or
// before its place.
bool attempts_and_the_add(const std::vector<std::string>& lines,
                          const std::vector<std::string>& attempts) {
    if (lines.size() != attempts.size() + 1) {
        return false;
    }
    for (std::size_t at = 0; at < lines.size(); ++at) {
        auto rest = lines;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(at));
        const auto shown =
            attempts.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1, attempts.size()));
        if (rest == attempts && std::find(attempts.begin(), shown, lines[at]) != shown) {
            return true;
        }
    }
    return false;
}

TEST(Supervision, ARefusingUnitIsTriedAgainAndAgain) {
    Backend b;
    const auto id = b.add(fmt::format("127.0.0.1:{}", refusing_port()));
    // Each attempt shows itself, then its failure; the failure stays until the next success.
    ASSERT_TRUE(
        b.wait_events([&](const Events& e) { return Backend::views_in(e, id).size() >= 7; }));
    auto lines = meta_lines(b.views(id));
    lines.resize(7);
    const std::string refused = R"("I/O error: Connection refused")";
    const std::vector<std::string> attempts = {
        "connecting offline null", "- offline " + refused,          "connecting offline " + refused,
        "- offline " + refused,    "connecting offline " + refused, "- offline " + refused,
    };
    EXPECT_TRUE(attempts_and_the_add(lines, attempts)) << fmt::format("{}", fmt::join(lines, "\n"));
}

TEST(Supervision, AListenerThatNeverAnswersTimesOutAndIsTriedAgain) {
    asio::io_context io;
    // Listening, never accepting: the system completes the connection, nobody answers it.
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    const auto addr = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
    Backend b;
    const auto id = b.add(addr);
    const auto timed_out = fmt::format(R"("timed out waiting for {} to send its version")", addr);
    ASSERT_TRUE(
        b.wait_events([&](const Events& e) { return Backend::views_in(e, id).size() >= 5; }));
    const auto lines = meta_lines(b.views(id));
    EXPECT_EQ(lines[2], "- offline " + timed_out);
    EXPECT_EQ(lines[3], "connecting offline " + timed_out);
    EXPECT_EQ(lines[4], "- offline " + timed_out);
}

TEST(Supervision, AnEndedSessionKeepsTheLastKnownStateOnThePage) {
    Backend b;
    std::string id;
    {
        Sims sims({tx(), rx_of(0)});
        id = b.add(sims.addr(1));
        ASSERT_TRUE(
            b.wait_view(id, [](const Json& v) { return online(v) && !v["signal"].is_null(); }));
        sims.stop();
        ASSERT_TRUE(
            b.wait_view(id, [](const Json& v) { return !online(v) && !v["error"].is_null(); }));
    }
    const auto offline = b.wait_view(id, [](const Json& v) { return !online(v); });
    ASSERT_TRUE(offline);
    EXPECT_EQ((*offline)["kind"], "RX");
    EXPECT_EQ((*offline)["channel"], 149);
    EXPECT_EQ((*offline)["firmware"]["protocol"], "4.0");
    EXPECT_TRUE((*offline)["signal"].is_object());
    // Why it ended depends on how the vanishing unit's connection went down.
    EXPECT_FALSE((*offline)["error"].get<std::string>().empty());
}

TEST(Supervision, ARefreshThatFailsNeverShowsTheUnitOnline) {
    ScriptedPeer peer({expect("79 00 00 00 00"), send("7A 04 00 01 06"), expect("00 00 00 00 00"),
                       close_connection()});
    Backend b;
    const auto id = b.add(fmt::format("127.0.0.1:{}", peer.port()));
    ASSERT_TRUE(b.wait_view(
        id, [](const Json& v) { return v["error"] == "connection closed: closed by the unit"; }));
    EXPECT_EQ(peer.join(), "");
    for (const auto& view : b.views(id)) {
        EXPECT_EQ(view["online"], false);
    }
}

// Signal reports that never come unless asked for.
client::sim::SimOptions no_reports() {
    auto options = Sims::fixed_clock();
    options.report_interval = 1h;
    return options;
}

std::size_t count(const std::vector<std::string>& sent, const std::string& request) {
    return std::ranges::count(sent, request);
}

// A unit that shook hands and then answered nothing showed online until its refresh timed out,
// half of the time for good, and so never raised the page's alert. It shows online once it has
// answered its refresh, and commands find it offline until then.
TEST(Supervision, AUnitShowsOnlineOnceItHasAnsweredItsRefresh) {
    ScriptedPeer peer(
        {expect("79 00 00 00 00"), send("7A 04 00 01 06"), expect("00 00 00 00 00"), await_test()});
    LogCapture log(wire_filter());
    Backend b;
    const auto addr = fmt::format("127.0.0.1:{}", peer.port());
    const auto id = b.add(addr);
    // The refresh's first query is out; its reply never comes.
    ASSERT_TRUE(eventually([&] { return count(log.sent_to(addr), "00 00 00 00 00") == 1; }));
    const auto listed = b.call("list_units");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at(0)["online"], false);
    EXPECT_FALSE(b.manager->session(id));
    ASSERT_TRUE(b.wait_view(id, failed));
    peer.proceed();
    EXPECT_EQ(peer.join(), "");
    for (const auto& view : b.views(id)) {
        EXPECT_EQ(view["online"], false) << view.dump();
    }
}

// A unit that sends bytes nobody understands and drops the connection is reconnected every few
// seconds; each connection logged its first bytes anew. The unit's log lines stay as few as on
// one connection, however often it is reconnected.
TEST(Supervision, AUnitSendingUnrecognisedBytesIsLoggedOnceAcrossReconnections) {
    constexpr int CONNECTIONS = 5;
    LogCapture log{log::Filter(spdlog::level::warn)};
    ScriptedPeer peer({expect("79 00 00 00 00"), send("7A 04 00 01 06"), expect("00 00 00 00 00"),
                       send("AA AA AA"), close_connection()},
                      CONNECTIONS);
    Backend b;
    const auto id = b.add(fmt::format("127.0.0.1:{}", peer.port()));
    EXPECT_EQ(peer.join(), "");
    // The last connection has ended, all it brought read, once the next attempt has failed: the
    // peer stopped listening when it took the last. Views of attempts that end "closed by the
    // unit" cannot tell this: each new attempt shows the last one's error again.
    ASSERT_TRUE(b.wait_events([&](const Events& e) {
        return std::ranges::any_of(Backend::views_in(e, id), [](const Json& view) {
            return view["error"].is_string() &&
                   view["error"].get<std::string>().ends_with("Connection refused");
        });
    }));
    const auto unrecognised = [&] {
        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            if (line.find("unrecognised") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    EXPECT_EQ(unrecognised().size(), 1u) << fmt::format("{}", fmt::join(unrecognised(), "\n"));
    // What was not shown yet is counted when the unit goes.
    b.manager->remove(id);
    ASSERT_TRUE(eventually([&] { return unrecognised().size() == 2; }));
    EXPECT_TRUE(unrecognised().back().ends_with(
        fmt::format("dropped {} more unrecognised bytes in {} pieces since the last such line",
                    3 * (CONNECTIONS - 1), CONNECTIONS - 1)))
        << unrecognised().back();
}

constexpr auto AUTO_SIGNAL = "17 01 00 00 00";
constexpr auto GET_SIGNAL = "16 00 00 00 00";

TEST(SignalPolicy, ALinkedReceiverIsToldOnceAndAskedAtMostOncePerTick) {
    LogCapture log(wire_filter());
    Sims sims({tx(), rx_of(0)}, no_reports());
    Backend b;
    const auto id = b.add(sims.addr(1));
    ASSERT_TRUE(b.wait_view(id, online));
    const auto start = std::chrono::steady_clock::now();
    // The refresh asks once; then the ticks, each finding the last report stale, ask again.
    EXPECT_TRUE(eventually([&] { return count(log.sent_to(sims.addr(1)), GET_SIGNAL) >= 3; }));
    const auto sent = log.sent_to(sims.addr(1));
    const auto ticks =
        std::size_t((std::chrono::steady_clock::now() - start) / short_options().tick);
    EXPECT_EQ(count(sent, AUTO_SIGNAL), 1u);
    EXPECT_LE(count(sent, GET_SIGNAL), ticks + 2);
}

TEST(SignalPolicy, AReceiverThatReportsByItselfIsNotAsked) {
    LogCapture log(wire_filter());
    auto options = Sims::fixed_clock();
    options.report_interval = 50ms;
    Sims sims({tx(), rx_of(0)}, options);
    Backend b;
    const auto id = b.add(sims.addr(1));
    ASSERT_TRUE(b.wait_view(id, online));
    // Both requests follow the view that says online, on a loaded machine some time after it;
    // then a while of reports in which nothing more is asked.
    ASSERT_TRUE(eventually([&] {
        const auto sent = log.sent_to(sims.addr(1));
        return count(sent, AUTO_SIGNAL) >= 1 && count(sent, GET_SIGNAL) >= 1;
    }));
    std::this_thread::sleep_for(800ms);
    const auto sent = log.sent_to(sims.addr(1));
    EXPECT_EQ(count(sent, AUTO_SIGNAL), 1u);
    // Only the refresh's own request.
    EXPECT_EQ(count(sent, GET_SIGNAL), 1u);
}

TEST(SignalPolicy, ATransmitterIsNeverAskedForASignal) {
    LogCapture log(wire_filter());
    Sims sims({tx(), rx_of(0)}, no_reports());
    Backend b;
    const auto id = b.add(sims.addr(0));
    ASSERT_TRUE(b.wait_view(id, online));
    std::this_thread::sleep_for(600ms);
    const auto sent = log.sent_to(sims.addr(0));
    EXPECT_FALSE(sent.empty());
    EXPECT_EQ(count(sent, AUTO_SIGNAL), 0u);
    EXPECT_EQ(count(sent, GET_SIGNAL), 0u);
}

TEST(SignalPolicy, AReceiverLinkedAgainIsToldAgain) {
    LogCapture log(wire_filter());
    Sims sims({tx(), rx_of(0)}, no_reports());
    Backend b;
    const auto tx_id = b.add(sims.addr(0));
    const auto rx_id = b.add(sims.addr(1));
    ASSERT_TRUE(b.wait_view(tx_id, online));
    ASSERT_TRUE(b.wait_view(rx_id, online));
    // The page may see the unit online before the supervision has looked at its state: an
    // unlink sent at once could end the first linked period before anyone was told.
    ASSERT_TRUE(eventually([&] { return count(log.sent_to(sims.addr(1)), AUTO_SIGNAL) == 1; }));
    ASSERT_TRUE(b.run(b.manager->apply(rx_id, gui::action::Unlink{})));
    ASSERT_TRUE(b.wait_view(rx_id, [](const Json& v) { return v["link"] == "none"; }));
    auto linked = b.run(b.manager->link(tx_id, {rx_id}));
    ASSERT_TRUE(linked) << linked.error();
    ASSERT_TRUE(b.wait_view(rx_id, [](const Json& v) { return v["link"] == "linked"; }));
    // The second request goes out once the supervision has seen the link again.
    EXPECT_TRUE(eventually([&] { return count(log.sent_to(sims.addr(1)), AUTO_SIGNAL) >= 2; }));
    EXPECT_EQ(count(log.sent_to(sims.addr(1)), AUTO_SIGNAL), 2u);
}

TEST(SignalPolicy, ALinkedReportBringsALinkMacRequest) {
    LogCapture log(wire_filter());
    Sims sims({tx(), rx_alone()}, no_reports());
    Backend b;
    const auto tx_id = b.add(sims.addr(0));
    const auto rx_id = b.add(sims.addr(1));
    ASSERT_TRUE(b.wait_view(tx_id, online));
    ASSERT_TRUE(b.wait_view(rx_id, online));
    const auto before = count(log.sent_to(sims.addr(1)), "3B 00 00 00 00");
    auto linked = b.run(b.manager->link(tx_id, {rx_id}));
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_TRUE(b.wait_view(rx_id, [](const Json& v) {
        return v["link"] == "linked" && v["linkMac"] == "02:4B:41:56:00:01";
    }));
    EXPECT_GT(count(log.sent_to(sims.addr(1)), "3B 00 00 00 00"), before);
}

// A scripted Wi-Fi module whose name file the test controls; it can hold a reply back until
// the test lets it go.
class Module {
  public:
    explicit Module(std::string name)
        : name_(std::move(name)), server_([this](const HttpRequest& r) { return answer(r); }) {}

    client::Endpoint endpoint() const { return {asio::ip::address_v4::loopback(), server_.port()}; }
    std::size_t name_reads() const {
        return std::ranges::count_if(server_.requests(), [](const HttpRequest& r) {
            return r.target == "/ajax/fs/config.xml";
        });
    }
    std::size_t requests() const { return server_.requests().size(); }
    // While held, name reads wait until release().
    Gate reads;
    void fail_reads(bool fail) {
        std::lock_guard lock(mutex_);
        fail_ = fail;
    }

  private:
    Answer answer(const HttpRequest& r) {
        if (r.target != "/ajax/fs/config.xml") {
            return Answer::reply(200, "");
        }
        reads.pass();
        std::lock_guard lock(mutex_);
        if (fail_) {
            return Answer::reply(500, "");
        }
        return Answer::reply(200,
                             fmt::format("<xml><name>{}</name><sample>ms</sample></xml>", name_));
    }

    std::string name_;
    std::mutex mutex_;
    bool fail_ = false;
    HttpTestServer server_;
};

TEST(NameFetch, ARealUnitGetsItsNameFromItsModule) {
    Sims sims({tx()});
    Module module("Stage left");
    Backend b;
    const auto id = b.manager->add(sims.endpoint(0), false, module.endpoint(), std::nullopt);
    EXPECT_TRUE(b.wait_view(id, [](const Json& v) { return v["name"] == "Stage left"; }));
}

TEST(NameFetch, ADemoUnitIsNeverAsked) {
    Sims sims({tx()});
    Module module("Stage left");
    Backend b;
    const auto id = b.manager->add(sims.endpoint(0), true, module.endpoint(), std::nullopt);
    ASSERT_TRUE(b.wait_view(id, online));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(module.requests(), 0u);
}

TEST(NameFetch, AnEmptyNameIsANameAndIsNotAskedForAgain) {
    Sims sims({tx()}, [] {
        auto options = Sims::fixed_clock();
        options.restart_delay = 10ms;
        return options;
    }());
    Module module("");
    Backend b;
    const auto id = b.manager->add(sims.endpoint(0), false, module.endpoint(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return module.name_reads() == 1; }));
    ASSERT_TRUE(b.wait_view(id, online));
    const auto unit = b.manager->unit(id);
    ASSERT_TRUE(eventually([&] { return (*unit)->meta().name.has_value(); }));
    EXPECT_EQ((*unit)->meta().name, "");
    // A restart ends the session; the next one does not ask again.
    const auto mark = b.mark();
    ASSERT_TRUE(b.run(b.manager->apply(id, gui::action::Reboot{})));
    ASSERT_TRUE(b.wait_view(
        id, [](const Json& v) { return !online(v); }, mark));
    ASSERT_TRUE(b.wait_view(id, online, b.mark()));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(module.name_reads(), 1u);
    EXPECT_TRUE(b.views(id).back()["name"].is_null());
}

TEST(NameFetch, AFailedFetchIsTriedAgainByTheNextSession) {
    Sims sims({tx()}, [] {
        auto options = Sims::fixed_clock();
        options.restart_delay = 10ms;
        return options;
    }());
    Module module("Drum riser");
    module.fail_reads(true);
    Backend b;
    const auto id = b.manager->add(sims.endpoint(0), false, module.endpoint(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return module.name_reads() == 1; }));
    ASSERT_TRUE(b.wait_view(id, online));
    module.fail_reads(false);
    ASSERT_TRUE(b.run(b.manager->apply(id, gui::action::Reboot{})));
    EXPECT_TRUE(b.wait_view(id, [](const Json& v) { return v["name"] == "Drum riser"; }));
    EXPECT_EQ(module.name_reads(), 2u);
}

bool removed(const Events& events, const std::string& id) {
    return std::ranges::any_of(events, [&](const RecordedEvent& e) {
        return e.name == "unit-removed" && e.payload == Json(id);
    });
}

// Every "unit" event of the id comes before its "unit-removed", and none after.
void expect_nothing_after_removal(const Events& events, const std::string& id) {
    bool removed = false;
    for (const auto& e : events) {
        if (e.name == "unit-removed" && e.payload == Json(id)) {
            removed = true;
        } else if (e.name == "unit" && e.payload["id"] == id) {
            EXPECT_FALSE(removed) << "a unit event after the unit was removed: " << e.payload;
        }
    }
    EXPECT_TRUE(removed);
}

TEST(RemovedUnit, ANameFetchUnderWayShowsNothingOnceTheUnitIsRemoved) {
    Sims sims({tx()});
    Module module("Late name");
    module.reads.hold();
    Backend b;
    const auto id = b.manager->add(sims.endpoint(0), false, module.endpoint(), std::nullopt);
    ASSERT_TRUE(module.reads.wait_holding());
    b.call("remove_unit", {{"id", id}});
    ASSERT_TRUE(b.wait_events([&](const Events& e) { return removed(e, id); }));
    module.reads.release();
    // The fetch ends with the name read; the unit it would show is gone.
    std::this_thread::sleep_for(300ms);
    expect_nothing_after_removal(b.host->events(), id);
}

TEST(RemovedUnit, ARenameUnderWayShowsNothingOnceTheUnitIsRemoved) {
    Module module("Old");
    Backend b;
    const auto id =
        b.manager->add(*client::control_addr(fmt::format("127.0.0.1:{}", refusing_port())), true,
                       module.endpoint(), "Old");
    module.reads.hold();
    std::promise<std::expected<void, std::string>> renamed;
    asio::co_spawn(asio::make_strand(b.executor()), b.manager->rename(id, "New"),
                   [&](std::exception_ptr, std::expected<void, std::string> r) {
                       renamed.set_value(std::move(r));
                   });
    ASSERT_TRUE(module.reads.wait_holding());
    b.call("remove_unit", {{"id", id}});
    ASSERT_TRUE(b.wait_events([&](const Events& e) { return removed(e, id); }));
    module.reads.release();
    auto future = renamed.get_future();
    ASSERT_EQ(future.wait_for(BOUND), std::future_status::ready);
    // The command itself finishes normally: the module holds the new name.
    EXPECT_TRUE(future.get());
    expect_nothing_after_removal(b.host->events(), id);
}

TEST(RemovedUnit, AnAbortedSupervisionLetsGoOfItsSession) {
    Sims sims({tx()});
    Backend b;
    // Marked a demo unit: no name fetch holds the unit meanwhile.
    const auto id = b.manager->add(sims.endpoint(0), true, std::nullopt, "Stage left");
    ASSERT_TRUE(b.wait_view(id, online));
    auto session = b.manager->session(id);
    ASSERT_TRUE(session);
    std::weak_ptr<const client::Session> watched = *session;
    session->reset();
    b.call("remove_unit", {{"id", id}});
    ASSERT_TRUE(b.wait_events([&](const Events& e) { return removed(e, id); }));
    // The map, the task and the unit's slot let go: nothing else holds the connection.
    EXPECT_TRUE(eventually([&] { return watched.expired(); }));
    std::this_thread::sleep_for(50ms);
    expect_nothing_after_removal(b.host->events(), id);
}

}  // namespace
