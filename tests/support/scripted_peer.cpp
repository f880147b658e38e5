#include "tests/support/scripted_peer.hpp"
#include "client/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fmt/format.h>
#include <boost/asio/ip/address_v4.hpp>

namespace kavrel::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string describe(const Step& step) {
    switch (step.kind) {
        case Step::Expect:
            return "expect " + client::hex(step.bytes);
        case Step::Send:
            return "send " + client::hex(step.bytes);
        case Step::SendSplit:
            return fmt::format("send {}, pause {} ms, send {}", client::hex(step.bytes),
                               step.time.count(), client::hex(step.rest));
        case Step::Silent:
            return fmt::format("stay silent for {} ms", step.time.count());
        case Step::ExpectNothing:
            return fmt::format("expect nothing for {} ms", step.time.count());
        case Step::ExpectClose:
            return "expect the client to close";
        case Step::Close:
            return "close";
        case Step::Reset:
            return "reset";
        case Step::AwaitTest:
            return "wait for the test";
    }
    return "?";
}

std::string os_error(const char* what) {
    return fmt::format("{} failed: {}", what, std::strerror(errno));
}

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int left(Clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// Waits until `fd` is readable or `deadline` passes; false on the deadline.
bool readable(int fd, Clock::time_point deadline) {
    // An interrupted poll() starts again with the time still left, so signals do not stretch the
    // wait. A hangup or socket error also counts as readable, and the recv() or accept4() that
    // follows reports it.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, left(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return true;  // let the read report it
    }
}

// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE would
// by default end the test process.
bool write_all(int fd, const Bytes& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

}  // namespace

// Malformed hex ends the whole test process, so a step holds parsed bytes from the moment it is
// built.
Bytes bytes(std::string_view hex) {
    auto parsed = client::parse_hex(hex);
    if (!parsed) {
        std::fprintf(stderr, "bad hex in a test script: %.*s\n", int(hex.size()), hex.data());
        std::abort();
    }
    return *parsed;
}

Step expect(std::string_view hex, Millis within) {
    return Step{Step::Expect, bytes(hex), {}, within};
}
Step send(std::string_view hex) {
    return Step{Step::Send, bytes(hex), {}, Millis(0)};
}
// Here the step's time is the pause between the two parts, where the expecting steps keep their
// limit in it.
Step send_split(std::string_view first, Millis pause, std::string_view rest) {
    return Step{Step::SendSplit, bytes(first), bytes(rest), pause};
}
Step silent(Millis time) {
    return Step{Step::Silent, {}, {}, time};
}
Step expect_nothing(Millis time) {
    return Step{Step::ExpectNothing, {}, {}, time};
}
Step expect_close(Millis within) {
    return Step{Step::ExpectClose, {}, {}, within};
}
Step close_connection() {
    return Step{Step::Close, {}, {}, Millis(0)};
}
Step reset_connection() {
    return Step{Step::Reset, {}, {}, Millis(0)};
}
Step await_test(Millis within) {
    return Step{Step::AwaitTest, {}, {}, within};
}

ScriptedPeer::ScriptedPeer(std::vector<Step> script, int connections)
    : script_(std::move(script)), connections_(connections) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        failure_ = os_error("listening on 127.0.0.1");
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses listener_ without a lock. Clients may connect even
    // before it runs: the kernel queues them from listen() on.
    thread_ = std::thread([this] { play(); });
}

ScriptedPeer::~ScriptedPeer() {
    // Blocks until the script has ended; destroying a std::thread that is still joinable would
    // terminate the process.
    join();
}

client::Endpoint ScriptedPeer::endpoint() const {
    return client::Endpoint(boost::asio::ip::address_v4::loopback(), port_);
}

void ScriptedPeer::proceed() {
    std::lock_guard lock(mutex_);
    // Counting keeps a call that comes before the peer reaches its await step: two early calls let
    // two such steps pass.
    ++go_;
    cv_.notify_all();
}

std::string ScriptedPeer::join() {
    // The peer's thread writes failure_ without a lock, so it is read after the join. A second
    // call skips the join and returns the same text.
    if (thread_.joinable())
        thread_.join();
    return failure_;
}

void ScriptedPeer::play() {
    const auto finish = [this](std::string failure) {
        failure_ = std::move(failure);
        if (conn_ >= 0)
            ::close(conn_);
        if (listener_ >= 0)
            ::close(listener_);
        conn_ = listener_ = -1;
    };

    // Every connection plays the whole script from its first step. By the next turn conn_ is -1
    // again, closed by a step or by the final expect_close().
    for (int connection = 1; connection <= connections_; ++connection) {
        // Connections past the first are named in a failure.
        const auto on = connections_ > 1 ? fmt::format("connection {}, ", connection) : "";
        if (!readable(listener_, Clock::now() + STEP_BOUND)) {
            return finish(fmt::format("{}no connection within {} ms", on, STEP_BOUND.count()));
        }
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ < 0)
            return finish(on + os_error("accept"));
        // With the last planned connection accepted, the listener goes, so a further connect is
        // refused instead of waiting in the queue.
        if (connection == connections_) {
            ::close(listener_);
            listener_ = -1;
        }

        for (std::size_t i = 0; i < script_.size(); ++i) {
            if (auto failure = run_step(script_[i]); !failure.empty()) {
                return finish(
                    fmt::format("{}step {} ({}): {}", on, i + 1, describe(script_[i]), failure));
            }
        }
        // A script that leaves the connection open gets an implied last step: the client must
        // close, and send nothing more before that.
        if (conn_ >= 0) {
            if (auto failure = run_step(expect_close()); !failure.empty()) {
                return finish(on + "after the last step: " + failure);
            }
        }
    }
    finish("");
}

// One deadline covers all n bytes, however they are split. Each recv() asks for no more than is
// still due, so later bytes stay in the socket for the next step: for n = 300 the first call asks
// for 256 bytes and, if it gets them, the second for 44.
std::string ScriptedPeer::read_exactly(std::size_t n, Millis within, Bytes& got) {
    const auto deadline = Clock::now() + within;
    got.clear();
    while (got.size() < n) {
        if (!readable(conn_, deadline)) {
            return fmt::format("nothing more within {} ms, got [{}]", within.count(),
                               client::hex(got));
        }
        std::uint8_t buf[256];
        const auto r = ::recv(conn_, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r == 0)
            return fmt::format("the client closed the connection after [{}]", client::hex(got));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return os_error("recv");
        }
        got.insert(got.end(), buf, buf + r);
    }
    return "";
}

std::string ScriptedPeer::run_step(const Step& step) {
    // Silence and waiting for the test need no socket, so they may follow a close or a reset; any
    // other step there fails.
    if (conn_ < 0 && step.kind != Step::Silent && step.kind != Step::AwaitTest) {
        return "the connection is already closed";
    }
    switch (step.kind) {
        case Step::Expect: {
            Bytes got;
            if (auto failure = read_exactly(step.bytes.size(), step.time, got); !failure.empty()) {
                return failure;
            }
            if (got != step.bytes)
                return "got " + client::hex(got);
            return "";
        }
        case Step::Send:
            return write_all(conn_, step.bytes) ? "" : os_error("send");
        case Step::SendSplit:
            if (!write_all(conn_, step.bytes))
                return os_error("send");
            // The pause lets the first part travel alone, so the client is likely to see an
            // incomplete message before the rest.
            std::this_thread::sleep_for(step.time);
            return write_all(conn_, step.rest) ? "" : os_error("send");
        case Step::Silent:
            std::this_thread::sleep_for(step.time);
            return "";
        case Step::ExpectNothing: {
            // Running into the deadline is the success here; a close by the client is a failure
            // just as data is.
            if (!readable(conn_, Clock::now() + step.time))
                return "";
            std::uint8_t buf[256];
            const auto r = ::recv(conn_, buf, sizeof buf, 0);
            if (r == 0)
                return "the client closed the connection";
            if (r < 0)
                return os_error("recv");
            return "got " + client::hex(std::span<const std::uint8_t>(buf, std::size_t(r)));
        }
        case Step::ExpectClose: {
            if (!readable(conn_, Clock::now() + step.time)) {
                return fmt::format("still open after {} ms", step.time.count());
            }
            // Unread bytes come before the end of the stream, so anything the client sent beyond
            // the script fails here.
            std::uint8_t buf[256];
            const auto r = ::recv(conn_, buf, sizeof buf, 0);
            // A reset is a close too: the client may close with our bytes still unread.
            if (r == 0 || (r < 0 && errno == ECONNRESET)) {
                ::close(conn_);
                conn_ = -1;
                return "";
            }
            if (r < 0)
                return os_error("recv");
            return "got " + client::hex(std::span<const std::uint8_t>(buf, std::size_t(r)));
        }
        case Step::Close:
            ::close(conn_);
            conn_ = -1;
            return "";
        case Step::Reset: {
            const linger abort{1, 0};  // closing then sends RST
            ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(conn_);
            conn_ = -1;
            return "";
        }
        case Step::AwaitTest: {
            std::unique_lock lock(mutex_);
            // The count is checked before waiting, so an earlier proceed() is enough. Each await
            // step takes one off and leaves the rest for later ones: 2 becomes 1.
            if (!cv_.wait_for(lock, step.time, [this] { return go_ > 0; })) {
                return fmt::format("the test did not go on within {} ms", step.time.count());
            }
            --go_;
            return "";
        }
    }
    return "unknown step";
}

}  // namespace kavrel::test
