#include "platform/ml/Float16.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::ml {
namespace {

TEST(Float16, RoundsToNearestEvenAndKeepsSubnormals) {
    const struct {
        const char* name;
        float value;
        std::uint16_t bits;
    } cases[] = {
        {"one", 1.0f, 0x3C00},
        {"minus two", -2.0f, 0xC000},
        {"largest finite", 65504.0f, 0x7BFF},
        {"just below the overflow threshold", 65519.0f, 0x7BFF},
        {"overflow threshold", 65520.0f, 0x7C00},
        {"negative overflow", -1e9f, 0xFC00},
        {"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
        {"smallest normal", std::ldexp(1.0f, -14), 0x0400},
        {"smallest subnormal", std::ldexp(1.0f, -24), 0x0001},
        {"half the smallest subnormal ties to zero", std::ldexp(1.0f, -25), 0x0000},
        {"three halves of it ties to even", 3 * std::ldexp(1.0f, -25), 0x0002},
        {"tie between 1 and the next rounds to even", 1.0f + std::ldexp(1.0f, -11), 0x3C00},
        {"tie above an odd mantissa rounds up", 1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
        {"negative zero", -0.0f, 0x8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(floatToHalfBits(c.value), c.bits);
    }
    EXPECT_TRUE(std::isnan(halfBitsToFloat(floatToHalfBits(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(Float16, ConvertsEveryHalfToFloatExactlyAndBack) {
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const auto h = static_cast<std::uint16_t>(bits);
        const float f = halfBitsToFloat(h);
        if (std::isnan(f)) continue;
        ASSERT_EQ(floatToHalfBits(f), h) << std::hex << bits;
    }
    EXPECT_EQ(halfBitsToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(halfBitsToFloat(0xC000), -2.0f);
}

} // namespace
} // namespace platform::ml
