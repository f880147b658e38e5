/*
 * Builds and checks the XML record bodies that change the Wi-Fi module's saved networks and its
 * access point, and blanks out pass phrases in text. config_record is the main path: it checks the
 * network list and the access-point change, joins their group texts and closes the record, and
 * returns a text only when all checks pass. The header is not part of any body built here.
 * forget_record and visibility_record each give a closed body without checking anything. To hide
 * pass phrases, record_secrets searches a record first and its list is then handed to hide. No
 * state is kept between calls.
 */
#include "client/xpico/records.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "client/text.hpp"

namespace kavrel::client::xpico {

namespace {

// Both tables are indexed by the numeric value of the enumerators, so their order must follow the
// enums: Wpa2 = 2 picks "WPA2". A new enumerator needs its text at the same index.
constexpr std::array<std::string_view, 3> SUITE_TEXTS{"None", "WPA", "WPA2"};
constexpr std::array<std::string_view, 3> ENCRYPTION_TEXTS{"CCMP", "TKIP", "CCMP TKIP"};

// The limits count bytes. The messages in check_name and check_passphrase spell the numbers out,
// so a changed limit needs its message changed too.
constexpr std::size_t MAX_NAME_BYTES = 32;
constexpr std::size_t MIN_PASSPHRASE_BYTES = 8;
constexpr std::size_t MAX_PASSPHRASE_BYTES = 63;

constexpr std::string_view HIDDEN_SECRET = "(password)";

// Size is the byte count, so a name of 20 two-byte letters is 40 bytes long and is refused.
std::optional<std::string> check_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_NAME_BYTES) {
        return fmt::format("network name {} must be 1 to 32 bytes long", quoted(excerpt(name)));
    }
    return std::nullopt;
}

// Writes the text as it is given, so the caller must have escaped it already, as profile_group
// does.
void append_value(std::string& out, std::string_view name, std::string_view text) {
    out += "<value name=\"";
    out += name;
    out += "\">";
    out += text;
    out += "</value>";
}

// Takes raw text and escapes it here, unlike append_value; text escaped beforehand would be
// escaped twice. The second marker in record_secrets repeats this exact layout, so the two must
// change together.
void append_ap_item(std::string& out, std::string_view item, std::string_view text) {
    out += "<configitem name=\"";
    out += item;
    out += "\"><value>";
    out += xml_escape(text);
    out += "</value></configitem>";
}

// The pass phrases found after one marker, raw and decoded.
void collect_secrets(std::string_view record, std::string_view marker,
                     std::vector<std::string>& secrets) {
    constexpr std::string_view END = "</value>";
    std::size_t from = 0;
    for (;;) {
        const auto at = record.find(marker, from);
        if (at == std::string_view::npos) {
            return;
        }
        const auto start = at + marker.size();
        const auto end = record.find(END, start);
        if (end == std::string_view::npos) {
            return;
        }
        const auto raw = record.substr(start, end - start);
        // An open network's profile carries an empty pass phrase element. It holds nothing to
        // hide, so the search goes on behind the marker.
        if (raw.empty()) {
            from = start;
            continue;
        }
        // hide matches literally, so the phrase is listed both as it stands in the XML and as
        // plain text.
        secrets.emplace_back(raw);
        auto plain = replace_all(raw, "&lt;", "<");
        plain = replace_all(plain, "&gt;", ">");
        plain = replace_all(plain, "&quot;", "\"");
        plain = replace_all(plain, "&apos;", "'");
        // The ampersand is decoded last. Done first, a raw "&amp;lt;" would become "&lt;" and then
        // "<", although the phrase really contains the four characters "&lt;".
        plain = replace_all(plain, "&amp;", "&");
        secrets.push_back(std::move(plain));
        from = end;
    }
}

}  // namespace

std::string_view suite_text(WlanSecurity security) {
    // A value cast from outside the enum gives an empty text instead of a read past the table.
    const auto index = static_cast<std::size_t>(security);
    return index < SUITE_TEXTS.size() ? SUITE_TEXTS[index] : std::string_view();
}

std::string_view encryption_text(WlanEncryption encryption) {
    const auto index = static_cast<std::size_t>(encryption);
    return index < ENCRYPTION_TEXTS.size() ? ENCRYPTION_TEXTS[index] : std::string_view();
}

WlanNetwork WlanNetwork::wpa2(std::string ssid, std::string passphrase) {
    return WlanNetwork{std::move(ssid), std::move(passphrase), WlanSecurity::Wpa2,
                       WlanEncryption::Ccmp};
}

Result<void> WlanNetwork::validate() const {
    if (auto message = check_name(ssid)) {
        return fail(Error::other(std::move(*message)));
    }
    // An open network is done here: neither its leftover pass phrase nor its encryption is looked
    // at.
    if (security == WlanSecurity::None) {
        return {};
    }
    if (auto message = check_passphrase(passphrase)) {
        return fail(Error::other(fmt::format("network {}: {}", quoted(ssid), *message)));
    }
    // WPA with the default Ccmp, or with Both, is refused, so a caller choosing Wpa must also set
    // Tkip. Wpa2 passes with any encryption.
    if (security == WlanSecurity::Wpa && encryption != WlanEncryption::Tkip) {
        return fail(Error::other(fmt::format(
            "network {}: WPA (version 1) only works with TKIP encryption", quoted(ssid))));
    }
    return {};
}

bool AccessPointSettings::asks_nothing() const {
    // A name that is present but empty still counts as a request; validate is what refuses it.
    return !ssid && std::holds_alternative<Keep>(passphrase);
}

Result<void> AccessPointSettings::validate() const {
    if (ssid) {
        if (auto message = check_name(*ssid)) {
            return fail(Error::other(std::move(*message)));
        }
    }
    // Keep and Open carry no phrase to check. An empty string is still a phrase and fails on its
    // length; it does not mean an open access point.
    if (const auto* phrase = std::get_if<std::string>(&passphrase)) {
        if (auto message = check_passphrase(*phrase)) {
            return fail(Error::other(fmt::format("access point: {}", *message)));
        }
    }
    return {};
}

std::optional<bool> AccessPointConfig::secured() const {
    if (!suite) {
        return std::nullopt;
    }
    return !boost::beast::iequals(*suite, "none");
}

std::optional<std::string> check_passphrase(std::string_view passphrase) {
    if (passphrase.size() < MIN_PASSPHRASE_BYTES || passphrase.size() > MAX_PASSPHRASE_BYTES) {
        return fmt::format("the passphrase must be 8 to 63 characters (it has {})",
                           char_count(passphrase));
    }
    // Bytes of non-ASCII letters fail whether char is signed or not: they are either negative and
    // below 0x20, or above 0x7E.
    if (!std::all_of(passphrase.begin(), passphrase.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E; })) {
        return std::string("the passphrase may only contain printable ASCII characters");
    }
    return std::nullopt;
}

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the percent signs added here are not encoded again: "a+b=1%"
    // becomes "a%2Bb%3D1%25".
    for (const char c : text) {
        switch (c) {
            case '%':
                out += "%25";
                break;
            case '&':
                out += "%26";
                break;
            case '+':
                out += "%2B";
                break;
            case '=':
                out += "%3D";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string profile_group(const WlanNetwork& network) {
    // Escaped once and used twice, as the instance attribute and as the Network Name value, so
    // both always agree.
    const auto name = xml_escape(network.ssid);
    const auto passphrase =
        network.security == WlanSecurity::None ? std::string() : xml_escape(network.passphrase);
    std::string out = fmt::format(R"(<configgroup name="WLAN Profile" instance="{}">)", name);
    out += R"(<configitem name="Basic">)";
    append_value(out, "Network Name", name);
    append_value(out, "State", "Enabled");
    out += R"(</configitem><configitem name="Security">)";
    append_value(out, "Suite", suite_text(network.security));
    append_value(out, "WEP Key Size", "40");
    append_value(out, "WEP TX Key Index", "1");
    append_value(out, "WEP Key 1 Key", "");
    append_value(out, "WEP Key 2 Key", "");
    append_value(out, "WEP Key 3 Key", "");
    append_value(out, "WEP Key 4 Key", "");
    append_value(out, "WPAx Key Type", "Passphrase");
    append_value(out, "WPAx Passphrase", passphrase);
    append_value(out, "WPAx Key", "");
    append_value(out, "WPAx Encryption", encryption_text(network.encryption));
    out += R"(</configitem><configitem name="Advanced">)";
    append_value(out, "TX Power Maximum", "17 dBm");
    append_value(out, "Power Management", "Disabled");
    append_value(out, "PM Interval", "1 beacons (100 ms each)");
    out += "</configitem></configgroup>";
    return out;
}

std::optional<std::string> access_point_group(const AccessPointSettings& settings) {
    std::string items;
    if (settings.ssid) {
        append_ap_item(items, "SSID", *settings.ssid);
    }
    // Open writes the Suite item alone, a phrase writes Suite, Encryption and Passphrase together,
    // and Keep adds nothing, which leaves the security items out of the record.
    if (std::holds_alternative<AccessPointSettings::Open>(settings.passphrase)) {
        append_ap_item(items, "Suite", "None");
    } else if (const auto* phrase = std::get_if<std::string>(&settings.passphrase)) {
        append_ap_item(items, "Suite", "WPA2");
        append_ap_item(items, "Encryption", "CCMP");
        append_ap_item(items, "Passphrase", *phrase);
    }
    if (items.empty()) {
        return std::nullopt;
    }
    return R"(<configgroup name="Access Point" instance="ap0">)" + items + "</configgroup>";
}

Result<std::string> config_record(const std::optional<std::vector<WlanNetwork>>& networks,
                                  const AccessPointSettings& access_point) {
    std::string body;
    if (networks) {
        // An absent list leaves the saved networks alone. An empty one is an error, so that it
        // cannot turn into a record that only deletes.
        if (networks->empty()) {
            return fail(Error::other("give at least one network"));
        }
        if (networks->size() > MAX_NETWORKS) {
            return fail(
                Error::other(fmt::format("the Wi-Fi module keeps at most {} networks ({} given)",
                                         MAX_NETWORKS, networks->size())));
        }
        for (auto it = networks->begin(); it != networks->end(); ++it) {
            if (auto valid = it->validate(); !valid) {
                return fail(std::move(valid.error()));
            }
            // Each network is compared only with those before it: in A, B, A the third entry finds
            // the first and is reported.
            const auto same = [&](const WlanNetwork& earlier) { return earlier.ssid == it->ssid; };
            if (std::any_of(networks->begin(), it, same)) {
                return fail(
                    Error::other(fmt::format("network {} is listed twice", quoted(it->ssid))));
            }
        }
        // The delete group stands ahead of the new profiles, so the list replaces what was saved
        // instead of adding to it.
        body += DELETE_ALL_PROFILES;
        for (const auto& network : *networks) {
            body += profile_group(network);
        }
    }
    if (auto valid = access_point.validate(); !valid) {
        return fail(std::move(valid.error()));
    }
    if (auto group = access_point_group(access_point)) {
        body += *group;
    }
    // With nothing to write the body stays empty, without even the end tag, so a caller can tell
    // by empty().
    if (!body.empty()) {
        body += RECORD_END;
    }
    return body;
}

// The text already closes the configrecord element; RECORD_END must not be appended again.
std::string forget_record(std::string_view profile_name) {
    return fmt::format(
        R"(<configgroup name="XML Import Control"><configitem name="WLAN Profile delete">)"
        R"(<value name="name">{}</value></configitem></configgroup></configrecord>)",
        xml_escape(profile_name));
}

std::string visibility_record(bool visible) {
    return fmt::format(
        R"(<configgroup name="Access Point" instance="ap0"><configitem name="Guest">)"
        R"(<value>{}</value></configitem></configgroup></configrecord>)",
        visible ? "Enabled" : "Disabled");
}

std::vector<std::string> record_secrets(std::string_view record) {
    std::vector<std::string> secrets;
    collect_secrets(record, R"(<value name="WPAx Passphrase">)", secrets);
    collect_secrets(record, R"(<configitem name="Passphrase"><value>)", secrets);
    // Longest first, so a pass phrase that contains another one is hidden whole; found order
    // among equals. (A plain sort on length and position: stable_sort trips clang's libstdc++.)
    std::vector<std::pair<std::size_t, std::string>> ordered;
    ordered.reserve(secrets.size());
    for (auto& secret : secrets) {
        // The size before the insertion is the position in found order, starting at 0, which
        // breaks ties between equal lengths.
        ordered.emplace_back(ordered.size(), std::move(secret));
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        if (a.second.size() != b.second.size()) {
            return a.second.size() > b.second.size();
        }
        return a.first < b.first;
    });
    secrets.clear();
    for (auto& entry : ordered) {
        secrets.push_back(std::move(entry.second));
    }
    // unique drops only equal neighbours. A phrase without escapes has the same raw and decoded
    // form, stored one after the other, so the pair shrinks to one entry.
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    return secrets;
}

std::string hide(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    // The order matters: with "abcdefgh" taken before "abcdefghij", the longer phrase would come
    // out as "(password)ij" and show its end.
    for (const auto& secret : secrets) {
        out = replace_all(out, secret, HIDDEN_SECRET);
    }
    return out;
}

}  // namespace kavrel::client::xpico
