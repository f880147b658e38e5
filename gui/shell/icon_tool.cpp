// Writes the app icon as a PNG file at the build, for the desktop's launcher:
//   kavrel-icon SIZE FILE
#include <cstdio>
#include <cstdlib>

#include "gui/shell/icon.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: kavrel-icon SIZE FILE\n", stderr);
        return 2;
    }
    const int size = std::atoi(argv[1]);
    if (size < 16 || size > 1024) {
        std::fputs("kavrel-icon: SIZE must be 16 to 1024\n", stderr);
        return 2;
    }
    if (auto written = kavrel::gui::write_png(kavrel::gui::draw_icon(size), argv[2]); !written) {
        std::fprintf(stderr, "kavrel-icon: %s: %s\n", argv[2], written.error().c_str());
        return 1;
    }
    return 0;
}
