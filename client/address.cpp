/*
 * Parses address text into an endpoint, judges whether an endpoint could belong to a unit, and
 * writes an endpoint back as text. control_addr tries four forms in turn, each over the whole text
 * with a fresh AddrReader. That reader is a small backtracking parser: larger reads are built from
 * smaller ones, all moving one shared position that a failed read puts back. Parsing settles the
 * form alone, so a multicast address or port 0 gets through, and never_a_unit has to be asked
 * separately. What to_string writes can be read again by control_addr.
 */
#include "client/address.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

namespace kavrel::client {

namespace {

namespace ip = boost::asio::ip;

// A strict reader of address text. The system's own parsers accept more than a unit address
// should be: octal and hex IPv4 parts, short forms like "10.1", interface names as scopes. Every
// read either consumes what it recognises or leaves the position where it was.
class AddrReader {
  public:
    // Keeps a view and no copy, so the text must outlive the reader.
    explicit AddrReader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }

    // Runs `read` and rewinds when it gives nothing.
    template <typename F>
    auto attempt(F read) -> decltype(read()) {
        // Each call holds its own saved position, so attempts can nest: an outer failure also
        // undoes what inner successes consumed. Only the position is restored, not anything else
        // `read` changed.
        const auto saved = pos_;
        auto result = read();
        if (!result) {
            pos_ = saved;
        }
        return result;
    }

    bool eat(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Digits in `radix` up to `max_value`. `max_digits` 0 means no limit on the count; without
    // `zero_prefix` a number of more than one digit must not start with 0.
    std::optional<std::uint32_t> number(unsigned radix, std::size_t max_digits, bool zero_prefix,
                                        std::uint32_t max_value) {
        // Too many digits or too large a value fails the whole read instead of stopping early:
        // "256" with a maximum of 255 gives nothing, not 25 with a 6 left over.
        return attempt([&]() -> std::optional<std::uint32_t> {
            // Noted before the loop moves past the first digit; afterwards the count tells a lone
            // "0", which is fine, from "01".
            const bool leading_zero = pos_ < text_.size() && text_[pos_] == '0';
            std::uint64_t value = 0;
            std::size_t count = 0;
            while (pos_ < text_.size()) {
                const auto d = digit(text_[pos_], radix);
                if (!d) {
                    break;
                }
                ++pos_;
                ++count;
                value = value * radix + *d;
                // Checked after every digit, which also keeps the sum from overflowing: before
                // each step it is at most 32 bits wide, and one more digit fits easily in 64.
                if (value > max_value || (max_digits != 0 && count > max_digits)) {
                    return std::nullopt;
                }
            }
            // No digit at all is a failure, so an empty part as in "1..2.3" is refused.
            if (count == 0 || (!zero_prefix && leading_zero && count > 1)) {
                return std::nullopt;
            }
            return static_cast<std::uint32_t>(value);
        });
    }

    // Exactly four decimal parts. Anything after the fourth is left unread for the caller to
    // accept or refuse.
    std::optional<ip::address_v4> ipv4() {
        return attempt([&]() -> std::optional<ip::address_v4> {
            ip::address_v4::bytes_type bytes{};
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i > 0 && !eat('.')) {
                    return std::nullopt;
                }
                const auto part = number(10, 3, false, 255);
                if (!part) {
                    return std::nullopt;
                }
                bytes[i] = static_cast<std::uint8_t>(*part);
            }
            return ip::address_v4(bytes);
        });
    }

    // Reads groups up to a possible "::", then those after it, and right-aligns the second part.
    // "1:2::3" gives head 1, 2 and tail 3, which goes to slot 7, while slots 2 to 6 keep their
    // initial zeros.
    std::optional<ip::address_v6> ipv6() {
        return attempt([&]() -> std::optional<ip::address_v6> {
            std::array<std::uint16_t, 8> head{};
            // Stops in front of "::": the group read takes one colon, finds no digit after it and
            // rewinds, so both colons are still there to be eaten below.
            const auto [head_size, head_v4] = groups(head.data(), head.size());
            if (head_size == head.size()) {
                return v6_from_groups(head);
            }
            // An embedded IPv4 address only ends an address; it cannot stand before "::".
            if (head_v4 || !eat(':') || !eat(':')) {
                return std::nullopt;
            }
            // "::" stands for at least one zero group.
            std::array<std::uint16_t, 7> tail{};
            // The limit keeps one slot free for the "::". After seven head groups it is 0, so
            // "1:2:3:4:5:6:7::" is read, but a further group would be left over.
            const auto tail_size = groups(tail.data(), head.size() - head_size - 1).count;
            for (std::size_t i = 0; i < tail_size; ++i) {
                head[head.size() - tail_size + i] = tail[i];
            }
            return v6_from_groups(head);
        });
    }

    // Takes any number of digits and leading zeros, so ":00080" is port 80. Port 0 passes here and
    // is turned down in never_a_unit.
    std::optional<std::uint16_t> port() {
        return attempt([&]() -> std::optional<std::uint16_t> {
            if (!eat(':')) {
                return std::nullopt;
            }
            const auto value = number(10, 0, true, 65535);
            if (!value) {
                return std::nullopt;
            }
            return static_cast<std::uint16_t>(*value);
        });
    }

    std::optional<Endpoint> socket_v4() {
        return attempt([&]() -> std::optional<Endpoint> {
            const auto addr = ipv4();
            if (!addr) {
                return std::nullopt;
            }
            const auto p = port();
            if (!p) {
                return std::nullopt;
            }
            return Endpoint(*addr, *p);
        });
    }

    // The brackets are required, because a colon and a port after a bare IPv6 address would look
    // like one more group.
    std::optional<Endpoint> socket_v6() {
        return attempt([&]() -> std::optional<Endpoint> {
            if (!eat('[')) {
                return std::nullopt;
            }
            auto addr = ipv6();
            if (!addr) {
                return std::nullopt;
            }
            // A scope is read in this bracketed form alone; after a bare address the "%" stays
            // unread and read_all refuses the text.
            if (eat('%')) {
                const auto scope = number(10, 0, true, 0xFFFF'FFFFu);
                if (!scope) {
                    return std::nullopt;
                }
                addr->scope_id(*scope);
            }
            if (!eat(']')) {
                return std::nullopt;
            }
            const auto p = port();
            if (!p) {
                return std::nullopt;
            }
            return Endpoint(*addr, *p);
        });
    }

  private:
    static std::optional<unsigned> digit(char c, unsigned radix) {
        unsigned d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Letters get their hex value whatever the radix, so this is what makes "a" end a decimal
        // number.
        if (d >= radix) {
            return std::nullopt;
        }
        return d;
    }

    // `count` is the number of 16-bit slots filled, so an IPv4 ending adds two.
    struct Groups {
        std::size_t count;
        bool ended_with_v4;
    };

    // Up to `limit` colon-separated groups; the last two may be written as an IPv4 address.
    Groups groups(std::uint16_t* out, std::size_t limit) {
        for (std::size_t i = 0; i < limit; ++i) {
            if (i + 1 < limit) {
                // The colon is eaten inside the attempt, so that it is given back when no IPv4
                // address follows and the hex read below can start from it.
                const auto v4 = attempt([&]() -> std::optional<ip::address_v4> {
                    if (i > 0 && !eat(':')) {
                        return std::nullopt;
                    }
                    return ipv4();
                });
                if (v4) {
                    const auto b = v4->to_bytes();
                    out[i] = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
                    out[i + 1] = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
                    return {i + 2, true};
                }
            }
            const auto group = attempt([&]() -> std::optional<std::uint32_t> {
                if (i > 0 && !eat(':')) {
                    return std::nullopt;
                }
                return number(16, 4, true, 0xFFFF);
            });
            if (!group) {
                return {i, false};
            }
            out[i] = static_cast<std::uint16_t>(*group);
        }
        return {limit, false};
    }

    // Stores each group high byte first, the network order that the address type expects. The
    // scope stays 0 until socket_v6 sets one.
    static ip::address_v6 v6_from_groups(const std::array<std::uint16_t, 8>& groups) {
        ip::address_v6::bytes_type bytes{};
        for (std::size_t i = 0; i < groups.size(); ++i) {
            bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
        }
        return ip::address_v6(bytes);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The whole text must be one thing that `read` recognises.
template <typename F>
auto read_all(std::string_view text, F read) -> decltype(read(std::declval<AddrReader&>())) {
    // A new reader for each form, so nothing carries over from one that did not match.
    AddrReader reader(text);
    auto result = read(reader);
    if (result && !reader.at_end()) {
        return std::nullopt;
    }
    return result;
}

// The recommended text form of an IPv6 address: lower-case groups without leading zeros, the
// longest run of two or more zero groups (the first of equals) as "::", and an IPv4-mapped
// address with its IPv4 part in dotted form. Written out here so that unit ids do not depend on
// the C library's formatter.
std::string ipv6_text(const ip::address_v6& addr) {
    const auto b = addr.to_bytes();
    std::array<unsigned, 8> g{};
    for (std::size_t i = 0; i < g.size(); ++i) {
        g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
    }
    if (addr.is_v4_mapped()) {
        return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    }
    // A start of 8 means no run, since the writing loop never reaches that index.
    std::size_t best_start = g.size();
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < g.size();) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < g.size() && g[j] == 0) {
            ++j;
        }
        // Strictly longer, so that the first of two equal runs is kept.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A single zero group is written as "0", not shortened.
    if (best_len < 2) {
        best_start = g.size();
        best_len = 0;
    }
    std::string out;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own increment adds the last step. For 1:0:0:2:0:0:0:3 the run starts at 4
            // with length 3, i goes to 6 and then 7, and the text is "1:0:0:2::3".
            i += best_len - 1;
            continue;
        }
        // No separator at the start or after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

}  // namespace

// Forms with a port come first, then bare addresses, which get CONTROL_PORT. A bare IPv6 address
// cannot carry a port: in "fe80::1:80" the 80 is the last group.
std::optional<Endpoint> control_addr(std::string_view text) {
    if (auto ep = read_all(text, [](AddrReader& r) { return r.socket_v4(); })) {
        return ep;
    }
    if (auto ep = read_all(text, [](AddrReader& r) { return r.socket_v6(); })) {
        return ep;
    }
    if (auto addr = read_all(text, [](AddrReader& r) { return r.ipv4(); })) {
        return Endpoint(*addr, CONTROL_PORT);
    }
    if (auto addr = read_all(text, [](AddrReader& r) { return r.ipv6(); })) {
        return Endpoint(*addr, CONTROL_PORT);
    }
    return std::nullopt;
}

// Gives the reason for a refusal, or nothing when there is no objection. The reasons are string
// literals, so the view stays valid after the call.
std::optional<std::string_view> never_a_unit(const Endpoint& ep, BroadcastTarget broadcast) {
    auto addr = ep.address();
    // An IPv4 address written as IPv6 ("::ffff:0.0.0.0") is read as the IPv4 one it stands for.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        // Without this the IPv4 checks below would be passed over, as a mapped address still
        // counts as IPv6.
        addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
    }
    if (addr.is_unspecified()) {
        return "it stands for any address, and a connection to it reaches this computer";
    }
    const bool broadcast_addr = addr.is_v4() && addr.to_v4() == ip::address_v4::broadcast();
    if (broadcast_addr && broadcast == BroadcastTarget::Refused) {
        return "it is the broadcast address";
    }
    // Takes out 224 to 239 for IPv4, so the first-byte tests below see only what lies on either
    // side of that range.
    if (addr.is_multicast()) {
        return "it is a multicast address";
    }
    if (addr.is_v4()) {
        const auto first = addr.to_v4().to_bytes()[0];
        if (first == 0) {
            return "addresses 0.x.x.x stand for this network and are never a host's";
        }
        // The broadcast address also starts above 240; one that gets this far was allowed by the
        // caller and must not be caught here.
        if (first >= 240 && !broadcast_addr) {
            return "addresses from 240.0.0.0 on are reserved and are never a host's";
        }
    }
    if (ep.port() == 0) {
        return "port 0 cannot be connected to";
    }
    return std::nullopt;
}

// A mapped address keeps its bracketed IPv6 form here, unlike in never_a_unit, so it gives a
// different text from the plain IPv4 endpoint.
std::string to_string(const Endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v4()) {
        const auto b = addr.to_v4().to_bytes();
        return fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], ep.port());
    }
    const auto v6 = addr.to_v6();
    // Scope 0 means none and is left out, so "[fe80::1%0]:80" is written back without it.
    if (v6.scope_id() != 0) {
        return fmt::format("[{}%{}]:{}", ipv6_text(v6), v6.scope_id(), ep.port());
    }
    return fmt::format("[{}]:{}", ipv6_text(v6), ep.port());
}

}  // namespace kavrel::client
