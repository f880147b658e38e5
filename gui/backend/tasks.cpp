#include "gui/backend/tasks.hpp"

#include <boost/asio/strand.hpp>

#include "client/log.hpp"

namespace kavrel::gui {

std::string thrown_text(std::exception_ptr thrown) {
    if (!thrown) {
        return "nothing";
    }
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

std::function<void(std::exception_ptr)> log_thrown(std::string what) {
    return [what = std::move(what)](std::exception_ptr thrown) {
        static const auto logger = log::get("kavrel::manager");
        logger->error("{}: {}", what, thrown_text(std::move(thrown)));
    };
}

void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                    std::string what) {
    boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(body),
                          [log = log_thrown(std::move(what))](std::exception_ptr thrown) {
                              if (thrown) {
                                  log(std::move(thrown));
                              }
                          });
}

}  // namespace kavrel::gui
