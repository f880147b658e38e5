// The back end's registry of units: one supervised Unit per control address, looked up by the
// page's commands, shown to the page as "unit" and "unit-removed" events.
//
//     auto manager = std::make_shared<Manager>(app);
//     const auto id = manager->add(*client::control_addr("192.168.1.20"), false, {}, {});
//     ... "unit" events follow as the unit is reached and changes ...
//     manager->remove(id);
//
// Locks guard plain data for short sections only: none is held across a wait or while the
// window takes an event. The unit map's lock comes before a unit's own; a unit's own locks are
// never held together. The demo slot is the one lock a task holds across waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/channel/async_mutex.hpp"
#include "client/channel/task.hpp"
#include "client/discovery.hpp"
#include "client/session.hpp"
#include "client/sim.hpp"
#include "client/xpico.hpp"
#include "gui/backend/action.hpp"
#include "gui/backend/app_handle.hpp"
#include "gui/backend/view.hpp"

namespace kavrel::gui {

using client::Duration;

// Finds units on the network; discovery::discover unless a test puts another search here.
using Discover =
    std::function<boost::asio::awaitable<client::Result<std::vector<client::DiscoveredDevice>>>(
        client::DiscoveryOptions)>;

// The times and seams of the back end; tests shorten the one and fill the other.
struct ManagerOptions {
    // Declared so that this is no aggregate (see SimOptions).
    ManagerOptions();

    // Every connection attempt: 5 s to connect, 3 s per reply, a battery query after 5 s of
    // quiet, the end after 15 s without a byte.
    client::SessionOptions session;
    // Between a failed attempt or an ended session and the next attempt; it never grows.
    Duration retry_wait = std::chrono::seconds(3);
    // The session loop's tick, and the age at which a linked receiver's signal report is stale.
    Duration tick = std::chrono::seconds(6);
    // The name fetch's limit for the module's answer.
    Duration name_timeout = std::chrono::seconds(4);
    // How long linking waits for the receivers.
    Duration link_timeout = std::chrono::seconds(60);
    // How long the Wi-Fi section waits for a module's overview, all of its reads together.
    Duration wifi_status_limit = std::chrono::seconds(10);
    // Every Wi-Fi module client the back end makes.
    client::xpico::XpicoOptions xpico;
    Discover discover;
    // Where the demo's simulated units and their modules listen; the port 0 lets the system
    // choose one per listener.
    client::Endpoint demo_bind;
    client::sim::SimOptions demo_sim;
};

// The only changes a Meta goes through.
namespace change {
struct AttemptStarted {};
struct Connected {};
struct ConnectionFailed {
    std::string error;
};
struct SessionEnded {
    std::string reason;
};
struct Named {
    std::string name;
};
}  // namespace change
using MetaChange = std::variant<change::AttemptStarted, change::Connected, change::ConnectionFailed,
                                change::SessionEnded, change::Named>;

namespace detail {
class UnitEvents;
}

// One supervised unit. Shared among the map, its supervising task, its name fetch and any
// command that looked it up; it lives until the last of them lets go.
class Unit {
  public:
    const std::string& id() const { return id_; }
    // The address the user sees: the IP alone on the control port, else the id.
    const std::string& address() const { return address_; }
    const client::Endpoint& addr() const { return addr_; }
    // The Wi-Fi module's web address when it is not port 80 of the unit's own IP.
    const std::optional<client::Endpoint>& web() const { return web_; }
    bool demo() const { return demo_; }

    // The unit's current view for the page.
    Json view() const;
    // A client of the unit's Wi-Fi module, or the text of why none can be made.
    std::expected<client::xpico::XpicoClient, std::string> xpico() const;

    Meta meta() const;
    void set_meta(const MetaChange& change);
    std::shared_ptr<const client::Session> session() const;
    // Puts the supervision's session in (or takes it out, with null).
    void set_session(std::shared_ptr<const client::Session> session);
    // Removed from the manager: nothing about the unit reaches the page any more.
    bool removed() const { return removed_.load(std::memory_order_acquire); }

    // Not for use outside the manager; public for make_shared.
    struct Init {
        std::string id;
        std::string address;
        client::Endpoint addr;
        std::optional<client::Endpoint> web;
        std::optional<std::string> name;
        bool demo = false;
        std::shared_ptr<detail::UnitEvents> events;
        std::shared_ptr<const ManagerOptions> options;
    };
    explicit Unit(Init init);

  private:
    friend class Manager;

    const std::string id_;
    const std::string address_;
    const client::Endpoint addr_;
    const std::optional<client::Endpoint> web_;
    const bool demo_;
    const std::shared_ptr<detail::UnitEvents> events_;
    const std::shared_ptr<const ManagerOptions> options_;

    mutable std::shared_mutex session_mutex_;
    std::shared_ptr<const client::Session> session_;
    mutable std::mutex last_mutex_;
    mutable std::optional<Snapshot> last_;  // refreshed by every view built while online
    mutable std::mutex meta_mutex_;
    Meta meta_;
    std::mutex task_mutex_;
    std::optional<client::TaskHandle> task_;
    std::atomic<bool> removed_{false};
};

// A search adds units only while the board holds fewer than this many, however many searches
// there were. Real systems have a few dozen units and the page is built for a few hundred;
// thousands of answers come from a fault or from a host answering for addresses that are no
// units, and would each cost a supervision, a strip on the board and a connection attempt every
// few seconds. Units added by address are the user's own and always added, but they fill the
// board too: the page adds every remembered address again at each start.
inline constexpr std::size_t MOST_FOUND = 512;

// What one search found: how many units answered (known units included), and how many new ones
// were left out for the board holding MOST_FOUND units.
struct FindOutcome {
    std::size_t answered = 0;
    std::size_t left_out = 0;
};
Json to_json(const FindOutcome& outcome);

// One receiver's outcome of linking.
struct LinkOutcome {
    std::string id;
    bool linked = false;
};
Json to_json(const LinkOutcome& outcome);

class Manager {
  public:
    explicit Manager(AppHandle app, ManagerOptions options = {});
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    // Stops every supervision. The demo's simulator, if any, is dropped with the manager.
    ~Manager();

    const AppHandle& app() const { return app_; }
    const ManagerOptions& options() const { return *options_; }

    // Puts a unit under supervision, or finds the one already there; returns its id. A unit
    // already there keeps its own name, web address and demo flag.
    std::string add(const client::Endpoint& addr, bool demo, std::optional<client::Endpoint> web,
                    std::optional<std::string> name);
    // The same, but a unit not there yet is added only while fewer than `most` units are; its id,
    // or nothing when it was left out.
    std::optional<std::string> admit(const client::Endpoint& addr, bool demo,
                                     std::optional<client::Endpoint> web,
                                     std::optional<std::string> name,
                                     std::optional<std::size_t> most);
    // The page's add_unit: the unit at `address` (an IP address, with or without a port, with
    // white space around it) under supervision; its id.
    std::expected<std::string, std::string> add_unit(const std::string& address);
    // Stops supervising the unit and tells the page; an unknown id does nothing.
    void remove(const std::string& id);
    std::expected<std::shared_ptr<Unit>, std::string> unit(const std::string& id) const;
    // The unit's current session, or why there is none.
    std::expected<std::shared_ptr<const client::Session>, std::string> session(
        const std::string& id) const;
    // Every unit's view, in id order.
    Json views() const;
    // Sends the unit's current view to the page as event "unit".
    static void emit(const std::shared_ptr<Unit>& unit);

    // The page's commands on units (action.cpp, linking.cpp, find_rename.cpp, demo.cpp).
    boost::asio::awaitable<std::expected<void, std::string>> apply(std::string id, Action action);
    boost::asio::awaitable<std::expected<std::vector<LinkOutcome>, std::string>> link(
        std::string tx, std::vector<std::string> receivers);
    boost::asio::awaitable<std::expected<FindOutcome, std::string>> find(double seconds);
    boost::asio::awaitable<std::expected<void, std::string>> rename(std::string id,
                                                                    std::string name);
    boost::asio::awaitable<std::expected<void, std::string>> start_demo();
    boost::asio::awaitable<void> stop_demo();

  private:
    // The ids of every demo unit, in id order.
    std::vector<std::string> demo_ids() const;

    AppHandle app_;
    std::shared_ptr<const ManagerOptions> options_;
    std::shared_ptr<detail::UnitEvents> events_;
    mutable std::mutex units_mutex_;
    std::map<std::string, std::shared_ptr<Unit>> units_;
    client::AsyncMutex<std::optional<client::sim::Simulator>> demo_;
    std::atomic<bool> searching_{false};  // a find runs
};

namespace detail {

// The page's unit events, handed to the window in the order they were made, with no lock held
// while the window takes one. So a "unit" event made before a unit was removed reaches the page
// before its "unit-removed", and one made after is dropped: it would bring a removed unit back
// to the board.
//
// The page only ever shows a unit's latest view: a newer view of a unit whose view still waits
// takes the waiting one's place, so that however slow the window, at most one view per unit
// waits (beside the removals), and a unit keeps the place of its first waiting view. Whoever
// makes an event while nobody delivers hands the window what waits at that moment; what comes
// meanwhile goes out from the app's loop in a turn of its own, so that no unit's session is held
// delivering the events of the others.
class UnitEvents : public std::enable_shared_from_this<UnitEvents> {
  public:
    explicit UnitEvents(AppHandle app) : app_(std::move(app)) {}

    // Event "unit" with `view`, unless the unit has been removed by the time its turn comes.
    void unit(std::shared_ptr<const Unit> unit, Json view);
    // Event "unit-removed" with the id.
    void removed(std::string id);

  private:
    // A waiting event does not keep its unit alive: a unit holds its events, so a turn that never
    // comes (the app stopping) would otherwise keep both for good. A unit gone is a unit removed.
    struct Item {
        std::weak_ptr<const Unit> unit;
        bool removal = false;  // "unit-removed" with `id`
        std::string id;
        Json view;
    };
    // Called by the one deliverer: hands the window what waits now.
    void deliver_waiting();
    void deliver(const Item& item) const;

    AppHandle app_;
    std::mutex mutex_;
    std::vector<Item> items_;
    // Where each unit's waiting view is in items_. Keyed by the unit itself, not its id: a unit
    // added again after a removal is another unit, and its view goes after the removal. Owner
    // order, since a unit gone may leave its address to a new one while its view still waits.
    std::map<std::weak_ptr<const Unit>, std::size_t, std::owner_less<>> waiting_;
    // Items wait only while this is set: someone delivers, or a turn of delivering is posted.
    bool delivering_ = false;
};

}  // namespace detail
}  // namespace kavrel::gui
