/*
 * Passes as soon as the three client headers compile together in one source.
 */
#include <gtest/gtest.h>

#include "client/error.hpp"
#include "client/lib.hpp"
#include "client/log.hpp"

TEST(ClientHeaders, Compile) {
    SUCCEED();
}
