// Any JSON the page could send as a Wi-Fi plan reads into a plan or a refusal, never a crash. A
// plan that is given passes the module client's own check, and a fault of the reader is made of
// its fixed words alone (and a key), so no value the page sent can come back in it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gui/backend/wifi_plan.hpp"

namespace {

constexpr std::array<std::string_view, 8> KINDS{
    "null",     "a boolean",  "an integer", "a floating-point number",
    "a string", "a sequence", "a map",      "binary data"};
constexpr std::array<std::string_view, 5> EXPECTED{"a string", "a boolean", "a sequence",
                                                   "struct NetworkInput", "struct WifiPlanInput"};
constexpr std::array<std::string_view, 2> FIELD_LISTS{
    "`, expected one of `networks`, `add`, `forget`, `apPassphrase`, `apOpen`, `apSsid`, "
    "`restart`",
    "`, expected one of `ssid`, `passphrase`, `open`"};
constexpr std::array<std::string_view, 2> LENGTHS{", expected fewer elements in array",
                                                  ", expected struct NetworkInput with 3 elements"};

bool fixed_words(std::string_view fault) {
    if (fault == "missing field `ssid`") {
        return true;
    }
    if (fault.starts_with("unknown field `")) {
        for (const auto list : FIELD_LISTS) {
            if (fault.ends_with(list)) {
                return true;
            }
        }
        return false;
    }
    if (fault.starts_with("invalid length ")) {
        auto rest = fault.substr(15);
        const auto digits = rest.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(digits);
        for (const auto tail : LENGTHS) {
            if (rest == tail) {
                return true;
            }
        }
        return false;
    }
    for (const auto kind : KINDS) {
        for (const auto expected : EXPECTED) {
            if (fault ==
                "invalid type: " + std::string(kind) + ", expected " + std::string(expected)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto json = kavrel::gui::Json::parse(bytes, nullptr, false);
    if (json.is_discarded()) {
        return 0;
    }
    const auto input = kavrel::gui::read_plan_input(json);
    if (!input) {
        if (!fixed_words(input.error())) {
            std::abort();
        }
        return 0;
    }
    const auto plan = input->plan();
    if (!plan) {
        if (plan.error().empty()) {
            std::abort();
        }
        return 0;
    }
    if (!plan->validate()) {
        std::abort();
    }
    return 0;
}
