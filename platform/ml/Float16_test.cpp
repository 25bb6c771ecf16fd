/*
 * Checks the half-precision conversions at the values where rounding changes direction, then over
 * all 65536 bit patterns, and last the refusal of buffers of unequal length. The scalar tests
 * compare bits, so a wrong sign of zero or a tie rounded the wrong way fails. The buffer test also
 * runs the block conversions that kernels use.
 */
#include "platform/ml/Float16.hpp"

#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/MLModelError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace platform::ml {
namespace {

// The largest finite half is 65504 and the next step would be 65536. 65520 lies midway, and the
// tie goes to the even pattern, which is infinity; 65519 still rounds down.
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
    // The pattern may be any NaN, so the test asks for the property and not for bits.
    EXPECT_TRUE(std::isnan(halfBitsToFloat(floatToHalfBits(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(Float16, ConvertsEveryHalfToFloatExactlyAndBack) {
    // The counter is wider than the pattern: a 16-bit one would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const auto h = static_cast<std::uint16_t>(bits);
        const float f = halfBitsToFloat(h);
        // floatToHalfBits gives one pattern for NaN whatever its payload, so NaN patterns cannot
        // come back bit for bit.
        if (std::isnan(f)) continue;
        ASSERT_EQ(floatToHalfBits(f), h) << std::hex << bits;
    }
    EXPECT_EQ(halfBitsToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(halfBitsToFloat(0xC000), -2.0f);
}

// Every whole-buffer conversion, portable or with the processor's instructions, refuses spans of
// different lengths instead of converting the shorter part.
TEST(Float16, BufferConversionsRefuseMismatchedLengths) {
    const std::vector<std::uint16_t> halves(3);
    const std::vector<float> floats(3);
    std::vector<float> twoFloats(2), fourFloats(4);
    std::vector<std::uint16_t> twoHalves(2), fourHalves(4);
    // The block conversions are expected to report under the names of the portable ones, so a
    // caller sees the same text whichever was used.
    const struct {
        const char* name;
        std::function<void()> convert;
        const char* text;
    } cases[] = {
        {"half to float, short", [&] { convertHalfToFloat(halves, twoFloats); },
         "convertHalfToFloat: 3 elements into 2"},
        {"half to float, long", [&] { convertHalfToFloat(halves, fourFloats); },
         "convertHalfToFloat: 3 elements into 4"},
        {"float to half, short", [&] { convertFloatToHalf(floats, twoHalves); },
         "convertFloatToHalf: 3 elements into 2"},
        {"float to half, long", [&] { convertFloatToHalf(floats, fourHalves); },
         "convertFloatToHalf: 3 elements into 4"},
        {"block half to float", [&] { halfToFloat(halves, twoFloats); },
         "convertHalfToFloat: 3 elements into 2"},
        {"block float to half", [&] { floatToHalf(floats, fourHalves); },
         "convertFloatToHalf: 3 elements into 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.convert();
            // Reached when the conversion returned without throwing, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.kind(), MLModelError::Kind::parameters);
            EXPECT_EQ(error.description(), c.text);
        }
    }
    EXPECT_EQ(twoFloats, std::vector<float>(2)) << "nothing written before the refusal";
    EXPECT_EQ(fourHalves, std::vector<std::uint16_t>(4));
}

} // namespace
} // namespace platform::ml
