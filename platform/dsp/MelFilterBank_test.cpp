#include "platform/dsp/MelFilterBank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace platform::dsp {
namespace {

TEST(MelFilterBank, TrianglesOfKnownEdges) {
    using A = MelTriangleArithmetic;
    const struct {
        const char* name;
        MelFilterBankSpec spec;
        std::vector<float> expected; // row-major
    } cases[] = {
        // Below 1 kHz the Slaney scale is linear: edges at 0, 200, 400, 600 and 800 Hz, bins every
        // 100 Hz, peaks of 2 / 400 Hz.
        {"slaney, linear part",
         {.sampleRate = 1'600.0F, .nFFT = 16, .nMels = 3, .fMin = 0.0F, .fMax = 800.0F},
         {0.0F, 0.0025F, 0.005F, 0.0025F, 0.0F,   0.0F,    0.0F,   0.0F,    0.0F, //
          0.0F, 0.0F,    0.0F,   0.0025F, 0.005F, 0.0025F, 0.0F,   0.0F,    0.0F, //
          0.0F, 0.0F,    0.0F,   0.0F,    0.0F,   0.0025F, 0.005F, 0.0025F, 0.0F}},
        // The same with the other order of arithmetic: the same triangles.
        {"slaney, linear part, slopes first",
         {.sampleRate = 1'600.0F,
          .nFFT = 16,
          .nMels = 3,
          .fMin = 0.0F,
          .fMax = 800.0F,
          .arithmetic = A::slopesFirst},
         {0.0F, 0.0025F, 0.005F, 0.0025F, 0.0F,   0.0F,    0.0F,   0.0F,    0.0F, //
          0.0F, 0.0F,    0.0F,   0.0025F, 0.005F, 0.0025F, 0.0F,   0.0F,    0.0F, //
          0.0F, 0.0F,    0.0F,   0.0F,    0.0F,   0.0025F, 0.005F, 0.0025F, 0.0F}},
        // Above the knee a factor of 6.4 spans 27 mels: from 1 kHz to 6.4 kHz the middle edge is
        // 1 kHz x sqrt(6.4) = 2529.82 Hz.
        {"slaney, logarithmic part",
         {.sampleRate = 6'400.0F, .nFFT = 4, .nMels = 1, .fMin = 1'000.0F, .fMax = 6'400.0F},
         {0.0F, (1'600.0F - 1'000.0F) / (2'529.822F - 1'000.0F) * 2.0F / 5'400.0F,
          (6'400.0F - 3'200.0F) / (6'400.0F - 2'529.822F) * 2.0F / 5'400.0F}},
        // HTK: 2100 Hz is mel 2595 x log10(4), so the middle edge is at log10(2): 700 Hz.
        {"htk",
         {.sampleRate = 5'600.0F,
          .nFFT = 16,
          .nMels = 1,
          .fMin = 0.0F,
          .fMax = 2'100.0F,
          .scale = MelScale::htk,
          .arithmetic = A::slopesFirst},
         {0.0F, 0.5F * 2.0F / 2'100.0F, 2.0F / 2'100.0F, 0.75F * 2.0F / 2'100.0F, 0.5F * 2.0F / 2'100.0F,
          0.25F * 2.0F / 2'100.0F, 0.0F, 0.0F, 0.0F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bank = makeMelFilterBank(c.spec);
        ASSERT_EQ(bank.size(), c.expected.size());
        for (size_t i = 0; i < bank.size(); ++i) EXPECT_NEAR(bank[i], c.expected[i], 2e-7F) << i;
    }
}

// A band without width (fMin = fMax) weighs nothing with the guarded arithmetic, even at the bin
// that sits exactly on its edges.
TEST(MelFilterBank, BandsWithoutWidthWeighNothingWhenSlopesComeFirst) {
    for (const auto scale : {MelScale::slaney, MelScale::slaneyFloatKnee, MelScale::htk}) {
        const auto bank = makeMelFilterBank({.sampleRate = 16'000.0F,
                                             .nFFT = 512,
                                             .nMels = 5,
                                             .fMin = 1'000.0F,
                                             .fMax = 1'000.0F,
                                             .scale = scale,
                                             .arithmetic = MelTriangleArithmetic::slopesFirst});
        ASSERT_EQ(bank.size(), 5U * 257U);
        for (const float w : bank) EXPECT_EQ(w, 0.0F);
    }
}

TEST(MelFilterBank, NoBandsOrNoBinsGiveAnEmptyBank) {
    EXPECT_TRUE(makeMelFilterBank({.nMels = 0}).empty());
    EXPECT_TRUE(makeMelFilterBank({.nFFT = 0}).empty());
}

} // namespace
} // namespace platform::dsp
