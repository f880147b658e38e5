// Every address control_addr accepts prints as text that control_addr reads as the same
// endpoint, so a unit id always leads back to its unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto ep = kavrel::client::control_addr(text);
    if (!ep) {
        return 0;
    }
    const auto printed = kavrel::client::to_string(*ep);
    const auto again = kavrel::client::control_addr(printed);
    if (!again || *again != *ep) {
        std::abort();
    }
    if (kavrel::client::to_string(*again) != printed) {
        std::abort();
    }
    return 0;
}
