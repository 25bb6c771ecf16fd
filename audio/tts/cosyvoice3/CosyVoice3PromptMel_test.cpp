/*
 * Tests the log-mel front end on synthetic signals: its values against a stored reference, its
 * frame counts and silence floor, its refusal of short audio, and the trimming to a token count.
 * twoTones() supplies the audio at whatever length a case needs. The reference is read from the
 * folder named by the SORABENI_TESTDATA environment variable, which must be set.
 */
#include "audio/tts/cosyvoice3/CosyVoice3PromptMel.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

std::vector<float> twoTones(int64_t n) {
    std::vector<float> audio(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        audio[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * i / 24'000.0) +
                                      0.25 * std::sin(2 * M_PI * 3000 * i / 24'000.0));
    return audio;
}

TEST(CosyVoice3PromptMel, MatchesADirectDftOfATone) {
    // Expected frames: testdata/make_prompt_mel.py (an explicit O(n^2) DFT checked against numpy).
    std::ifstream file(std::string(std::getenv("SORABENI_TESTDATA")) + "/prompt-mel-tone.txt");
    std::vector<float> expected;
    // Reading stops at the end of the file or at the first word that is not a number; the size
    // check then catches a missing or cut file. 5 frames of 80 bands make 400.
    for (float v; file >> v;) expected.push_back(v);
    ASSERT_EQ(expected.size(), 400u);

    CosyVoice3PromptMel mel;
    const auto result = mel.compute(twoTones(2400));
    ASSERT_EQ(result.frames, 5);
    ASSERT_EQ(result.mel.size(), 400u);
    // Compared as magnitudes: single-precision DFT rounding is about 1e-6 of the frame's energy,
    // which in the log of the quietest bands is a few thousandths.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // exp() undoes the logarithm. The absolute part of the tolerance equals the floor in
        // compute(), and the relative part dominates for loud bands: a magnitude of 1 may differ
        // by 1.1e-4.
        const double want = std::exp(static_cast<double>(expected[i]));
        EXPECT_NEAR(std::exp(static_cast<double>(result.mel[i])), want, 1e-5 + 1e-4 * want) << i;
    }
}

TEST(CosyVoice3PromptMel, CountsFramesAndFloorsSilence) {
    CosyVoice3PromptMel mel;
    // 721 is the shortest accepted length, and 1439 is one sample short of a third frame: (1439 +
    // 1440 - 1920) / 480 + 1 = 2.
    const struct {
        int64_t samples;
        int64_t frames;
    } cases[] = {{0, 0}, {721, 1}, {960, 2}, {1439, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(mel.compute(twoTones(c.samples)).frames, c.frames);
    }
    // Silent bins are still about 3.2e-5 each, so hitting the floor also shows that the weights of
    // each band sum to less than about 0.32.
    for (const float v : mel.compute(std::vector<float>(960, 0.0f)).mel) EXPECT_FLOAT_EQ(v, std::log(1e-5f));

    // 720 samples or fewer cannot be mirrored 720 deep: refused, never read past the input.
    const auto error = platform::testing::thrown<CosyVoice3Error>([&] { (void)mel.compute(twoTones(720)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "prompt audio of 720 samples is too short to reflect-pad by 720");
}

TEST(CosyVoice3PromptMel, AlignsFramesToTwoPerToken) {
    std::vector<float> mel(11 * 80);
    // Each value is its own index, so the comparison shows which frames were kept, not just how
    // many.
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i);
    const auto kept = CosyVoice3PromptMel::alignToTokens(mel, 11, 5);
    EXPECT_EQ(kept.frames, 10);
    EXPECT_EQ(kept.mel, std::vector<float>(mel.begin(), mel.begin() + 800));
    // Exactly two frames per token is accepted; one frame fewer, below, is not.
    EXPECT_EQ(CosyVoice3PromptMel::alignToTokens(std::span(mel).first(800), 10, 5).mel.size(), 800u);
    const auto error = platform::testing::thrown<CosyVoice3Error>(
        [&] { (void)CosyVoice3PromptMel::alignToTokens(std::span(mel).first(720), 9, 5); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "CosyVoice3 shape mismatch: prompt mel has 9 frames but tokenCount=5 requires 10");
}

} // namespace
} // namespace corvandeli
