// Sessions against a scripted unit on 127.0.0.1: the handshake, and requests with their replies.
// Time-outs are shortened so that no test waits for the real 3 s, 5 s or 15 s.
#include "client/session.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/client/session_support.hpp"
#include "tests/support/ports.hpp"

namespace {

using namespace kavrel::test;

// ---------------------------------------------------------------------------------------------
// Handshake

TEST(SessionHandshake, SettlesTheDialect) {
    // A row pairs the unit's reply with what the session must make of it. An empty `forced` leaves
    // the dialect to the HMI version; a set one wins over it, so HMI 4.2 forced to 1 ends as V1.
    struct Row {
        const char* name;
        std::vector<Step> reply;  // the unit's side after the request
        std::optional<Dialect> forced;
        proto::Handshake handshake;
        Dialect dialect;
        std::vector<std::string> logs;  // lines that must appear; {addr} is the peer
        bool warns_old;                 // the older-than-1.1 warning appears
    };
    // The prefixes keep "{addr}" unfilled because the peer, and with it the port, is created anew
    // for each row; at() puts the address in just before a line is looked up.
    const std::string wire = "kavrel::wire trace {addr} ";
    const std::string session = "kavrel_client::session debug {addr}: ";
    const std::string warn = "kavrel_client::session warning {addr}: ";
    // After 7A come HMI major and minor, then radio major and minor: 7A 02 07 01 06 is HMI 2.7
    // with radio 1.6. Within HMI 2 the minor number counts too: 2.0 settles on V2_0, while 2.1 and
    // 2.7 settle on V2_1.
    const Row rows[] = {
        {"HMI 1.4",
         {send("7A 01 04 01 05")},
         std::nullopt,
         {{1, 4}, {1, 5}},
         Dialect::V1,
         {wire + "-> 79 00 00 00 00", wire + "<- 7A 01 04 01 05",
          session + "HMI 1.4 KAVREL 1.5 -> protocol 1"},
         false},
        {"HMI 1.0 is older than accepted",
         {send("7A 01 00 01 05")},
         std::nullopt,
         {{1, 0}, {1, 5}},
         Dialect::V1,
         {warn + "HMI firmware 1.0 is older than the app accepted (1.1)",
          session + "HMI 1.0 KAVREL 1.5 -> protocol 1"},
         true},
        {"HMI 2.0",
         {send("7A 02 00 01 06")},
         std::nullopt,
         {{2, 0}, {1, 6}},
         Dialect::V2_0,
         {session + "HMI 2.0 KAVREL 1.6 -> protocol 2.0"},
         false},
        {"HMI 2.7",
         {send("7A 02 07 01 06")},
         std::nullopt,
         {{2, 7}, {1, 6}},
         Dialect::V2_1,
         {session + "HMI 2.7 KAVREL 1.6 -> protocol 2.1"},
         false},
        {"HMI 3.1",
         {send("7A 03 01 02 00")},
         std::nullopt,
         {{3, 1}, {2, 0}},
         Dialect::V3_0,
         {session + "HMI 3.1 KAVREL 2.0 -> protocol 3.0"},
         false},
        {"HMI 4.2",
         {send("7A 04 02 02 01")},
         std::nullopt,
         {{4, 2}, {2, 1}},
         Dialect::V4_0,
         {session + "HMI 4.2 KAVREL 2.1 -> protocol 4.0"},
         false},
        {"HMI 5.0 forced to 4.0",
         {send("7A 05 00 01 06")},
         Dialect::V4_0,
         {{5, 0}, {1, 6}},
         Dialect::V4_0,
         {session + "HMI 5.0 KAVREL 1.6 -> protocol 4.0"},
         false},
        {"HMI 4.2 forced to 1",
         {send("7A 04 02 02 01")},
         Dialect::V1,
         {{4, 2}, {2, 1}},
         Dialect::V1,
         {session + "HMI 4.2 KAVREL 2.1 -> protocol 1"},
         false},
        {"HMI 0.9 forced to 2.0",
         {send("7A 00 09 01 00")},
         Dialect::V2_0,
         {{0, 9}, {1, 0}},
         Dialect::V2_0,
         {warn + "HMI firmware 0.9 is older than the app accepted (1.1)",
          session + "HMI 0.9 KAVREL 1.0 -> protocol 2.0"},
         true},
        {"reply in two pieces",
         {send_split("7A", 100ms, "02 01 01 06")},
         std::nullopt,
         {{2, 1}, {1, 6}},
         Dialect::V2_1,
         {wire + "<- 7A 02 01 01 06", session + "HMI 2.1 KAVREL 1.6 -> protocol 2.1"},
         false},
        {"extra bytes after the reply",
         {send("7A 01 05 01 06 AA BB")},
         std::nullopt,
         {{1, 5}, {1, 6}},
         Dialect::V1,
         {wire + "<- 7A 01 05 01 06 AA BB",
          session + "ignoring 2 extra handshake bytes (the app does too)",
          session + "HMI 1.5 KAVREL 1.6 -> protocol 1"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The capture starts before the session does, so the handshake's own lines are in it. A
        // new one per row keeps an older-firmware warning of one row from being found in the next.
        LogCapture log(session_filter());
        ScriptedPeer peer(concat({expect(HELLO)}, row.reply));
        // The lambda borrows the row, peer and log by reference, so it has to finish before this
        // loop turn ends.
        run([&]() -> asio::awaitable<void> {
            // The reply time-out must stay well above the 100 ms pause in the "reply in two
            // pieces" row, or that row would end in a time-out.
            auto s = co_await open(peer, options(2000ms, row.forced));
            // open() has already recorded the failure; this only avoids using a null session. The
            // ASSERT macros cannot stand in for it, because they leave with a plain return, which
            // a coroutine does not allow.
            if (!s)
                co_return;
            // The handshake keeps the versions the unit really sent, even when the dialect was
            // forced, so the two are checked separately.
            EXPECT_EQ(show(s->handshake()), show(row.handshake));
            EXPECT_EQ(proto::to_string(s->dialect()), proto::to_string(row.dialect));
            EXPECT_EQ(s->addr(), peer.endpoint());
        });
        // The join comes after the coroutine has ended and let go of its session, since the script
        // may still be waiting for the connection to close. An empty text is the pass; anything
        // else is shown by the failed comparison.
        EXPECT_EQ(peer.join(), "");
        for (const auto& line : row.logs)
            EXPECT_TRUE(log.has(at(line, peer))) << at(line, peer);
        // Comparing with the flag tests both directions: the warning must appear for 1.0 and 0.9,
        // and must be absent in the other rows.
        EXPECT_EQ(log.mentions("is older than the app accepted"), row.warns_old);
    }
}

TEST(SessionHandshake, Failures) {
    // An empty `reply` is a unit that accepts the request and then stays silent.
    struct Row {
        const char* name;
        std::vector<Step> reply;  // the unit's side after the request
        std::string kind;
        std::string error;  // {addr} is the peer
    };
    // Length is judged before the id: 3F 00 is reported as too short (2 of 5 bytes), while the
    // five bytes 3F 00 00 00 00 are reported by their wrong id. 7A 02 07 starts correctly, so the
    // session keeps waiting for the rest until the time-out.
    const Row rows[] = {
        {"wrong reply id",
         {send("3F 00 00 00 00")},
         "Proto",
         "protocol error: unexpected HMI version reply id 0x3F (expected 0x7A)"},
        {"wrong reply id, longer reply",
         {send("7B 04 02 02 01 00")},
         "Proto",
         "protocol error: unexpected HMI version reply id 0x7B (expected 0x7A)"},
        // A reply that cannot be one is judged at once, without waiting for more bytes (which
        // would end in the time-out instead).
        {"wrong reply id, short",
         {send("3F 00")},
         "Proto",
         "protocol error: message too short: needed 5 bytes, got 2"},
        {"one wrong byte",
         {send("00")},
         "Proto",
         "protocol error: message too short: needed 5 bytes, got 1"},
        {"silent unit", {}, "Timeout", "timed out waiting for {addr} to send its version"},
        {"reply stops short",
         {send("7A 02 07")},
         "Timeout",
         "timed out waiting for {addr} to send its version"},
        {"unit closes",
         {close_connection()},
         "Disconnected",
         "connection closed: {addr} closed the connection during the handshake"},
        {"unit resets the connection",
         {reset_connection()},
         "Io",
         "I/O error: Connection reset by peer"},
        {"unit closes in the middle of the reply",
         {send("7A 02"), close_connection()},
         "Disconnected",
         "connection closed: {addr} closed the connection during the handshake"},
        {"HMI 5.0",
         {send("7A 05 00 01 06")},
         "UnsupportedFirmware",
         "HMI firmware 5.0 is not one the original app supports (use --dialect to force one)"},
        {"HMI 0.9",
         {send("7A 00 09 01 00")},
         "UnsupportedFirmware",
         "HMI firmware 0.9 is not one the original app supports (use --dialect to force one)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Unless the unit closed first, the script ends waiting for the session to close the
        // connection: a failed handshake leaves nothing open.
        ScriptedPeer peer(concat({expect(HELLO)}, row.reply));
        run([&]() -> asio::awaitable<void> {
            // Session::connect is called directly because open() would turn the expected error
            // into a test failure. The two time-out rows each take the full 1000 ms given here.
            auto r = co_await Session::connect(peer.endpoint(), options(1000ms));
            EXPECT_FALSE(r.has_value());
            // A session where an error was expected has no error to read, so the checks below
            // would not be valid.
            if (r)
                co_return;
            // The kind is checked as well as the text, because callers can tell errors apart by it
            // without parsing a message.
            EXPECT_EQ(kind(r.error()), row.kind);
            EXPECT_EQ(r.error().message(), at(row.error, peer));
        });
        EXPECT_EQ(peer.join(), "");
    }
}

TEST(SessionHandshake, RefusedConnectionIsAnIoError) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), refusing_port());
    run([&]() -> asio::awaitable<void> {
        auto r = co_await Session::connect(endpoint, options());
        EXPECT_FALSE(r.has_value());
        if (r)
            co_return;
        EXPECT_EQ(kind(r.error()), "Io");
        // get() yields null when the error holds another alternative; the check above has then
        // already failed, so nothing more is reported here.
        if (const auto* io = r.error().get<Error::Io>()) {
            // The code is compared with the portable std::errc condition, not with a platform's
            // own number.
            EXPECT_EQ(io->code, std::errc::connection_refused) << io->code.message();
        }
        // rfind with position 0 can match only at the start, so this is a prefix test. What
        // follows the prefix is the system's wording and is left unchecked.
        EXPECT_EQ(r.error().message().rfind("I/O error: ", 0), 0u) << r.error().message();
    });
}

TEST(SessionHandshake, ExtraReplyBytesNeverReachTheFramer) {
    // Had AA BB reached the framer, they would come out as unrecognised bytes, or swallow the
    // 53 05 that follows them.
    ScriptedPeer peer(
        {expect(HELLO), send("7A 01 05 01 06 AA BB"), expect("51 00 00 00 00"), send("53 05")});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        // Subscribing has to come before the request, as a receiver does not get events from
        // before it existed.
        auto events = s->subscribe();
        EXPECT_EQ(show(co_await s->send(Command::GetTpc{})), show(msg("53 05")));
        EXPECT_EQ(co_await next(events), "message " + show(msg("53 05")));
        // With the reply already taken, an empty queue shows that AA BB produced no event of its
        // own.
        EXPECT_FALSE(events.try_receive().has_value());
        // The expected state starts from the defaults and sets one field. Comparing the whole text
        // also catches a change to a field that should have stayed empty.
        DeviceState expected;
        expected.tpc = 5;
        EXPECT_EQ(show(s->state()), show(expected));
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionHandshake, BytesBeyondSixteenReachTheConnection) {
    // The handshake takes at most 16 bytes: the reply and 11 more, which are dropped (EE could
    // not be delimited and would take everything after it along). 53 07 stays in the socket.
    ScriptedPeer peer(
        {expect(HELLO), send("7A 02 00 01 06 EE EE EE EE EE EE EE EE EE EE EE 53 07")});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        // The unit sends 53 07 without being asked, perhaps before a subscription could be made.
        // Waiting on the state works either way, since until() looks at the current state before
        // it waits for a change.
        EXPECT_TRUE(co_await until(s, [](const DeviceState& st) { return st.tpc == 7; }))
            << show(s->state());
        DeviceState expected;
        expected.tpc = 7;
        EXPECT_EQ(show(s->state()), show(expected));
    });
    EXPECT_EQ(peer.join(), "");
}

// ---------------------------------------------------------------------------------------------
// Requests and replies

TEST(SessionSend, ReplySplitOverTwoReads) {
    // `first` and `rest` are the two pieces of one reply, cut at a place where the framer cannot
    // yet finish the message.
    struct Row {
        const char* name;
        std::string_view hello;
        Dialect dialect;
        Command command;
        std::string_view request;
        std::string_view first;
        std::string_view rest;
    };
    const Row rows[] = {
        {"link MAC, 3 + 4", HMI_2_0, Dialect::V2_0, Command::GetLinkMac{}, "3B 00 00 00 00",
         "3D 00 11", "22 33 44 55"},
        {"delay, 2 + 3", HMI_1, Dialect::V1, Command::GetDelay{}, "10 00 00 00 00", "12 80",
         "BB 00 80"},
        // The length of a status record is known only once its flags byte is there.
        {"status record cut before its flags", HMI_4, Dialect::V4_0, Command::GetReady{},
         "00 00 00 00 00", "01 24", "02 55 00 80 BB 00 80"},
        {"status record cut in its delay word", HMI_4, Dialect::V4_0, Command::GetReady{},
         "00 00 00 00 00", "01 24 02 55 00 80", "BB 00 80"},
        {"V3_0 battery, 1 + 3", HMI_3, Dialect::V3_0, Command::GetBattery{}, "02 00 00 00 00", "03",
         "55 10 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The 150 ms pause is what makes the pieces arrive in separate reads; sent back to back
        // they could be merged into one.
        ScriptedPeer peer({expect(HELLO), send(row.hello), expect(row.request),
                           send_split(row.first, 150ms, row.rest)});
        // The space keeps the joined text valid hex. The row's dialect is passed on because msg()
        // otherwise parses as V4_0, and the layout of a message can depend on the dialect.
        const auto whole = msg(std::string(row.first) + " " + std::string(row.rest), row.dialect);
        run([&]() -> asio::awaitable<void> {
            auto s = co_await open(peer);
            if (!s)
                co_return;
            EXPECT_EQ(show(co_await s->send(row.command)), show(whole));
        });
        EXPECT_EQ(peer.join(), "");
    }
}

TEST(SessionSend, TwoMessagesInOneReadAreHandledInOrder) {
    // 53 05 18 2A 00 goes out as one piece holding two messages: the awaited 53 05 and an
    // unsolicited signal report, 18 2A 00.
    ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("51 00 00 00 00"), send("53 05 18 2A 00"),
                       expect("3B 00 00 00 00"), send(LINK_MAC_REPLY)});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        auto events = s->subscribe();
        // start() does not wait for an answer, so the second request can be handed over while the
        // first is still open. Two plain sends in a row would wait for the first reply in between.
        auto tpc = co_await start(s, Command::GetTpc{});
        auto mac = co_await start(s, Command::GetLinkMac{});
        EXPECT_EQ(co_await result(tpc), show(msg("53 05")));
        EXPECT_EQ(co_await result(mac), show(msg(LINK_MAC_REPLY)));
        // Events stay queued for this receiver, so they can be read after the results. They come
        // in wire order, and the signal report nobody asked for sits between the two replies.
        EXPECT_EQ(co_await next(events), "message " + show(msg("53 05")));
        EXPECT_EQ(co_await next(events), "message " + show(msg("18 2A 00")));
        EXPECT_EQ(co_await next(events), "message " + show(msg(LINK_MAC_REPLY)));
        DeviceState expected;
        expected.tpc = 5;
        // 2A is 42 with the top two bits clear, which gives a level of 42 and no packet loss; 00
        // gives level 0 and no loss.
        expected.signal = SignalPair{{42, proto::PacketLoss::None}, {0, proto::PacketLoss::None}};
        expected.link_mac = LINK_MAC;
        EXPECT_EQ(show(s->state()), show(expected));
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionSend, UnsolicitedSignalDuringARequest) {
    // await_test() holds 53 05 back until proceed(), so the signal report is certain to arrive
    // while GetTpc is still waiting.
    ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("51 00 00 00 00"), send("18 AA 45"),
                       await_test(), send("53 05")});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        auto events = s->subscribe();
        auto tpc = co_await start(s, Command::GetTpc{});
        EXPECT_EQ(co_await next(events), "message " + show(msg("18 AA 45")));
        // Each byte carries the level in its low six bits and the loss in its top two. AA is 10
        // and 101010, so Medium and 42; 45 is 01 and 000101, so High and 5.
        const auto signal = s->state().signal;
        EXPECT_TRUE(signal ==
                    (SignalPair{{42, proto::PacketLoss::Medium}, {5, proto::PacketLoss::High}}))
            << show(s->state());
        // The slot is filled when send() returns. Still empty here, it shows that the signal
        // report was applied without being taken for the reply.
        EXPECT_FALSE(tpc->has_value()) << "the request did not keep waiting";
        peer.proceed();
        EXPECT_EQ(co_await result(tpc), show(msg("53 05")));
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionSend, SetDelayActiveIsCompletedByStatusOrDelay) {
    // The same command may be answered by a status record or by a delay message. `delay` is what
    // the state must hold after either one.
    struct Row {
        const char* name;
        Command command;
        std::string_view request;
        std::string_view reply;
        proto::Delay delay;  // in the state afterwards
    };
    // The delay word is four bytes, lowest first, with the on flag in the top bit of the last. 80
    // BB 00 00 is 0xBB80, or 48000 samples, switched off; 00 00 00 80 is 0 samples, switched on.
    const Row rows[] = {
        {"status record",
         Command::SetDelayActive{true},
         "0E 01 00 00 00",
         "01 24 02 55 00 00 00 00 80",
         {0, true}},
        {"delay message",
         Command::SetDelayActive{true},
         "0E 01 00 00 00",
         "12 00 00 00 80",
         {0, true}},
        {"delay message, switching off",
         Command::SetDelayActive{false},
         "0E 00 00 00 00",
         "12 80 BB 00 00",
         {48000, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPeer peer({expect(HELLO), send(HMI_4), expect(row.request), send(row.reply)});
        run([&]() -> asio::awaitable<void> {
            auto s = co_await open(peer);
            if (!s)
                co_return;
            EXPECT_EQ(show(co_await s->send(row.command)), show(msg(row.reply)));
            // The state's delay is optional, so the expected value is wrapped too; both sides then
            // go through the same formatting.
            EXPECT_EQ(proto::debug(s->state().delay), proto::debug(std::optional(row.delay)));
        });
        EXPECT_EQ(peer.join(), "");
    }
}

TEST(SessionSend, LateReplyCompletesTheNextRequestWithTheSameCode) {
    // The 53 05 meant for the timed-out GetTpc arrives while SetTpc waits; a reply is matched by
    // its code alone, so it completes SetTpc. SetTpc's own 53 FD then only updates the state.
    ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("51 00 00 00 00"),
                       expect("52 FD 00 00 00"), send("53 05"), silent(50ms), send("53 FD")});
    run([&]() -> asio::awaitable<void> {
        // The 500 ms is what ends GetTpc: the script sends nothing until it has seen the SetTpc
        // request, which is written only after that time-out.
        auto s = co_await open(peer, options(500ms));
        if (!s)
            co_return;
        EXPECT_EQ(show(co_await s->send(Command::GetTpc{})),
                  at("error: timed out waiting for reply to 51 00 00 00 00 from {addr}", peer));
        // The caller asked for -3, sent as the signed byte FD, yet gets the message for 5 back. A
        // reply to SetTpc therefore need not carry the value that was set.
        EXPECT_EQ(show(co_await s->send(Command::SetTpc{-3})), show(msg("53 05")));
        EXPECT_TRUE(co_await until(s, [](const DeviceState& st) { return st.tpc == -3; }))
            << show(s->state());
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionSend, LateReplyWithNothingInFlightIsOnlyApplied) {
    // The late 53 05 is held until the test has seen the time-out, so no request is open when it
    // arrives.
    ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("51 00 00 00 00"), await_test(),
                       send("53 05"), expect("3B 00 00 00 00"), send(LINK_MAC_REPLY)});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer, options(500ms));
        if (!s)
            co_return;
        auto events = s->subscribe();
        auto r = co_await s->send(Command::GetTpc{});
        EXPECT_EQ(show(r),
                  at("error: timed out waiting for reply to 51 00 00 00 00 from {addr}", peer));
        // error() may be read only when there is no value; if a reply did come, the comparison
        // above has already reported it.
        if (!r) {
            EXPECT_EQ(kind(r.error()), "Timeout");
        }
        peer.proceed();
        EXPECT_EQ(co_await next(events), "message " + show(msg("53 05")));
        // The state is read straight after the event with no further wait, so this relies on a
        // message being applied to the state by the time its event is received.
        EXPECT_EQ(s->state().tpc, std::optional<std::int16_t>(5));
        // The session goes on.
        EXPECT_EQ(show(co_await s->send(Command::GetLinkMac{})), show(msg(LINK_MAC_REPLY)));
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionSend, IdentifyIsAnsweredOnceWritten) {
    // GetTpc is written right behind Identify, before the unit said anything.
    ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("56 00 00 00 00"),
                       expect("51 00 00 00 00"), send("53 05")});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        auto identify = co_await start(s, Command::Identify{});
        auto tpc = co_await start(s, Command::GetTpc{});
        // "no message" is the text for a successful send without a reply, as opposed to one
        // beginning with "error: ".
        EXPECT_EQ(co_await result(identify), "no message");
        EXPECT_EQ(co_await result(tpc), show(msg("53 05")));
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionSend, RawBytesSkipTheDialectCheck) {
    // 19 is GetMute, which a V1 unit does not know; its answer 1C cannot even be delimited in V1.
    ScriptedPeer peer({expect(HELLO), send(HMI_1), expect("19 00 00 00 00"), send("1C 01"),
                       expect("51 00 00 00 00"), send("53 05")});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        auto events = s->subscribe();
        const auto mute_query = five("19 00 00 00 00");
        const auto tpc_query = five("51 00 00 00 00");
        // These are the message codes that may complete the raw request. With an empty list, as
        // for the first send_raw, the call succeeds without a message and the answer shows up only
        // as an event.
        const std::vector<std::uint8_t> tpc_reply{0x53};
        EXPECT_EQ(show(co_await s->send_raw(mute_query, {})), "no message");
        // The whole answer 1C 01 is reported as one unrecognised piece. Reading it here also makes
        // sure it has been dropped before 53 05 arrives, so the two cannot run together in the
        // framer.
        EXPECT_EQ(co_await next(events), "unrecognised 1C 01");
        EXPECT_EQ(show(co_await s->send_raw(tpc_query, tpc_reply)), show(msg("53 05")));
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionSend, CommandNewerThanTheDialectIsRefused) {
    // `error` also names the row in a failure trace, so each text should stay distinct.
    struct Row {
        std::string_view hello;
        std::optional<Dialect> forced;
        Command command;
        std::string error;
    };
    const Row rows[] = {
        {HMI_1, std::nullopt, Command::GetMute{},
         "GetMute needs HMI firmware 2.0 or later; this unit runs protocol 1"},
        {HMI_1, std::nullopt, Command::SetZone{proto::Zone::of(proto::Zone::Usa)},
         "SetZone(Usa) needs HMI firmware 2.0 or later; this unit runs protocol 1"},
        {HMI_2_0, std::nullopt, Command::GetRxAttenuator{},
         "GetRxAttenuator needs HMI firmware 2.1 or later; this unit runs protocol 2.0"},
        {HMI_3, std::nullopt, Command::SetAutoReboot{true},
         "SetAutoReboot(true) needs HMI firmware 4.0 or later; this unit runs protocol 3.0"},
        // The session's dialect counts, not the firmware.
        {HMI_4, Dialect::V1, Command::Mute{true},
         "Mute(true) needs HMI firmware 2.0 or later; this unit runs protocol 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        // The refused command writes nothing: the next bytes the unit sees are GetTpc's.
        ScriptedPeer peer(
            {expect(HELLO), send(row.hello), expect("51 00 00 00 00"), send("53 05")});
        run([&]() -> asio::awaitable<void> {
            // The forced dialect matters for the HMI 4.2 row: its firmware would know Mute, but a
            // session running as V1 must still refuse it.
            auto s = co_await open(peer, options(2000ms, row.forced));
            if (!s)
                co_return;
            auto r = co_await s->send(row.command);
            EXPECT_EQ(show(r), "error: " + row.error);
            if (!r) {
                EXPECT_EQ(kind(r.error()), "Unsupported");
            }
            // This request serves two checks: the session is still usable after a refusal, and the
            // unit finds 51 as its next bytes, so nothing of the refused command was written.
            EXPECT_EQ(show(co_await s->send(Command::GetTpc{})), show(msg("53 05")));
        });
        EXPECT_EQ(peer.join(), "");
    }
}

TEST(SessionSend, UnlinkClearsPartnerAndSignal) {
    struct Row {
        const char* name;
        Command command;
        std::string_view request;
        std::string_view answer;  // a signal report just before the link status
        proto::LinkStatus link;
        bool unlinks;
    };
    // In 18 30 30 09 01 the first three bytes are a signal report and the last two the link
    // status. The report sets the signal to 48 right before the status, so in the Unlink row an
    // empty signal can only come from clearing it afterwards.
    const Row rows[] = {
        {"Unlink", Command::Unlink{}, "37 00 00 00 00", "18 30 30 09 01", proto::LinkStatus::NoLink,
         true},
        // The same 09 reply to another command leaves partner and signal alone.
        {"ToggleLinking", Command::ToggleLinking{}, "95 02 00 00 00", "18 30 30 09 03",
         proto::LinkStatus::Linking, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The first three exchanges fill in status, partner address and signal. Without them there
        // would be nothing to clear, and the Unlink row would prove little.
        ScriptedPeer peer({expect(HELLO), send(HMI_4), expect("00 00 00 00 00"), send(RX_LINKED_V4),
                           expect("3B 00 00 00 00"), send(LINK_MAC_REPLY), expect("16 00 00 00 00"),
                           send("18 2A 2A"), expect(row.request), send(row.answer)});
        DeviceState expected;
        // The status is the linked record as first received, with just the link field replaced by
        // the row's. Its delay word, 80 BB 00 80, is the 48000 samples, on, expected below.
        expected.status = status(RX_LINKED_V4, Dialect::V4_0);
        expected.status->link = row.link;
        expected.delay = proto::Delay{48000, true};
        // Unlinking leaves an all-zero address and not an empty optional, while the signal goes
        // back to empty; the two fields are cleared in different ways.
        if (row.unlinks) {
            expected.link_mac = proto::LinkMac{};
        } else {
            expected.link_mac = LINK_MAC;
            // The expected 48 is hex 30 from the row's answer. The 42 of the earlier 18 2A 2A must
            // have been replaced.
            expected.signal =
                SignalPair{{48, proto::PacketLoss::None}, {48, proto::PacketLoss::None}};
        }
        run([&]() -> asio::awaitable<void> {
            auto s = co_await open(peer);
            if (!s)
                co_return;
            // Each send waits for its reply before the next goes out, matching the order of the
            // script. A failed one is reported by name and the loop goes on.
            for (const Command c : {Command(Command::GetReady{}), Command(Command::GetLinkMac{}),
                                    Command(Command::GetSignal{})}) {
                EXPECT_TRUE(co_await s->send(c)) << proto::debug(c);
            }
            // Three bytes of hex text with their spaces take nine characters, so this skips "18 30
            // 30 " and leaves "09 01" or "09 03", the message that completes the command.
            const auto link = std::string(row.answer.substr(9));
            EXPECT_EQ(show(co_await s->send(row.command)), show(msg(link)));
            EXPECT_EQ(show(s->state()), show(expected));
        });
        EXPECT_EQ(peer.join(), "");
    }
}

TEST(SessionSend, OtherMessageWakesStateReceivers) {
    ScriptedPeer peer({expect(HELLO), send(HMI_2_0), await_test(), send("3F 12 34")});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        // The watch and the subscription are both taken before proceed(), so neither can miss the
        // message.
        auto watch = s->watch_state();
        auto events = s->subscribe();
        peer.proceed();
        EXPECT_EQ(co_await changed(watch), "changed");
        EXPECT_EQ(co_await next(events), "message " + show(msg("3F 12 34")));
        // The state still equals the defaults: a receiver is woken by a message even when no field
        // changed. Code waiting on the watch must look at the state again and not assume a
        // difference.
        EXPECT_EQ(show(s->state()), show(DeviceState{}));
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionSend, UndelimitableBytesAreReportedAndDropped) {
    // AA BB is held back until the test is ready. Sent right behind the handshake reply, it could
    // be read as extra handshake bytes and dropped without an event.
    ScriptedPeer peer({expect(HELLO), send(HMI_2_0), await_test(), send("AA BB"),
                       expect("51 00 00 00 00"), send("53 05")});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        auto events = s->subscribe();
        peer.proceed();
        EXPECT_EQ(co_await next(events), "unrecognised AA BB");
        EXPECT_EQ(show(s->state()), show(DeviceState{}));
        // The dropped bytes must leave nothing behind in the framer, or 53 05 would be taken as
        // their continuation and GetTpc would time out.
        EXPECT_EQ(show(co_await s->send(Command::GetTpc{})), show(msg("53 05")));
    });
    EXPECT_EQ(peer.join(), "");
}

// The first event after a flood of unrecognised bytes. Lagging behind the flood is fine: the
// end of the connection is what the flood tests wait for.
asio::awaitable<std::string> past_the_flood(Broadcast<Event>::Receiver& events) {
    std::string event;
    // Any other text ends the loop, including "no event within ..." from a wait that ran out. Each
    // call to next() has its own bound, so a long flood is fine as long as events keep coming.
    do {
        event = co_await next(events);
    } while (event.starts_with("unrecognised") || event.starts_with("lagged"));
    co_return event;
}

// A unit that sends nothing but bytes the framer cannot delimit once wrote a log line per read,
// each with every byte in hex. The log now shows the first bytes and then counts, and the counts
// add up to every byte dropped.
TEST(SessionSend, AFloodOfUndelimitableBytesLogsAFewLines) {
    // This is 1048576 bytes, the total the logged counts must add up to.
    constexpr std::size_t FLOOD = 1 << 20;
    LogCapture log(session_filter());
    // The step is built by hand to repeat one byte a million times without writing it out as hex
    // text. The parentheses in Bytes(FLOOD, 0xAA) matter: braces would make a list of two values.
    ScriptedPeer peer({expect(HELLO), send(HMI_2_0), await_test(),
                       Step{Step::Send, Bytes(FLOOD, 0xAA), {}, Millis{0}}, close_connection()});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        auto events = s->subscribe();
        peer.proceed();
        // The unit closes after its last byte, so the closing event tells that the flood has been
        // read to its end.
        const auto event = co_await past_the_flood(events);
        EXPECT_TRUE(event.starts_with("closed")) << event;
    });
    EXPECT_EQ(peer.join(), "");

    // The lines are gathered after the session has gone, because the closing count is written when
    // the connection ends.
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.find("unrecognised") != std::string::npos)
            lines.push_back(line);
    }
    // The first, and the rest when the connection ended (a line a minute between them).
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 3u);
    // The session shows 32 bytes at most, separated by single spaces, so the expected text is
    // built the same way.
    std::string shown;
    for (int i = 0; i < 32; ++i)
        shown += i == 0 ? "AA" : " AA";
    const auto first =
        at("kavrel_client::session warning {addr}: dropped unrecognised bytes ", peer) + shown +
        " ... (";
    ASSERT_TRUE(lines.front().starts_with(first)) << lines.front();
    // The prefix ends at the opening bracket, so the rest begins with the number and stoull stops
    // at the space after it. This count already includes the 32 bytes shown.
    std::size_t counted = std::stoull(lines.front().substr(first.size()));
    EXPECT_TRUE(lines.front().ends_with(" bytes, the first 32 shown)")) << lines.front();
    const auto more = at("kavrel_client::session warning {addr}: dropped ", peer);
    // Later lines have the number right after "dropped " and count only what came since the line
    // before, so adding them up counts no byte twice.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(lines[i].starts_with(more)) << lines[i];
        EXPECT_NE(lines[i].find(" more unrecognised bytes in "), std::string::npos) << lines[i];
        counted += std::stoull(lines[i].substr(more.size()));
    }
    EXPECT_EQ(counted, FLOOD);
}

// A unit that sends such bytes and drops the connection is reconnected every few seconds by the
// app and by watch. Each connection logged its first bytes anew, a line per connection for good;
// sessions that share one log write the first line once, and the counts of every connection
// together when the log goes, within its line a minute.
TEST(SessionSend, SessionsSharingALogOfUnrecognisedBytesLogAsOne) {
    constexpr int CONNECTIONS = 4;
    struct Row {
        bool shared;
        std::size_t lines;
    };
    // Without a shared log each of the four connections writes its own first line. With one there
    // are two lines: the first connection's bytes, then a single count for the other three.
    const Row rows[] = {{false, CONNECTIONS}, {true, 2}};
    for (const auto& row : rows) {
        LogCapture log(session_filter());
        // The bytes follow once the test listens, so that none can arrive with the handshake.
        ScriptedPeer peer(
            {expect(HELLO), send(HMI_2_0), await_test(), send("AA AA AA"), close_connection()},
            CONNECTIONS);
        // The options are copied for each connection, but the copies hold the same shared pointer,
        // and that is how the sessions come to use one log.
        auto o = options();
        if (row.shared)
            o.unrecognised = std::make_shared<UnrecognisedLog>();
        run([&]() -> asio::awaitable<void> {
            for (int i = 0; i < CONNECTIONS; ++i) {
                auto s = co_await open(peer, o);
                if (!s)
                    co_return;
                auto events = s->subscribe();
                // The script starts over for each connection and stops at its own await_test(), so
                // proceed() is needed once per turn.
                peer.proceed();
                const auto event = co_await past_the_flood(events);
                EXPECT_TRUE(event.starts_with("closed")) << event;
            }
        });
        EXPECT_EQ(peer.join(), "");
        // The test holds a reference of its own, and the shared log writes its outstanding count
        // when the last one goes. This must happen before the captured lines are read, or the
        // second line would be missing.
        o.unrecognised.reset();

        std::vector<std::string> lines;
        for (const auto& line : log.lines()) {
            if (line.find("unrecognised") != std::string::npos)
                lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), row.lines) << row.shared;
        // Three bytes fit within the shown limit, so the line ends after them with no byte count
        // in brackets.
        EXPECT_EQ(
            lines.front(),
            at("kavrel_client::session warning {addr}: dropped unrecognised bytes AA AA AA", peer));
        // A shared log counts the pieces of the connections after the first.
        if (row.shared) {
            // The first connection's three bytes are already in the first line, leaving 3 * 3 = 9
            // bytes in 3 pieces for this one.
            EXPECT_TRUE(lines.back().ends_with(
                fmt::format("dropped {} more unrecognised bytes in {} pieces since the last such "
                            "line",
                            3 * (CONNECTIONS - 1), CONNECTIONS - 1)))
                << lines.back();
        }
    }
}

// Such a unit was read as fast as it sent, 200 MB a second over loopback at most of a core. Bytes
// nobody can use are read at a pace (1 MiB a second); what the unit sends beyond it waits in the
// network's buffers.
TEST(SessionSend, AFloodOfUndelimitableBytesIsReadAtAPace) {
    // Three mebibytes at 1 MiB a second: the first may be read at once, so the lower bound that
    // can be relied on is two seconds and not three.
    constexpr std::size_t FLOOD = 3 << 20;
    ScriptedPeer peer({expect(HELLO), send(HMI_2_0), await_test(),
                       Step{Step::Send, Bytes(FLOOD, 0xAA), {}, Millis{0}}, close_connection()});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        auto events = s->subscribe();
        // The clock starts before the unit is released, so the whole flood lies inside the
        // measured time. This variable hides the helper start() in the rest of the block.
        const auto start = std::chrono::steady_clock::now();
        peer.proceed();
        const auto event = co_await past_the_flood(events);
        EXPECT_TRUE(event.starts_with("closed")) << event;
        // The third mebibyte cannot be read before two seconds have begun.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionSend, SubscriberMissesWhatCameBeforeIt) {
    ScriptedPeer peer({expect(HELLO), send(HMI_2_0), await_test(), send("3F 01 02"),
                       expect("51 00 00 00 00"), send("53 05")});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        // The watch tells when 3F 01 02 has been handled without needing an event subscription,
        // which would defeat the test.
        auto watch = s->watch_state();
        peer.proceed();
        EXPECT_EQ(co_await changed(watch), "changed");  // 3F 01 02 has been handled
        auto events = s->subscribe();
        EXPECT_EQ(show(co_await s->send(Command::GetTpc{})), show(msg("53 05")));
        // The first event this receiver gets is the reply; 3F 01 02 was published before it
        // subscribed and is not replayed.
        EXPECT_EQ(co_await next(events), "message " + show(msg("53 05")));
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionSend, AbandonedWaitStillWritesTheRequest) {
    // The unit holds back the answer to GetLinkMac, which keeps GetTpc waiting in the queue for as
    // long as the test needs.
    ScriptedPeer peer({expect(HELLO), send(HMI_3), expect("3B 00 00 00 00"), await_test(),
                       send(LINK_MAC_REPLY), expect("51 00 00 00 00"), send("53 05")});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        const auto ex = co_await asio::this_coro::executor;
        auto mac = co_await start(s, Command::GetLinkMac{});
        // Give up on GetTpc while it is queued behind GetLinkMac.
        asio::steady_timer timer(ex, 100ms);
        auto [order, thrown, reply, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, s->send(Command::GetTpc{}), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)thrown;
        (void)reply;
        (void)timer_ec;
        // Index 0 is the send and index 1 the timer, so a 1 in front means the timer finished
        // first. The group then cancels the send, which is how the caller gives up its wait.
        EXPECT_EQ(order[0], 1u) << "GetTpc was answered before the unit said anything";
        peer.proceed();
        // GetLinkMac must still be open here, so the 100 ms timer has to stay well below the 2000
        // ms reply time-out.
        EXPECT_EQ(co_await result(mac), show(msg(LINK_MAC_REPLY)));
        // GetTpc still went out, and its reply still counts.
        EXPECT_TRUE(co_await until(s, [](const DeviceState& st) { return st.tpc == 5; }))
            << show(s->state());
    });
    EXPECT_EQ(peer.join(), "");
}

TEST(SessionSend, SlowSubscriberLearnsWhatItMissed) {
    // 300 reports and one reply make 301 events; the broadcast keeps the last 256.
    std::string reports;
    // Each report ends in a space so that the repeated text stays readable as separate hex bytes.
    for (int i = 0; i < 300; ++i)
        reports += "3F 00 00 ";
    ScriptedPeer peer({expect(HELLO), send(HMI_3), await_test(), send(reports),
                       expect("51 00 00 00 00"), send("53 05")});
    run([&]() -> asio::awaitable<void> {
        auto s = co_await open(peer);
        if (!s)
            co_return;
        auto events = s->subscribe();
        peer.proceed();
        // The reply follows all the reports on the wire, so once it is here they have been
        // handled. The receiver has read nothing meanwhile and has fallen behind.
        EXPECT_EQ(show(co_await s->send(Command::GetTpc{})), show(msg("53 05")));
        // 301 events less the 256 kept makes 45 lost. The receiver is told so once and then
        // continues with the oldest event still kept.
        EXPECT_EQ(co_await next(events), "lagged by 45");
        const auto report = "message " + show(msg("3F 00 00"));
        int kept = 0;
        std::string e = co_await next(events);
        // The loop stops at the first text that is not a report, and keeps it in `e` for the check
        // below.
        for (; e == report; e = co_await next(events))
            ++kept;
        // The reply takes one of the 256 places, which leaves 255 reports: 300 less the 45 that
        // were lost.
        EXPECT_EQ(kept, 255);
        EXPECT_EQ(e, "message " + show(msg("53 05")));
    });
    EXPECT_EQ(peer.join(), "");
}

}  // namespace
