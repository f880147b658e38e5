// The app's icon: a dark rounded square carrying the five transmitter colours as a ring of
// segments around a centre dot, drawn at any size (32 x 32 for the window, larger for the
// desktop's launcher).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::gui {

struct Picture {
    int size = 0;
    // Row by row, each pixel one native-endian 32-bit word: alpha in the top byte, then red,
    // green and blue, each premultiplied by alpha (cairo's ARGB32, which the window takes as is).
    std::vector<std::uint32_t> pixels;

    // The colour of one pixel as 0xRRGGBBAA, alpha undone.
    std::uint32_t rgba(int x, int y) const;
};

Picture draw_icon(int size);

std::expected<void, std::string> write_png(const Picture& picture,
                                           const std::filesystem::path& path);

}  // namespace kavrel::gui
