// The small values of the unit control protocol: what a unit is, its link, its audio interface,
// its zone, its link partner, its delay, its signal and its battery. Each has a wire code shared
// by the status record, the replies and the commands, a display text (what users read) and a
// debug form (what log lines show). Decoding never fails: every byte maps to some value.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavrel::proto {

enum class DeviceType : std::uint8_t { Tx, Rx, Rp };
enum class LinkStatus : std::uint8_t { NoLink, Linked, Linking };
enum class InterfaceType : std::uint8_t { Analog, Aes, Dante, Unknown };
enum class PacketLoss : std::uint8_t { None, Medium, High };

// The regulatory zone the unit's radio obeys. Codes 5 to 255 have no name and travel as Other.
struct Zone {
    enum Kind : std::uint8_t { None, Usa, Canada, EuropeUnlicensed, EuropeLicensed, Other };
    Kind kind = None;
    std::uint8_t other = 0;  // the code an Other zone carries; 0 for every named zone

    static constexpr Zone of(Kind k) { return Zone{k, 0}; }
    static constexpr Zone other_code(std::uint8_t code) { return Zone{Other, code}; }
    static constexpr Zone from_code(std::uint8_t code) {
        return code <= 4 ? Zone{static_cast<Kind>(code), 0} : Zone{Other, code};
    }
    constexpr std::uint8_t code() const { return kind == Other ? other : std::uint8_t(kind); }
    friend constexpr bool operator==(const Zone&, const Zone&) = default;
};

// MAC address of the link partner; all zero means none.
struct LinkMac {
    std::array<std::uint8_t, 6> bytes{};
    constexpr bool is_zero() const {
        for (auto b : bytes) {
            if (b != 0)
                return false;
        }
        return true;
    }
    friend constexpr bool operator==(const LinkMac&, const LinkMac&) = default;
};

// Audio delay in samples at 48 000 samples per second. The delay word on the wire is 4 bytes
// little-endian: bits 0 to 30 the samples, bit 31 whether the delay is switched on.
struct Delay {
    std::uint32_t samples = 0;
    bool active = false;

    static constexpr std::uint32_t SAMPLE_RATE = 48'000;   // per second
    static constexpr std::uint32_t MAX_SAMPLES = 144'000;  // 3 s, the longest delay anyone sets
    static constexpr std::uint32_t MAX_MS = MAX_SAMPLES / (SAMPLE_RATE / 1000);
    static constexpr Delay from_word(std::uint32_t word) {
        return Delay{word & 0x7FFF'FFFFu, (word & 0x8000'0000u) != 0};
    }
    constexpr std::uint32_t word() const {
        return (samples & 0x7FFF'FFFFu) | (active ? 0x8000'0000u : 0u);
    }
    friend constexpr bool operator==(const Delay&, const Delay&) = default;
};

// One radio signal reading; level 0 to 55, 55 the strongest.
struct Signal {
    std::uint8_t level = 0;
    PacketLoss loss = PacketLoss::None;

    static constexpr std::uint8_t MAX_LEVEL = 55;
    static Signal from_byte(std::uint8_t b);
    std::uint8_t byte() const;
    friend constexpr bool operator==(const Signal&, const Signal&) = default;
};

struct BatteryLevel {
    enum Kind : std::uint8_t { Percent, ExternalPower, Unknown };
    Kind kind = Unknown;
    std::uint8_t percent = 0;  // 0 to 100, only for Percent

    static constexpr BatteryLevel of_percent(std::uint8_t p) { return {Percent, p}; }
    static constexpr BatteryLevel external_power() { return {ExternalPower, 0}; }
    static constexpr BatteryLevel unknown() { return {Unknown, 0}; }
    friend constexpr bool operator==(const BatteryLevel&, const BatteryLevel&) = default;
};

struct Battery {
    BatteryLevel level;
    bool charging = false;

    static Battery from_byte(std::uint8_t b);
    std::uint8_t byte() const;
    friend constexpr bool operator==(const Battery&, const Battery&) = default;
};

// A classification of the raw temperature reading, whose unit nobody has defined.
class TemperatureClass {
  public:
    enum Value : std::uint8_t { Cold, Normal, Hot };
    constexpr TemperatureClass(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }

    static TemperatureClass classify(DeviceType type, std::int16_t raw);

  private:
    Value v_;
};

// Wire codes of the enumerations.
LinkStatus link_status_from_code(std::uint8_t code);   // low two bits; 0 and 1 are NoLink
std::uint8_t link_code(LinkStatus s);                  // NoLink 1, Linked 2, Linking 3
InterfaceType interface_from_code(std::uint8_t code);  // low two bits
std::uint8_t interface_code(InterfaceType t);

// Display texts.
std::string_view to_string(DeviceType v);
std::string_view to_string(LinkStatus v);
std::string_view to_string(InterfaceType v);
std::string_view to_string(PacketLoss v);
std::string_view to_string(TemperatureClass v);
std::string to_string(Zone v);
std::string to_string(const LinkMac& v);
std::string to_string(const Delay& v);
std::string to_string(const Signal& v);
std::string to_string(const Battery& v);

// Debug forms, as log lines show them.
std::string debug(DeviceType v);
std::string debug(LinkStatus v);
std::string debug(InterfaceType v);
std::string debug(PacketLoss v);
std::string debug(Zone v);
std::string debug(const LinkMac& v);
std::string debug(const Delay& v);
std::string debug(const Signal& v);
std::string debug(const BatteryLevel& v);
std::string debug(const Battery& v);
inline std::string debug(bool v) {
    return v ? "true" : "false";
}
inline std::string debug(std::integral auto v) {
    return fmt::to_string(v);
}

template <typename T>
concept HasDebug = requires(const T& t) {
    { debug(t) } -> std::convertible_to<std::string>;
};

// An absent value prints as None, a present one as Some(...).
template <HasDebug T>
std::string debug(const std::optional<T>& v) {
    return v ? "Some(" + debug(*v) + ")" : std::string("None");
}

namespace detail {
// Formats a value through its display text, so "{}" shows what users read.
template <typename T>
struct DisplayFormatter : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const T& v, Ctx& ctx) const {
        const auto text = to_string(v);
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};
}  // namespace detail

}  // namespace kavrel::proto

#define KAVREL_FORMAT_AS_DISPLAY(T) \
    template <>                     \
    struct fmt::formatter<T> : kavrel::proto::detail::DisplayFormatter<T> {}

KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::DeviceType);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::LinkStatus);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::InterfaceType);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::PacketLoss);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::TemperatureClass);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::TemperatureClass::Value);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::Zone);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::LinkMac);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::Delay);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::Signal);
KAVREL_FORMAT_AS_DISPLAY(kavrel::proto::Battery);
