// Whether this machine has a GPU the window could draw with.
#pragma once

#include <filesystem>

namespace kavrel::gui {

// True when `devices` holds a render node ("renderD128", ...) that this process may open for
// reading and writing: the device WebKitGTK would draw with. Without one the page is drawn by
// the processor, in software OpenGL.
bool has_gpu(const std::filesystem::path& devices = "/dev/dri");

}  // namespace kavrel::gui
