// The page's files, compiled into the executable Brotli-compressed (RFC 7932) and served by the
// window from the app's own origin.
//
//     const Asset* page = find_asset(embedded_assets(), "/index.html");
//     auto html = decompress(page->brotli);             // the file as it was written
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::gui {

struct Asset {
    std::string_view path;  // "/index.html"
    std::span<const std::uint8_t> brotli;
};

// The table the build made from gui/frontend/.
std::span<const Asset> embedded_assets();

// The script the window injects into every page before the page's own scripts run.
std::string_view bridge_script();

// Nothing when the table has no such path.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

// The bytes as they were before compression; the text says why they are no Brotli stream.
std::expected<std::string, std::string> decompress(std::span<const std::uint8_t> brotli);

// The media type the file is served with, by its extension; the page's scripts and style
// sheet are refused without the right one.
std::string_view content_type(std::string_view path);

}  // namespace kavrel::gui
