// The closed word lists the command line accepts (on/off, unit kinds, zones, Wi-Fi security and
// encryption) and the readers of its typed values: protocol versions, whole numbers, seconds,
// IP addresses, text. A reader gives the value or the reason it was refused, in words that the
// parser puts after "invalid value '...' for '...': ".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "client/session.hpp"
#include "client/xpico/records.hpp"
#include "proto/types.hpp"
#include "proto/version.hpp"

namespace kavrel::cli {

enum class OnOff : std::uint8_t { On, Off };
enum class UnitArg : std::uint8_t { Tx, Rx, Rp };
enum class ZoneArg : std::uint8_t { None, Usa, Canada, Europe, EuropeLicensed };
enum class SecurityArg : std::uint8_t { None, Wpa, Wpa2 };
enum class EncryptionArg : std::uint8_t { Ccmp, Tkip, Both };

// One value of a list: the word typed for it and at most one other word that means the same.
struct Word {
    std::string_view word;
    std::string_view alias = {};
};

// The words of each list, in the order of its values: the order they are tried in, listed in
// help and in errors, and the order of the library values they become.
template <typename E>
struct ValueList;
template <>
struct ValueList<OnOff> {
    static constexpr std::array<Word, 2> words{{{"on"}, {"off"}}};
};
template <>
struct ValueList<UnitArg> {
    static constexpr std::array<Word, 3> words{{{"tx"}, {"rx"}, {"rp"}}};
};
template <>
struct ValueList<ZoneArg> {
    static constexpr std::array<Word, 5> words{
        {{"none"}, {"usa"}, {"canada"}, {"europe", "eu"}, {"europe-licensed"}}};
};
template <>
struct ValueList<SecurityArg> {
    static constexpr std::array<Word, 3> words{{{"none"}, {"wpa"}, {"wpa2"}}};
};
template <>
struct ValueList<EncryptionArg> {
    static constexpr std::array<Word, 3> words{{{"ccmp"}, {"tkip"}, {"both"}}};
};

// The value whose word or alias is exactly `text` (case matters), or nothing.
template <typename E>
constexpr std::optional<E> parse_word(std::string_view text) {
    const auto& list = ValueList<E>::words;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (text == list[i].word || (!list[i].alias.empty() && text == list[i].alias)) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

template <typename E>
constexpr std::string_view word(E value) {
    return ValueList<E>::words[static_cast<std::size_t>(value)].word;
}

// The words of a list in order, aliases left out.
template <typename E>
std::vector<std::string> words() {
    std::vector<std::string> out;
    for (const auto& w : ValueList<E>::words) {
        out.emplace_back(w.word);
    }
    return out;
}

bool to_bool(OnOff state);
proto::DeviceType to_device_type(UnitArg unit);
proto::Zone to_zone(ZoneArg zone);
client::xpico::WlanSecurity to_security(SecurityArg security);
client::xpico::WlanEncryption to_encryption(EncryptionArg encryption);

// A value, or why its text was refused.
template <typename T>
using Parsed = std::expected<T, std::string>;

// "1", "1.0", "1.1" V1; "2.0" V2_0; "2", "2.1" V2_1; "3", "3.0" V3_0; "4", "4.0" V4_0; nothing
// else, not even with blanks around it.
Parsed<proto::Dialect> parse_dialect(std::string_view text);

// Decimal digits with an optional leading '+', within the type's range.
Parsed<std::uint8_t> parse_u8(std::string_view text);
Parsed<std::uint16_t> parse_u16(std::string_view text);
Parsed<std::uint64_t> parse_u64(std::string_view text);
// The same with an optional '-'.
Parsed<std::int8_t> parse_i8(std::string_view text);

// The longest wait a time option may ask for. Any deadline that far away is as good as never,
// and adding it to the clock's present reading cannot overflow.
inline constexpr client::Duration LONGEST_WAIT = std::chrono::hours(24) * 36'525;  // 100 years

// A decimal number of seconds ("3", "0.5", "1e2"): finite, 0 or more, at most LONGEST_WAIT.
Parsed<double> parse_seconds(std::string_view text);

// A bare IPv4 or IPv6 address, no port and no brackets.
Parsed<boost::asio::ip::address> parse_ip(std::string_view text);

// Checked seconds as a duration, rounded to the nearest nanosecond, at most LONGEST_WAIT.
client::Duration seconds_duration(double seconds);
// Whole seconds as a duration; anything past LONGEST_WAIT is LONGEST_WAIT.
client::Duration seconds_duration(std::uint64_t seconds);

bool is_utf8(std::string_view text);

}  // namespace kavrel::cli
