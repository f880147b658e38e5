// Feeds a byte stream, cut into pieces, through a Framer and decodes every frame it hands out.
// Input: the first byte picks the dialect; then each piece is a length byte and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proto/framer.hpp"
#include "proto/message.hpp"

namespace {

using namespace kavrel::proto;

constexpr Dialect DIALECTS[] = {Dialect::V1, Dialect::V2_0, Dialect::V2_1, Dialect::V3_0,
                                Dialect::V4_0};

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// Whatever decodes must come back unchanged through its own encoding. Bytes are not compared:
// parsing ignores what a message does not read, and encoding normalises unused bits.
void check_round_trip(const Message& m, Dialect d) {
    (void)debug(m);
    const auto again = Message::parse(m.encode(d), d);
    check(again.has_value() && *again == m);
}

std::size_t frame_length(std::span<const std::uint8_t> frame, Dialect d) {
    auto length = base_frame_length(frame[0], d);
    check(length.has_value());
    if (frame[0] == 0x01)
        return *length +
               (frame.size() > 2 && status_carries_delay(frame[2]) ? DELAY_WORD_LENGTH : 0);
    return *length;
}

void decode_frame(const std::vector<std::uint8_t>& frame, Dialect d) {
    check(!frame.empty() && frame.size() == frame_length(frame, d));

    // A frame the framer delimited always holds what its message needs.
    const auto message = Message::parse(frame, d);
    check(message.has_value());
    check(message->code() == frame[0]);
    check_round_trip(*message, d);

    if (frame[0] == 0x01) {
        const auto status = Status::parse(frame, d);
        check(status.has_value());
        check(message->get<Message::Ready>() && message->get<Message::Ready>()->value == *status);
        (void)debug(*status);
        const auto again = Status::parse(status->encode(d), d);
        check(again.has_value() && *again == *status);
    }
}

void decode_unknown(const std::vector<std::uint8_t>& bytes, Dialect d) {
    check(!bytes.empty() && !base_frame_length(bytes[0], d).has_value());
    // The session only reports these, but decoding them must be safe all the same.
    const auto message = Message::parse(bytes, d);
    if (message)
        check_round_trip(*message, d);
    else
        (void)to_string(message.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const Dialect dialect = DIALECTS[data[0] % 5];
    const std::span<const std::uint8_t> input(data + 1, size - 1);

    Framer framer(dialect);
    std::vector<std::uint8_t> stream;  // everything pushed
    std::vector<std::uint8_t> out;     // everything handed out, in order
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t want = input[at++];
        const auto piece = input.subspan(at, std::min(want, input.size() - at));
        at += piece.size();
        framer.push(piece);
        stream.insert(stream.end(), piece.begin(), piece.end());

        // Every step that is not NeedMore takes bytes out, so this ends.
        for (;;) {
            const std::size_t before = framer.buffered();
            auto next = framer.next_frame();
            if (next.kind == NextFrame::NeedMore) {
                check(next.bytes.empty() && framer.buffered() == before);
                // Nothing whole is left: a status record's flags or the rest of a frame are
                // still missing.
                check(before < 9);
                break;
            }
            check(!next.bytes.empty() && framer.buffered() + next.bytes.size() == before);
            if (next.kind == NextFrame::Frame)
                decode_frame(next.bytes, dialect);
            else
                decode_unknown(next.bytes, dialect);
            out.insert(out.end(), next.bytes.begin(), next.bytes.end());
        }
    }
    // Nothing was lost, duplicated or reordered.
    check(out.size() + framer.buffered() == stream.size());
    check(std::equal(out.begin(), out.end(), stream.begin()));
    return 0;
}
