/*
 * Checks the energy detector and the frame arithmetic it inherits, using generated samples whose
 * root mean square is easy to work out by hand. Most expectations are tables of cases run in a
 * loop, with a trace that names the failing one. The default detector uses frames of 1,600
 * samples, which the sample indices below are multiples of, apart from the short tail.
 */
#include "speech/pipeline/VoiceActivityDetector.hpp"

#include "platform/audio/SampleRate.hpp"

#include <gtest/gtest.h>

#include <vector>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

// Frames of 1,600 samples, each loud (0.5) or silent (0), the last one `lastFrameSamples` long.
std::vector<float> frames(const std::vector<bool>& loud, int64_t lastFrameSamples = 1'600) {
    std::vector<float> samples;
    for (size_t i = 0; i < loud.size(); ++i) {
        const int64_t length = i + 1 == loud.size() ? lastFrameSamples : 1'600;
        samples.insert(samples.end(), static_cast<size_t>(length), loud[i] ? 0.5f : 0.0f);
    }
    return samples;
}

// The short tail has 1,600 + 1,600 + 800 = 4,000 samples, so its chunk must end at 4,000 rather
// than at the full frame's 4,800.
TEST(EnergyVAD, FindsActiveChunks) {
    const EnergyVAD vad;
    const struct {
        const char* name;
        std::vector<float> samples;
        std::vector<bool> activity;
        std::vector<VoiceActivityRange> chunks;
    } cases[] = {
        {"empty", {}, {}, {}},
        {"active active silent active",
         frames({true, true, false, true}),
         {true, true, false, true},
         {{0, 3'200}, {4'800, 6'400}}},
        {"short loud tail", frames({true, true, true}, 800), {true, true, true}, {{0, 4'000}}},
        {"all silent", frames({false, false}), {false, false}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vad.voiceActivity(c.samples), c.activity);
        EXPECT_EQ(vad.calculateActiveChunks(c.samples), c.chunks);
    }
}

// Samples of 0.5 and -0.5 have a root mean square of exactly 0.5, which does not exceed the
// threshold of 0.5.
TEST(EnergyVAD, FrameAtTheThresholdIsSilentAndOverlapWidensTheWindow) {
    const EnergyVAD atThreshold(kSpeechSampleRate, 4, 0, 0.5f);
    EXPECT_EQ(atThreshold.voiceActivity(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f, 0.6f, 0.6f, 0.6f, 0.6f}),
              (std::vector<bool>{false, true}));
    // With two samples of overlap the first window also sees two loud samples of the second frame.
    const EnergyVAD overlapping(kSpeechSampleRate, 4, 2, 0.3f);
    // The first window holds six samples, giving sqrt(2/6), about 0.58; the second is cut at the
    // end to four, giving sqrt(2/4), about 0.71. Both exceed 0.3.
    EXPECT_EQ(overlapping.voiceActivity(std::vector<float>{0, 0, 0, 0, 1, 1, 0, 0}),
              (std::vector<bool>{true, true}));
}

TEST(EnergyVAD, ConvertsIndicesAndSeconds) {
    const EnergyVAD vad;
    EXPECT_EQ(vad.voiceActivityIndexToSeconds(5), 0.5f);
    EXPECT_EQ(vad.voiceActivityIndexToAudioSampleIndex(5), 8'000);
    const auto fromSeconds = EnergyVAD::fromSeconds(kSpeechSampleRate, 0.1f, 0.0f, 0.02f);
    // In single precision 0.1f * 16,000 rounds to exactly 1,600, so truncation loses no sample.
    EXPECT_EQ(fromSeconds.frameLengthSamples(), 1'600);
    EXPECT_EQ(fromSeconds.frameOverlapSamples(), 0);
}

// In the first case the silent runs have lengths 1, 2 and 2, so the earlier run of 2 wins. Ranges
// are frame indices.
TEST(VoiceActivityDetector, FindsTheFirstLongestSilence) {
    const EnergyVAD vad;
    const struct {
        std::vector<bool> frames;
        std::optional<VoiceActivityRange> silence;
    } cases[] = {
        {{false, true, false, false, true, false, false}, VoiceActivityRange{2, 4}},
        {{true, true}, std::nullopt},
        {{false, false, false}, VoiceActivityRange{0, 3}},
        {{}, std::nullopt},
        {{true, false, true, false}, VoiceActivityRange{1, 2}},
    };
    for (const auto& c : cases) {
        // The cases all differ in length, so the frame count identifies the failing one.
        SCOPED_TRACE(c.frames.size());
        EXPECT_EQ(vad.findLongestSilence(c.frames), c.silence);
    }
}

} // namespace
} // namespace velonskrit
