#include "audio/tts/common/SplitMix64.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

TEST(SplitMix64, SplitMix64StartsFromTheSeedBitPattern) {
    // Reference outputs of SplitMix64 for seed 0.
    SplitMix64 generator(0);
    EXPECT_EQ(generator.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(generator.next(), 0x6E789E6AA1B965F4ULL);
    SplitMix64 uniform(0);
    EXPECT_EQ(uniform.nextUniform(), static_cast<float>(0xE220A8ULL) * 0x1p-24F);
}

} // namespace
} // namespace corvandeli
