/*
 * Checks the discovery datagrams: an answer built for a MAC must be recognised as an answer and
 * not as a query, and must give the same MAC back. Queries and answers are told apart by their
 * first four bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "proto/discovery.hpp"

namespace kavrel::proto::discovery {
namespace {

TEST(Discovery, AnswerCarriesTheMacWhereItIsFound) {
    const Mac mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const auto bytes = answer(mac);
    EXPECT_EQ(bytes.size(), 30u);
    EXPECT_TRUE(is_answer(bytes));
    EXPECT_FALSE(is_query(bytes));
    EXPECT_EQ(find_mac(bytes), mac);
    // The gap between the head and the MAC must be zeros.
    for (std::size_t i = ANSWER.size(); i < MAC_OFFSET; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
}

TEST(Discovery, QueryAndAnswerHeads) {
    struct Row {
        std::vector<std::uint8_t> datagram;
        bool query;
        bool answer;
    };
    // A fifth byte does not change the result, while three bytes are too few for either head.
    const Row rows[] = {
        {{0x00, 0x00, 0x00, 0xF6}, true, false},
        {{0x00, 0x00, 0x00, 0xF6, 0x12}, true, false},
        {{0x00, 0x00, 0x00, 0xF7}, false, true},
        {{0x00, 0x00, 0x00}, false, false},
        {{}, false, false},
        {{0x00, 0x00, 0x01, 0xF6}, false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(is_query(r.datagram), r.query) << r.datagram.size();
        EXPECT_EQ(is_answer(r.datagram), r.answer) << r.datagram.size();
    }
}

}  // namespace
}  // namespace kavrel::proto::discovery
