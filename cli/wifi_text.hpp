// The texts the single-unit `wifi` subcommands print: the module overview, the table of
// scanned networks, the setup-file example and the confirmation of a visibility change.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "client/xpico/reads.hpp"
#include "client/xpico/wifi.hpp"

namespace kavrel::cli::wifi_text {

// The commented example of the setup file, ending with a line end.
extern const std::string_view TEMPLATE;

// The four lines of `wifi status`, each with its line end.
std::string status(const client::wifi::WifiOverview& overview);

// The header and one line per network, strongest first (no RSSI counts as -200; equal ones
// keep the module's order), each with its line end.
std::string scan_table(std::span<const client::xpico::ScannedNetwork> networks);

// The line of `wifi ssid-visible`, without its line end.
std::string visibility(bool visible);

// The text padded with blanks to `width` characters, on the right or on the left; a longer
// text is left whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace kavrel::cli::wifi_text
