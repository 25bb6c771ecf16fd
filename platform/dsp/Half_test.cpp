#include "platform/dsp/Half.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace platform::dsp {
namespace {

TEST(Half, RoundsToNearestEvenAsHalfPrecisionStorageDoes) {
    const struct {
        float in;
        double out;
    } cases[] = {
        {0.1f, 0.0999755859375}, // the nearest binary16 value below 0.1
        {1.0f / 3.0f, 0.333251953125},
        {2049.0f, 2048.0}, // halfway: ties go to the even neighbour
        {2051.0f, 2052.0},
        {65504.0f, 65504.0}, // largest finite half
        {-0.0f, -0.0},
        {6e-8f, 5.9604644775390625e-08}, // smallest subnormal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(static_cast<double>(toFloat(toHalf(c.in))), c.out);
    }
}

TEST(Half, OverflowAndInfinityBitPatterns) {
    EXPECT_TRUE(std::isinf(toFloat(toHalf(65520.0f)))); // halfway to 65536 rounds up to infinity
    EXPECT_EQ(halfBits(kHalfNegativeInfinity), 0xFC00);
    EXPECT_EQ(halfBits(toHalf(1.0f)), 0x3C00);
    EXPECT_EQ(toFloat(halfFromBits(0xC000)), -2.0f);
    EXPECT_TRUE(std::isnan(toFloat(toHalf(std::numeric_limits<float>::quiet_NaN()))));
}

} // namespace
} // namespace platform::dsp
