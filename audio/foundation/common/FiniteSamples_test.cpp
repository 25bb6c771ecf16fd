/*
 * Checks which samples count as finite, how the first one that does not is worded, and how doubles
 * narrow at the edges of the float range.
 */
#include "audio/foundation/common/FiniteSamples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvandeli {
namespace {

TEST(FiniteSamples, NamesTheFirstSampleThatIsNotFinite) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float largest = std::numeric_limits<float>::max();
    // Rows with two bad samples show that the scan stops at the first: {0.5, NaN, infinity}
    // reports index 1, counted from 0, of 3.
    const struct {
        const char* name;
        std::vector<float> samples;
        std::optional<std::string> found;
    } cases[] = {
        {"no samples", {}, std::nullopt},
        {"finite extremes",
         {largest, -largest, 0.0F, -0.0F, std::numeric_limits<float>::denorm_min()},
         std::nullopt},
        {"NaN", {0.5F, nan, inf}, "sample 1 of 3 is NaN"},
        {"positive infinity", {inf}, "sample 0 of 1 is +infinity"},
        {"negative infinity", {0.0F, 0.0F, -inf, nan}, "sample 2 of 4 is -infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findNonFinite(c.samples), c.found);
    }
    EXPECT_EQ(findNonFinite(std::vector<float>{1.0F, inf}, "value"), "value 1 of 2 is +infinity");
}

TEST(FiniteSamples, NarrowsDoublesBeyondTheFloatRangeToInfinities) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // The largest float must come through unchanged, since only values strictly beyond it turn
    // into infinity; 1e300 is far past it.
    const struct {
        double value;
        float narrowed;
    } cases[] = {
        {0.5, 0.5F},
        {-0.25, -0.25F},
        {static_cast<double>(std::numeric_limits<float>::max()), std::numeric_limits<float>::max()},
        {1e300, inf},
        {-1e300, -inf},
        {std::numeric_limits<double>::infinity(), inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(narrowedToFloat(c.value), c.narrowed);
    }
    // Kept out of the table because NaN equals nothing, itself included, so EXPECT_EQ could not
    // pass.
    EXPECT_TRUE(std::isnan(narrowedToFloat(std::numeric_limits<double>::quiet_NaN())));
}

} // namespace
} // namespace corvandeli
