// The connection context: the global settings every connection to a unit needs. Built once per
// run and only read afterwards, so any number of tasks may use it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/error.hpp"
#include "client/session.hpp"
#include "client/xpico.hpp"
#include "proto/version.hpp"

namespace kavrel::cli {

struct Ctx {
    std::string xpico_user;
    std::string xpico_password;
    std::uint16_t http_port = 80;
    std::optional<proto::Dialect> dialect;
    // An executor for one of many tasks that run side by side, one unit each: tasks given
    // different ones run on different threads. Empty: they share the caller's.
    std::function<boost::asio::any_io_executor()> spread;

    // The session settings of every unit connection the command line makes.
    client::SessionOptions session_options() const;

    // Opens a session with the unit at `target` ("IP" or "IP:PORT", control port 10001 when
    // omitted). Failures of the connection come wrapped in "connecting to {address}". Whoever
    // connects to the unit again and again shares one log of unrecognised bytes among its
    // sessions.
    boost::asio::awaitable<Result<client::Session>> connect(
        std::string_view target,
        std::shared_ptr<client::UnrecognisedLog> unrecognised = nullptr) const;

    // A client of the Wi-Fi module of the unit at `target`, always on http_port: a port in the
    // target is the unit's control port, not the module's. Sends nothing.
    Result<client::xpico::XpicoClient> xpico(std::string_view target) const;
};

// The unit's control address, or the error that says the text is none.
Result<client::Endpoint> unit_addr(std::string_view target);

}  // namespace kavrel::cli
