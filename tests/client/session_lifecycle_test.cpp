// Sessions against a scripted unit on 127.0.0.1: idle polling, the end of a connection and
// refresh; and the records a session shares with its connection task.
#include "client/session.hpp"

#include <gtest/gtest.h>

#include "client/session/pending.hpp"
#include "tests/client/session_support.hpp"

namespace {

using namespace kavrel::test;

// ---------------------------------------------------------------------------------------------
// Idle polling and the end of a connection

TEST(SessionPoll, BatteryQueryAfterTheIntervalWithNothingInFlight) {
    // The peer plays its steps in order. The session has to send the 02 query by itself, once 300
    // ms have passed without a request.
    ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("02 00 00 00 00"), send("03 55 10 00")});
    run([&]() -> asio::awaitable<void> {
        auto o = options();
        o.poll_interval = 300ms;
        auto s = co_await open(peer, o);
        // Failure leaves by co_return, because the ASSERT macros of gtest expand to a plain
        // return, which a coroutine does not allow.
        if (!s)
            co_return;
        // Subscribed right after opening, well within the 300 ms, so that the event for the
        // battery reply has a receiver.
        auto events = s->subscribe();
        EXPECT_EQ(co_await next(events), "message " + show(msg("03 55 10 00", Dialect::V3_0)));
        // The temperature follows the battery byte as a signed 16-bit number, low byte first: 10
        // 00 is 0x0010, so 16.
        EXPECT_EQ(s->state().temperature, std::optional<std::int16_t>(16));
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionPoll, PostponedWhileARequestIsInFlight) {
    // GetTpc waits three poll intervals for its reply: no battery query meanwhile, one after.
    ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("51 00 00 00 00"), expect_nothing(900ms),
                       send("53 05"), expect("02 00 00 00 00"), send("03 55 10 00")});
    run([&]() -> asio::awaitable<void> {
        // The 2500 ms allowed for a reply must outlast the 900 ms of silence in the script, or
        // GetTpc would fail before 53 05 arrives.
        auto o = options(2500ms);
        o.poll_interval = 300ms;
        auto s = co_await open(peer, o);
        if (!s)
            co_return;
        EXPECT_EQ(show(co_await s->send(Command::GetTpc{})), show(msg("53 05")));
        // send returns on 53 05, while the postponed battery query is still to come, so the
        // temperature can't be read at once and has to be waited for.
        EXPECT_TRUE(co_await until(s, [](const DeviceState& st) { return st.temperature == 16; }))
            << show(s->state());
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionPoll, NoReplyToRebootIsSuccessAndPollingStops) {
    struct Row {
        Command command;
        std::string_view request;
    };
    const Row rows[] = {
        {Command::Reboot{}, "99 00 00 00 00"},
        {Command::ToggleDravel{}, "95 01 00 00 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(proto::debug(row.command));
        // Five poll intervals pass without a battery query, then the unit goes away.
        ScriptedPeer peer({expect(HELLO), send(HMI_3), expect(row.request), expect_nothing(1500ms),
                           close_connection()});
        run([&]() -> asio::awaitable<void> {
            // The wait for a reply ends at 500 ms, well inside the 1500 ms in which the peer
            // accepts nothing. A poll resumed after the time-out would therefore still be noticed.
            auto o = options(500ms);
            o.poll_interval = 300ms;
            auto s = co_await open(peer, o);
            if (!s)
                co_return;
            auto events = s->subscribe();
            // For these commands a missing reply ends in success without a message, where GetTpc
            // would give a time-out error. The connection stays up meanwhile: the closing event
            // comes only when the peer closes.
            EXPECT_EQ(show(co_await s->send(row.command)), "no message");
            EXPECT_EQ(co_await next(events), "closed: closed by the unit");
        });
        EXPECT_EQ(peer.join(), "");
    }
}

TEST(SessionEnd, UnitEndsTheConnection) {
    struct Row {
        const char* name;
        Step end;
        std::string reason;
    };
    const Row rows[] = {
        {"close", close_connection(), "closed by the unit"},
        {"reset", reset_connection(), "read failed: Connection reset by peer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("51 00 00 00 00"), row.end});
        run([&]() -> asio::awaitable<void> {
            auto s = co_await open(peer);
            if (!s)
                co_return;
            auto events = s->subscribe();
            // The request in flight and the event stream are told the same reason; the request
            // gets it behind "connection closed".
            EXPECT_EQ(show(co_await s->send(Command::GetTpc{})),
                      "error: connection closed: " + row.reason);
            EXPECT_EQ(co_await next(events), "closed: " + row.reason);
        });
        EXPECT_EQ(peer.join(), "");
    }
}

TEST(SessionEnd, NothingReceivedForTooLong) {
    ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("3B 00 00 00 00"), send(LINK_MAC_REPLY),
                       expect("51 00 00 00 00"), expect_close()});
    run([&]() -> asio::awaitable<void> {
        // The reply time-out is kept far above the idle time-out of 1000 ms, so that the silence
        // ends the connection before GetTpc can time out by itself.
        auto o = options(5000ms);
        o.idle_timeout = 1000ms;
        auto s = co_await open(peer, o);
        if (!s)
            co_return;
        auto events = s->subscribe();
        // One answered request comes first: it puts a link MAC into the state, to be checked after
        // the end, and an event ahead of the closing one.
        EXPECT_EQ(show(co_await s->send(Command::GetLinkMac{})), show(msg(LINK_MAC_REPLY)));
        auto watch = s->watch_state();
        auto r = co_await s->send(Command::GetTpc{});
        EXPECT_EQ(show(r), "error: connection closed: nothing received from the unit for too long");
        if (!r) {
            EXPECT_EQ(kind(r.error()), "Disconnected");
        }
        // Both events are read only after the connection has ended; what was sent since
        // subscribing is still there, and in order.
        EXPECT_EQ(co_await next(events), "message " + show(msg(LINK_MAC_REPLY)));
        EXPECT_EQ(co_await next(events), "closed: nothing received from the unit for too long");
        // The watch starts where the handle's own receiver stands, before the link MAC.
        EXPECT_EQ(co_await changed(watch), "changed");
        EXPECT_EQ(co_await changed(watch), "closed");
        EXPECT_EQ(s->state().link_mac, std::optional(LINK_MAC));  // the last state stays
        // A request made after the end gets a text of its own and not the reason for which the
        // connection ended.
        EXPECT_EQ(show(co_await s->send(Command::GetTpc{})),
                  "error: connection closed: session has ended");
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionEnd, ReceivingKeepsTheConnection) {
    // Four reports 500 ms apart span 2 s, longer than the idle time-out of 1.5 s.
    ScriptedPeer peer({expect(HELLO), send(HMI_3), await_test(), send("3F 00 00"), silent(500ms),
                       send("3F 00 00"), silent(500ms), send("3F 00 00"), silent(500ms),
                       send("3F 00 00"), expect("51 00 00 00 00"), send("53 05")});
    run([&]() -> asio::awaitable<void> {
        auto o = options();
        o.idle_timeout = 1500ms;
        auto s = co_await open(peer, o);
        if (!s)
            co_return;
        auto events = s->subscribe();
        // The peer holds at await_test() until this call. Otherwise the first report could arrive
        // before subscribe(), and the loop would wait in vain for a fourth event.
        peer.proceed();
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(co_await next(events), "message " + show(msg("3F 00 00"))) << i;
        }
        // An answered request at the end shows that the session still works, beyond having passed
        // on the reports.
        EXPECT_EQ(show(co_await s->send(Command::GetTpc{})), show(msg("53 05")));
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionEnd, UnitClosesWithRequestsQueued) {
    ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("51 00 00 00 00"),
                       // Time for every request to move from the channel into the queue.
                       silent(300ms), close_connection()});
    run([&]() -> asio::awaitable<void> {
        // With 3000 ms for a reply no request can time out in the 300 ms before the peer closes,
        // so each result below stems from the close.
        auto s = co_await open(peer, options(3000ms));
        if (!s)
            co_return;
        auto events = s->subscribe();
        struct Queued {
            Command command;
            std::string result;
            Slot slot;
        };
        const std::string closed = "error: connection closed: closed by the unit";
        // Reboot and ToggleDravel count as done when the connection goes, even from within the
        // queue, as no reply is needed for their success. The others fail with the reason, whether
        // they were in flight or still queued.
        std::vector<Queued> queued = {
            {Command::GetTpc{}, closed, nullptr},  // in flight
            {Command::Reboot{}, "no message", nullptr},
            {Command::ToggleDravel{}, "no message", nullptr},
            {Command::GetLinkMac{}, closed, nullptr},
            {Command::SetChannel{149}, closed, nullptr},
        };
        // All five are started before a result is awaited. GetTpc stays unanswered, so the four
        // behind it are still queued when the close arrives.
        for (auto& q : queued)
            q.slot = co_await start(s, q.command);
        for (auto& q : queued) {
            EXPECT_EQ(co_await result(q.slot), q.result) << proto::debug(q.command);
        }
        EXPECT_EQ(co_await next(events), "closed: closed by the unit");

        // Once the session has ended even Reboot is an error: a missing reply counts as success
        // only for a command taken while the connection was up.
        const std::string ended = "error: connection closed: session has ended";
        EXPECT_EQ(show(co_await s->send(Command::GetTpc{})), ended);
        EXPECT_EQ(show(co_await s->send(Command::Reboot{})), ended);
        const auto tpc_query = five("51 00 00 00 00");
        EXPECT_EQ(show(co_await s->send_raw(tpc_query, {})), ended);
        auto refreshed = co_await s->refresh();
        EXPECT_FALSE(refreshed.has_value());
        if (!refreshed) {
            EXPECT_EQ("error: " + refreshed.error().message(), ended);
        }
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionEnd, DroppingTheLastHandleClosesTheConnection) {
    ScriptedPeer peer({expect(HELLO), send(HMI_2_1), expect_close()});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        auto events = s->subscribe();
        auto watch = s->watch_state();
        // Neither the event receiver nor the state watch keeps the session alive; giving up the
        // handle is enough for the peer to see the connection close.
        s.reset();
        EXPECT_EQ(co_await next(events), "closed: session closed");
        // The closing event is the last item; after it the channel itself is closed, so a reader
        // sees the reason first and then the end.
        EXPECT_EQ(co_await next(events), "broadcast closed");
        EXPECT_EQ(co_await changed(watch), "closed");
    });
    EXPECT_EQ(peer.join(), "");
}

// ---------------------------------------------------------------------------------------------
// Refresh

TEST(SessionRefresh, QueriesWhatTheStatusLeavesOpen) {
    struct Row {
        const char* name;
        std::string_view hello;
        Millis reply;
        std::vector<Step> script;  // after the handshake
        DeviceState expected;
        std::string warning;  // a line that must be logged, {addr} the peer; empty for none
    };

    const auto tx = status(TX_STATUS, Dialect::V3_0);
    DeviceState transmitter;
    transmitter.status = tx;
    // The battery reply 03 50 10 00 comes after the status record, so its 0x50 replaces the
    // battery that the record carried.
    transmitter.status->battery = proto::Battery::from_byte(0x50);
    transmitter.tpc = 5;
    transmitter.temperature = 16;
    transmitter.link_mac = LINK_MAC;

    DeviceState transmitter_no_tpc = transmitter;
    // Only the value whose query timed out is missing; the link MAC and the temperature, asked for
    // later, are still filled in.
    transmitter_no_tpc.tpc = std::nullopt;

    DeviceState receiver;
    receiver.status = status(RX_LINKED_V4, Dialect::V4_0);
    receiver.status->rx_attenuator = true;
    receiver.status->battery = proto::Battery::from_byte(0x50);
    // This delay comes from the word in the status record itself, which is why the script for this
    // receiver has no 10 query.
    receiver.delay = proto::Delay{48000, true};
    // From 18 2A 00: the low six bits of a byte are the value and the top two the packet loss, so
    // 2A is 42 with no loss and 00 is 0 with no loss.
    receiver.signal = SignalPair{{42, proto::PacketLoss::None}, {0, proto::PacketLoss::None}};
    receiver.temperature = 16;
    receiver.link_mac = LINK_MAC;

    // A linked receiver whose status carries no delay word: the record says "not linked" and an
    // unsolicited link status right behind it says "linked", so the state holds a linked
    // receiver without a delay word when the follow-ups are chosen.
    DeviceState receiver_no_word = receiver;
    receiver_no_word.status = status(RX_UNLINKED, Dialect::V4_0);
    receiver_no_word.status->link = proto::LinkStatus::Linked;
    receiver_no_word.status->rx_attenuator = false;
    receiver_no_word.status->battery = proto::Battery::from_byte(0x50);
    // From 12 00 7D 00 00: the bytes 00 7D, low byte first, are 0x7D00, so 32000. It is set beside
    // the status only, as the status has no delay word to update.
    receiver_no_word.delay = proto::Delay{32000, false};

    DeviceState repeater;
    repeater.status = status(RP_UNLINKED, Dialect::V2_0);
    // The reply byte is signed: FD is -3.
    repeater.tpc = -3;
    repeater.delay = proto::Delay{0, false};
    repeater.link_mac = LINK_MAC;

    // The follow-ups depend on the status. A transmitter is asked for TPC, a receiver for its
    // attenuator and, when linked, its signal; the delay is asked for only if the status brought
    // no delay word. The link MAC is asked for in each row. The battery query comes last and is
    // left out for the V2_0 repeater.
    const Row rows[] = {
        {"transmitter, V3_0",
         HMI_3,
         2000ms,
         {expect("00 00 00 00 00"), send(TX_STATUS), expect("51 00 00 00 00"), send("53 05"),
          expect("3B 00 00 00 00"), send(LINK_MAC_REPLY), expect("02 00 00 00 00"),
          send("03 50 10 00")},
         transmitter,
         ""},
        {"linked receiver with delay word, V4_0",
         HMI_4,
         2000ms,
         {expect("00 00 00 00 00"), send(RX_LINKED_V4), expect("6B 00 00 00 00"), send("6D 01"),
          expect("16 00 00 00 00"), send("18 2A 00"), expect("3B 00 00 00 00"),
          send(LINK_MAC_REPLY), expect("02 00 00 00 00"), send("03 50 10 00")},
         receiver,
         ""},
        {"linked receiver without delay word, V4_0",
         HMI_4,
         2000ms,
         {expect("00 00 00 00 00"), send("01 24 01 55 00 09 02"), expect("6B 00 00 00 00"),
          send("6D 00"), expect("10 00 00 00 00"), send("12 00 7D 00 00"), expect("16 00 00 00 00"),
          send("18 2A 00"), expect("3B 00 00 00 00"), send(LINK_MAC_REPLY),
          expect("02 00 00 00 00"), send("03 50 10 00")},
         receiver_no_word,
         ""},
        {"unlinked repeater, V2_0",
         HMI_2_0,
         2000ms,
         {expect("00 00 00 00 00"), send(RP_UNLINKED), expect("51 00 00 00 00"), send("53 FD"),
          expect("10 00 00 00 00"), send("12 00 00 00 00"), expect("3B 00 00 00 00"),
          send(LINK_MAC_REPLY)},
         repeater,
         ""},
        {"a follow-up that times out is skipped",
         HMI_3,
         500ms,
         {expect("00 00 00 00 00"), send(TX_STATUS), expect("51 00 00 00 00"),
          expect("3B 00 00 00 00"), send(LINK_MAC_REPLY), expect("02 00 00 00 00"),
          send("03 50 10 00")},
         transmitter_no_tpc,
         "kavrel_client::session warning {addr}: GetTpc failed: timed out waiting for reply to "
         "51 00 00 00 00 from {addr}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set up before the peer and the session, so that the warning logged during refresh is
        // captured.
        LogCapture log(session_filter());
        ScriptedPeer peer(concat({expect(HELLO), send(row.hello)}, row.script));
        run([&]() -> asio::awaitable<void> {
            // Only the row that waits for a time-out uses 500 ms; in the others a reply comes, and
            // the longer limit does not slow them down.
            auto s = co_await open(peer, options(row.reply));
            if (!s)
                co_return;
            auto r = co_await s->refresh();
            // gtest evaluates the streamed part only when the check fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().message();
            if (!r)
                co_return;
            EXPECT_EQ(show(*r), show(row.expected));
            // The state handed back and the one kept by the session must agree, since the replies
            // were applied to the shared state.
            EXPECT_EQ(show(s->state()), show(row.expected));
        });
        EXPECT_EQ(peer.join(), "");
        if (!row.warning.empty()) {
            EXPECT_TRUE(log.has(at(row.warning, peer))) << at(row.warning, peer);
        }
    }
}

TEST(SessionRefresh, Failures) {
    struct Row {
        const char* name;
        std::vector<Step> script;  // after the handshake
        std::string error;         // {addr} is the peer
        bool then_tpc;             // the session goes on with a GetTpc
    };
    // A time-out is fatal only for the first query, without whose record there is nothing to base
    // the follow-ups on. A lost connection fails the refresh at any step, also in a follow-up that
    // would be skipped on a time-out.
    const Row rows[] = {
        // Nothing follows the failed GetReady: the next request the unit sees is the test's own.
        {"no status record",
         {expect("00 00 00 00 00"), expect("51 00 00 00 00"), send("53 05")},
         "timed out waiting for reply to 00 00 00 00 00 from {addr}",
         true},
        {"unit closes during a follow-up",
         {expect("00 00 00 00 00"), send(TX_STATUS), expect("51 00 00 00 00"), close_connection()},
         "connection closed: closed by the unit",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer(concat({expect(HELLO), send(HMI_3)}, row.script));
        run([&]() -> asio::awaitable<void> {
            // Here 500 ms is the time the first row spends waiting for a status record that never
            // comes.
            auto s = co_await open(peer, options(500ms));
            if (!s)
                co_return;
            auto r = co_await s->refresh();
            EXPECT_FALSE(r.has_value());
            if (!r) {
                EXPECT_EQ(r.error().message(), at(row.error, peer));
            }
            // A refresh that timed out leaves the session usable. After a close there is no
            // connection to ask on, so that row skips this.
            if (row.then_tpc) {
                EXPECT_EQ(show(co_await s->send(Command::GetTpc{})), show(msg("53 05")));
            }
        });
        EXPECT_EQ(peer.join(), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(SessionRecords, ApplyingMessagesToTheState) {
    const auto rx = status(RX_LINKED_V4, Dialect::V4_0);
    const auto tx = status(TX_STATUS, Dialect::V4_0);

    DeviceState none;
    DeviceState with_rx;
    with_rx.status = rx;
    // A delay word in a status record is stored twice, inside the status and as the delay of the
    // state; the rows below check that the two are kept in step.
    with_rx.delay = rx.delay;
    DeviceState with_tx;
    with_tx.status = tx;
    DeviceState full = with_rx;
    full.signal = SignalPair{{42, proto::PacketLoss::None}, {42, proto::PacketLoss::None}};
    full.link_mac = LINK_MAC;
    full.tpc = 5;
    full.temperature = 16;

    // Takes the state by value, so each row derives its expected result from a base that stays as
    // it was.
    const auto change = [](DeviceState s, auto f) {
        f(s);
        return s;
    };

    struct Row {
        const char* name;
        DeviceState before;
        Message message;
        // Tells whether the message answers an unlink request. The bytes can't show it: 09 01
        // appears below both with and without it.
        bool unlinks;
        DeviceState after;
    };
    // Messages that change a field of the status are ignored while there is no status, and no
    // empty one is made up for them. The values held beside it, such as temperature, delay,
    // signal, link MAC and TPC, are stored either way.
    const Row rows[] = {
        {"status record with a delay word", none, msg(RX_LINKED_V4), false, with_rx},
        {"status record without one replaces the status whole and keeps the delay", with_rx,
         msg(TX_STATUS), false, change(with_rx, [&](DeviceState& s) { s.status = tx; })},
        {"battery with temperature and no status", none, msg("03 55 10 00", Dialect::V3_0), false,
         change(none, [](DeviceState& s) { s.temperature = 16; })},
        {"battery with temperature", with_tx, msg("03 E4 F0 FF", Dialect::V3_0), false,
         change(with_tx,
                [](DeviceState& s) {
                    s.status->battery = proto::Battery::from_byte(0xE4);
                    // F0 FF, low byte first, is 0xFFF0, which is -16 as a signed 16-bit number.
                    s.temperature = -16;
                })},
        {"battery without temperature keeps the last one",
         change(with_tx, [](DeviceState& s) { s.temperature = 16; }), msg("03 50", Dialect::V2_1),
         false,
         change(with_tx,
                [](DeviceState& s) {
                    s.status->battery = proto::Battery::from_byte(0x50);
                    // 03 50 ends after the battery byte. The 16 from before must survive, since a
                    // reply without a temperature says nothing about it.
                    s.temperature = 16;
                })},
        {"link status and no status", none, msg("09 02"), false, none},
        {"link status", with_tx, msg("09 03"), false,
         change(with_tx, [](DeviceState& s) { s.status->link = proto::LinkStatus::Linking; })},
        {"delay on a status with a delay word", with_rx, msg("12 00 7D 00 00"), false,
         change(with_rx,
                [](DeviceState& s) {
                    // The status already has a delay word, so both places are updated; leaving one
                    // out would make them disagree.
                    s.delay = proto::Delay{32000, false};
                    s.status->delay = proto::Delay{32000, false};
                })},
        {"delay on a status without one", with_tx, msg("12 00 7D 00 00"), false,
         change(with_tx,
                [](DeviceState& s) {
                    // This status has no delay word and gets none: only the delay beside it is
                    // set.
                    s.delay = proto::Delay{32000, false};
                })},
        {"signal", none, msg("18 AA 45"), false,
         change(none,
                [](DeviceState& s) {
                    // AA is 10 101010 in bits: the low six give 42, the top two Medium. 45 is 01
                    // 000101: value 5, and 01 is High, so the loss codes do not rise with the
                    // loss.
                    s.signal =
                        SignalPair{{42, proto::PacketLoss::Medium}, {5, proto::PacketLoss::High}};
                })},
        {"mute and no status", none, msg("1C 01"), false, none},
        {"mute", with_tx, msg("1C 01"), false,
         change(with_tx, [](DeviceState& s) { s.status->mute = true; })},
        {"channel", with_tx, msg("2D 95"), false,
         change(with_tx, [](DeviceState& s) { s.status->channel = 149; })},
        {"zone", with_tx, msg("30 03"), false,
         change(with_tx,
                [](DeviceState& s) {
                    s.status->zone = proto::Zone::of(proto::Zone::EuropeUnlicensed);
                })},
        {"link MAC", none, msg(LINK_MAC_REPLY), false,
         change(none, [](DeviceState& s) { s.link_mac = LINK_MAC; })},
        {"TPC", none, msg("53 FD"), false, change(none, [](DeviceState& s) { s.tpc = -3; })},
        {"RX attenuator", with_tx, msg("6D 01"), false,
         change(with_tx, [](DeviceState& s) { s.status->rx_attenuator = true; })},
        {"interface connected", with_tx, msg("8D 00"), false,
         change(with_tx, [](DeviceState& s) { s.status->interface_connected = false; })},
        {"auto reboot", with_tx, msg("9C 01"), false,
         change(with_tx, [](DeviceState& s) { s.status->auto_reboot = true; })},
        {"other message", full, msg("3F 01 02"), false, full},
        {"unlink reply", full, msg("09 01"), true,
         change(full,
                [](DeviceState& s) {
                    // An unlink reply also clears what belonged to the old link. The link MAC
                    // becomes an empty address rather than unknown, the signal becomes unknown,
                    // and the delay, TPC and temperature stay.
                    s.status->link = proto::LinkStatus::NoLink;
                    s.link_mac = proto::LinkMac{};
                    s.signal = std::nullopt;
                })},
        {"unlink reply and no status", change(full, [](DeviceState& s) { s.status.reset(); }),
         msg("09 01"), true,
         change(full,
                [](DeviceState& s) {
                    s.status.reset();
                    // The link MAC and the signal are cleared even with no status to mark as
                    // unlinked, because they live outside it.
                    s.link_mac = proto::LinkMac{};
                    s.signal = std::nullopt;
                })},
        {"link status that is no unlink reply", full, msg("09 01"), false,
         change(full, [](DeviceState& s) { s.status->link = proto::LinkStatus::NoLink; })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows are const and apply changes the state in place, so it works on a copy.
        auto state = row.before;
        state.apply(row.message, row.unlinks);
        EXPECT_EQ(show(state), show(row.after));
    }
}

TEST(SessionRecords, PendingCompleteDeliversOrDropsQuietly) {
    run([]() -> asio::awaitable<void> {
        {
            auto [tx, rx] = OneShot<Reply>::make();
            Pending p;
            // The sender is moved into the record, which then is the only one able to answer the
            // waiting receiver.
            p.reply.emplace(std::move(tx));
            p.complete(Reply(msg("53 05")));
            // The reply was sent before this wait began; the one-shot channel holds it until then.
            auto got = co_await rx.async_receive();
            EXPECT_TRUE(got.has_value());
            if (got) {
                EXPECT_EQ(show(*got), show(msg("53 05")));
            }
        }
        {
            auto [tx, rx] = OneShot<Reply>::make();
            Pending p;
            p.reply.emplace(std::move(tx));
            { auto gone = std::move(rx); }
            // The requester has given up and its receiver is gone. Completing with an error must
            // then pass without effect, as a result that nobody waits for is no failure of the
            // session.
            p.complete(fail(Error::timeout("nobody waits")));
        }
        Pending own_query;  // the connection task's battery query has no reply sender
        // With no sender there is nothing to deliver to, so complete has to check for one before
        // it sends.
        own_query.complete(Reply(std::nullopt));
        co_return;
    });
}

}  // namespace
