// The fixed description of the desktop app that the window needs before it can open: identity,
// the one window, the page's security policy, the icon and the page's files.
//
//     AppContext context = build_context(embedded_assets());
//     ... context.window.title, context.policy, find_asset(context.assets, "/index.html") ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gui/shell/assets.hpp"

namespace kavrel::gui {

struct Identity {
    std::string_view product_name = "Kavrel Pro Configurator";
    std::string_view identifier = "app.kavrel.control";
    std::string_view version;  // the build's, as `kavrel --version` prints it
    std::string_view description = "Desktop app for Borvane KAVREL PRO wireless audio units";
    std::string_view package_name = "kavrel-gui";
};

struct WindowConfig {
    std::string_view label = "main";
    std::string_view start_page = "index.html";
    std::string_view title = "Kavrel Pro Configurator by Sarnoth Ltd \u2014 www.sarnoth.example";
    int width = 1360;
    int height = 860;
    int min_width = 980;
    int min_height = 620;
    // The page's own background, so that nothing flashes white while it loads.
    std::uint8_t red = 0x1d, green = 0x22, blue = 0x27, alpha = 0xff;
};

// The page is served from kavrel://app/; nothing else may be shown in the window.
inline constexpr std::string_view APP_SCHEME = "kavrel";
inline constexpr std::string_view APP_ORIGIN = "kavrel://app";
// The command channel's own scheme. The page's calls travel as script messages, which no
// policy governs; the scheme is registered only to hold the name, and answers nothing.
inline constexpr std::string_view COMMAND_SCHEME = "kavrel-ipc";

// Scripts and every other resource only from the app itself and its command channel; style
// attributes, which the page's scripts write, allowed; images also as inline data.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self' kavrel-ipc:; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

struct AppContext {
    Identity identity;
    WindowConfig window;
    std::string_view policy = CONTENT_SECURITY_POLICY;
    // The window icon's size in pixels; the window draws it (gui/shell/icon.hpp) as it opens.
    int window_icon_size = 32;
    std::span<const Asset> assets;
};

AppContext build_context(std::span<const Asset> assets);

// The address of a page file inside the window: "kavrel://app/index.html".
std::string page_address(std::string_view file);

}  // namespace kavrel::gui
