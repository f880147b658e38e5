/*
 * Reads the typed values of the command line and maps its word-list enums to the types of the
 * protocol and client libraries. The parse functions return either the value or a short reason for
 * refusing the text, and a number must use up its whole text to be accepted. The seconds_duration
 * overloads belong after parsing: they turn a number of seconds into a client duration and cap it
 * at LONGEST_WAIT, the same limit that parse_seconds enforces. No state is kept between calls.
 */
#include "cli/parser/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "client/address.hpp"

namespace kavrel::cli {

namespace {

using proto::Dialect;

struct DialectText {
    std::string_view text;
    Dialect::Value dialect;
};

// A bare "2" is 2.1, the dialect of every 2.x firmware but the first.
constexpr DialectText DIALECT_TEXTS[] = {
    {"1", Dialect::V1},   {"1.0", Dialect::V1},   {"1.1", Dialect::V1}, {"2.0", Dialect::V2_0},
    {"2", Dialect::V2_1}, {"2.1", Dialect::V2_1}, {"3", Dialect::V3_0}, {"3.0", Dialect::V3_0},
    {"4", Dialect::V4_0}, {"4.0", Dialect::V4_0},
};

// Takes off one sign, checks the digits itself and leaves conversion and overflow to from_chars.
// Every refusal gives the same message with the type's range: for std::uint8_t, "+12" gives 12,
// while "256" gives "expected a whole number from 0 to 255".
template <typename T>
Parsed<T> parse_integer(std::string_view text) {
    const auto range = [] {
        // The unary plus promotes the 8-bit types to int, so the bounds are formatted as ordinary
        // numbers.
        return fmt::format("expected a whole number from {} to {}", +std::numeric_limits<T>::min(),
                           +std::numeric_limits<T>::max());
    };
    auto digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Empty text and a sign on its own end here.
    if (digits.empty()) {
        return std::unexpected(range());
    }
    // Needed although from_chars stops at other characters: "+-5" has become "-5" by now, and
    // from_chars would read that as a valid signed number.
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::unexpected(range());
        }
    }
    // This refuses "-0" as well for the unsigned types.
    if (negative && !std::numeric_limits<T>::is_signed) {
        return std::unexpected(range());
    }
    // from_chars takes the sign itself but refuses '+'.
    const auto start = negative ? text.data() + text.size() - digits.size() - 1 : digits.data();
    T value{};
    const auto [end, ec] = std::from_chars(start, text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(range());
    }
    return value;
}

}  // namespace

bool to_bool(OnOff state) {
    return state == OnOff::On;
}

proto::DeviceType to_device_type(UnitArg unit) {
    switch (unit) {
        case UnitArg::Tx:
            return proto::DeviceType::Tx;
        case UnitArg::Rx:
            return proto::DeviceType::Rx;
        case UnitArg::Rp:
            return proto::DeviceType::Rp;
    }
    // Reached only by a value that is none of the enumerators.
    return proto::DeviceType::Tx;
}

proto::Zone to_zone(ZoneArg zone) {
    switch (zone) {
        case ZoneArg::None:
            return proto::Zone::of(proto::Zone::None);
        case ZoneArg::Usa:
            return proto::Zone::of(proto::Zone::Usa);
        case ZoneArg::Canada:
            return proto::Zone::of(proto::Zone::Canada);
        // Plain "europe" means the unlicensed zone; the licensed one has to be asked for by its
        // own word.
        case ZoneArg::Europe:
            return proto::Zone::of(proto::Zone::EuropeUnlicensed);
        case ZoneArg::EuropeLicensed:
            return proto::Zone::of(proto::Zone::EuropeLicensed);
    }
    return proto::Zone::of(proto::Zone::None);
}

// The number is passed on unchanged (None 0, Wpa 1, Wpa2 2), so the order of SecurityArg has to
// stay in step with WlanSecurity. A reordering would still compile and pick another mode.
client::xpico::WlanSecurity to_security(SecurityArg security) {
    return static_cast<client::xpico::WlanSecurity>(security);
}

// Depends on matching order in the same way: Ccmp 0, Tkip 1, Both 2.
client::xpico::WlanEncryption to_encryption(EncryptionArg encryption) {
    return static_cast<client::xpico::WlanEncryption>(encryption);
}

Parsed<proto::Dialect> parse_dialect(std::string_view text) {
    for (const auto& d : DIALECT_TEXTS) {
        if (text == d.text) {
            return Dialect(d.dialect);
        }
    }
    return std::unexpected(std::string("expected 1, 2.0, 2.1, 3.0 or 4.0"));
}

Parsed<std::uint8_t> parse_u8(std::string_view text) {
    return parse_integer<std::uint8_t>(text);
}

Parsed<std::uint16_t> parse_u16(std::string_view text) {
    return parse_integer<std::uint16_t>(text);
}

Parsed<std::uint64_t> parse_u64(std::string_view text) {
    return parse_integer<std::uint64_t>(text);
}

Parsed<std::int8_t> parse_i8(std::string_view text) {
    return parse_integer<std::int8_t>(text);
}

Parsed<double> parse_seconds(std::string_view text) {
    // 36,525 days of 86,400 seconds, which is 3,155,760,000.
    constexpr double longest = std::chrono::duration<double>(LONGEST_WAIT).count();
    auto number = text;
    // from_chars does not take a '+', so it is removed here. The check for a second sign stops
    // "+-0", which would otherwise pass as minus zero.
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        if (!number.empty() && (number.front() == '-' || number.front() == '+')) {
            return std::unexpected(std::string("expected a number of seconds"));
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Trailing text such as the "s" of "3s" leaves end short of the text's end. Empty text needs
    // its own test, because there both pointers are equal.
    if (number.empty() || end != number.data() + number.size()) {
        return std::unexpected(std::string("expected a number of seconds"));
    }
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone here; strtod says whether it was too large (and is
        // refused below) or too close to 0 to tell from it.
        value = std::strtod(std::string(number).c_str(), nullptr);
    }
    // NaN, which from_chars can read from "nan", compares false with everything and would slip
    // through both range checks.
    if (std::isnan(value) || value < 0) {
        return std::unexpected(std::string("expected a number of seconds, 0 or more"));
    }
    if (value > longest) {
        return std::unexpected(fmt::format("the longest time allowed is {} seconds", longest));
    }
    return value;
}

Parsed<boost::asio::ip::address> parse_ip(std::string_view text) {
    // control_addr reads both socket addresses and bare addresses; only the bare ones are wanted.
    const auto addr = client::control_addr(text);
    // An IPv6 address has colons of its own, so its socket form is told by the opening bracket; in
    // an IPv4 text a colon means that a port follows.
    const bool bare = addr && !text.starts_with('[') &&
                      (addr->address().is_v6() || text.find(':') == std::string_view::npos);
    if (!bare) {
        return std::unexpected(std::string("expected an IPv4 or IPv6 address"));
    }
    return addr->address();
}

client::Duration seconds_duration(double seconds) {
    // Written as a negation so that NaN gives zero too.
    if (!(seconds > 0)) {
        return client::Duration::zero();
    }
    // The value must have passed parse_seconds: its upper limit gives about 3.16e18 nanoseconds,
    // which fits a signed 64-bit integer, but a much larger number would not.
    const auto nanos = std::llround(seconds * 1e9);
    return std::min<client::Duration>(std::chrono::nanoseconds(nanos), LONGEST_WAIT);
}

client::Duration seconds_duration(std::uint64_t seconds) {
    constexpr auto longest = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(LONGEST_WAIT).count());
    // Compared while still unsigned, so a huge count never reaches the signed cast or the
    // conversion to a finer unit.
    if (seconds >= longest) {
        return LONGEST_WAIT;
    }
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Decodes one sequence at a time. The lead byte gives the length, the smallest code point that
// needs this length and the first bits of the code point; the following bytes add six bits each.
// Empty text is valid.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t min = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, cp = c & 0x07u;
        } else {
            // A continuation byte with no lead byte before it, or a byte from 0xF8 up.
            return false;
        }
        // Has to come before the loop, which reads up to text[i + length - 1].
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // For the bytes C3 A9, cp starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
            cp = cp << 6 | (next & 0x3Fu);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
        if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            // The bytes C0 80 end here: they decode to 0, which is below the minimum of 0x80 for
            // two bytes.
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace kavrel::cli
