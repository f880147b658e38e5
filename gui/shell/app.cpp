#include "gui/shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/log.hpp"
#include "gui/shell/host.hpp"
#include "gui/shell/main_loop.hpp"
#include "gui/shell/paths.hpp"
#include "gui/shell/runtime.hpp"

namespace kavrel::gui {

namespace {

// The script message channels the bridge script posts to.
constexpr const char* INVOKE_CHANNEL = "kavrelInvoke";
constexpr const char* WINDOW_CHANNEL = "kavrelWindow";

// Set by WebKitWebDriver for the browser it starts; nobody else may drive the window.
constexpr const char* DRIVER_VARIABLE = "WEBKIT_INSPECTOR_SERVER";

// Turns left in the main context at exit for the answers that tasks gave as they were destroyed.
constexpr int FINAL_TURNS = 1000;

std::shared_ptr<spdlog::logger> logger() {
    return log::get("kavrel");
}

// The answer as the bridge script reads it: [true, result] or [false, "error text"].
std::string envelope(const Outcome& outcome) {
    constexpr auto replace = Json::error_handler_t::replace;
    if (outcome) {
        return "[true," + outcome->dump(-1, ' ', false, replace) + "]";
    }
    return "[false," + Json(outcome.error()).dump(-1, ' ', false, replace) + "]";
}

// Answers one script message on the window's thread and lets go of it.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

// A Responder bound to one script message; it may answer from any thread.
Responder responder_for(std::string command, JSCValue* message, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    // The Responder delivers exactly once, so the references are dropped exactly once.
    return Responder(std::move(command), [reply, context](Outcome outcome) {
        on_main_loop(
            [reply, context, text = envelope(outcome)] { send_reply(reply, context, text); });
    });
}

std::string message_text(JSCValue* message) {
    if (!jsc_value_is_string(message)) {
        return {};
    }
    char* text = jsc_value_to_string(message);
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}

bool is_app_address(std::string_view uri) {
    return uri.starts_with(APP_ORIGIN) &&
           (uri.size() == APP_ORIGIN.size() || uri[APP_ORIGIN.size()] == '/');
}

}  // namespace

struct App::Impl {
    AppContext context;
    SetupHook setup;
    bool automation = false;

    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GMainLoop* loop = nullptr;
    std::vector<guint> signal_sources;
    int status = 0;

    std::shared_ptr<WindowHost> host;
    std::unique_ptr<AppRuntime> runtime;
    Dispatcher table;

    ~Impl();
    std::expected<void, std::string> build_web_context();
    void build_window();
    void quit(int with_status);
    void window_gone();
    void serve(WebKitURISchemeRequest* request);
    void invoke(JSCValue* message, WebKitScriptMessageReply* reply);
    void window_request(JSCValue* message, WebKitScriptMessageReply* reply);
};

App::Impl::~Impl() {
    for (const guint source : signal_sources) {
        g_source_remove(source);
    }
    if (host) {
        host->close();
    }
    if (window != nullptr) {
        gtk_widget_destroy(window);
    }
    if (runtime) {
        runtime->stop();
    }
    // The services go before the runtime that their tasks are queued on, and the tasks still
    // queued are destroyed with it: every call they held is answered with an error on the way.
    table = nullptr;
    runtime.reset();
    for (int turns = 0; turns < FINAL_TURNS && g_main_context_iteration(nullptr, FALSE); ++turns) {
    }
    if (content != nullptr) {
        g_object_unref(content);
    }
    if (web_context != nullptr) {
        g_object_unref(web_context);
    }
    if (loop != nullptr) {
        g_main_loop_unref(loop);
    }
}

void App::Impl::quit(int with_status) {
    status = with_status;
    if (loop != nullptr) {
        g_main_loop_quit(loop);
    }
}

void App::Impl::window_gone() {
    host->close();
    window = nullptr;
    view = nullptr;
    if (loop != nullptr) {
        g_main_loop_quit(loop);
    }
}

void App::Impl::serve(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") {
        path = fmt::format("/{}", context.window.start_page);
    }
    const Asset* asset = is_app_address(uri) ? find_asset(context.assets, path) : nullptr;
    if (asset == nullptr) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s",
                                    std::string(uri).c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto bytes = decompress(asset->brotli);
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: %s", path.c_str(),
                                    bytes.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(bytes->size());
    auto* owned = new std::string(std::move(*bytes));
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const std::string type(content_type(path));
    const std::string policy(context.policy);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void App::Impl::invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
    Json call = Json::parse(message_text(message), nullptr, false);
    if (!call.is_array() || call.size() != 2 || !call[0].is_string()) {
        responder_for("", message, reply).reject("the page sent a call that is no command");
        return;
    }
    std::string name = call[0].get<std::string>();
    const Responder responder = responder_for(name, message, reply);
    dispatch(table, name, std::move(call[1]), responder);
}

void App::Impl::window_request(JSCValue* message, WebKitScriptMessageReply* reply) {
    const Json request = Json::parse(message_text(message), nullptr, false);
    const Responder responder = responder_for("requestAttention", message, reply);
    if (!request.is_array() || request.size() != 2 || request[0] != "requestAttention") {
        responder.reject("the page asked the window for something it does not offer");
        return;
    }
    const Json& kind = request[1];
    if (kind.is_null()) {
        if (window != nullptr) {
            gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
        }
    } else if (kind == "critical" || kind == "informational") {
        // The desktop knows one kind of urgency; the mark goes again when the window gets focus.
        if (window != nullptr && !gtk_window_is_active(GTK_WINDOW(window))) {
            gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
        }
    } else {
        responder.reject(fmt::format("unknown kind of attention: {}", kind.dump()));
        return;
    }
    responder.resolve(nullptr);
}

std::expected<void, std::string> App::Impl::build_web_context() {
    WebKitWebsiteDataManager* data = nullptr;
    const auto data_dir = data_folder();
    const auto cache_dir = cache_folder();
    if (data_dir && cache_dir) {
        const auto web_data = (*data_dir / "webview").string();
        const auto web_cache = (*cache_dir / "webview").string();
        data = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                               "base-cache-directory", web_cache.c_str(), nullptr);
    } else {
        logger()->warn("no per-user data folder (HOME is not set): settings last until exit");
        data = webkit_website_data_manager_new_ephemeral();
    }
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One page, loaded once: no memory cache to speak of.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string app_scheme(APP_SCHEME);
    const std::string command_scheme(COMMAND_SCHEME);
    webkit_web_context_register_uri_scheme(
        web_context, app_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<Impl*>(self)->serve(request);
        },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context, command_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                                                "the command channel takes no requests");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
        },
        nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, command_scheme.c_str());

    content = webkit_user_content_manager_new();
    const std::string bridge(bridge_script());
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    for (const char* channel : {INVOKE_CHANNEL, WINDOW_CHANNEL}) {
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                content, channel, nullptr)) {
            return std::unexpected(fmt::format("cannot open the page's channel {}", channel));
        }
    }
    g_signal_connect(content, "script-message-with-reply-received::kavrelInvoke",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         static_cast<Impl*>(self)->invoke(message, reply);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(content, "script-message-with-reply-received::kavrelWindow",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         static_cast<Impl*>(self)->window_request(message, reply);
                         return TRUE;
                     }),
                     this);

    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(
            web_context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                auto* impl = static_cast<Impl*>(self);
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "kavrel");
                webkit_application_info_set_version(info, 0, 1, 1);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                                     return static_cast<Impl*>(self)->view;
                                 }),
                                 impl);
            }),
            this);
    }
    return {};
}

void App::Impl::build_window() {
    const WindowSpec& spec = context.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window);
    const std::string title(spec.title);
    const std::string label(spec.label);
    gtk_window_set_title(gtk_window, title.c_str());
    gtk_window_set_role(gtk_window, label.c_str());
    gtk_window_set_default_size(gtk_window, spec.width, spec.height);
    GdkGeometry minimum{};
    minimum.min_width = spec.min_width;
    minimum.min_height = spec.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &minimum, GDK_HINT_MIN_SIZE);

    const Picture& icon = context.window_icon;
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(icon.pixels.data())),
        CAIRO_FORMAT_ARGB32, icon.size, icon.size, icon.size * 4);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, icon.size, icon.size);
    cairo_surface_destroy(surface);
    gtk_window_set_icon(gtk_window, pixbuf);
    g_object_unref(pixbuf);

    const std::string background = fmt::format("window {{ background-color: rgba({},{},{},{}); }}",
                                               spec.red, spec.green, spec.blue, spec.alpha / 255.0);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, background.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
        "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    const GdkRGBA colour{spec.red / 255.0, spec.green / 255.0, spec.blue / 255.0,
                         spec.alpha / 255.0};
    webkit_web_view_set_background_color(view, &colour);

    // Only the app's own pages, and no second window.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                             return FALSE;
                         }
                         auto* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(
                             webkit_navigation_action_get_request(action));
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             uri != nullptr && is_app_address(uri)) {
                             webkit_policy_decision_use(decision);
                         } else {
                             webkit_policy_decision_ignore(decision);
                         }
                         return TRUE;
                     }),
                     nullptr);
    // A script may not close the window; a WebDriver ending its session may.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         if (impl->automation && impl->window != nullptr) {
                             gtk_widget_destroy(impl->window);
                         }
                     }),
                     this);

    g_signal_connect(window, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<Impl*>(self)->window_gone();
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    host->attach(view);
}

std::expected<std::unique_ptr<App>, std::string> App::build(AppContext context, SetupHook setup) {
    const std::string program(context.identity.product_name);
    g_set_prgname("kavrel");
    g_set_application_name(program.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(fmt::format("cannot open the display {}",
                                           display != nullptr ? display : "(DISPLAY is not set)"));
    }
    // Work handed over from other threads must wait for this thread's loop, never run on the
    // thread that hands it over.
    g_main_context_acquire(g_main_context_default());

    auto impl = std::make_unique<Impl>();
    impl->context = std::move(context);
    impl->setup = std::move(setup);
    const char* driver = std::getenv(DRIVER_VARIABLE);
    impl->automation = driver != nullptr && *driver != '\0';
    impl->loop = g_main_loop_new(nullptr, FALSE);
    Impl* raw = impl.get();
    impl->host =
        std::make_shared<WindowHost>(log_folder(), [raw](int status) { raw->quit(status); });
    if (auto built = impl->build_web_context(); !built) {
        return std::unexpected(built.error());
    }
    impl->build_window();
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    impl->runtime = std::make_unique<AppRuntime>(std::min(cores, 4u), 4);
    return std::unique_ptr<App>(new App(std::move(impl)));
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() = default;

int App::run() {
    Impl& app = *impl_;
    webkit_web_view_load_uri(app.view, page_address(app.context.window.start_page).c_str());
    gtk_widget_show_all(app.window);

    const AppHandle handle(app.host, app.runtime->executor(), app.runtime->blocking());
    try {
        app.table = app.setup(handle);
    } catch (const std::exception& e) {
        logger()->error("setting up the app failed: {}", e.what());
    }
    for (const int signal : {SIGINT, SIGTERM}) {
        app.signal_sources.push_back(g_unix_signal_add(
            signal,
            [](gpointer self) -> gboolean {
                static_cast<Impl*>(self)->quit(0);
                return G_SOURCE_CONTINUE;
            },
            &app));
    }
    if (app.window != nullptr) {
        g_main_loop_run(app.loop);
    }
    return app.status;
}

}  // namespace kavrel::gui
