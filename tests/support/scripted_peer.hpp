// A stand-in for a unit on 127.0.0.1: it accepts one connection and plays a fixed script on it
// from a thread of its own, with blocking sockets. Every wait of a step is bounded, so a client
// that misbehaves makes the script fail with a description instead of hanging the test.
//
//     ScriptedPeer peer({expect("79 00 00 00 00"), send("7A 02 01 01 06"),
//                        expect("51 00 00 00 00"), send("53 05")});
//     ... connect to peer.endpoint() and talk ...
//     EXPECT_EQ(peer.join(), "");
//
// A script that does not end by closing the connection waits, after its last step, for the
// client to close it, and fails when bytes arrive meanwhile. Given a number of connections, it
// plays the script on each of that many, one after another, for a client that reconnects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/address.hpp"

namespace kavrel::test {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

// How long any step waits for the client before it counts as failed.
inline constexpr Millis STEP_BOUND{5000};

struct Step {
    enum Kind {
        Expect,         // exactly `bytes` arrive next, within `time`
        Send,           // `bytes` in one write
        SendSplit,      // `bytes`, a pause of `time`, then `rest`
        Silent,         // do nothing for `time`
        ExpectNothing,  // no byte arrives for `time`, and the connection stays open
        ExpectClose,    // the client closes the connection within `time`, sending nothing more
        Close,          // close the connection
        Reset,          // close the connection with a reset instead of an orderly shutdown
        AwaitTest,      // wait until the test calls ScriptedPeer::proceed, at most `time`
    };
    Kind kind;
    Bytes bytes;
    Bytes rest;
    Millis time{0};
};

// Bytes from hex text, "53 05"; a malformed text is a fault of the test and aborts it.
Bytes bytes(std::string_view hex);

Step expect(std::string_view hex, Millis within = STEP_BOUND);
Step send(std::string_view hex);
Step send_split(std::string_view first, Millis pause, std::string_view rest);
Step silent(Millis time);
Step expect_nothing(Millis time);
Step expect_close(Millis within = STEP_BOUND);
Step close_connection();
Step reset_connection();
Step await_test(Millis within = STEP_BOUND);

class ScriptedPeer {
  public:
    // Listens at once (so port() is known) and plays the script in its own thread.
    explicit ScriptedPeer(std::vector<Step> script, int connections = 1);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    client::Endpoint endpoint() const;

    // Lets the next AwaitTest step go on (or the one after, when none is waiting yet).
    void proceed();

    // Waits for the script to end. Empty when every step passed, otherwise the first failure.
    std::string join();

  private:
    void play();
    std::string run_step(const Step& step);
    std::string read_exactly(std::size_t n, Millis within, Bytes& got);

    std::vector<Step> script_;
    int connections_;
    int listener_ = -1;
    int conn_ = -1;
    std::uint16_t port_ = 0;
    std::string failure_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int go_ = 0;  // proceed() calls not yet used up by an AwaitTest step
    std::thread thread_;
};

}  // namespace kavrel::test
