// SPDX-License-Identifier: MIT
#include "io/codes.h"

#include <gtest/gtest.h>

namespace {

// The exit status is the code's low byte, e.g. 300 = 256 + 44 gives 44.
TEST(Codes, ExitStatusIsTheLowByteButNeverZero)
{
    EXPECT_EQ(io::exit_status(100), 100);
    EXPECT_EQ(io::exit_status(112), 112);
    EXPECT_EQ(io::exit_status(300), 44);
    EXPECT_EQ(io::exit_status(1921), 129);
    // A multiple of 256 has a zero low byte, so it maps to 255 instead.
    EXPECT_EQ(io::exit_status(256), 255);
    EXPECT_EQ(io::exit_status(512), 255);
}

}  // namespace
