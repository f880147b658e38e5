#include "gui/shell/host.hpp"

#include <utility>

#include "client/log.hpp"
#include "gui/shell/main_loop.hpp"

namespace kavrel::gui {

namespace {

// Calls the bridge script's receiver with the batch as its argument.
constexpr const char* DELIVER_BODY = "window.__kavrelDeliver(batch);";

}  // namespace

void on_main_loop(std::function<void()> work) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

WindowHost::WindowHost(std::optional<std::filesystem::path> log_dir, std::function<void(int)> quit)
    : log_dir_(std::move(log_dir)), quit_(std::move(quit)) {}

std::expected<void, std::string> WindowHost::emit(std::string_view event, const Json& payload) {
    // Encoded here, on the caller's thread; text that is not UTF-8 cannot cross into the page
    // and is replaced rather than losing the whole event.
    std::string entry = "[";
    entry += Json(event).dump(-1, ' ', false, Json::error_handler_t::replace);
    entry += ',';
    entry += payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    entry += ']';
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return std::unexpected("the window is closed");
        }
        pending_.push_back(std::move(entry));
        schedule = !std::exchange(scheduled_, true);
    }
    if (schedule) {
        // The host lives as long as the app's handles; the loop drains before it goes.
        on_main_loop([this] { deliver_pending(); });
    }
    return {};
}

std::optional<std::filesystem::path> WindowHost::log_dir() const {
    if (log_dir_) {
        std::error_code ignored;
        std::filesystem::create_directories(*log_dir_, ignored);
    }
    return log_dir_;
}

void WindowHost::exit(int status) {
    on_main_loop([this, status] { quit_(status); });
}

void WindowHost::attach(WebKitWebView* view) {
    view_ = view;
}

void WindowHost::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
    view_ = nullptr;
}

void WindowHost::deliver_pending() {
    std::vector<std::string> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    if (batch.empty() || view_ == nullptr) {
        return;
    }
    std::string text = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += batch[i];
    }
    text += ']';
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "batch", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(
        view_, DELIVER_BODY, -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            if (error != nullptr) {
                // Before the page has loaded there is nobody to hear the event.
                log::get("kavrel")->debug("an event did not reach the page: {}", error->message);
                g_error_free(error);
            }
            if (value != nullptr) {
                g_object_unref(value);
            }
        },
        nullptr);
}

}  // namespace kavrel::gui
