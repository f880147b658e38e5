#include "gui/shell/app.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "client/log.hpp"
#include "gui/backend/json_read.hpp"
#include "gui/backend/private_folder.hpp"
#include "gui/backend/runtime.hpp"
#include "gui/shell/attention.hpp"
#include "gui/shell/gpu.hpp"
#include "gui/shell/paths.hpp"
#include "gui/shell/window.hpp"

// The window module's bytes, linked in by window_module.S.
extern "C" const unsigned char kavrel_window_module[];
extern "C" const unsigned char kavrel_window_module_end[];

namespace kavrel::gui {

namespace {

// Set by WebKitWebDriver for the browser it starts; nobody else may drive the window.
constexpr const char* DRIVER_VARIABLE = "WEBKIT_INSPECTOR_SERVER";
// What the page hears when its storage is not kept; the payload says why, in words for the user.
constexpr std::string_view STORAGE_EVENT = "storage-lost";
// How many threads Mesa's software rasteriser (llvmpipe) draws with; 0 draws on the caller's.
constexpr const char* SOFTWARE_GL_THREADS_VARIABLE = "LP_NUM_THREADS";

// The window module is kept inside the executable, so that a copy of the app is one file, and
// loaded from memory when the app opens.
std::expected<OpenWindow, std::string> load_window_module() {
    const int fd = memfd_create("kavrel-window", MFD_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(fmt::format("cannot load the window: {}", std::strerror(errno)));
    }
    const unsigned char* at = kavrel_window_module;
    while (at < kavrel_window_module_end) {
        const ssize_t written =
            write(fd, at, static_cast<std::size_t>(kavrel_window_module_end - at));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            const int failure = errno;
            close(fd);
            return std::unexpected(
                fmt::format("cannot load the window: {}", std::strerror(failure)));
        }
        at += written;
    }
    void* module = dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    close(fd);
    if (module == nullptr) {
        return std::unexpected(fmt::format("cannot load the window: {}", dlerror()));
    }
    // Never closed: GTK cannot be unloaded.
    auto* open = reinterpret_cast<OpenWindow>(dlsym(module, OPEN_WINDOW_SYMBOL));
    if (open == nullptr) {
        return std::unexpected("cannot load the window: no entry in the module");
    }
    return open;
}

// The window side of the app handle.
class WindowHost : public AppHost {
  public:
    WindowHost(Window* window, std::optional<std::filesystem::path> log_dir)
        : window_(window), log_dir_(std::move(log_dir)) {}

    std::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
        // Encoded on the caller's thread; the window's thread only passes the text on.
        std::string text = fmt::format("[{},{}]", json_text(Json(event)), json_text(payload));
        std::lock_guard lock(mutex_);
        if (window_ == nullptr || !window_->emit(std::move(text))) {
            return std::unexpected("the window is closed");
        }
        return {};
    }

    std::optional<std::filesystem::path> log_dir() const override {
        // Made again should it have gone since the start.
        if (log_dir_) {
            make_private_folder(*log_dir_);
        }
        return log_dir_;
    }

    void exit(int status) override {
        std::lock_guard lock(mutex_);
        if (window_ != nullptr) {
            window_->quit(status);
        }
    }

    // The window is going: nothing reaches it from now on.
    void close() {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
    }

  private:
    std::mutex mutex_;
    Window* window_;
    const std::optional<std::filesystem::path> log_dir_;
};

}  // namespace

struct App::Impl {
    AppContext context;
    SetupHook setup;
    std::unique_ptr<Window> window;
    std::shared_ptr<WindowHost> host;
    std::unique_ptr<AppRuntime> runtime;
    Dispatcher table;

    ~Impl() {
        if (host) {
            host->close();
        }
        if (runtime) {
            runtime->stop();
        }
        // The services go before the runtime their tasks are queued on; the tasks still queued
        // are destroyed with it, and every call they held is answered with an error on the way,
        // through the window, which goes last.
        table = nullptr;
        runtime.reset();
        window.reset();
    }

    std::optional<std::expected<Served, std::string>> serve(const std::string& path) const {
        const std::string file =
            path.empty() || path == "/" ? fmt::format("/{}", context.window.start_page) : path;
        const Asset* asset = find_asset(context.assets, file);
        if (asset == nullptr) {
            return std::nullopt;
        }
        auto bytes = decompress(asset->brotli);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        return Served{.content_type = std::string(content_type(file)), .bytes = std::move(*bytes)};
    }

    // On the window's thread, once per call of the page.
    void call(const std::string& text, std::function<void(std::string)> reply) const {
        handle_message(table, text, std::move(reply));
    }
};

std::expected<std::unique_ptr<App>, std::string> App::build(AppContext context, SetupHook setup) {
    // Where Mesa's software rasteriser draws the page (a GPU whose driver it cannot use), it
    // wakes one thread per core for every frame by default. The page changes about once a second,
    // in small parts: waking the threads costs more than they gain, and an idle app should cost
    // next to nothing. The web process inherits the variable; a value the user set stays, and GPU
    // drivers do not read it. Set before the window exists, while this is the app's one thread.
    setenv(SOFTWARE_GL_THREADS_VARIABLE, "0", 0);
    const auto open = load_window_module();
    if (!open) {
        return std::unexpected(open.error());
    }
    log::get(log::APP)->debug("window module loaded");
    auto impl = std::make_unique<Impl>();
    impl->context = std::move(context);
    impl->setup = std::move(setup);

    const AppContext& c = impl->context;
    const AppFolders folders = prepare_app_folders();
    std::vector<std::string> load_events;
    if (folders.storage_lost) {
        load_events.push_back(fmt::format("[{},{}]", json_text(Json(STORAGE_EVENT)),
                                          json_text(Json(*folders.storage_lost))));
    }
    const char* driver = std::getenv(DRIVER_VARIABLE);
    const WindowSetup window_setup{
        .title = std::string(c.window.title),
        .role = std::string(c.window.label),
        .width = c.window.width,
        .height = c.window.height,
        .min_width = c.window.min_width,
        .min_height = c.window.min_height,
        .red = c.window.red,
        .green = c.window.green,
        .blue = c.window.blue,
        .alpha = c.window.alpha,
        .icon_size = c.window_icon_size,
        .app_scheme = std::string(APP_SCHEME),
        .app_origin = std::string(APP_ORIGIN),
        .command_scheme = std::string(COMMAND_SCHEME),
        .start_address = page_address(c.window.start_page),
        .bridge_script = std::string(bridge_script()),
        .policy = std::string(c.policy),
        .data_dir = folders.web_data,
        .cache_dir = folders.web_cache,
        .load_events = std::move(load_events),
        .automation = driver != nullptr && *driver != '\0',
        .gpu = has_gpu(),
    };
    Impl* self = impl.get();
    WindowCallbacks callbacks{
        .serve = [self](const std::string& path) { return self->serve(path); },
        .call = [self](std::string text,
                       std::function<void(std::string)> reply) { self->call(text, reply); },
        .window_request = [](const std::string& text) { return answer_window_request(text); },
        .log =
            [](int level, const std::string& text) {
                log::get(log::APP)->log(static_cast<spdlog::level::level_enum>(level), "{}", text);
            },
    };
    std::string error;
    impl->window.reset((*open)(window_setup, std::move(callbacks), error));
    if (!impl->window) {
        return std::unexpected(error);
    }
    impl->host = std::make_shared<WindowHost>(impl->window.get(), folders.log);
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    impl->runtime = std::make_unique<AppRuntime>(std::min(cores, 4u), 4);
    return std::unique_ptr<App>(new App(std::move(impl)));
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() = default;

int App::run() {
    Impl& app = *impl_;
    log::get(log::APP)->debug("window built");
    return app.window->run([&app] {
        const AppHandle handle(app.host, app.runtime->executor(), app.runtime->blocking());
        try {
            app.table = app.setup(handle);
        } catch (const std::exception& e) {
            log::get(log::APP)->error("setting up the app failed: {}", e.what());
        }
    });
}

}  // namespace kavrel::gui
