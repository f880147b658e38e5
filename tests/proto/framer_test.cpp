/*
 * Tests how the Framer cuts a byte stream into messages. Bytes go in through push in pieces, and
 * next_frame hands out one complete frame, an unknown run, or NeedMore while the rest stays
 * buffered. The length follows from the first byte and the dialect, and for a status record also
 * from its flags. LENGTHS holds the expected plain lengths. The stream tests feed their rows whole
 * and, where no unknown byte is expected, also byte by byte, to show that the cuts do not depend
 * on the pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/framer.hpp"
#include "proto/message.hpp"
#include "tests/proto/dialects.hpp"

namespace kavrel::proto {
namespace {

// 0: the dialect has no such message.
struct LengthRow {
    std::uint8_t first;
    // Indexed like ALL_DIALECTS, so a dialect added there needs a column here in the same place.
    std::array<std::size_t, 5> length;  // V1, V2_0, V2_1, V3_0, V4_0
};

// For 0x01 these are the lengths without the delay word, which STATUS_LENGTHS covers. 0x03 grows
// from 2 to 4 bytes at V3_0, where the temperature follows.
constexpr std::array<LengthRow, 14> LENGTHS{{
    //       V1 V2_0 V2_1 V3_0 V4_0
    {0x01, {4, 5, 5, 5, 5}},
    {0x03, {2, 2, 2, 4, 4}},
    {0x09, {2, 2, 2, 2, 2}},
    {0x12, {5, 5, 5, 5, 5}},
    {0x18, {3, 3, 3, 3, 3}},
    {0x1C, {0, 2, 2, 2, 2}},
    {0x2D, {2, 2, 2, 2, 2}},
    {0x30, {0, 2, 2, 2, 2}},
    {0x3D, {7, 7, 7, 7, 7}},
    {0x3F, {3, 3, 3, 3, 3}},
    {0x53, {2, 2, 2, 2, 2}},
    {0x6D, {0, 0, 2, 2, 2}},
    {0x8D, {2, 2, 2, 2, 2}},
    {0x9C, {0, 0, 0, 0, 2}},
}};

std::size_t expected_length(std::uint8_t first, std::size_t dialect_index) {
    for (const auto& row : LENGTHS) {
        if (row.first == first)
            return row.length[dialect_index];
    }
    // A byte in no row counts the same as one the dialect lacks: both are unknown to the framer.
    return 0;
}

// A frame of `length` bytes starting with `first`; a status record gets flags without the delay.
Bytes frame_of(std::uint8_t first, std::size_t length) {
    // The length must be at least 1, and at least 3 for a status record, since b[0] and b[2] are
    // written without a check.
    Bytes b(length, 0x00);
    b[0] = first;
    // The filler counts up as A1, A2 and so on, so lost or swapped bytes show in the comparison.
    for (std::size_t i = 1; i < length; ++i)
        b[i] = static_cast<std::uint8_t>(0xA0 + i);
    // The filler would put 0xA2 here, whose low three bits are 010. That announces a delay word,
    // and the framer would wait for four bytes more than the base length.
    if (first == 0x01)
        b[2] = 0x01;  // not linked
    return b;
}

TEST(FrameLength, EveryFirstByteInEveryDialect) {
    for (std::size_t d = 0; d < ALL_DIALECTS.size(); ++d) {
        // Counted in an int, as a uint8_t wraps from 255 to 0 and would keep the loop running
        // forever.
        for (int first = 0; first <= 0xFF; ++first) {
            const auto expected = expected_length(static_cast<std::uint8_t>(first), d);
            const auto got = base_frame_length(static_cast<std::uint8_t>(first), ALL_DIALECTS[d]);
            SCOPED_TRACE(::testing::Message()
                         << "first 0x" << std::hex << first << " dialect " << std::dec << d);
            if (expected == 0)
                EXPECT_EQ(got, std::nullopt);
            else
                EXPECT_EQ(got, std::optional<std::size_t>(expected));
        }
    }
}

TEST(Framer, EveryKnownMessageIsCutAtItsLength) {
    for (std::size_t d = 0; d < ALL_DIALECTS.size(); ++d) {
        for (const auto& row : LENGTHS) {
            const auto length = row.length[d];
            if (length == 0)
                continue;
            SCOPED_TRACE(::testing::Message() << "first 0x" << std::hex << int(row.first)
                                              << " dialect " << std::dec << d);
            const Bytes frame = frame_of(row.first, length);
            Framer framer(ALL_DIALECTS[d]);

            // All but the last byte: the framer must ask for more and keep what it has, so that
            // the one byte pushed next completes the frame.
            framer.push(std::span(frame).first(length - 1));
            EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore);
            EXPECT_EQ(framer.buffered(), length - 1);

            framer.push(std::span(frame).last(1));
            const auto next = framer.next_frame();
            EXPECT_EQ(next.kind, NextFrame::Frame);
            EXPECT_EQ(next.bytes, frame);
            EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore);
            EXPECT_EQ(framer.buffered(), 0u);
        }
    }
}

TEST(Framer, UnknownFirstByteTakesTheWholeBuffer) {
    for (std::size_t d = 0; d < ALL_DIALECTS.size(); ++d) {
        for (int first = 0; first <= 0xFF; ++first) {
            if (expected_length(static_cast<std::uint8_t>(first), d) != 0)
                continue;
            // A complete link-status frame behind the unknown byte goes with it.
            const Bytes buffer{static_cast<std::uint8_t>(first), 0x09, 0x02};
            Framer framer(ALL_DIALECTS[d]);
            framer.push(buffer);
            const auto next = framer.next_frame();
            EXPECT_EQ(next.kind, NextFrame::Unknown) << first;
            EXPECT_EQ(next.bytes, buffer);
            // Without a length there is no next boundary to find, so nothing may stay behind.
            EXPECT_EQ(framer.buffered(), 0u);
            EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore);
        }
    }
}

struct StatusLengthRow {
    Dialect dialect;
    // Example for V1: 0x0A is 1010 in binary with low bits 010, so 4 bytes grow to 8. 0x06 has low
    // bits 110 and stays at 4.
    std::uint8_t flags;
    std::size_t length;
};

// Low three flag bits 010 (linked, not a transmitter) add the 4-byte delay word.
constexpr StatusLengthRow STATUS_LENGTHS[] = {
    {Dialect::V1, 0x01, 4},   {Dialect::V1, 0x02, 8},   {Dialect::V1, 0x06, 4},
    {Dialect::V1, 0x0A, 8},   {Dialect::V1, 0x03, 4},   {Dialect::V1, 0xFA, 8},
    {Dialect::V2_0, 0x02, 9}, {Dialect::V2_0, 0x06, 5}, {Dialect::V2_1, 0x02, 9},
    {Dialect::V2_1, 0x00, 5}, {Dialect::V3_0, 0x0A, 9}, {Dialect::V3_0, 0x3E, 5},
    {Dialect::V4_0, 0x02, 9}, {Dialect::V4_0, 0x06, 5}, {Dialect::V4_0, 0x03, 5},
};

TEST(Framer, StatusRecordLengthFollowsItsFlags) {
    for (const auto& row : STATUS_LENGTHS) {
        SCOPED_TRACE(::testing::Message()
                     << "flags 0x" << std::hex << int(row.flags) << " " << to_string(row.dialect));
        Bytes record(row.length, 0x55);
        record[0] = 0x01;
        record[2] = row.flags;
        Framer framer(row.dialect);
        framer.push(std::span(record).first(row.length - 1));
        EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore);
        framer.push(std::span(record).last(1));
        const auto next = framer.next_frame();
        EXPECT_EQ(next.kind, NextFrame::Frame);
        EXPECT_EQ(next.bytes, record);
        EXPECT_EQ(framer.buffered(), 0u);
    }
}

TEST(Framer, StatusRecordWaitsForItsFlagsByte) {
    for (const auto dialect : ALL_DIALECTS) {
        Framer framer(dialect);
        // The flags sit at index 2, so with two bytes the full length is still open and nothing
        // may be cut.
        framer.push(Bytes{0x01, 0x24});
        EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore) << to_string(dialect);
        EXPECT_EQ(framer.buffered(), 2u);
    }
}

TEST(Framer, EmptyFramerNeedsMore) {
    Framer framer(Dialect::V4_0);
    EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore);
    framer.push({});
    EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore);
}

TEST(Framer, TwoMessagesInOnePieceComeOutInOrder) {
    Framer framer(Dialect::V2_1);
    framer.push(Bytes{0x09, 0x02, 0x2D, 0x24});
    auto first = framer.next_frame();
    EXPECT_EQ(first.kind, NextFrame::Frame);
    EXPECT_EQ(first.bytes, (Bytes{0x09, 0x02}));
    auto second = framer.next_frame();
    EXPECT_EQ(second.kind, NextFrame::Frame);
    EXPECT_EQ(second.bytes, (Bytes{0x2D, 0x24}));
    EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore);
}

TEST(Framer, DelayMessageSplitInTwoPieces) {
    Framer framer(Dialect::V1);
    framer.push(Bytes{0x12, 0x80});
    EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore);
    framer.push(Bytes{0xBB, 0x00, 0x80});
    const auto next = framer.next_frame();
    EXPECT_EQ(next.kind, NextFrame::Frame);
    EXPECT_EQ(next.bytes, (Bytes{0x12, 0x80, 0xBB, 0x00, 0x80}));
}

struct StreamRow {
    const char* name;
    Dialect dialect;
    Bytes stream;
    // What next_frame gives up to the first NeedMore, which is not listed; a partial tail
    // therefore leaves no entry.
    std::vector<NextFrame> expected;
};

std::vector<StreamRow> stream_rows() {
    // The same bytes can be cut differently by dialect. For 03 E4 10 FF, V3_0 takes all four as
    // one battery frame, while V2_1 takes 03 E4, then meets 10, which starts no message, and hands
    // over 10 FF as unknown. In the V4_0 status stream the flags 02 make the record 5 + 4 = 9
    // bytes long, so 3D starts the next frame.
    return {
        {"mute unknown in V1 swallows what follows",
         Dialect::V1,
         {0x09, 0x02, 0x1C, 0x01, 0x2D, 0x24},
         {{NextFrame::Frame, {0x09, 0x02}}, {NextFrame::Unknown, {0x1C, 0x01, 0x2D, 0x24}}}},
        {"mute known in V2_0",
         Dialect::V2_0,
         {0x09, 0x02, 0x1C, 0x01, 0x2D, 0x24},
         {{NextFrame::Frame, {0x09, 0x02}},
          {NextFrame::Frame, {0x1C, 0x01}},
          {NextFrame::Frame, {0x2D, 0x24}}}},
        {"auto reboot unknown in V3_0",
         Dialect::V3_0,
         {0x9C, 0x01, 0x8D, 0x01},
         {{NextFrame::Unknown, {0x9C, 0x01, 0x8D, 0x01}}}},
        {"auto reboot known in V4_0",
         Dialect::V4_0,
         {0x9C, 0x01, 0x8D, 0x01},
         {{NextFrame::Frame, {0x9C, 0x01}}, {NextFrame::Frame, {0x8D, 0x01}}}},
        {"battery waits for the temperature in V3_0",
         Dialect::V3_0,
         {0x03, 0xE4, 0x10, 0xFF, 0x18, 0x6A, 0x00},
         {{NextFrame::Frame, {0x03, 0xE4, 0x10, 0xFF}}, {NextFrame::Frame, {0x18, 0x6A, 0x00}}}},
        {"battery without temperature in V2_1",
         Dialect::V2_1,
         {0x03, 0xE4, 0x10, 0xFF},
         {{NextFrame::Frame, {0x03, 0xE4}}, {NextFrame::Unknown, {0x10, 0xFF}}}},
        {"linked receiver status then link MAC in V4_0",
         Dialect::V4_0,
         {0x01, 0x24, 0x02, 0x55, 0x11, 0x80, 0xBB, 0x00, 0x80, 0x3D, 1, 2, 3, 4, 5, 6},
         {{NextFrame::Frame, {0x01, 0x24, 0x02, 0x55, 0x11, 0x80, 0xBB, 0x00, 0x80}},
          {NextFrame::Frame, {0x3D, 1, 2, 3, 4, 5, 6}}}},
        {"transmitter status then unknown 3F in V1",
         Dialect::V1,
         {0x01, 0x24, 0x06, 0x55, 0x3F, 0x12, 0x34, 0x53, 0xFD},
         {{NextFrame::Frame, {0x01, 0x24, 0x06, 0x55}},
          {NextFrame::Frame, {0x3F, 0x12, 0x34}},
          {NextFrame::Frame, {0x53, 0xFD}}}},
        {"a trailing partial frame stays buffered",
         Dialect::V2_1,
         {0x6D, 0x01, 0x12, 0x00},
         {{NextFrame::Frame, {0x6D, 0x01}}}},
    };
}

// Takes frames and unknown runs until the framer needs more, leaving a partial frame in its buffer
// for later pushes. The loop ends only if results other than NeedMore remove bytes from the
// buffer.
std::vector<NextFrame> drain(Framer& framer) {
    std::vector<NextFrame> out;
    for (auto next = framer.next_frame(); next.kind != NextFrame::NeedMore;
         next = framer.next_frame())
        out.push_back(std::move(next));
    return out;
}

void expect_frames(const std::vector<NextFrame>& got, const std::vector<NextFrame>& expected) {
    // A fatal check returns from this helper only, not from the calling test, but it keeps the
    // loop below from indexing past the shorter list.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, expected[i].kind) << "frame " << i;
        EXPECT_EQ(got[i].bytes, expected[i].bytes) << "frame " << i;
    }
}

TEST(Framer, StreamsInOnePiece) {
    for (const auto& row : stream_rows()) {
        SCOPED_TRACE(row.name);
        Framer framer(row.dialect);
        framer.push(row.stream);
        expect_frames(drain(framer), row.expected);
    }
}

// Whatever the pieces, the same frames come out. An unknown byte is handed over with whatever
// happens to be buffered behind it, so streams holding one depend on their pieces.
TEST(Framer, StreamsByteByByte) {
    for (const auto& row : stream_rows()) {
        const bool has_unknown =
            std::any_of(row.expected.begin(), row.expected.end(),
                        [](const NextFrame& f) { return f.kind == NextFrame::Unknown; });
        if (has_unknown)
            continue;
        SCOPED_TRACE(row.name);
        Framer framer(row.dialect);
        std::vector<NextFrame> got;
        for (const auto byte : row.stream) {
            framer.push(std::span(&byte, 1));
            // Drained after each byte, so a frame can come out as soon as its last byte is in.
            for (auto& next : drain(framer))
                got.push_back(std::move(next));
        }
        expect_frames(got, row.expected);
    }
}

TEST(Framer, UnknownByteArrivingAloneGoesAlone) {
    Framer framer(Dialect::V1);
    framer.push(Bytes{0x1C});
    const auto unknown = framer.next_frame();
    EXPECT_EQ(unknown.kind, NextFrame::Unknown);
    EXPECT_EQ(unknown.bytes, (Bytes{0x1C}));
    // The framer must start afresh here; the unknown byte does not affect what comes after it.
    framer.push(Bytes{0x09, 0x02});
    const auto next = framer.next_frame();
    EXPECT_EQ(next.kind, NextFrame::Frame);
    EXPECT_EQ(next.bytes, (Bytes{0x09, 0x02}));
}

TEST(Framer, LongRunOfFramesKeepsOnlyWhatWaits) {
    Framer framer(Dialect::V4_0);
    const Bytes piece{0x18, 0x6A, 0x00, 0x09, 0x02, 0x12, 0x00};  // two frames and a partial one
    const Bytes rest{0x00, 0x00, 0x00};
    for (int i = 0; i < 1000; ++i) {
        framer.push(piece);
        auto frames = drain(framer);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].bytes, (Bytes{0x18, 0x6A, 0x00}));
        EXPECT_EQ(frames[1].bytes, (Bytes{0x09, 0x02}));
        // The piece has 7 bytes, of which 3 + 2 are cut, leaving 12 00. The three bytes of rest
        // complete the five-byte delay message, so the buffer is empty again after each round and
        // does not grow over the 1000 rounds.
        EXPECT_EQ(framer.buffered(), 2u);
        framer.push(rest);
        frames = drain(framer);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].bytes, (Bytes{0x12, 0x00, 0x00, 0x00, 0x00}));
        EXPECT_EQ(framer.buffered(), 0u);
    }
}

TEST(Framer, ManyFramesPushedAtOnce) {
    Framer framer(Dialect::V2_0);
    Bytes stream;
    for (int i = 0; i < 500; ++i) {
        stream.push_back(0x2D);
        // The payload wraps past 255: i = 300 is stored as 0x2C, and the comparison below casts in
        // the same way.
        stream.push_back(static_cast<std::uint8_t>(i));
    }
    framer.push(stream);
    for (int i = 0; i < 500; ++i) {
        const auto next = framer.next_frame();
        ASSERT_EQ(next.kind, NextFrame::Frame);
        EXPECT_EQ(next.bytes, (Bytes{0x2D, static_cast<std::uint8_t>(i)}));
        // Two bytes leave per frame: of 1000, 998 remain after the first and 0 after the last.
        EXPECT_EQ(framer.buffered(), stream.size() - 2 * (i + 1));
    }
    EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore);
}

TEST(Framer, PushBetweenFramesKeepsOrder) {
    Framer framer(Dialect::V2_1);
    framer.push(Bytes{0x09, 0x02, 0x2D, 0x24, 0x53});
    EXPECT_EQ(framer.next_frame().bytes, (Bytes{0x09, 0x02}));
    // FD completes the 53 that waits behind the buffered 2D 24, and 8D begins a message that has
    // to wait in turn.
    framer.push(Bytes{0xFD, 0x8D});
    EXPECT_EQ(framer.next_frame().bytes, (Bytes{0x2D, 0x24}));
    EXPECT_EQ(framer.next_frame().bytes, (Bytes{0x53, 0xFD}));
    EXPECT_EQ(framer.next_frame().kind, NextFrame::NeedMore);
    // Here 01 is the payload of the waiting 8D and must not be read as the start of a status
    // record.
    framer.push(Bytes{0x01});
    const auto next = framer.next_frame();
    EXPECT_EQ(next.kind, NextFrame::Frame);
    EXPECT_EQ(next.bytes, (Bytes{0x8D, 0x01}));
}

TEST(Framer, KeepsItsDialect) {
    for (const auto dialect : ALL_DIALECTS)
        EXPECT_EQ(Framer(dialect).dialect(), dialect);
}

}  // namespace
}  // namespace kavrel::proto
