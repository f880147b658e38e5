/*
 * Passes once the four proto headers compile together in one translation unit.
 */
#include <gtest/gtest.h>

#include "proto/channels.hpp"
#include "proto/command.hpp"
#include "proto/framer.hpp"
#include "proto/message.hpp"

TEST(ProtoHeaders, Compile) {
    SUCCEED();
}
