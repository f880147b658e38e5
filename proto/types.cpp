/*
 * Converts single wire bytes to typed readings and back, and renders those values as display and
 * debug text. The decoders mask out the bits they need and fold out-of-range codes into a defined
 * value, so several bytes can decode alike and encoding a decoded value may give a different,
 * normalised byte. Plain enumerations get their text from constant tables indexed by enumerator,
 * while compound values build theirs with fmt from their parts. The functions share only those
 * constants, so they can be called in any order.
 */
#include "proto/types.hpp"

#include <algorithm>

#include <fmt/ranges.h>

namespace kavrel::proto {

namespace {

// Looks a text up by enumerator. A value outside the enumeration can only come from a cast
// gone wrong; it gets a marker rather than a read past the table.
template <typename E, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& texts, E v) {
    // The enumerator's number is the index, so each table must list its texts in the order the
    // enumeration declares them.
    const auto i = static_cast<std::size_t>(v);
    return i < N ? texts[i] : std::string_view("?");
}

constexpr std::array<std::string_view, 3> DEVICE_TYPE_TEXT{"TX", "RX", "RP"};
constexpr std::array<std::string_view, 3> DEVICE_TYPE_DEBUG{"Tx", "Rx", "Rp"};
constexpr std::array<std::string_view, 3> LINK_STATUS_TEXT{"not linked", "linked", "linking mode"};
constexpr std::array<std::string_view, 3> LINK_STATUS_DEBUG{"NoLink", "Linked", "Linking"};
constexpr std::array<std::string_view, 4> INTERFACE_TEXT{"Analog", "AES3", "Dante", "unknown"};
constexpr std::array<std::string_view, 4> INTERFACE_DEBUG{"Analog", "Aes", "Dante", "Unknown"};
constexpr std::array<std::string_view, 3> PACKET_LOSS_TEXT{"none", "medium", "high"};
constexpr std::array<std::string_view, 3> PACKET_LOSS_DEBUG{"None", "Medium", "High"};
constexpr std::array<std::string_view, 3> TEMPERATURE_TEXT{"cold", "normal", "hot"};
// Indexed by Zone::Kind up to, not including, Other, which carries its own code.
constexpr std::array<std::string_view, 5> ZONE_TEXT{"none", "USA", "Canada", "Europe (unlicensed)",
                                                    "Europe (licensed)"};
constexpr std::array<std::string_view, 5> ZONE_DEBUG{"None", "Usa", "Canada", "EuropeUnlicensed",
                                                     "EuropeLicensed"};

// Bits 0 to 5 hold the level, bit 6 flags high loss and bit 7 medium loss.
constexpr std::uint8_t SIGNAL_LEVEL_MASK = 0x3F;
constexpr std::uint8_t SIGNAL_MEDIUM_LOSS = 0x80;
constexpr std::uint8_t SIGNAL_HIGH_LOSS = 0x40;

// Bit 7 is the charging flag. The two special codes sit just above the percentages 0 to 100 in the
// low seven bits.
constexpr std::uint8_t BATTERY_CHARGING = 0x80;
constexpr std::uint8_t BATTERY_LEVEL_MASK = 0x7F;
constexpr std::uint8_t BATTERY_EXTERNAL_POWER = 101;
constexpr std::uint8_t BATTERY_UNKNOWN = 102;

}  // namespace

// For example, 0xB8 has raw level 56 and the medium bit set, so it decodes to level 55 with medium
// loss, and byte() then gives 0xB7.
Signal Signal::from_byte(std::uint8_t b) {
    const std::uint8_t raw = b & SIGNAL_LEVEL_MASK;
    // Just above the scale's top still means full strength; anything higher is no reading.
    const std::uint8_t level = raw <= MAX_LEVEL ? raw : raw == MAX_LEVEL + 1 ? MAX_LEVEL : 0;
    PacketLoss loss = PacketLoss::None;
    // Both loss bits at once is not a reading the radio makes; it counts as no loss.
    switch (b & (SIGNAL_MEDIUM_LOSS | SIGNAL_HIGH_LOSS)) {
        case SIGNAL_MEDIUM_LOSS:
            loss = PacketLoss::Medium;
            break;
        case SIGNAL_HIGH_LOSS:
            loss = PacketLoss::High;
            break;
        default:
            break;
    }
    return Signal{level, loss};
}

std::uint8_t Signal::byte() const {
    // Clamping keeps an oversized level from spilling into the loss bits: 64 would otherwise read
    // as high loss.
    std::uint8_t b = std::min(level, MAX_LEVEL);
    if (loss == PacketLoss::Medium)
        b |= SIGNAL_MEDIUM_LOSS;
    else if (loss == PacketLoss::High)
        b |= SIGNAL_HIGH_LOSS;
    return b;
}

// 0xD5 is 0x80 plus 85, so it decodes to 85 percent and charging. Raw values from 102 to 127 all
// become Unknown, which byte() writes back as 102.
Battery Battery::from_byte(std::uint8_t b) {
    const std::uint8_t raw = b & BATTERY_LEVEL_MASK;
    const bool charging = (b & BATTERY_CHARGING) != 0;
    if (raw <= 100)
        return Battery{BatteryLevel::of_percent(raw), charging};
    // On external power the charging bit means nothing; units set it at random.
    if (raw == BATTERY_EXTERNAL_POWER)
        return Battery{BatteryLevel::external_power(), false};
    return Battery{BatteryLevel::unknown(), charging};
}

std::uint8_t Battery::byte() const {
    std::uint8_t b = BATTERY_UNKNOWN;
    switch (level.kind) {
        case BatteryLevel::Percent:
            // The cap keeps a percentage above 100 from turning into the external power or unknown
            // code, or reaching the charging bit.
            b = std::min<std::uint8_t>(level.percent, 100);
            break;
        case BatteryLevel::ExternalPower:
            b = BATTERY_EXTERNAL_POWER;
            break;
        case BatteryLevel::Unknown:
            break;
    }
    return charging ? b | BATTERY_CHARGING : b;
}

// Both bounds count as Normal. A raw 0 is Cold for a transmitter or receiver but Normal for a
// repeater, and 1500 is Normal for the former but Hot for the latter.
TemperatureClass TemperatureClass::classify(DeviceType type, std::int16_t raw) {
    // Repeaters read on a scale of their own.
    const int low = type == DeviceType::Rp ? -104 : 1;
    const int high = type == DeviceType::Rp ? 1429 : 2039;
    if (raw < low)
        return Cold;
    if (raw > high)
        return Hot;
    return Normal;
}

LinkStatus link_status_from_code(std::uint8_t code) {
    // Higher bits are ignored, so 6 reads as 2, Linked.
    switch (code & 0x03) {
        case 2:
            return LinkStatus::Linked;
        case 3:
            return LinkStatus::Linking;
        default:
            return LinkStatus::NoLink;
    }
}

// The wire codes are one above the enumerators' own numbers, so a plain cast would be wrong. A
// received 0 decodes to NoLink and goes back out as 1.
std::uint8_t link_code(LinkStatus s) {
    switch (s) {
        case LinkStatus::Linked:
            return 2;
        case LinkStatus::Linking:
            return 3;
        case LinkStatus::NoLink:
            break;
    }
    return 1;
}

InterfaceType interface_from_code(std::uint8_t code) {
    // The mask leaves 0 to 3, exactly the four enumerators, so the cast cannot leave the
    // enumeration. Their declared order is the wire code; reordering them changes the protocol.
    return static_cast<InterfaceType>(code & 0x03);
}

std::uint8_t interface_code(InterfaceType t) {
    return static_cast<std::uint8_t>(t) & 0x03;
}

std::string_view to_string(DeviceType v) {
    return lookup(DEVICE_TYPE_TEXT, v);
}

std::string_view to_string(LinkStatus v) {
    return lookup(LINK_STATUS_TEXT, v);
}

std::string_view to_string(InterfaceType v) {
    return lookup(INTERFACE_TEXT, v);
}

std::string_view to_string(PacketLoss v) {
    return lookup(PACKET_LOSS_TEXT, v);
}

std::string_view to_string(TemperatureClass v) {
    return lookup(TEMPERATURE_TEXT, TemperatureClass::Value(v));
}

std::string to_string(Zone v) {
    // Other must be handled before the lookup: it lies past the table's end and would print as
    // "?", losing its code.
    if (v.kind == Zone::Other)
        return fmt::format("zone {}", v.other);
    return std::string(lookup(ZONE_TEXT, v.kind));
}

std::string to_string(const LinkMac& v) {
    // The format applies to each byte, so 10 prints as 0A and the colons separate two-digit pairs.
    return fmt::format("{:02X}", fmt::join(v.bytes, ":"));
}

// 480 samples that are switched off print as "10.00 ms (480 samples) [off]".
std::string to_string(const Delay& v) {
    // Multiply first, so whole milliseconds come out exact.
    const double ms = double(v.samples) * 1000.0 / Delay::SAMPLE_RATE;
    return fmt::format("{:.2f} ms ({} samples){}", ms, v.samples, v.active ? "" : " [off]");
}

std::string to_string(const Signal& v) {
    // The 55 in both texts is written out, so it has to change along with MAX_LEVEL.
    if (v.loss == PacketLoss::None)
        return fmt::format("{}/55", v.level);
    return fmt::format("{}/55 ({} loss)", v.level, to_string(v.loss));
}

std::string to_string(const Battery& v) {
    std::string text;
    switch (v.level.kind) {
        case BatteryLevel::Percent:
            text = fmt::format("{}%", v.level.percent);
            break;
        case BatteryLevel::ExternalPower:
            text = "external power";
            break;
        case BatteryLevel::Unknown:
            text = "unknown";
            break;
    }
    // The suffix does not depend on the kind, so "unknown (charging)" is a possible text.
    if (v.charging)
        text += " (charging)";
    return text;
}

std::string debug(DeviceType v) {
    return std::string(lookup(DEVICE_TYPE_DEBUG, v));
}

std::string debug(LinkStatus v) {
    return std::string(lookup(LINK_STATUS_DEBUG, v));
}

std::string debug(InterfaceType v) {
    return std::string(lookup(INTERFACE_DEBUG, v));
}

std::string debug(PacketLoss v) {
    return std::string(lookup(PACKET_LOSS_DEBUG, v));
}

std::string debug(Zone v) {
    if (v.kind == Zone::Other)
        return fmt::format("Other({})", v.other);
    return std::string(lookup(ZONE_DEBUG, v.kind));
}

std::string debug(const LinkMac& v) {
    // Bytes appear in decimal here, unlike the display text: 0x1A shows as 26.
    return fmt::format("LinkMac([{}])", fmt::join(v.bytes, ", "));
}

std::string debug(const Delay& v) {
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("Delay {{ samples: {}, active: {} }}", v.samples, v.active);
}

std::string debug(const Signal& v) {
    return fmt::format("Signal {{ level: {}, loss: {} }}", v.level, debug(v.loss));
}

std::string debug(const BatteryLevel& v) {
    switch (v.kind) {
        case BatteryLevel::Percent:
            return fmt::format("Percent({})", v.percent);
        case BatteryLevel::ExternalPower:
            return "ExternalPower";
        case BatteryLevel::Unknown:
            break;
    }
    // Reached for Unknown and also for a kind outside the enumeration.
    return "Unknown";
}

std::string debug(const Battery& v) {
    return fmt::format("Battery {{ level: {}, charging: {} }}", debug(v.level), v.charging);
}

}  // namespace kavrel::proto
