// Any reply text goes through every reader of the Wi-Fi module client without a crash, and a
// name file written by the client reads back as the name and sample it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/text.hpp"
#include "client/xpico.hpp"

namespace xpico = kavrel::client::xpico;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // What the module sent is never quoted raw.
    const auto acts_on_terminal = [](char32_t c, char32_t) {
        return kavrel::client::drives_terminal(c);
    };
    if (const auto doc = xpico::parse_xml(bytes);
        !doc && kavrel::client::find_char(doc.error().message(), acts_on_terminal)) {
        std::abort();
    }
    if (const auto checked = xpico::check_document(bytes, "/export/status");
        !checked && kavrel::client::find_char(checked.error().message(), acts_on_terminal)) {
        std::abort();
    } else if (checked) {
        // A document shown as sent holds no control but its own layout, in any encoding: in
        // ISO-8859-1 the bytes 0x80 to 0x9F are the C1 controls, and US-ASCII has no byte above
        // 0x7F.
        const auto shown = checked->bytes();
        const auto encoding = checked->encoding();
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto b = static_cast<unsigned char>(shown[i]);
            const bool line_end = b == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n';
            if ((b < 0x20 && b != '\t' && b != '\n' && !line_end) || b == 0x7F ||
                (encoding == "ISO-8859-1" && b >= 0x80 && b <= 0x9F) ||
                (encoding == "US-ASCII" && b >= 0x80)) {
                std::abort();
            }
        }
        const auto acted_on = [](char32_t c, char32_t next) {
            return c != '\t' && c != '\n' && !(c == '\r' && next == '\n') &&
                   kavrel::client::drives_terminal(c);
        };
        if (encoding == "UTF-8" && (kavrel::client::lossy_utf8(shown) != shown ||
                                    kavrel::client::find_char(shown, acted_on))) {
            std::abort();
        }
    }

    const auto text = kavrel::client::lossy_utf8(bytes);
    (void)xpico::read_device_config(text);
    (void)xpico::read_module_status(text);
    (void)xpico::read_station_status(text);
    (void)xpico::read_access_point_config(text);
    (void)xpico::read_wlan_profiles(text);
    (void)xpico::read_scan_results(text);
    (void)xpico::clean_build_date(text);
    (void)xpico::parse_channel(text);
    (void)xpico::parse_rssi(text);
    (void)xpico::record_secrets(text);
    if (kavrel::client::char_count(xpico::page_text(text)) > 201) {
        std::abort();
    }

    // The XML reader turns CR into LF and stops at NUL; names from the module have neither.
    std::string name;
    for (const char c : text) {
        if (c != '\r' && c != '\0') {
            name += c;
        }
    }
    const auto half =
        kavrel::client::first_chars(name, kavrel::client::char_count(name) / 2).size();
    const xpico::DeviceConfig written{name.substr(0, half), name.substr(half)};
    const auto read = xpico::read_device_config(xpico::name_file(written));
    if (!read || read->name != kavrel::client::trim_white_space(written.name) ||
        read->delay_unit != kavrel::client::trim_white_space(written.delay_unit)) {
        std::abort();
    }
    return 0;
}
