// The real window, page and bridge with a command table of the test's own, so that the window
// layer's paths that the app's commands will take can be driven from a WebDriver now: answers
// from other threads and in the order they finish, dropped answers, events pushed from a worker
// thread, the log folder.
//
//   echo {…}                      -> the arguments as they came
//   later {"ms": n, "value": v}   -> v, answered from a task after n ms
//   fail {"text": t}              -> fails with t
//   odd_text                      -> a result and, in events, text that is not UTF-8
//   drop                          -> a task that ends without answering
//   emit {"count": n}             -> n events "tick" from a worker thread, then the count
//   log_dir                       -> the app's log folder
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gui/shell/app.hpp"
#include "gui/shell/app_log.hpp"

namespace {

using namespace kavrel::gui;

Dispatcher probe_table(const AppHandle& app) {
    return [app](std::string_view name, Json args, Responder reply) {
        if (name == "echo") {
            reply.answer(Json(std::move(args)));
        } else if (name == "later") {
            auto timer = std::make_shared<boost::asio::steady_timer>(
                app.executor(), std::chrono::milliseconds(args.value("ms", 0)));
            timer->async_wait([timer, reply, value = args.value("value", Json())](auto) {
                reply.answer(Json(value));
            });
        } else if (name == "fail") {
            reply.reject(args.value("text", std::string("failed")));
        } else if (name == "odd_text") {
            (void)app.emit("odd", Json{{"name", "bad \xff byte"}});
            reply.answer(Json(Json{{"name", "bad \xff byte"}}));
        } else if (name == "drop") {
            boost::asio::post(app.executor(), [reply] {});
        } else if (name == "emit") {
            const int count = args.value("count", 1);
            std::thread([app, reply, count] {
                for (int i = 0; i < count; ++i) {
                    // Keys in an order no sorting would give.
                    Json payload;
                    payload["z"] = "last written first";
                    payload["n"] = i;
                    payload["a"] = Json{{"y", 1}, {"b", 2}};
                    if (auto sent = app.emit("tick", payload); !sent) {
                        reply.reject(sent.error());
                        return;
                    }
                }
                reply.answer(Json(count));
            }).detach();
        } else if (name == "log_dir") {
            const auto dir = app.log_dir();
            reply.answer(dir ? Json(dir->string()) : Json());
        } else {
            return false;
        }
        return true;
    };
}

}  // namespace

int main() {
    install_app_logging();
    auto app = App::build(build_context(embedded_assets()), probe_table);
    if (!app) {
        std::fprintf(stderr, "error while starting the probe: %s\n", app.error().c_str());
        return 101;
    }
    return (*app)->run();
}
