/*
 * Translates between a unit's frames and Message values, in both directions. Message::parse checks
 * the length that the first byte calls for, then builds the matching alternative; a status record
 * goes on to Status::parse, which checks its own length as it grows. Message::encode visits the
 * alternative and writes the frame back, leaving the status record to Status::encode. The dialect
 * decides whether the extension byte and the battery temperature are present, so a frame must be
 * read with the dialect it was written in.
 */
#include "proto/message.hpp"
#include "proto/overloaded.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "proto/framer.hpp"

namespace kavrel::proto {
namespace {

// Message-type bytes, the first byte of every frame a unit sends.
constexpr std::uint8_t READY = 0x01;
constexpr std::uint8_t BATTERY = 0x03;
constexpr std::uint8_t LINK_STATUS = 0x09;
constexpr std::uint8_t DELAY = 0x12;
constexpr std::uint8_t SIGNAL = 0x18;
constexpr std::uint8_t MUTE = 0x1C;
constexpr std::uint8_t CHANNEL = 0x2D;
constexpr std::uint8_t ZONE = 0x30;
constexpr std::uint8_t LINK_MAC = 0x3D;
constexpr std::uint8_t TPC = 0x53;
constexpr std::uint8_t RX_ATTENUATOR = 0x6D;
constexpr std::uint8_t INTERFACE_CONNECTED = 0x8D;
constexpr std::uint8_t AUTO_REBOOT = 0x9C;

// Status flags byte.
constexpr std::uint8_t FLAG_LINK = 0x03;
constexpr std::uint8_t FLAG_TX = 0x04;
constexpr std::uint8_t FLAG_RP = 0x08;  // only when FLAG_TX is clear
constexpr std::uint8_t FLAG_DRAVEL = 0x10;
// Bits 5 and 6 hold the interface code: flags 0x40, masked with 0x60 and shifted down by 5, give
// code 2.
constexpr int INTERFACE_SHIFT = 5;
constexpr std::uint8_t FLAG_INTERFACE = 0x60;
constexpr std::uint8_t FLAG_INTERFACE_CONNECTED = 0x80;  // only Dante reports it

// Status extension byte, absent in V1.
constexpr std::uint8_t EXT_MUTE = 0x01;
constexpr std::uint8_t EXT_RX_ATTENUATOR = 0x02;  // from V2_1 on
constexpr std::uint8_t EXT_AUTO_REBOOT = 0x04;    // V4_0
constexpr int ZONE_SHIFT = 4;

// V2_0 firmware puts the zone code in the whole upper nibble of the extension byte; from 2.1 on
// bit 7 means something else and the zone has bits 4 to 6 only.
constexpr std::uint8_t zone_mask(Dialect d) {
    // Extension byte 0x90 thus means zone code 9 in V2_0, but code 1 from 2.1 on.
    return d == Dialect::V2_0 ? 0xF0 : 0x70;
}

// Neither length counts the delay word, which takes a record from 4 to 8 bytes in V1 and from 5 to
// 9 later.
constexpr std::size_t STATUS_LENGTH_V1 = 4;
constexpr std::size_t STATUS_LENGTH = 5;

// Returns the bare std::unexpected, which converts to the result type of either parse function.
std::unexpected<ProtoError> too_short(std::size_t needed, std::span<const std::uint8_t> b) {
    return std::unexpected(ProtoError::too_short(needed, b.size()));
}

// Lowest byte first: 80 BB 00 00 gives 48000. The caller must have made sure of four bytes. Each
// byte is widened before its shift, so that a high top byte does not run into the sign bit of an
// int.
std::uint32_t read_u32_le(std::span<const std::uint8_t> b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

// The inverse of read_u32_le: appends 48000 as 80 BB 00 00.
void write_u32_le(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint8_t flag_byte(bool v) {
    return v ? 1 : 0;
}

}  // namespace

// Takes for granted that b[0] is the status code, as Message::parse has found by then. Each part
// of the record is checked for length before it is read, and bytes after the last part are
// ignored.
std::expected<Status, ProtoError> Status::parse(std::span<const std::uint8_t> b, Dialect d) {
    if (b.size() < STATUS_LENGTH_V1)
        return too_short(STATUS_LENGTH_V1, b);

    Status s;
    s.channel = b[1];
    const std::uint8_t flags = b[2];
    // The transmitter bit wins: flags with both 0x04 and 0x08 set read as Tx.
    s.device_type = (flags & FLAG_TX)   ? DeviceType::Tx
                    : (flags & FLAG_RP) ? DeviceType::Rp
                                        : DeviceType::Rx;
    s.link = link_status_from_code(flags & FLAG_LINK);
    s.dravel = (flags & FLAG_DRAVEL) != 0;
    s.interface = interface_from_code((flags & FLAG_INTERFACE) >> INTERFACE_SHIFT);
    // Any interface but Dante counts as connected, because its bit 7 says nothing about that.
    s.interface_connected =
        s.interface != InterfaceType::Dante || (flags & FLAG_INTERFACE_CONNECTED) != 0;
    s.battery = Battery::from_byte(b[3]);

    // Also the offset of the delay word, so it has to grow with the extension byte.
    std::size_t length = STATUS_LENGTH_V1;
    if (d != Dialect::V1) {
        if (b.size() < STATUS_LENGTH)
            return too_short(STATUS_LENGTH, b);
        length = STATUS_LENGTH;
        const std::uint8_t e = b[4];
        s.mute = (e & EXT_MUTE) != 0;
        s.zone = Zone::from_code((e & zone_mask(d)) >> ZONE_SHIFT);
        // Below these dialects the field is left untouched, so that a bit with no such meaning is
        // not taken for a false.
        if (d >= Dialect::V2_1)
            s.rx_attenuator = (e & EXT_RX_ATTENUATOR) != 0;
        if (d >= Dialect::V4_0)
            s.auto_reboot = (e & EXT_AUTO_REBOOT) != 0;
    }

    // Framer applies the same test to the same byte, so both agree on where a record ends. A V1
    // record with flags 0x02 needs 8 bytes here.
    if (status_carries_delay(flags)) {
        if (b.size() < length + DELAY_WORD_LENGTH)
            return too_short(length + DELAY_WORD_LENGTH, b);
        s.delay = Delay::from_word(read_u32_le(b.subspan(length, DELAY_WORD_LENGTH)));
    }
    return s;
}

// Writes what the dialect has room for: fields it lacks are dropped without an error, and absent
// flags go out as 0.
Bytes Status::encode(Dialect d) const {
    std::uint8_t flags = link_code(link);
    if (device_type == DeviceType::Tx)
        flags |= FLAG_TX;
    else if (device_type == DeviceType::Rp)
        flags |= FLAG_RP;
    if (dravel)
        flags |= FLAG_DRAVEL;
    flags |= static_cast<std::uint8_t>(interface_code(interface) << INTERFACE_SHIFT);
    // Written for Dante alone, matching parse, which reports every other interface as connected
    // whatever this bit says.
    if (interface == InterfaceType::Dante && interface_connected)
        flags |= FLAG_INTERFACE_CONNECTED;

    Bytes out{READY, channel, flags, battery.byte()};
    if (d != Dialect::V1) {
        std::uint8_t e = 0;
        // The mask keeps the zone out of bit 7 from 2.1 on, so a code above 7 loses its top bit
        // there: 9 goes out as 1.
        if (zone)
            e |= static_cast<std::uint8_t>(zone->code() << ZONE_SHIFT) & zone_mask(d);
        if (mute.value_or(false))
            e |= EXT_MUTE;
        if (d >= Dialect::V2_1 && rx_attenuator.value_or(false))
            e |= EXT_RX_ATTENUATOR;
        if (d >= Dialect::V4_0 && auto_reboot.value_or(false))
            e |= EXT_AUTO_REBOOT;
        out.push_back(e);
    }
    // The flags alone decide. Once they announce the word, four bytes must follow or the reader
    // would wait for them, so an absent delay is sent as 0; a delay the flags do not announce is
    // left out.
    if (status_carries_delay(flags))
        write_u32_le(out, delay ? delay->word() : 0);
    return out;
}

// The length check up front lets the cases below index their payload freely; only the status
// record and the battery temperature need more. The first byte is not checked against the dialect:
// a mute frame parses under V1 too, although Framer would not delimit it there.
std::expected<Message, ProtoError> Message::parse(std::span<const std::uint8_t> b, Dialect d) {
    if (b.empty())
        return too_short(1, b);

    // Payloads of one byte; bytes beyond what a message needs are ignored.
    const std::size_t needed = [&]() -> std::size_t {
        switch (b[0]) {
            case DELAY:
                return 5;
            case SIGNAL:
                return 3;
            case LINK_MAC:
                return 7;
            case BATTERY:
            case LINK_STATUS:
            case MUTE:
            case CHANNEL:
            case ZONE:
            case TPC:
            case RX_ATTENUATOR:
            case INTERFACE_CONNECTED:
            case AUTO_REBOOT:
                return 2;
            default:
                return 0;  // the status record checks its own length; Other takes anything
        }
    }();
    if (b.size() < needed)
        return too_short(needed, b);

    switch (b[0]) {
        case READY: {
            auto status = Status::parse(b, d);
            if (!status)
                return std::unexpected(status.error());
            return Ready{*status};
        }
        case BATTERY: {
            // Inside Message the plain name Battery is the message alternative; proto:: reaches
            // the value type it carries. The same holds for the other proto:: names below.
            Battery m{proto::Battery::from_byte(b[1]), std::nullopt};
            // Only here does the length depend on the dialect, so the 2 bytes checked above are
            // not enough from 3.0 on.
            if (d >= Dialect::V3_0) {
                if (b.size() < 4)
                    return too_short(4, b);
                // Signed, low byte first: F6 FF gives -10.
                m.temperature = static_cast<std::int16_t>(b[2] | b[3] << 8);
            }
            return m;
        }
        case LINK_STATUS:
            // Only the low two bits count, as in the status flags.
            return LinkStatus{link_status_from_code(b[1] & FLAG_LINK)};
        case DELAY:
            return Delay{proto::Delay::from_word(read_u32_le(b.subspan(1, 4)))};
        case SIGNAL:
            return Signal{proto::Signal::from_byte(b[1]), proto::Signal::from_byte(b[2])};
        case MUTE:
            return Mute{b[1] != 0};
        case CHANNEL:
            return Channel{b[1]};
        case ZONE:
            return Zone{proto::Zone::from_code(b[1])};
        case LINK_MAC: {
            proto::LinkMac mac;
            std::copy(b.begin() + 1, b.begin() + 7, mac.bytes.begin());
            return LinkMac{mac};
        }
        case TPC:
            // One byte, but 80 means +128: the steps reach further up than down.
            return Tpc{static_cast<std::int16_t>(b[1] <= 0x80 ? b[1] : b[1] - 256)};
        case RX_ATTENUATOR:
            return RxAttenuator{b[1] != 0};
        case INTERFACE_CONNECTED:
            return InterfaceConnected{b[1] != 0};
        case AUTO_REBOOT:
            return AutoReboot{b[1] != 0};
        default:
            // Keeps the whole frame, first byte included, so encode can give it back unchanged.
            return Other{Bytes(b.begin(), b.end())};
    }
}

// The visitor has no catch-all, so a new alternative does not compile until it is handled here, in
// code() and in debug().
Bytes Message::encode(Dialect d) const {
    return std::visit(
        Overloaded{
            [&](const Ready& m) { return m.value.encode(d); },
            [&](const Battery& m) {
                Bytes out{BATTERY, m.battery.byte()};
                if (d >= Dialect::V3_0) {
                    // An absent temperature is sent as 0 and so reads back as 0, not as absent.
                    // The unsigned copy splits a negative value into its two bytes: -10 goes out
                    // as F6 FF.
                    const auto raw = static_cast<std::uint16_t>(m.temperature.value_or(0));
                    out.push_back(static_cast<std::uint8_t>(raw));
                    out.push_back(static_cast<std::uint8_t>(raw >> 8));
                }
                return out;
            },
            [](const LinkStatus& m) {
                return Bytes{LINK_STATUS, link_code(m.value)};
            },
            [](const Delay& m) {
                Bytes out{DELAY};
                write_u32_le(out, m.value.word());
                return out;
            },
            [](const Signal& m) {
                return Bytes{SIGNAL, m.tx.byte(), m.rp.byte()};
            },
            [](const Mute& m) {
                return Bytes{MUTE, flag_byte(m.value)};
            },
            [](const Channel& m) {
                return Bytes{CHANNEL, m.value};
            },
            [](const Zone& m) {
                return Bytes{ZONE, m.value.code()};
            },
            [](const LinkMac& m) {
                const auto& mac = m.value.bytes;
                return Bytes{LINK_MAC, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
            },
            [](const Tpc& m) {
                // The cast wraps modulo 256, undoing parse for steps -127 to 128: -3 goes out as
                // FD and 128 as 80.
                return Bytes{TPC, static_cast<std::uint8_t>(m.value)};
            },
            [](const RxAttenuator& m) {
                return Bytes{RX_ATTENUATOR, flag_byte(m.value)};
            },
            [](const InterfaceConnected& m) {
                return Bytes{INTERFACE_CONNECTED, flag_byte(m.value)};
            },
            [](const AutoReboot& m) {
                return Bytes{AUTO_REBOOT, flag_byte(m.value)};
            },
            [](const Other& m) { return m.value; },
        },
        value);
}

// The byte encode puts first. std::visit needs one return type from all the lambdas, hence the
// typed 0 for an empty Other; parse builds no such message, since it rejects empty input.
std::uint8_t Message::code() const {
    return std::visit(
        Overloaded{
            [](const Ready&) { return READY; },
            [](const Battery&) { return BATTERY; },
            [](const LinkStatus&) { return LINK_STATUS; },
            [](const Delay&) { return DELAY; },
            [](const Signal&) { return SIGNAL; },
            [](const Mute&) { return MUTE; },
            [](const Channel&) { return CHANNEL; },
            [](const Zone&) { return ZONE; },
            [](const LinkMac&) { return LINK_MAC; },
            [](const Tpc&) { return TPC; },
            [](const RxAttenuator&) { return RX_ATTENUATOR; },
            [](const InterfaceConnected&) { return INTERFACE_CONNECTED; },
            [](const AutoReboot&) { return AUTO_REBOOT; },
            [](const Other& m) { return m.value.empty() ? std::uint8_t{0} : m.value.front(); },
        },
        value);
}

// Arguments fill the placeholders by position, so a new field has to go at the same place in both
// lists.
std::string debug(const Status& s) {
    return fmt::format(
        "Status {{ channel: {}, device_type: {}, link: {}, dravel: {}, interface: {}, "
        "interface_connected: {}, battery: {}, mute: {}, zone: {}, rx_attenuator: {}, "
        "auto_reboot: {}, delay: {} }}",
        debug(s.channel), debug(s.device_type), debug(s.link), debug(s.dravel), debug(s.interface),
        debug(s.interface_connected), debug(s.battery), debug(s.mute), debug(s.zone),
        debug(s.rx_attenuator), debug(s.auto_reboot), debug(s.delay));
}

std::string debug(const Message& m) {
    // For alternatives with a single payload; Battery and Signal have two and spell out their
    // field names instead.
    const auto wrapped = [](std::string_view name, const std::string& payload) {
        return fmt::format("{}({})", name, payload);
    };
    return std::visit(
        Overloaded{
            [&](const Message::Ready& v) { return wrapped("Ready", debug(v.value)); },
            [](const Message::Battery& v) {
                return fmt::format("Battery {{ battery: {}, temperature: {} }}", debug(v.battery),
                                   debug(v.temperature));
            },
            [&](const Message::LinkStatus& v) { return wrapped("LinkStatus", debug(v.value)); },
            [&](const Message::Delay& v) { return wrapped("Delay", debug(v.value)); },
            [](const Message::Signal& v) {
                return fmt::format("Signal {{ tx: {}, rp: {} }}", debug(v.tx), debug(v.rp));
            },
            [&](const Message::Mute& v) { return wrapped("Mute", debug(v.value)); },
            [&](const Message::Channel& v) { return wrapped("Channel", debug(v.value)); },
            [&](const Message::Zone& v) { return wrapped("Zone", debug(v.value)); },
            [&](const Message::LinkMac& v) { return wrapped("LinkMac", debug(v.value)); },
            [&](const Message::Tpc& v) { return wrapped("Tpc", debug(v.value)); },
            [&](const Message::RxAttenuator& v) { return wrapped("RxAttenuator", debug(v.value)); },
            [&](const Message::InterfaceConnected& v) {
                return wrapped("InterfaceConnected", debug(v.value));
            },
            [&](const Message::AutoReboot& v) { return wrapped("AutoReboot", debug(v.value)); },
            [&](const Message::Other& v) {
                // The bytes print in decimal: a frame 42 01 shows as Other([66, 1]).
                return wrapped("Other", fmt::format("[{}]", fmt::join(v.value, ", ")));
            },
        },
        m.value);
}

}  // namespace kavrel::proto
