/*
 * Recognises discovery datagrams by their first four bytes, builds a module's answer and reads the
 * MAC back out of one.
 */
#include "proto/discovery.hpp"

#include <algorithm>

namespace kavrel::proto::discovery {

namespace {

// Modules of this kind carry MACs from this vendor block.
constexpr std::array<std::uint8_t, 3> MAC_PREFIX{0x00, 0x80, 0xA3};

// The size test must come first: first() on a shorter span is undefined.
bool starts_with(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> head) {
    return datagram.size() >= head.size() && std::ranges::equal(datagram.first(head.size()), head);
}

}  // namespace

bool is_query(std::span<const std::uint8_t> datagram) {
    return starts_with(datagram, QUERY);
}

bool is_answer(std::span<const std::uint8_t> datagram) {
    return starts_with(datagram, ANSWER);
}

std::array<std::uint8_t, ANSWER_LENGTH> answer(const Mac& mac) {
    // Zero-filled, so bytes 4 to 23 between head and MAC go out as 0.
    std::array<std::uint8_t, ANSWER_LENGTH> out{};
    std::ranges::copy(ANSWER, out.begin());
    std::ranges::copy(mac, out.begin() + MAC_OFFSET);
    return out;
}

// Does not check the head, so call is_answer first. The scan starts behind those four bytes and
// the first match wins; in 30 bytes the last start tried is 24.
std::optional<Mac> find_mac(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n >= 10) {
        for (std::size_t i = 4; i + 6 <= n; ++i) {
            if (std::equal(MAC_PREFIX.begin(), MAC_PREFIX.end(), b.begin() + i)) {
                Mac mac;
                std::copy_n(b.begin() + i, 6, mac.begin());
                return mac;
            }
        }
    }
    if (n >= MAC_OFFSET + 6) {
        Mac mac;
        std::copy_n(b.begin() + MAC_OFFSET, 6, mac.begin());
        return mac;
    }
    return std::nullopt;
}

}  // namespace kavrel::proto::discovery
