// Whatever parse_hex accepts, hex writes back as text that parse_hex reads as the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bytes = kavrel::client::parse_hex(text);
    if (!bytes) {
        return 0;
    }
    const auto again = kavrel::client::parse_hex(kavrel::client::hex(*bytes));
    if (!again || *again != *bytes) {
        std::abort();
    }
    return 0;
}
