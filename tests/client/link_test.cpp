/*
 * Exercises the linking procedure with real sessions to simulated units. A test starts its units
 * first, which connects one session to each, and from then on names both by the same index.
 * Linking runs through the fixture's link(), and link_status() asks a unit afresh before its state
 * is judged. The tests cover linking, units that need no change, refusals and the return from
 * linking mode.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "client/session/link.hpp"
#include "client/sim.hpp"
#include "tests/support/run.hpp"
#include "tests/support/sim_units.hpp"

namespace {

namespace asio = boost::asio;
using namespace kavrel::client;
using namespace std::chrono_literals;
using kavrel::proto::Command;
using kavrel::proto::DeviceType;
using kavrel::proto::LinkMac;
using kavrel::proto::LinkStatus;
using sim::SimLink;
using sim::SimUnitConfig;

// Simulated units, and sessions to them, on a small multi-threaded runtime.
class Link : public ::testing::Test {
  protected:
    // The sessions must go before the drain. As members they would otherwise live until after this
    // body, and their tasks would still count as running.
    ~Link() override {
        sessions_.clear();
        EXPECT_TRUE(sims_.drain(20s))
            << "tasks still running after the units and sessions are gone";
    }

    // The coroutines passed in capture the caller's locals by reference, which works because this
    // returns only with the coroutine's result.
    template <typename F>
    auto run(F f) {
        return kavrel::test::run_on(sims_.pool().get_executor(), std::move(f));
    }

    // Starts the units and connects a session to each.
    void start(std::vector<SimUnitConfig> configs) {
        sim::SimOptions options;
        options.link_delay = 50ms;
        ASSERT_TRUE(sims_.start(configs, std::move(options))) << sims_.error();
        for (const auto& unit : sims_.units()) {
            // The result is wrapped: co_spawn wants one it can default-construct.
            auto session =
                run([addr = unit.addr]() -> asio::awaitable<std::optional<Result<Session>>> {
                    SessionOptions options;
                    // Without periodic polls the state is not refreshed by itself, which is why
                    // link_status() sends a query first.
                    options.poll_interval.reset();
                    co_return co_await Session::connect(addr, options);
                });
            ASSERT_TRUE(*session) << session->error().message();
            // On the heap a session keeps its address while the vector grows. Sessions are added
            // in unit order, so index i means the same unit in both.
            sessions_.push_back(std::make_unique<Session>(std::move(**session)));
        }
    }

    Result<std::vector<LinkResult>> link(std::size_t tx, std::vector<std::size_t> rxs,
                                         Duration timeout) {
        std::vector<const Session*> receivers;
        for (auto i : rxs)
            receivers.push_back(sessions_[i].get());
        // The outer star only removes the optional, which is always filled; the Result inside
        // still has to be checked by the test.
        return *run([&]() -> asio::awaitable<std::optional<Result<std::vector<LinkResult>>>> {
            co_return co_await link::link(*sessions_[tx], receivers, timeout);
        });
    }

    // The reply to GetReady brings the status up to date, and the link state is then read from the
    // session.
    LinkStatus link_status(std::size_t i) {
        run([&]() -> asio::awaitable<bool> {
            co_return (co_await sessions_[i]->send(Command::GetReady{})).has_value();
        });
        return sessions_[i]->state().status->link;
    }

    // Converts the simulator's address bytes to the type in which a session reports its
    // transmitter.
    LinkMac mac_of(std::size_t i) {
        const auto m = sims_.unit(i).mac;
        return LinkMac{{m[0], m[1], m[2], m[3], m[4], m[5]}};
    }

    kavrel::test::SimUnits sims_;
    std::vector<std::unique_ptr<Session>> sessions_;
};

SimUnitConfig unit_config(DeviceType type, SimLink link = SimLink::unlinked()) {
    SimUnitConfig c;
    c.device_type = type;
    c.link = link;
    return c;
}

TEST_F(Link, LinksAnUnlinkedReceiverAndLeavesTheTransmitterOutOfLinkingMode) {
    start({unit_config(DeviceType::Tx), unit_config(DeviceType::Rx), unit_config(DeviceType::Rp)});
    auto results = link(0, {1, 2}, 5s);
    ASSERT_TRUE(results) << results.error().message();
    // Results come in the order the receivers were passed, here the receiver and then the
    // repeater.
    EXPECT_EQ(*results, (std::vector<LinkResult>{{sessions_[1]->addr(), true},
                                                 {sessions_[2]->addr(), true}}));
    // Shows which transmitter the receiver follows, not just that it is linked.
    EXPECT_EQ(sessions_[1]->state().link_mac, mac_of(0));
    EXPECT_EQ(link_status(0), LinkStatus::Linked);  // out of linking mode, with followers
}

TEST_F(Link, AlreadyLinkedReceiverIsLeftAloneAndReportedLinked) {
    start({unit_config(DeviceType::Tx), unit_config(DeviceType::Rx, SimLink::to(0))});
    auto results = link(0, {1}, 5s);
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->size(), 1u);
    EXPECT_TRUE((*results)[0].linked);
    EXPECT_EQ(link_status(1), LinkStatus::Linked);
}

TEST_F(Link, ZeroTimeoutRunsNoPassAndTakesReceiversOutOfLinkingMode) {
    start({unit_config(DeviceType::Tx), unit_config(DeviceType::Rx)});
    auto results = link(0, {1}, 0s);
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->size(), 1u);
    // Running out of time is no error: the call succeeds and reports the receiver as not linked.
    EXPECT_FALSE((*results)[0].linked);
    EXPECT_NE(link_status(1), LinkStatus::Linking);
}

TEST_F(Link, EmptyReceiverListStillTogglesTheTransmitterBack) {
    start({unit_config(DeviceType::Tx)});
    auto results = link(0, {}, 5s);
    ASSERT_TRUE(results) << results.error().message();
    EXPECT_TRUE(results->empty());
    // With no followers the transmitter ends at NoLink, whereas the first test, which gains two,
    // ends at Linked.
    EXPECT_EQ(link_status(0), LinkStatus::NoLink);
}

TEST_F(Link, RefusesWrongKindsBeforeSwitchingAnything) {
    start({unit_config(DeviceType::Tx), unit_config(DeviceType::Rx), unit_config(DeviceType::Tx)});
    const auto addr = [&](std::size_t i) { return to_string(sessions_[i]->addr()); };

    auto not_tx = link(1, {0}, 5s);
    ASSERT_FALSE(not_tx);
    EXPECT_EQ(not_tx.error().message(), addr(1) + " is not a transmitter");

    // The valid receiver stands before the wrong one, so checking and switching one at a time
    // would already have changed unit 1. The NoLink checks below rule that out.
    auto tx_as_rx = link(0, {1, 2}, 5s);
    ASSERT_FALSE(tx_as_rx);
    EXPECT_EQ(tx_as_rx.error().message(), addr(2) + " is not a receiver or repeater");
    EXPECT_EQ(link_status(0), LinkStatus::NoLink);
    EXPECT_EQ(link_status(1), LinkStatus::NoLink);
}

TEST_F(Link, SetLinkingModeReadsTheStateFirst) {
    start({unit_config(DeviceType::Rx)});
    // Four calls, on, on, off, off, must cause two changes. A blind toggle would leave the mode
    // off after the second call and on again after the third.
    auto mode = [&](bool on) {
        return *run([&]() -> asio::awaitable<std::optional<Result<void>>> {
            co_return co_await link::set_linking_mode(*sessions_[0], on);
        });
    };
    ASSERT_TRUE(mode(true));
    EXPECT_EQ(link_status(0), LinkStatus::Linking);
    ASSERT_TRUE(mode(true));  // already on: no second toggle
    EXPECT_EQ(link_status(0), LinkStatus::Linking);
    ASSERT_TRUE(mode(false));
    EXPECT_EQ(link_status(0), LinkStatus::NoLink);
    ASSERT_TRUE(mode(false));
    EXPECT_EQ(link_status(0), LinkStatus::NoLink);
}

}  // namespace
