// Any JSON the page could send as an action reads into an action or a refusal, never a crash;
// a refusal always says something.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gui/backend/action.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto json = kavrel::gui::Json::parse(bytes, nullptr, false);
    if (json.is_discarded()) {
        return 0;
    }
    const auto action = kavrel::gui::read_action(json);
    if (!action && action.error().empty()) {
        std::abort();
    }
    return 0;
}
