/*
 * Keeps the board's units in a map keyed by address text and tells the page of their changes.
 * admit creates a unit, announces it and starts its supervision task; remove takes it off the map,
 * marks it, stops the task and announces the removal. A view combines the unit's meta with its
 * live session, or with the last snapshot when there is none. Views and removals go through
 * UnitEvents, a queue emptied by one thread at a time, where a newer view replaces the one still
 * waiting for the same unit.
 */
#include "gui/backend/manager.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "client/address.hpp"
#include "client/log.hpp"
#include "client/text.hpp"
#include "gui/backend/supervise.hpp"
#include "gui/backend/tasks.hpp"
#include "proto/overloaded.hpp"

namespace kavrel::gui {

namespace {

// "192.168.1.20" of "192.168.1.20:10001", "fe80::1" of "[fe80::1]:10001": the IP as the id
// writes it, without its port and brackets.
std::string bare_ip(std::string_view id) {
    // The last colon is the one before the port; the first would cut an IPv6 address short.
    // "[fe80::1]:10001" gives "[fe80::1]", 9 characters, of which the middle 7 remain.
    auto ip = id.substr(0, id.rfind(':'));
    if (ip.starts_with('[') && ip.ends_with(']')) {
        ip = ip.substr(1, ip.size() - 2);
    }
    return std::string(ip);
}

}  // namespace

// Port 0 lets the system choose a free port for each listener, so the demo's units can share one
// bind address. start_demo then reads the real addresses from the started simulator.
ManagerOptions::ManagerOptions()
    : discover([](client::DiscoveryOptions options) {
          return client::discovery::discover(std::move(options));
      }),
      demo_bind(boost::asio::ip::address_v4::loopback(), 0) {}

Json to_json(const LinkOutcome& outcome) {
    Json out = Json::object();
    out["id"] = outcome.id;
    out["linked"] = outcome.linked;
    return out;
}

// ---- Unit

Unit::Unit(Init init)
    : id_(std::move(init.id)),
      address_(std::move(init.address)),
      addr_(init.addr),
      web_(init.web),
      demo_(init.demo),
      events_(std::move(init.events)),
      options_(std::move(init.options)) {
    meta_.name = std::move(init.name);
}

// A live session refreshes last_ first, so a unit that has gone offline still shows what it last
// reported; one that never had a session is built from an empty snapshot. The copy lets
// view::build run without last_mutex_.
Json Unit::view() const {
    const auto meta = this->meta();
    const auto current = session();
    if (current) {
        Snapshot fresh{current->handshake(), current->dialect(), current->state()};
        std::lock_guard lock(last_mutex_);
        last_ = std::move(fresh);
    }
    std::optional<Snapshot> snapshot;
    {
        std::lock_guard lock(last_mutex_);
        snapshot = last_;
    }
    return view::build(id_, address_, demo_, meta, snapshot);
}

std::expected<client::xpico::XpicoClient, std::string> Unit::xpico() const {
    using client::xpico::XpicoClient;
    // With web_ set, as for demo units, the module is reached at that address and port; otherwise
    // at the IP of the unit's control address.
    return web_ ? XpicoClient::with_credentials(
                      web_->address(), web_->port(), std::string(client::xpico::DEFAULT_USER),
                      std::string(client::xpico::DEFAULT_PASSWORD), options_->xpico)
                : XpicoClient::create(addr_.address(), options_->xpico);
}

Meta Unit::meta() const {
    std::lock_guard lock(meta_mutex_);
    return meta_;
}

void Unit::set_meta(const MetaChange& change) {
    std::lock_guard lock(meta_mutex_);
    // Each change touches only its own fields: a new attempt keeps the last error on show until
    // Connected clears it or another failure replaces it.
    std::visit(Overloaded{
                   [&](const change::AttemptStarted&) { meta_.connecting = true; },
                   [&](const change::Connected&) {
                       meta_.error.reset();
                       meta_.online = true;
                       meta_.connecting = false;
                   },
                   [&](const change::ConnectionFailed& c) {
                       meta_.error = c.error;
                       meta_.online = false;
                       meta_.connecting = false;
                   },
                   [&](const change::SessionEnded& c) {
                       meta_.error = c.reason;
                       meta_.online = false;
                   },
                   [&](const change::Named& c) { meta_.name = c.name; },
               },
               change);
}

// The caller gets a handle of its own, so the session stays alive for it even after set_session
// has replaced it here.
std::shared_ptr<const client::Session> Unit::session() const {
    std::shared_lock lock(session_mutex_);
    return session_;
}

void Unit::set_session(std::shared_ptr<const client::Session> session) {
    std::shared_ptr<const client::Session> before;
    std::unique_lock lock(session_mutex_);
    before = std::exchange(session_, std::move(session));
    lock.unlock();
    // `before` may be the last handle: the connection then ends here, outside the lock.
}

// ---- Manager

Manager::Manager(AppHandle app, ManagerOptions options)
    : app_(std::move(app)),
      options_(std::make_shared<const ManagerOptions>(std::move(options))),
      events_(std::make_shared<detail::UnitEvents>(app_)) {}

Manager::~Manager() {
    // Here a task_mutex_ is taken inside units_mutex_. admit and remove release units_mutex_
    // before they take a task_mutex_; nesting the two the other way round could deadlock with
    // this.
    std::lock_guard lock(units_mutex_);
    for (auto& [id, unit] : units_) {
        std::lock_guard task_lock(unit->task_mutex_);
        if (unit->task_) {
            unit->task_->abort();
        }
    }
}

std::string Manager::add(const client::Endpoint& addr, bool demo,
                         std::optional<client::Endpoint> web, std::optional<std::string> name) {
    // The dereference relies on admit returning nullopt only when a limit is given, and none is
    // given here.
    return *admit(addr, demo, std::move(web), std::move(name), std::nullopt);
}

std::optional<std::string> Manager::admit(const client::Endpoint& addr, bool demo,
                                          std::optional<client::Endpoint> web,
                                          std::optional<std::string> name,
                                          std::optional<std::size_t> most) {
    auto id = client::to_string(addr);
    std::shared_ptr<Unit> unit;
    {
        std::lock_guard lock(units_mutex_);
        // Looked up before the limit, so a unit already held is admitted even on a full board; its
        // name, web address and demo flag stay as they were. Lookup, limit and insertion share one
        // lock, so simultaneous calls cannot add a unit twice or pass the limit.
        if (units_.contains(id)) {
            return id;
        }
        if (most && units_.size() >= *most) {
            return std::nullopt;
        }
        auto address = addr.port() == client::CONTROL_PORT ? bare_ip(id) : id;
        unit = std::make_shared<Unit>(Unit::Init{
            .id = id,
            .address = std::move(address),
            .addr = addr,
            .web = web,
            .name = std::move(name),
            .demo = demo,
            .events = events_,
            .options = options_,
        });
        units_.emplace(id, unit);
    }
    // The page hears of the unit before its supervision starts: a view made after would find the
    // unit connected, and show it online before its refresh had a chance to fail.
    emit(unit);
    // remove sets removed_ before it takes this lock. Either the check below sees the mark and
    // starts nothing, or remove finds the task here and aborts it.
    std::lock_guard task_lock(unit->task_mutex_);
    // A removal that came meanwhile finds no task to stop, so none may start after it.
    if (!unit->removed()) {
        unit->task_ = client::spawn_task(app_.executor(), supervise(app_, unit, options_),
                                         log_thrown(fmt::format("{}: supervision ended", id)));
    }
    return id;
}

std::expected<std::string, std::string> Manager::add_unit(const std::string& address) {
    const auto addr = client::control_addr(client::trim_white_space(address));
    if (!addr) {
        return std::unexpected(
            fmt::format("\"{}\" is not an IP address", client::excerpt(address)));
    }
    if (const auto reason = client::never_a_unit(*addr)) {
        return std::unexpected(
            fmt::format("\"{}\" is no unit's address: {}", client::excerpt(address), *reason));
    }
    return add(*addr, false, std::nullopt, std::nullopt);
}

void Manager::remove(const std::string& id) {
    std::shared_ptr<Unit> unit;
    {
        std::lock_guard lock(units_mutex_);
        auto found = units_.find(id);
        if (found == units_.end()) {
            return;
        }
        // Taking the handle out keeps the unit alive after the erase, for the steps below. Of two
        // simultaneous removals only one finds the entry; the other returns above.
        unit = std::move(found->second);
        units_.erase(found);
    }
    // Marked first: whatever still holds the unit (its name fetch, a command) shows nothing of
    // it to the page from here on.
    unit->removed_.store(true, std::memory_order_release);
    {
        std::lock_guard lock(unit->task_mutex_);
        if (unit->task_) {
            unit->task_->abort();
            unit->task_.reset();
        }
    }
    events_->removed(id);
}

std::expected<std::shared_ptr<Unit>, std::string> Manager::unit(const std::string& id) const {
    std::lock_guard lock(units_mutex_);
    auto found = units_.find(id);
    if (found == units_.end()) {
        return std::unexpected(fmt::format("unknown unit {}", client::excerpt(id)));
    }
    return found->second;
}

std::expected<std::shared_ptr<const client::Session>, std::string> Manager::session(
    const std::string& id) const {
    auto found = unit(id);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    auto session = (*found)->session();
    if (!session) {
        return std::unexpected(fmt::format("{} is offline", (*found)->address()));
    }
    return session;
}

Json Manager::views() const {
    Json out = Json::array();
    // Held while every view is built, and view takes the unit's own mutexes inside it. Code
    // holding one of those must therefore not wait for units_mutex_.
    std::lock_guard lock(units_mutex_);
    for (const auto& [id, unit] : units_) {
        out.push_back(unit->view());
    }
    return out;
}

void Manager::emit(const std::shared_ptr<Unit>& unit) {
    if (unit->removed()) {
        return;
    }
    unit->events_->unit(unit, unit->view());
}

std::vector<std::string> Manager::demo_ids() const {
    // Copied out because stop_demo passes them to remove, which locks units_mutex_ itself and
    // erases from the map.
    std::vector<std::string> ids;
    std::lock_guard lock(units_mutex_);
    for (const auto& [id, unit] : units_) {
        if (unit->demo()) {
            ids.push_back(id);
        }
    }
    return ids;
}

// ---- events

namespace detail {

void UnitEvents::unit(std::shared_ptr<const Unit> unit, Json view) {
    {
        std::lock_guard lock(mutex_);
        // waiting_ holds each unit's index in items_. If a unit waits at 0 and a removal at 1, a
        // second view of that unit overwrites items_[0] and the queue stays at two.
        const auto [waiting, added] = waiting_.try_emplace(unit, items_.size());
        if (!added) {
            items_[waiting->second].view = std::move(view);
            return;
        }
        items_.push_back(Item{std::move(unit), false, {}, std::move(view)});
        // Whoever finds the flag false becomes the deliverer; anyone else leaves the item for the
        // delivery already under way.
        if (std::exchange(delivering_, true)) {
            return;
        }
    }
    deliver_waiting();
}

void UnitEvents::removed(std::string id) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{{}, true, std::move(id), {}});
        if (std::exchange(delivering_, true)) {
            return;
        }
    }
    deliver_waiting();
}

void UnitEvents::deliver_waiting() {
    std::vector<Item> batch;
    {
        std::lock_guard lock(mutex_);
        // The batch is delivered without the lock, so an event raised meanwhile can still be
        // queued. waiting_ is cleared with the swap because its indices point into the list just
        // taken.
        batch.swap(items_);
        waiting_.clear();
    }
    for (const auto& item : batch) {
        deliver(item);
    }
    {
        std::lock_guard lock(mutex_);
        // The check and the clearing of the flag share one lock: an event queued between them
        // would see a delivery under way and be left with nobody to send it.
        if (items_.empty()) {
            delivering_ = false;
            return;
        }
    }
    // Posting the rest frees the thread that queued the event after one batch. The captured handle
    // keeps the queue alive until the posted call runs.
    boost::asio::post(app_.executor(), [self = shared_from_this()] { self->deliver_waiting(); });
}

void UnitEvents::deliver(const Item& item) const {
    // A window that throws must not stop the events of every unit behind this one.
    try {
        if (item.removal) {
            // The page forgets the unit either way; nobody is told when it could not be told.
            (void)app_.emit("unit-removed", Json(item.id));
            return;
        }
        // Checked again at delivery, since the unit may have been removed or destroyed while its
        // view waited.
        if (const auto unit = item.unit.lock(); !unit || unit->removed()) {
            return;
        }
        if (auto sent = app_.emit("unit", item.view); !sent) {
            log::get(log::MANAGER)->warn("could not update the window: {}", sent.error());
        }
    } catch (const std::exception& e) {
        log::get(log::MANAGER)->warn("could not update the window: {}", e.what());
    }
}

}  // namespace detail
}  // namespace kavrel::gui
