// The seam between the executable and the window module: the one part of the app that uses GTK
// and WebKitGTK, built as a shared object of its own and loaded only when the app opens, so
// that the command line never pays for loading them.
//
// Both sides are built together from this header; only plain data, standard library types and
// virtual calls cross it. The module knows nothing of JSON, tasks or the back end: the
// executable answers the page's calls and hands it events as JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::gui {

struct WindowSetup {
    std::string title;
    std::string role;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0xff;
    int icon_size = 0;
    std::string app_scheme;      // "kavrel": the page's own
    std::string app_origin;      // "kavrel://app": every address the window may show starts so
    std::string command_scheme;  // registered to hold the name; answers nothing
    std::string start_address;   // "kavrel://app/index.html"
    std::string bridge_script;   // injected before the page's own scripts
    std::string policy;          // the Content-Security-Policy header of every page file
    // The web view's own folders; without a data folder the page's storage lasts until exit.
    std::optional<std::filesystem::path> data_dir, cache_dir;
    // Events that every page gets once it has loaded, as the JSON text of [name, payload]: what
    // the page must hear however often it is loaded, and only after it has begun to listen.
    std::vector<std::string> load_events;
    bool automation = false;  // a WebDriver started us and may drive the window
    // Without a GPU the page is drawn without compositing: the processor then paints only what
    // changed, where compositing in software OpenGL redraws the whole window every frame.
    bool gpu = true;
};

// A page file as the window serves it.
struct Served {
    std::string content_type;
    std::string bytes;
};

// What the window does with its urgency mark for a request of the page's window channel.
enum class Urgency { unchanged, raise, clear };

// A request of the window channel read: the mark's change and the JSON text of [true, null] or
// [false, "error text"] that answers the page.
struct WindowAnswer {
    Urgency urgency = Urgency::unchanged;
    std::string answer;
};

struct WindowCallbacks {
    // The page file at this path of the app's origin ("/index.html"); nothing when there is
    // none, or the text of why it cannot be read.
    std::function<std::optional<std::expected<Served, std::string>>(const std::string& path)> serve;
    // A call of the page, as the JSON text of [command, args] that the bridge script sends,
    // and the one way to answer it, from any thread, with the JSON text of [true, result] or
    // [false, "error text"].
    std::function<void(std::string call, std::function<void(std::string answer)> reply)> call;
    // A request of the page's window channel, as the JSON text the bridge script sends.
    std::function<WindowAnswer(const std::string& request)> window_request;
    // A line for the app's log: spdlog's level number and the text.
    std::function<void(int level, const std::string& text)> log;
};

class Window {
  public:
    virtual ~Window() = default;
    // Any thread: one event for the page as the JSON text of [name, payload]; events reach the
    // page in the order they were handed over. False once the window is gone.
    virtual bool emit(std::string event) = 0;
    // Any thread: ends the event loop with this status.
    virtual void quit(int status) = 0;
    // Window's thread: shows the window and loads the page, calls `ready`, then runs the event
    // loop until the window closes or `quit`; the exit status.
    virtual int run(const std::function<void()>& ready) = 0;
};

// The module's one entry: opens the display and builds the window; nothing, with the reason in
// `error`, when it cannot.
using OpenWindow = Window* (*)(const WindowSetup& setup, WindowCallbacks callbacks,
                               std::string& error);
inline constexpr const char* OPEN_WINDOW_SYMBOL = "kavrel_open_window";

}  // namespace kavrel::gui
