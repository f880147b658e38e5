/*
 * Turns records already fetched from a unit's Wi-Fi module into printable text; each function
 * returns its text and leaves the output to the caller. A missing value becomes a mark, a word or
 * a blank cell first, and padding comes last, on the finished cell text. The status lines share
 * one label column and the scan table one row format, which keeps header and rows in line. No
 * state is kept between calls, so they may come in any order.
 */
#include "cli/wifi_text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "client/text.hpp"
#include "client/xpico/records.hpp"

namespace kavrel::cli::wifi_text {

namespace {

// Has to stay above the longest label: "own access point" has 16 characters, which leaves two
// blanks before its value.
constexpr std::size_t LABEL_WIDTH = 18;

// The columns of the scan table: name, BSSID, channel, RSSI.
constexpr std::size_t SSID_WIDTH = 32;
// These widths are minimums, as padding never cuts: a longer cell pushes the rest of its row to
// the right.
constexpr std::size_t BSSID_WIDTH = 18;
constexpr std::size_t CHANNEL_WIDTH = 4;
constexpr std::size_t RSSI_WIDTH = 6;

// Where a network that reports no signal sorts.
constexpr std::int32_t NO_RSSI = -200;

// One line of the status text. The value is neither padded nor escaped here, so the caller has to
// pass it ready to print.
std::string labelled(std::string_view label, std::string_view value) {
    return fmt::format("{}{}\n", pad_right(label, LABEL_WIDTH), value);
}

// What the module reports is printed with its control characters escaped: a nearby
// network's name, say, is anybody's to choose.
std::string or_unknown(const std::optional<std::string>& value) {
    // "?" stands for an absent value only; a value that is present but empty prints as nothing.
    return value ? client::printable(*value) : std::string("?");
}

// Three outcomes: an absent flag must not read as "hidden", which would be a claim about the
// module.
std::string_view visibility_text(std::optional<bool> visible) {
    if (!visible) {
        return "visibility unknown";
    }
    return *visible ? "visible" : "hidden";
}

// Tests for the absent answer before looking at the answer itself, so an undecided state is never
// shown as open.
std::string security_text(const client::xpico::AccessPointConfig& ap) {
    const auto secured = ap.secured();
    if (!secured) {
        return "security unknown";
    }
    if (!*secured) {
        return "open, no password";
    }
    return fmt::format("{} password", client::printable(*ap.suite));
}

// Blank instead of the "?" of or_unknown: scan_line pads the empty string to a full column, so the
// cells after it stay in place.
template <typename T>
std::string number_or_blank(const std::optional<T>& value) {
    return value ? fmt::format("{}", *value) : std::string();
}

// Used for the header as well as the rows. The flags come last and unpadded, so their length
// cannot disturb another column.
std::string scan_line(std::string_view ssid, std::string_view bssid, std::string_view channel,
                      std::string_view rssi, std::string_view flags) {
    return fmt::format("{} {} {} {}  {}\n", pad_right(ssid, SSID_WIDTH),
                       pad_right(bssid, BSSID_WIDTH), pad_left(channel, CHANNEL_WIDTH),
                       pad_left(rssi, RSSI_WIDTH), flags);
}

}  // namespace

// Has to stay acceptable to the setup-file reader, which refuses unknown keys, so a key renamed
// there must be renamed here too. The limit of 4 is written out in the text, while status takes it
// from MAX_NETWORKS. The pass phrase and `open` are alternatives, which is why one of them is
// commented out.
const std::string_view TEMPLATE =
    "# Wi-Fi settings for KAVREL PRO units, for `kavrel wifi apply FILE UNIT...` (or `--all`).\n"
    "# This file holds passwords in plain text: keep it somewhere private.\n"
    "\n"
    "# Networks each unit may join, at most 4. They replace the unit's saved networks.\n"
    "# While a unit is not connected, its Wi-Fi module looks for each of these in turn and joins\n"
    "# the first one it finds. There is no priority order. The module is 2.4 GHz only.\n"
    "# Leave out every [[network]] to keep the saved networks and only change [access_point].\n"
    "\n"
    "[[network]]\n"
    "ssid = \"Venue Wi-Fi\"\n"
    "passphrase = \"stage lock tip\"\n"
    "# security = \"wpa2\"       # wpa2 (the default), wpa or none\n"
    "# encryption = \"ccmp\"     # ccmp (the default for wpa2), tkip (the default for wpa) or "
    "both\n"
    "\n"
    "[[network]]\n"
    "ssid = \"Office\"\n"
    "passphrase = \"desk gate cloud\"\n"
    "\n"
    "# Optional: each unit's own access point (the one it serves at 192.168.0.1).\n"
    "# Units ship with it open. A password takes effect at once, before the restart.\n"
    "# If you lose the password, you can only reach a unit through a saved network.\n"
    "[access_point]\n"
    "passphrase = \"amber fox run\"   # WPA2, 8 to 63 characters\n"
    "# open = true                  # instead: remove the password again\n";

// Counts characters and not bytes, so a name with multi-byte characters still fills its column.
// The comparison comes before the subtraction because the sizes are unsigned and would wrap for a
// longer text.
std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const auto count = client::char_count(text);
    if (count < width) {
        out.append(width - count, ' ');
    }
    return out;
}

// Same counting as pad_right, with the blanks in front so that numbers align at their last digit:
// "-40" at width 6 gets three.
std::string pad_left(std::string_view text, std::size_t width) {
    const auto count = client::char_count(text);
    std::string out(count < width ? width - count : 0, ' ');
    out += text;
    return out;
}

std::string status(const client::wifi::WifiOverview& overview) {
    const auto& ap = overview.access_point;
    std::string out = labelled("module firmware", or_unknown(overview.status.build_date));
    out += labelled("own access point",
                    fmt::format("SSID {} on channel {} ({}, {})", or_unknown(ap.ssid),
                                or_unknown(overview.status.channel), visibility_text(ap.visible),
                                security_text(ap)));
    const auto& station = overview.station;
    out +=
        labelled("client link", fmt::format("{} to {} ({})", or_unknown(station.connection_state),
                                            or_unknown(station.ssid), or_unknown(station.bssid)));
    // An empty list is spelled out as "none", since the other form would print an empty name list
    // before its count.
    if (overview.networks.empty()) {
        out += labelled("saved networks", "none");
    } else {
        out += labelled("saved networks",
                        fmt::format("{} ({} of {})",
                                    client::listed_names(overview.networks, client::Listed::Plain),
                                    overview.networks.size(), client::xpico::MAX_NETWORKS));
    }
    return out;
}

// Sorts pointers into the caller's span, so the records are neither copied nor reordered; the
// pointers are not used after the call returns.
std::string scan_table(std::span<const client::xpico::ScannedNetwork> networks) {
    std::vector<const client::xpico::ScannedNetwork*> sorted;
    for (const auto& network : networks) {
        sorted.push_back(&network);
    }
    // Signals are negative numbers, so the larger one is the stronger: -70, none, -40 comes out as
    // -40, -70, none. The strict comparison gives false for equal values, which the sort requires
    // and which lets it keep their order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return a->rssi.value_or(NO_RSSI) > b->rssi.value_or(NO_RSSI);
    });
    std::string out = scan_line("SSID", "BSSID", "ch", "rssi", "flags");
    for (const auto* network : sorted) {
        // Escaping comes before padding, because an escaped name can be longer than the raw one
        // and the width has to be measured on what is printed.
        out += scan_line(client::printable(network->ssid), client::printable(network->bssid),
                         number_or_blank(network->channel), number_or_blank(network->rssi),
                         client::printable(network->flags));
    }
    return out;
}

// Names the state that was asked for; the module does not show it until it restarts, hence the
// reminder.
std::string visibility(bool visible) {
    return fmt::format("SSID {} (takes effect after the module restarts: `kavrel wifi reboot`)",
                       visible ? "visible" : "hidden");
}

}  // namespace kavrel::cli::wifi_text
