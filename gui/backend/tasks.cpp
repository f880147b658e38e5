/*
 * Starts tasks whose failures end up as lines in the manager's log, prefixed with the caller's
 * text.
 */
#include "gui/backend/tasks.hpp"

#include <boost/asio/strand.hpp>

#include "client/log.hpp"
#include "client/spawn.hpp"

namespace kavrel::gui {

std::function<void(std::exception_ptr)> log_thrown(std::string what) {
    return [what = std::move(what)](std::exception_ptr thrown) {
        log::get(log::MANAGER)->error("{}: {}", what, thrown_text(std::move(thrown)));
    };
}

void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                    std::string what) {
    // The strand lets the body resume on different threads but never on two at once, even when
    // several run the executor.
    client::spawn_detached(boost::asio::make_strand(executor), std::move(body),
                           [what = std::move(what)](std::string text) {
                               log::get(log::MANAGER)->error("{}: {}", what, text);
                           });
}

}  // namespace kavrel::gui
