// Any text goes through the Wi-Fi setup-file reader without a crash, and a file it accepts is a
// plan the apply accepts too, but for a name listed twice (that check is the apply's own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/parser/values.hpp"
#include "cli/wifi_setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The file reader refuses anything else before the TOML reader sees it.
    if (!kavrel::cli::is_utf8(text)) {
        return 0;
    }
    const auto plan = kavrel::cli::read_text(text, "wifi.toml");
    if (!plan) {
        (void)plan.error().to_string();
        return 0;
    }
    if (plan->reboot || plan->add || plan->forget) {
        std::abort();
    }
    if (const auto valid = plan->validate();
        !valid && valid.error().message().find(" is listed twice") == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
