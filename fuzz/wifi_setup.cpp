// Any text goes through the Wi-Fi setup-file reader without a crash, and a file it accepts is a
// plan the apply accepts too, but for a name listed twice (that check is the apply's own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser/values.hpp"
#include "cli/wifi_setup.hpp"

// Inputs as long as the largest file the reader takes, not the fuzzer's 4 KiB: some faults need
// length (a key of some hundred thousand parts). A -max_len given on the command line still rules.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args(*argv, *argv + *argc);
    for (int i = 1; i < *argc; ++i) {
        if (std::string_view((*argv)[i]).starts_with("-max_len=")) {
            return 0;
        }
    }
    static std::string max_len = "-max_len=" + std::to_string(kavrel::cli::SETUP_FILE_LIMIT);
    args.insert(args.begin() + 1, max_len.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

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
