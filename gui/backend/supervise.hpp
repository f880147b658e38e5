// The supervision of one unit: connect, follow the session, reconnect, for as long as the unit
// is in the manager.
//
//     attempt:  connecting -> connect --failed--------------------------> offline, wait, again
//                                     \-> online -> session loop -> ended -> offline, wait, again
//
// While a session is up its loop turns every state change into a "unit" event, keeps signal
// reports coming from a linked receiver or repeater, asks for the link MAC whenever the unit
// says it is linked, and once per session reads a real unit's name from its Wi-Fi module. The
// requests it wants sent go out from small tasks of their own: the loop never waits for a reply.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gui/backend/manager.hpp"

namespace kavrel::gui {

// The body of a unit's supervising task; it never returns. It runs as an abortable task: the
// manager stops it when the unit is removed.
boost::asio::awaitable<void> supervise(AppHandle app, std::shared_ptr<Unit> unit,
                                       std::shared_ptr<const ManagerOptions> options);

// The loop of one session, inside the supervising task; returns why the session ended.
boost::asio::awaitable<std::string> run_session(AppHandle app, std::shared_ptr<Unit> unit,
                                                std::shared_ptr<const client::Session> session,
                                                std::shared_ptr<const ManagerOptions> options);

// Reads the unit's name from its Wi-Fi module and shows it; a failure leaves the name unknown.
boost::asio::awaitable<void> fetch_name(std::shared_ptr<Unit> unit,
                                        std::shared_ptr<const ManagerOptions> options);

}  // namespace kavrel::gui
