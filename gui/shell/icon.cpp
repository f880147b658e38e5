/*
 * Draws the icon with cairo, hands out its pixels and writes them as a PNG. draw_icon paints the
 * tile, the ring and the dot in that order, then copies the surface into a Picture with tightly
 * packed rows. rgba and write_png work from that Picture, which owns its pixels and needs no cairo
 * object to stay alive.
 */
#include "gui/shell/icon.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numbers>

#include <cairo.h>

namespace kavrel::gui {

namespace {

struct Colour {
    double r, g, b;
};

// Splits 0xRRGGBB into cairo's range of 0 to 1: 0x282e35 has red 0x28, which is 40 and becomes 40
// / 255, about 0.157.
constexpr Colour hex(std::uint32_t rgb) {
    return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0};
}

constexpr Colour TILE = hex(0x282e35);
constexpr Colour DOT = hex(0xe6eaee);
// Clockwise from the top, as the page's brand ring: pink, green, blue, sand, red.
constexpr std::array<Colour, 5> RING = {hex(0xec74ae), hex(0x5fc47d), hex(0x55a2ec), hex(0xd9c08c),
                                        hex(0xe8584f)};
// Each segment takes 18 % of the turn and leaves a 2 % gap before the next.
constexpr double SEGMENT = 0.18;
// Five steps of 0.20 make the full turn, so this value and the number of colours in RING must
// change together.
constexpr double STEP = 0.20;

// The y axis points down, so rising angles run clockwise: top right, bottom right, bottom left,
// top left. cairo joins each arc to the one before with a straight edge.
void rounded_square(cairo_t* cr, double size, double radius) {
    constexpr double quarter = std::numbers::pi / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, size - radius, radius, radius, -quarter, 0);
    cairo_arc(cr, size - radius, size - radius, radius, 0, quarter);
    cairo_arc(cr, radius, size - radius, radius, quarter, 2 * quarter);
    cairo_arc(cr, radius, radius, radius, 2 * quarter, 3 * quarter);
    cairo_close_path(cr);
}

}  // namespace

// Undoes the premultiplying with rounding: 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128.
// Alpha 0 is answered apart, as it would divide by zero. Both x and y must lie in 0 to size - 1;
// at() checks only the combined index.
std::uint32_t Picture::rgba(int x, int y) const {
    const std::uint32_t argb = pixels.at(static_cast<std::size_t>(y * size + x));
    const std::uint32_t alpha = argb >> 24;
    const auto undo = [alpha](std::uint32_t premultiplied) {
        return alpha == 0 ? 0u : std::min(255u, (premultiplied * 255 + alpha / 2) / alpha);
    };
    return undo((argb >> 16) & 0xff) << 24 | undo((argb >> 8) & 0xff) << 16 |
           undo(argb & 0xff) << 8 | alpha;
}

Picture draw_icon(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double s = size;

    rounded_square(cr, s, s * 0.22);
    cairo_set_source_rgb(cr, TILE.r, TILE.g, TILE.b);
    cairo_fill(cr);

    const double centre = s / 2;
    const double radius = s * 0.30;
    // The line is centred on the radius, so the ring spans 0.23 to 0.37 of the size: 7.36 to 11.84
    // pixels from the centre at size 32.
    cairo_set_line_width(cr, s * 0.14);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    const double turn = 2 * std::numbers::pi;
    const double top = -std::numbers::pi / 2;
    for (std::size_t i = 0; i < RING.size(); ++i) {
        const double start = top + turn * STEP * static_cast<double>(i);
        cairo_new_sub_path(cr);
        cairo_arc(cr, centre, centre, radius, start, start + turn * SEGMENT);
        cairo_set_source_rgb(cr, RING[i].r, RING[i].g, RING[i].b);
        cairo_stroke(cr);
    }

    // The last stroke emptied the path, so no line leads into the dot.
    cairo_arc(cr, centre, centre, s * 0.09, 0, turn);
    cairo_set_source_rgb(cr, DOT.r, DOT.g, DOT.b);
    cairo_fill(cr);
    cairo_destroy(cr);

    // Pending drawing must reach the surface's memory before the pixels are read directly.
    cairo_surface_flush(surface);
    Picture picture{.size = size, .pixels = {}};
    picture.pixels.reserve(static_cast<std::size_t>(size * size));
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < size; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        picture.pixels.insert(picture.pixels.end(), row, row + size);
    }
    cairo_surface_destroy(surface);
    return picture;
}

std::expected<void, std::string> write_png(const Picture& picture,
                                           const std::filesystem::path& path) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, picture.size);
    // cairo uses this buffer in place, so it must outlive the surface; its rows are spaced by
    // cairo's stride, not packed as in the Picture.
    std::vector<unsigned char> data(static_cast<std::size_t>(stride * picture.size));
    for (int y = 0; y < picture.size; ++y) {
        std::memcpy(data.data() + y * stride, picture.pixels.data() + y * picture.size,
                    static_cast<std::size_t>(picture.size) * 4);
    }
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        data.data(), CAIRO_FORMAT_ARGB32, picture.size, picture.size, stride);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        return std::unexpected(cairo_status_to_string(status));
    }
    return {};
}

}  // namespace kavrel::gui
