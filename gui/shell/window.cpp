// The window module: one GTK window holding one WebKit view with the page, served from the
// app's own scheme, with the bridge script and its two message channels.
#include "gui/shell/window.hpp"

#include "gui/shell/icon.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/common.h>

namespace kavrel::gui {

namespace {

// The script message channels the bridge script posts to.
constexpr const char* INVOKE_CHANNEL = "kavrelInvoke";
constexpr const char* WINDOW_CHANNEL = "kavrelWindow";
// Calls the bridge script's receiver with a batch of events as its argument.
constexpr const char* DELIVER_BODY = "window.__kavrelDeliver(batch);";
// Turns left in the main context at the end for the answers given while the app shut down.
constexpr int FINAL_TURNS = 1000;

// Runs `work` on the window's thread: at once when called there, else when the loop turns.
void on_main_loop(std::function<void()> work) {
    // The callable goes to the heap because this function may return before it runs; the last
    // argument frees it afterwards. The call is immediate only on the thread that owns the default
    // context, which build() makes the window's.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // One run is enough, queued or immediate; G_SOURCE_CONTINUE would run the work again.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Copies the message's string, so that the buffer from JavaScriptCore can be freed here. A message
// that is not a string gives empty text, and the callbacks get that like any other.
std::string message_text(JSCValue* message) {
    if (!jsc_value_is_string(message)) {
        return {};
    }
    char* text = jsc_value_to_string(message);
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}

// Answers one script message with JSON text, from any thread, and lets go of it on the window's.
std::function<void(std::string)> reply_to(JSCValue* message, WebKitScriptMessageReply* reply) {
    // The signal handler is only lent the message and the reply, and the answer may come after it
    // has returned, so the reply and the script context are held by references taken here. Copies
    // of the returned function share these two references and add none.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    // Called exactly once (the executable's responder sees to it), so the references go once.
    return [reply, context](std::string answer) {
        on_main_loop([reply, context, answer = std::move(answer)] {
            JSCValue* value = jsc_value_new_string(context, answer.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
}

// Built, run and destroyed on one thread, in that order: build() makes the GTK and WebKit objects,
// run() loads the page and turns the loop, and the destructor takes them down. Other threads may
// call emit() and quit(), which hand their work to the window's thread through on_main_loop().
// Messages from the page go the other way, through the static handlers to `callbacks_`.
class GtkWebWindow final : public Window {
  public:
    GtkWebWindow(const WindowSetup& setup, WindowCallbacks callbacks)
        : setup_(setup), callbacks_(std::move(callbacks)) {}
    ~GtkWebWindow() override;

    std::expected<void, std::string> build();

    bool emit(std::string event) override;
    void quit(int status) override;
    int run(const std::function<void()>& ready) override;

  private:
    void log(spdlog::level::level_enum level, const std::string& text) const {
        if (callbacks_.log) {
            callbacks_.log(static_cast<int>(level), text);
        }
    }
    bool is_app_address(std::string_view uri) const {
        return uri.starts_with(setup_.app_origin) &&
               (uri.size() == setup_.app_origin.size() || uri[setup_.app_origin.size()] == '/');
    }
    std::expected<void, std::string> build_web_context();
    void build_window();
    void serve(WebKitURISchemeRequest* request);
    void invoke(JSCValue* message, WebKitScriptMessageReply* reply);
    void window_request(JSCValue* message, WebKitScriptMessageReply* reply);
    void deliver_pending();
    void window_gone();
    void connect_signals();

    // What GTK and WebKit call, with the window as `self`; connected in connect_signals() but
    // for the URI schemes, registered with the web context, and the stop signals, with the loop.
    static void on_app_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_command_request(WebKitURISchemeRequest* request, gpointer);
    static gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_window_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
    static void on_automation_close(WebKitAutomationSession*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_stop_signal(gpointer self);
    static void on_events_delivered(GObject* view, GAsyncResult* result, gpointer self);

    const WindowSetup setup_;
    // `log` and `serve` may be left empty and are tested before use; `call` and `window_request`
    // are called without a test, so they must be set.
    const WindowCallbacks callbacks_;

    // The context, the content manager and the loop are references owned here and dropped in the
    // destructor. The window and the view belong to GTK: the view goes with its window, and
    // window_gone() sets both pointers to null, so null means there is no window.
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<guint> signal_sources_;
    // Used only on the window's thread, so it needs no lock. It stays 0 unless quit() sets another
    // value.
    int status_ = 0;

    // Guards the three fields below, which emit() may change from any thread. `scheduled_` is true
    // from the moment a delivery is asked for until it takes the queue. `closed_` never goes back
    // to false, and once it is set emit() turns events away.
    std::mutex mutex_;
    std::vector<std::string> pending_;
    bool scheduled_ = false;
    bool closed_ = false;
};

// The order matters. The signal sources hold `this` and go first; the window goes while `loop_`
// still exists, because window_gone() quits it; the work left in the queue runs next, and only
// then are the references dropped.
GtkWebWindow::~GtkWebWindow() {
    for (const guint source : signal_sources_) {
        g_source_remove(source);
    }
    {
        // The lock must end with this block: destroying the window calls window_gone(), which
        // takes the same mutex.
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    if (window_ != nullptr) {
        gtk_widget_destroy(window_);
    }
    // Work queued by on_main_loop() may hold `this` or the references taken in reply_to(), so it
    // gets its turn here. An iteration that does not block returns false when nothing was ready,
    // which ends the loop early; the count stops sources that are ready again and again from
    // holding up the exit.
    for (int turns = 0; turns < FINAL_TURNS && g_main_context_iteration(nullptr, FALSE); ++turns) {
    }
    if (content_ != nullptr) {
        g_object_unref(content_);
    }
    if (web_context_ != nullptr) {
        g_object_unref(web_context_);
    }
    if (loop_ != nullptr) {
        g_main_loop_unref(loop_);
    }
}

// Queues one event and tells whether it was accepted, not whether the page got it. If three events
// come from another thread before the loop turns, the first sets `scheduled_` and asks for a
// delivery, the other two only join the queue, and deliver_pending() sends all three in one call.
bool GtkWebWindow::emit(std::string event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        pending_.push_back(std::move(event));
        if (std::exchange(scheduled_, true)) {
            return true;
        }
    }
    // This has to be outside the lock: on the window's thread it runs deliver_pending() at once,
    // and that locks the mutex itself.
    on_main_loop([this] { deliver_pending(); });
    return true;
}

void GtkWebWindow::deliver_pending() {
    std::vector<std::string> batch;
    {
        // The queue is taken and the flag cleared under one lock, so no event is stranded: one
        // that comes later finds the flag false and asks for a delivery of its own.
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    // The queue can be empty here because run() and window_gone() clear it without cancelling a
    // delivery already asked for. Without a view the batch is dropped.
    if (batch.empty() || view_ == nullptr) {
        return;
    }
    // One call for all that piled up, so that a burst of events costs the page one wake-up.
    std::string text = "[";
    // The events are joined as they stand: {"a":1} and {"b":2} become [{"a":1},{"b":2}]. Nothing
    // is escaped or checked, so each event must be a complete JSON value for the whole to be a
    // valid array.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        text += i > 0 ? "," : "";
        text += batch[i];
    }
    text += ']';
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // The key is the argument name that DELIVER_BODY uses. The "s" format copies the text, so the
    // local string need not outlive this call.
    g_variant_dict_insert(&arguments, "batch", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(view_, DELIVER_BODY, -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr,
                                                   nullptr, on_events_delivered, this);
}

void GtkWebWindow::quit(int status) {
    // Setting the status on the window's thread, before the loop is told to end, lets run() read
    // it without a lock.
    on_main_loop([this, status] {
        status_ = status;
        g_main_loop_quit(loop_);
    });
}

// Reached through on_destroy() whenever the window is destroyed, by the user, an automation
// session or the destructor. A delivery still queued then finds no events and does nothing, and
// ending the loop lets run() return.
void GtkWebWindow::window_gone() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending_.clear();
    }
    window_ = nullptr;
    view_ = nullptr;
    g_main_loop_quit(loop_);
}

// Answers one request for the app's scheme. There are three cases: no result, when the address is
// outside the app's origin, there is no `serve` callback or it finds no file, ends as "not found";
// an error from the callback ends as "invalid data" with its text; a file goes out with its
// headers.
void GtkWebWindow::serve(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = is_app_address(uri) && callbacks_.serve
                      ? callbacks_.serve(path != nullptr ? path : "/")
                      : std::nullopt;
    if (!served || !*served) {
        GError* error = served ? g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: %s",
                                             std::string(uri).c_str(), served->error().c_str())
                               : g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s",
                                             std::string(uri).c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The file moves to the heap and belongs to the GBytes, whose free function deletes it, so its
    // bytes are not copied again. `file` can still be read below, after the two unrefs, because
    // the response holds the stream and the stream holds the bytes.
    auto* file = new Served(std::move(**served));
    GBytes* data = g_bytes_new_with_free_func(
        file->bytes.data(), file->bytes.size(), [](gpointer p) { delete static_cast<Served*>(p); },
        file);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    g_bytes_unref(data);
    g_object_unref(stream);
    // With headers given, WebKit takes the type from them and refuses a script or style sheet
    // that lacks the right one.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", setup_.policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The callback may keep the answering function and call it later from another thread; reply_to()
// keeps the reply alive until then.
void GtkWebWindow::invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
    // The bridge script sends the JSON text of [command, args]; the executable reads it.
    callbacks_.call(message_text(message), reply_to(message, reply));
}

// Unlike in invoke(), the answer is there when the callback returns, so it is sent before this
// method ends. A raise while the window is active changes nothing, and neither does an urgency
// other than clear or raise.
void GtkWebWindow::window_request(JSCValue* message, WebKitScriptMessageReply* reply) {
    const WindowAnswer answer = callbacks_.window_request(message_text(message));
    if (answer.urgency == Urgency::clear) {
        gtk_window_set_urgency_hint(GTK_WINDOW(window_), FALSE);
    } else if (answer.urgency == Urgency::raise && !gtk_window_is_active(GTK_WINDOW(window_))) {
        // The mark goes again when the window gets focus.
        gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
    }
    reply_to(message, reply)(answer.answer);
}

// Prepares what the view needs before it can be made: storage, the two schemes, the bridge script
// and the message channels. If it fails, what was made so far stays in the fields and the
// destructor frees it.
std::expected<void, std::string> GtkWebWindow::build_web_context() {
    WebKitWebsiteDataManager* data = nullptr;
    if (setup_.data_dir) {
        const auto web_data = setup_.data_dir->string();
        const auto web_cache = setup_.cache_dir ? setup_.cache_dir->string() : std::string();
        // Without a cache folder of the app's, the web view uses its default one.
        data = webkit_website_data_manager_new(
            "base-data-directory", web_data.c_str(), "base-cache-directory",
            setup_.cache_dir ? web_cache.c_str() : nullptr, nullptr);
    } else {
        // The app has said why (it could not use the data folder), in its log and on the page.
        data = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context keeps a reference of its own to the manager.
    g_object_unref(data);
    // One page, loaded once: no memory cache to speak of.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    webkit_web_context_register_uri_scheme(web_context_, setup_.app_scheme.c_str(), on_app_request,
                                           this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, setup_.command_scheme.c_str(),
                                           on_command_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, setup_.app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, setup_.command_scheme.c_str());

    content_ = webkit_user_content_manager_new();
    // Injection at document start puts the bridge in place before the page's own scripts run. Only
    // the top frame gets it, so an embedded frame has no bridge.
    WebKitUserScript* script =
        webkit_user_script_new(setup_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    // The signals for these channels are connected later, in connect_signals(), yet no message can
    // be missed, because run() loads the page after both steps.
    for (const char* channel : {INVOKE_CHANNEL, WINDOW_CHANNEL}) {
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                content_, channel, nullptr)) {
            return std::unexpected(fmt::format("cannot open the page's channel {}", channel));
        }
    }

    // Automation needs two settings that agree: the context must allow it, and build_window() must
    // mark the view as controlled by it.
    if (setup_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
    }
    return {};
}

// Needs the context and the content manager from build_web_context(). Nothing is shown or loaded
// until run().
void GtkWebWindow::build_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, setup_.title.c_str());
    gtk_window_set_role(window, setup_.role.c_str());
    gtk_window_set_default_size(window, setup_.width, setup_.height);
    // GTK reads only the fields named by the hint flag, here the two minimum sizes.
    GdkGeometry minimum{};
    minimum.min_width = setup_.min_width;
    minimum.min_height = setup_.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);

    const Picture icon = draw_icon(setup_.icon_size);
    // The surface borrows the icon's pixels, four bytes each, so a row of 64 pixels takes 256
    // bytes. The pixbuf made from it is a copy, and `icon` has to live only until then. The
    // const_cast serves cairo's signature; nothing is drawn on this surface.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(icon.pixels.data())),
        CAIRO_FORMAT_ARGB32, icon.size, icon.size, icon.size * 4);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, icon.size, icon.size);
    cairo_surface_destroy(surface);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);

    // CSS takes the colours as 0 to 255 but alpha as 0 to 1, so an alpha of 51 is written as 0.2.
    // fmt writes a decimal point whatever the user's locale, as CSS requires.
    const std::string background =
        fmt::format("window {{ background-color: rgba({},{},{},{}); }}", setup_.red, setup_.green,
                    setup_.blue, setup_.alpha / 255.0);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, background.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!setup_.gpu) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // The context, the content manager and the automation mark can be set only while the view is
    // being constructed, which is why g_object_new() is used with all of them.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content_, "settings", settings,
                                         "is-controlled-by-automation",
                                         setup_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    // The view paints its own background over the window's, so it gets the same colour; here all
    // four parts run from 0 to 1.
    const GdkRGBA colour{setup_.red / 255.0, setup_.green / 255.0, setup_.blue / 255.0,
                         setup_.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &colour);

    // The container takes over the view's floating reference, so the view is destroyed with the
    // window and `view_` is never unreferenced by this class.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

void GtkWebWindow::connect_signals() {
    // The part after "::" must be spelled like INVOKE_CHANNEL, and the next one like
    // WINDOW_CHANNEL; if they differ, the page's messages reach no handler.
    g_signal_connect(content_, "script-message-with-reply-received::kavrelInvoke",
                     G_CALLBACK(on_invoke_message), this);
    g_signal_connect(content_, "script-message-with-reply-received::kavrelWindow",
                     G_CALLBACK(on_window_message), this);
    if (setup_.automation) {
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started),
                         this);
    }
    // Only the app's own pages, and no second window.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // A script may not close the window ("close" is left unanswered); a WebDriver ending its
    // session does, in on_automation_close().
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

void GtkWebWindow::on_app_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkWebWindow*>(self)->serve(request);
}

// The command scheme is registered, but every request to it ends in this error; commands come in
// through on_invoke_message().
void GtkWebWindow::on_command_request(WebKitURISchemeRequest* request, gpointer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                                        "the command channel takes no requests");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

gboolean GtkWebWindow::on_invoke_message(WebKitUserContentManager*, JSCValue* message,
                                         WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<GtkWebWindow*>(self)->invoke(message, reply);
    // TRUE tells WebKit that the message is handled and that the reply is given through `reply`,
    // now or later.
    return TRUE;
}

gboolean GtkWebWindow::on_window_message(WebKitUserContentManager*, JSCValue* message,
                                         WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<GtkWebWindow*>(self)->window_request(message, reply);
    return TRUE;
}

void GtkWebWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                         gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kavrel");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session drives the one window there is, and ends the app with it.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
    g_signal_connect(session, "will-close", G_CALLBACK(on_automation_close), self);
}

// Hands the session the view that is already there instead of making one.
WebKitWebView* GtkWebWindow::on_automation_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkWebWindow*>(self)->view_;
}

// Destroying the window leads through on_destroy() to window_gone(), which ends the loop. The
// check covers a window that has already been closed.
void GtkWebWindow::on_automation_close(WebKitAutomationSession*, gpointer self) {
    auto* window = static_cast<GtkWebWindow*>(self);
    if (window->window_ != nullptr) {
        gtk_widget_destroy(window->window_);
    }
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
    // FALSE leaves responses to WebKit's default handling. It also has to come before the cast
    // below, which fits only decisions about navigations and new windows.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        static_cast<GtkWebWindow*>(self)->is_app_address(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        // A request for a new window ends here even when its address is the app's own, as does a
        // navigation to any other address.
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// Only the end of a load matters here. It comes again after a reload, so the load events are then
// sent again.
void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) {
        auto* window = static_cast<GtkWebWindow*>(self);
        window->log(spdlog::level::debug,
                    fmt::format("page loaded: {}", webkit_web_view_get_uri(view)));
        // The page's scripts have run by now, and with them its subscriptions.
        for (const auto& event : window->setup_.load_events) {
            // This handler runs on the window's thread, so emit() delivers at once, and the events
            // reach the page in their order in `load_events`.
            window->emit(event);
        }
    }
}

gboolean GtkWebWindow::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    // FALSE lets GTK go on with its own focus handling, which passes the focus to the view.
    return FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
    static_cast<GtkWebWindow*>(self)->window_gone();
}

// GLib calls this from the main loop and not inside the signal handler itself, so it may use the
// window and the loop freely.
gboolean GtkWebWindow::on_stop_signal(gpointer self) {
    auto* window = static_cast<GtkWebWindow*>(self);
    window->status_ = 0;
    g_main_loop_quit(window->loop_);
    // The source must stay alive, because the destructor removes it by its id.
    return G_SOURCE_CONTINUE;
}

// Completes the call made in deliver_pending(). A failure is only logged: the batch has left the
// queue by then and is not sent again.
void GtkWebWindow::on_events_delivered(GObject* view, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (error != nullptr) {
        // Before the page has loaded there is nobody to hear the event.
        static_cast<GtkWebWindow*>(self)->log(
            spdlog::level::debug,
            fmt::format("an event did not reach the page: {}", error->message));
        g_error_free(error);
    }
    if (value != nullptr) {
        g_object_unref(value);
    }
}

// Must succeed before run() is called. After a failure the object can only be destroyed, and the
// destructor copes with fields that are still null.
std::expected<void, std::string> GtkWebWindow::build() {
    // GTK derives the window's class name from the program name, so the name is set before GTK
    // starts.
    g_set_prgname("kavrel");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(fmt::format("cannot open the display {}",
                                           display != nullptr ? display : "(DISPLAY is not set)"));
    }
    // Work handed over from other threads must wait for this thread's loop, never run on the
    // thread that hands it over.
    g_main_context_acquire(g_main_context_default());
    // Made before the window and its signals, since window_gone() and quit() use the loop without
    // a null check.
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (auto built = build_web_context(); !built) {
        return built;
    }
    build_window();
    connect_signals();
    return {};
}

// Returns when the window is gone, quit() is called or a stop signal comes. `ready` runs on this
// thread after the load has been started but before the loop turns, so work it hands over from
// other threads waits for the loop.
int GtkWebWindow::run(const std::function<void()>& ready) {
    // Ctrl-C or a polite stop ends the app as closing the window does.
    for (const int signal : {SIGINT, SIGTERM}) {
        signal_sources_.push_back(g_unix_signal_add(signal, on_stop_signal, this));
    }
    webkit_web_view_load_uri(view_, setup_.start_address.c_str());
    gtk_widget_show_all(window_);
    ready();
    // If `ready` led to the window's destruction, window_gone() has already quit a loop that was
    // not running yet. Starting it now would wait for an end that has passed.
    if (window_ != nullptr) {
        g_main_loop_run(loop_);
    }
    {
        // The loop may have ended with the window still open, so the queue is closed here too;
        // later calls of emit() return false.
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending_.clear();
    }
    return status_;
}

}  // namespace

}  // namespace kavrel::gui

// C linkage and default visibility export the function under its plain name. The caller owns the
// window it gets and may delete it through the base class, whose destructor is virtual. It must be
// called on the thread that will run and destroy the window, because build() ties the main context
// to that thread.
extern "C" __attribute__((visibility("default"))) kavrel::gui::Window* kavrel_open_window(
    const kavrel::gui::WindowSetup& setup, kavrel::gui::WindowCallbacks callbacks,
    std::string& error) {
    auto window = std::make_unique<kavrel::gui::GtkWebWindow>(setup, std::move(callbacks));
    // On failure the caller gets null and the reason in `error`, and the half-built window is
    // destroyed here. On success `error` is left as it was.
    if (auto built = window->build(); !built) {
        error = built.error();
        return nullptr;
    }
    return window.release();
}
