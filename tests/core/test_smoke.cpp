/*
 * Checks that Carve refuses a request that would use up all the remaining room, and succeeds with
 * one byte more.
 */
#include <gtest/gtest.h>

#include "core.h"

TEST(Arena, CarveNeedsOneByteMoreThanAsked) {
    alignas(8) uint8_t area[256] = {};
    BufCtx c{};
    c.pWorkArea = area;
    c.nWorkSize = 64 + 144;
    c.nWorkUsed = 144;
    EXPECT_EQ(Carve(&c, 64), nullptr);
    c.nWorkSize = 65 + 144;
    EXPECT_NE(Carve(&c, 64), nullptr);
    EXPECT_EQ(c.nWorkSize - c.nWorkUsed, 1u);
}
