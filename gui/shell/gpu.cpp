/*
 * Walks the device folder until a render node passes the access check; a folder that is missing or
 * cannot be read counts as no GPU.
 */
#include "gui/shell/gpu.hpp"

#include <system_error>

#include <unistd.h>

namespace kavrel::gui {

bool has_gpu(const std::filesystem::path& devices) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().starts_with("renderD") &&
            access(it->path().c_str(), R_OK | W_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace kavrel::gui
