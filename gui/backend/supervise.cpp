// The loop waits on three things at once: the session's state, its events and a tick. None of
// them may lose what it delivered because another was ready first (a "linked" report, the
// closing event, a state change), so the three meet in an inbox (client/channel/inbox.hpp):
// each wait stays outstanding until it completes, what it brought is kept, and the loop takes
// one piece per pass, looking first at a source chosen at random; the others stay for the next.
#include "gui/backend/supervise.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "client/channel/inbox.hpp"
#include "client/log.hpp"
#include "gui/backend/tasks.hpp"

namespace kavrel::gui {

namespace {

namespace asio = boost::asio;
using client::BroadcastError;
using client::Event;
using client::Session;
using Clock = std::chrono::steady_clock;
using proto::Command;
using proto::DeviceType;
using proto::LinkStatus;
using proto::Message;

// A linked receiver or repeater: the units whose signal the page charts.
bool signal_wanted(const client::DeviceState& state) {
    return state.status && state.status->device_type != DeviceType::Tx &&
           state.status->link == LinkStatus::Linked;
}

// Sends one command from a task of its own; nobody waits for it, and its outcome is dropped.
void request(const AppHandle& app, std::shared_ptr<const Session> session, Command command) {
    auto send = [](std::shared_ptr<const Session> s, Command c) -> asio::awaitable<void> {
        auto sending = s->send(c);
        (void)co_await std::move(sending);
    };
    auto what = fmt::format("{}: request", client::to_string(session->addr()));
    spawn_detached(app.executor(), send(std::move(session), command), std::move(what));
}

// What the loop's three waits bring.
struct StateNews {
    std::expected<void, client::RecvError> changed;
};
struct EventNews {
    std::expected<Event, BroadcastError> event;
};
struct TickNews {
    boost::system::error_code error;
};
using Inbox = client::Inbox<StateNews, EventNews, TickNews>;

// The three waits of one session loop.
class Sources {
  public:
    Sources(const asio::any_io_executor& executor, const Session& session, Clock::duration tick)
        : executor_(strand_of(executor)),
          inbox_(executor_),
          state_(session.watch_state()),
          events_(session.subscribe()),
          tick_(executor_),
          period_(tick) {}

    // The first tick is due at once.
    void start() {
        next_tick_ = Clock::now();
        watch_state();
        receive_event();
        arm_tick();
    }

    // The next thing one of the sources brought.
    asio::awaitable<Inbox::Result> next() {
        if (auto news = inbox_.try_receive()) {
            co_return std::move(*news);
        }
        co_return co_await inbox_.async_receive();
    }

    void watch_state() { state_.async_changed(inbox_.keeper<StateNews>()); }

    void receive_event() { events_.async_receive(inbox_.keeper<EventNews>()); }

    // Ticks missed while the loop was busy come at once, one after another.
    void arm_tick() {
        tick_.expires_at(next_tick_);
        next_tick_ += period_;
        tick_.async_wait(inbox_.keeper<TickNews>());
    }

  private:
    // The waits complete on the loop's strand, but not through the task's own executor: what
    // they bring is only kept, and the loop, aborted or not, is resumed through its own.
    static asio::any_io_executor strand_of(const asio::any_io_executor& executor) {
        const auto* task = executor.target<client::AbortableExecutor>();
        return task ? task->strand() : executor;
    }

    asio::any_io_executor executor_;
    Inbox inbox_;
    client::Watch<client::DeviceState>::Receiver state_;
    client::Broadcast<Event>::Receiver events_;
    asio::steady_timer tick_;
    Clock::duration period_;
    Clock::time_point next_tick_{};
};

// One attempt: connect, follow the session until it ends, and show the unit offline again.
asio::awaitable<void> attempt(const AppHandle& app, const std::shared_ptr<Unit>& unit,
                              const std::shared_ptr<const ManagerOptions>& options,
                              const client::SessionOptions& session_options) {
    unit->set_meta(change::AttemptStarted{});
    Manager::emit(unit);

    // The connection belongs to the runtime, not to this task: commands may still hold it when
    // the unit is removed.
    auto connecting = elsewhere(app.executor(), Session::connect(unit->addr(), session_options));
    auto connected = co_await std::move(connecting);
    if (!connected) {
        unit->set_meta(change::ConnectionFailed{connected.error().message()});
        Manager::emit(unit);
        co_return;
    }
    auto session = std::make_shared<const Session>(std::move(*connected));

    auto running = run_session(app, unit, session, options);
    auto reason = co_await std::move(running);

    unit->set_session(nullptr);
    unit->set_meta(change::SessionEnded{std::move(reason)});
    session.reset();
    Manager::emit(unit);
}

}  // namespace

asio::awaitable<void> supervise(AppHandle app, std::shared_ptr<Unit> unit,
                                std::shared_ptr<const ManagerOptions> options) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // One log of unrecognised bytes for all of the unit's sessions: a unit that sends nothing
    // else is reconnected every few seconds, and each session would log its first bytes anew.
    auto session_options = options->session;
    session_options.unrecognised = std::make_shared<client::UnrecognisedLog>();
    for (;;) {
        std::optional<std::string> thrown;
        try {
            auto once = attempt(app, unit, options, session_options);
            co_await std::move(once);
        } catch (...) {
            thrown = thrown_text(std::current_exception());
        }
        if (thrown) {
            // The unit shows offline with the fault, and the next attempt comes as after any
            // other failure: a supervision that ended here would leave the unit on the page for
            // good, never reconnected.
            log::get(log::MANAGER)->error("{}: supervision failed: {}", unit->address(), *thrown);
            unit->set_session(nullptr);
            unit->set_meta(change::ConnectionFailed{fmt::format("internal error: {}", *thrown)});
            try {
                Manager::emit(unit);
            } catch (...) {
                log::get(log::MANAGER)
                    ->error("{}: could not show the failure: {}", unit->address(),
                            thrown_text(std::current_exception()));
            }
        }
        pause.expires_after(options->retry_wait);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<std::string> run_session(AppHandle app, std::shared_ptr<Unit> unit,
                                         std::shared_ptr<const Session> session,
                                         std::shared_ptr<const ManagerOptions> options) {
    // Both made before the refresh, so that nothing it brings is missed.
    Sources sources(co_await asio::this_coro::executor, *session, options->tick);

    auto refreshing = session->refresh();
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) {
        co_return refreshed.error().message();
    }
    // Online only now: a unit that shakes hands and then answers nothing is no unit at work, and
    // commands would only wait for its replies.
    unit->set_session(session);
    unit->set_meta(change::Connected{});

    if (!unit->demo() && !unit->meta().name) {
        spawn_detached(app.executor(), fetch_name(unit, options),
                       fmt::format("{}: name fetch", unit->id()));
    }
    // What the page last saw of the state: a message that leaves the state as it was (the
    // battery reply to an idle poll, mostly) changes nothing worth an event.
    auto shown = session->state();
    Manager::emit(unit);

    bool auto_sent = false;
    auto last_signal = Clock::now();
    sources.start();
    for (;;) {
        const bool wanted = signal_wanted(session->state());
        if (!wanted) {
            auto_sent = false;
        } else if (!auto_sent) {
            auto_sent = true;
            request(app, session, Command::SetAutoSignal{true});
        }

        auto next = sources.next();
        auto taken = co_await std::move(next);
        if (!taken) {
            // Only an abort cancels the wait, and an aborted task never resumes.
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        const auto& news = *taken;
        if (const auto* state = std::get_if<StateNews>(&news)) {
            if (!state->changed) {
                co_return std::string("connection closed");
            }
            if (auto now = session->state(); now != shown) {
                shown = std::move(now);
                Manager::emit(unit);
            }
            sources.watch_state();
        } else if (const auto* received = std::get_if<EventNews>(&news)) {
            if (!received->event) {
                // A receiver left behind skips what it missed. The session keeps a sender while
                // it exists, so the broadcast closing means its connection task is gone.
                if (received->event.error().kind != BroadcastError::Lagged) {
                    co_return std::string("connection closed");
                }
            } else if (const auto* closed = received->event->get<Event::Closed>()) {
                co_return closed->value;
            } else if (const auto* message = received->event->get<Event::Message>()) {
                if (const auto* link = message->value.get<Message::LinkStatus>();
                    link && link->value == LinkStatus::Linked) {
                    request(app, session, Command::GetLinkMac{});
                } else if (message->value.get<Message::Signal>()) {
                    last_signal = Clock::now();
                }
            }
            sources.receive_event();
        } else if (!std::get<TickNews>(news).error) {
            if (wanted && Clock::now() - last_signal > options->tick) {
                request(app, session, Command::GetSignal{});
            }
            sources.arm_tick();
        }
    }
}

asio::awaitable<void> fetch_name(std::shared_ptr<Unit> unit,
                                 std::shared_ptr<const ManagerOptions> options) {
    const auto client = unit->xpico();
    if (!client) {
        co_return;
    }
    std::optional<client::Result<client::xpico::DeviceConfig>> config;
    try {
        auto reading = within(options->name_timeout, client->config());
        config = co_await std::move(reading);
    } catch (...) {
        log::get(log::MANAGER)
            ->debug("{}: no name from the Wi-Fi module: {}", unit->address(),
                    thrown_text(std::current_exception()));
        co_return;
    }
    if (!config) {
        log::get(log::MANAGER)
            ->debug("{}: no name from the Wi-Fi module: deadline has elapsed", unit->address());
        co_return;
    }
    if (!*config) {
        log::get(log::MANAGER)
            ->debug("{}: no name from the Wi-Fi module: {}", unit->address(),
                    log::Debug{config->error()});
        co_return;
    }
    unit->set_meta(change::Named{std::move((*config)->name)});
    Manager::emit(unit);
}

}  // namespace kavrel::gui
