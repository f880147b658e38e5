// The simulator's tasks: per unit an accept loop and, when asked for, a discovery responder and
// a simulated Wi-Fi module; per accepted control connection a task that answers requests,
// writes what other units push to this one, and reports the signal on its own when asked to.
#include "client/sim/simulator.hpp"
#include "client/sim/world.hpp"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "client/log.hpp"
#include "client/sim/web.hpp"
#include "client/spawn.hpp"
#include "client/text.hpp"
#include "client/tuple_awaitable.hpp"
#include "proto/discovery.hpp"

namespace kavrel::client::sim {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using proto::Message;

static_assert(!std::is_aggregate_v<SimOptions>, "see the constructor of SimOptions");

namespace {

// Requests have a fixed length and no delimiter, so the stream is cut purely by counting.
constexpr std::size_t REQUEST_LENGTH = 5;
constexpr std::size_t READ_BUFFER = 256;

constexpr std::size_t DISCOVERY_BUFFER = 64;

// A timer with nothing to wait for is armed this far ahead.
constexpr auto FAR_FUTURE = std::chrono::hours(24 * 365);
// After a failed accept or receive (out of file descriptors, say), so that a loop whose
// failure persists does not spin.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);

using Strand = asio::strand<asio::any_io_executor>;

// A socket that a task uses and the Simulator may close. Both touch it only on `strand`.
template <typename Socket>
struct Owned {
    // The socket is built on the strand, so its completion handlers run there too, in turn with
    // the stop that task_of() makes.
    explicit Owned(Strand s) : strand(s), socket(s) {}
    Strand strand;
    Socket socket;
    bool stopped = false;
};

// The closure shares ownership, so the socket still exists when the stop runs, even if the loop
// using it has already returned. `stopped` is set before the close because the pending operation
// then completes with an error, and the loop must tell that from a failure worth retrying.
template <typename Socket>
detail::Task task_of(const std::shared_ptr<Owned<Socket>>& owned) {
    return detail::Task{owned->strand, [owned] {
                            owned->stopped = true;
                            boost::system::error_code ignored;
                            owned->socket.close(ignored);
                        }};
}

// Runs `task` on `ex`, logging what it throws instead of letting it escape.
void spawn(asio::any_io_executor ex, asio::awaitable<void> task, const char* what) {
    spawn_detached(ex, std::move(task), [what](std::string text) {
        log::get(log::SIM)->error("sim {} failed: {}", what, text);
    });
}

asio::awaitable<void> pause(Strand strand) {
    asio::steady_timer timer(strand, RETRY_PAUSE);
    co_await timer.async_wait(tuple_awaitable);
}

// Takes its own copy of Env, since it runs apart from the connection that started it and may
// outlast it.
asio::awaitable<void> resolve_links_later(Env env) {
    asio::steady_timer timer(co_await asio::this_coro::executor, env.options.link_delay);
    co_await timer.async_wait(tuple_awaitable);
    resolve_links(*env.world, env.push);
}

// One control connection. Three things can happen next: bytes arrive, another unit pushes a
// message, or the report timer fires. All three are awaited together, and every one that
// completed is served, so that neither bytes nor a push are lost to the one that won.
class Connection {
  public:
    Connection(tcp::socket socket, std::size_t index, Env env)
        : socket_(std::move(socket)),
          index_(index),
          env_(std::move(env)),
          pushes_(env_.push.subscribe()),
          timer_(socket_.get_executor()),
          next_tick_(Clock::now() + env_.options.report_interval) {}

    asio::awaitable<void> run() {
        boost::system::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        {
            // The lock is confined to this block so that it is not held across a suspension. The
            // dialect is read once and stays the same for the life of the connection.
            std::lock_guard lock(env_.world->mutex);
            dialect_ = env_.world->units[index_].dialect;
        }
        const auto strand = co_await asio::this_coro::executor;
        while (!ended_) {
            // The timer is re-armed every round, because the round before either used it up or
            // cancelled it. next_tick_ stands still while reports are off, so switching them on
            // after a while makes the timer fire at once.
            timer_.expires_at(auto_signal_ ? next_tick_ : Clock::now() + FAR_FUTURE);
            // wait_for_one cancels the other operations after the first completes, but the group
            // finishes only when all three have. `order` lists them by completion: 0 is the read,
            // 1 the push, 2 the timer. The push is bound to this coroutine's strand, so its
            // completion runs there as well.
            auto [order, read_ec, n, push, timer_ec] =
                co_await asio::experimental::make_parallel_group(
                    socket_.async_read_some(asio::buffer(buf_), asio::deferred),
                    pushes_.async_receive(asio::bind_executor(strand, asio::deferred)),
                    timer_.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // A cancelled source turns up here too, with an error, and each handler has to
            // recognise that and do nothing. A handler may end the connection, after which the
            // remaining sources are skipped.
            for (const auto source : order) {
                if (ended_)
                    break;
                if (source == 0)
                    co_await on_read(read_ec, n);
                else if (source == 1)
                    co_await on_push(push);
                else if (!timer_ec)
                    co_await on_tick();
            }
        }
        socket_.close(ignored);
    }

  private:
    asio::awaitable<void> on_read(boost::system::error_code ec, std::size_t n) {
        if (n == 0) {
            // Aborted: lost the race to another source, and the bytes wait in the socket.
            // Anything else: closed by the peer, or failed.
            if (ec != asio::error::operation_aborted)
                ended_ = true;
            co_return;
        }
        // A request may be split over several reads, so bytes are gathered first. After 12 bytes,
        // two requests are served and 2 bytes wait for the next read.
        pending_.insert(pending_.end(), buf_.begin(), buf_.begin() + std::ptrdiff_t(n));

        std::vector<std::uint8_t> out;
        bool restart = false;
        std::size_t used = 0;
        // Replies to all whole requests of this read are collected in `out` and go out in one
        // write, in request order. A restart ends the loop early, leaving any requests behind it
        // unanswered.
        while (pending_.size() - used >= REQUEST_LENGTH && !restart) {
            const std::span<const std::uint8_t, REQUEST_LENGTH> request(pending_.data() + used,
                                                                        REQUEST_LENGTH);
            used += REQUEST_LENGTH;
            log::get(log::SIM)->debug("sim unit {} <- {}", index_, Hex{request});
            // Only the first byte is compared. The reply is put together as raw bytes, without the
            // dialect encoding that the other replies go through.
            if (request[0] == proto::Handshake::REQUEST[0]) {
                std::lock_guard lock(env_.world->mutex);
                const auto& versions = env_.world->units[index_].handshake;
                out.push_back(proto::Handshake::REPLY_CODE);
                out.insert(out.end(), versions.begin(), versions.end());
                continue;
            }
            auto outcome = handle(*env_.world, index_, request, env_.push, auto_signal_,
                                  jitter(env_.options.wall_clock()));
            // Started on a strand of its own, so the delay does not hold up this connection's
            // further requests.
            if (outcome.linking)
                spawn(asio::make_strand(env_.executor), resolve_links_later(env_), "link");
            for (const auto& message : outcome.replies) {
                const auto bytes = message.encode(dialect_);
                out.insert(out.end(), bytes.begin(), bytes.end());
            }
            restart = outcome.restart;
        }
        // Erased once after the loop, since `request` is a view into pending_ and must not be
        // moved under the handler.
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));

        if (!out.empty() && !co_await write(out))
            co_return;
        // Reached only after the replies are out, so the peer gets its answer before the
        // connection drops. Ending only after the delay keeps the socket open, but unserved, in
        // the meantime.
        if (restart) {
            log::get(log::SIM)->info("sim unit {}: restarting", index_);
            asio::steady_timer pause(socket_.get_executor(), env_.options.restart_delay);
            co_await pause.async_wait(tuple_awaitable);
            ended_ = true;
        }
    }

    asio::awaitable<void> on_push(const std::expected<Push, BroadcastError>& item) {
        if (!item) {
            // Lagged: the oldest were lost, carry on. Cancelled: lost the race, nothing taken.
            if (item.error().kind == BroadcastError::Closed)
                ended_ = true;
            co_return;
        }
        // Every connection receives the pushes for all units and picks out its own by index.
        if (item->first != index_)
            co_return;
        // The buffer is a named local because write() takes only a view, and the bytes must live
        // until the write completes.
        const auto bytes = item->second.encode(dialect_);
        co_await write(bytes);
    }

    asio::awaitable<void> on_tick() {
        const auto now = Clock::now();
        // Steps along the original grid and skips missed ticks instead of sending a burst. With an
        // interval of 100 ms, a tick due at 0 and served at 250 ms, the next is at 300 ms. The
        // interval must be above zero for this to end.
        while (next_tick_ <= now)
            next_tick_ += env_.options.report_interval;
        // A request served earlier in the same round may have switched the reports off after the
        // timer had already fired.
        if (!auto_signal_)
            co_return;
        // The lambda bounds the lock: it is released before the write below suspends.
        Message report = [&] {
            const auto j = jitter(env_.options.wall_clock());
            std::lock_guard lock(env_.world->mutex);
            return Message(env_.world->units[index_].signal(j));
        }();
        const auto bytes = report.encode(dialect_);
        co_await write(bytes);
    }

    // False, and the connection ends, when the write fails.
    asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                                  tuple_awaitable);
        (void)n;
        if (ec)
            ended_ = true;
        co_return !ec;
    }

    // The declaration order matters: pushes_ and next_tick_ are initialised from env_, and timer_
    // from socket_, so those two must come first.
    tcp::socket socket_;
    std::size_t index_;
    Env env_;
    Broadcast<Push>::Receiver pushes_;
    asio::steady_timer timer_;
    Clock::time_point next_tick_;
    // A placeholder until run() reads the unit's own dialect, before the first byte is handled.
    proto::Dialect dialect_ = proto::Dialect::V4_0;
    // Handed to handle() with each request and read when the timer is armed. It belongs to the
    // connection, so each new one starts without reports.
    bool auto_signal_ = false;
    bool ended_ = false;
    std::array<std::uint8_t, READ_BUFFER> buf_{};
    std::vector<std::uint8_t> pending_;  // received bytes short of a whole request
};

// Each connection gets a fresh strand that is both its socket's executor and the one its task runs
// on. Its handlers are thereby serialised among themselves but run independently of the listener
// and of other connections.
asio::awaitable<void> accept_loop(std::shared_ptr<Owned<tcp::acceptor>> listener, std::size_t index,
                                  Env env) {
    for (;;) {
        const asio::any_io_executor strand = asio::make_strand(env.executor);
        auto [ec, socket] = co_await listener->socket.async_accept(strand, tuple_awaitable);
        // Checked before the error, since a stop closes the acceptor and so makes the accept fail.
        // If the stop comes during the pause below, the next accept fails at once and ends the
        // loop here.
        if (listener->stopped)
            co_return;
        if (ec) {
            co_await pause(listener->strand);
            continue;
        }
        // The overload with an error code is used because the peer may be gone already, and the
        // other one would throw out of the accept loop. The log line has to come before the socket
        // is moved into serve().
        const auto peer = [&] {
            boost::system::error_code ec;
            return to_string(socket.remote_endpoint(ec));
        };
        log::get(log::SIM)->debug("sim unit {}: connection from {}", index, log::Lazy{peer});
        spawn(strand, serve(std::move(socket), index, env), "connection");
    }
}

asio::awaitable<void> discovery_responder(std::shared_ptr<Owned<udp::socket>> responder,
                                          Mac module_mac) {
    // The answer depends only on the module's MAC, so it is built once and sent for every query.
    const auto answer = proto::discovery::answer(module_mac);

    std::array<std::uint8_t, DISCOVERY_BUFFER> buf{};
    udp::endpoint sender;
    for (;;) {
        auto [ec, n] = co_await responder->socket.async_receive_from(asio::buffer(buf), sender,
                                                                     tuple_awaitable);
        if (responder->stopped)
            co_return;
        if (ec) {
            co_await pause(responder->strand);
            continue;
        }
        // Datagrams that are not queries are ignored without an answer. `sender` is overwritten by
        // each receive, and the reply below goes to the latest one.
        if (!proto::discovery::is_query(std::span(buf).first(n)))
            continue;
        co_await responder->socket.async_send_to(asio::buffer(answer), sender, tuple_awaitable);
        if (responder->stopped)
            co_return;
    }
}

// Opens and binds on a new strand; each step runs only if the one before succeeded, so `ec` holds
// the first failure. `listen` is true for acceptors, which also get address reuse, so that a port
// can be bound again soon after an earlier run.
template <typename Socket, typename EndpointType>
std::expected<std::shared_ptr<Owned<Socket>>, std::error_code> bind_owned(
    const asio::any_io_executor& ex, const EndpointType& at, bool listen) {
    auto owned = std::make_shared<Owned<Socket>>(asio::make_strand(ex));
    boost::system::error_code ec;
    owned->socket.open(at.protocol(), ec);
    if (!ec && listen)
        owned->socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        owned->socket.bind(at, ec);
    if constexpr (std::is_same_v<Socket, tcp::acceptor>) {
        if (!ec && listen)
            owned->socket.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec)
        return std::unexpected(std::error_code(ec));
    return owned;
}

}  // namespace

// The Connection lives in this coroutine's frame, which stays alive until run() has finished;
// operations in progress can therefore refer to its members.
asio::awaitable<void> serve(tcp::socket socket, std::size_t index, Env env) {
    Connection connection(std::move(socket), index, std::move(env));
    co_await connection.run();
}

// The tasks this object already had are stopped first, or nothing would close their sockets any
// more. `other` is cleared explicitly because a moved-from vector has no guaranteed content, and
// its destructor must not stop the tasks taken over here.
Simulator& Simulator::operator=(Simulator&& other) noexcept {
    if (this != &other) {
        stop();
        units_ = std::move(other.units_);
        tasks_ = std::move(other.tasks_);
        other.units_.clear();
        other.tasks_.clear();
    }
    return *this;
}

Simulator::~Simulator() {
    stop();
}

// Each close is posted to the socket's own strand, where its loop may be using it, and stop() does
// not wait for it to happen. Clearing the list makes a second call harmless. Only listeners and
// responders are in the list, not control connections already accepted.
void Simulator::stop() {
    for (auto& task : tasks_)
        asio::post(task.strand, std::move(task.stop));
    tasks_.clear();
}

// Takes the configs by value, as a coroutine may start running after the caller's originals are
// gone. The units run on the executor of the awaiting coroutine.
asio::awaitable<std::expected<Simulator, std::error_code>> Simulator::start(
    std::vector<SimUnitConfig> configs, SimOptions options) {
    auto executor = co_await asio::this_coro::executor;
    co_return start(std::move(executor), configs, std::move(options));
}

std::expected<Simulator, std::error_code> Simulator::start(asio::any_io_executor executor,
                                                           std::span<const SimUnitConfig> configs,
                                                           SimOptions options) {
    // Owns what has been started so far. If, say, the third unit's port is taken, the early return
    // destroys `sim`, and its destructor stops the first two.
    Simulator sim;
    const Env env(World::build(configs), Broadcast<Push>::make(PUSH_CAPACITY), std::move(options),
                  executor);

    // The index ties everything together: it selects the unit in the world, derives both MACs,
    // addresses pushes, and is the position in units_.
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const auto& config = configs[i];
        SimUnitInfo info{.addr = {},
                         .discovery = std::nullopt,
                         .web = std::nullopt,
                         .mac = unit_mac(i),
                         .wifi_mac = wifi_mac(i),
                         .device_type = config.device_type};

        auto listener = bind_owned<tcp::acceptor>(executor, config.addr, true);
        if (!listener)
            return std::unexpected(listener.error());
        boost::system::error_code ec;
        // Read back from the socket because a configured port of 0 lets the system choose one, and
        // the caller needs the real number.
        info.addr = (*listener)->socket.local_endpoint(ec);
        if (ec)
            return std::unexpected(std::error_code(ec));

        if (config.discovery) {
            auto responder = bind_owned<udp::socket>(executor, *config.discovery, false);
            if (!responder)
                return std::unexpected(responder.error());
            info.discovery = (*responder)->socket.local_endpoint(ec);
            if (ec)
                return std::unexpected(std::error_code(ec));
            sim.tasks_.push_back(task_of(*responder));
            spawn((*responder)->strand, discovery_responder(*responder, info.wifi_mac),
                  "discovery responder");
        }

        if (config.web) {
            auto web = bind_owned<tcp::acceptor>(executor, *config.web, true);
            if (!web)
                return std::unexpected(web.error());
            info.web = (*web)->socket.local_endpoint(ec);
            if (ec)
                return std::unexpected(std::error_code(ec));
            // The last two bytes of the Wi-Fi MAC end the generated name in hex: 0x0A and 0x1F
            // give "0A1F".
            const auto& mac = info.wifi_mac;
            auto unit = std::make_shared<simweb::SharedWebUnit>(simweb::WebUnit::create(
                config.name,
                fmt::format("KAVREL-{}-{:02X}{:02X}", config.device_type, mac[4], mac[5])));
            // The server sees only the listener; the Owned behind it is what the stop closes.
            std::shared_ptr<tcp::acceptor> listener(*web, &(*web)->socket);
            sim.tasks_.push_back(task_of(*web));
            spawn((*web)->strand, simweb::serve(std::move(listener), std::move(unit), executor),
                  "Wi-Fi module");
        }

        // Comes last for each unit, so no accept loop starts for a unit whose responder or Wi-Fi
        // module could not be bound.
        sim.tasks_.push_back(task_of(*listener));
        spawn((*listener)->strand, accept_loop(*listener, i, env), "accept loop");
        log::get(log::SIM)->info("simulated {} on {} (protocol {})", config.device_type,
                                 to_string(info.addr), config.dialect);
        sim.units_.push_back(std::move(info));
    }
    return sim;
}

}  // namespace kavrel::client::sim
