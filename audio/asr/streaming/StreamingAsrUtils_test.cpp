/*
 * Checks the flush and append helpers against plain vectors, with a lambda in place of the
 * encoder. The flush test goes through nothing pending, too little, too much, a throwing callback
 * and a window of no samples; the second test appends converted audio and then resets the state.
 */
#include "audio/asr/streaming/StreamingAsrUtils.hpp"

#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"

#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvandeli {
namespace {

TEST(StreamingAsrUtils, FlushesRemainingAudioAsOnePaddedWindow) {
    std::vector<std::vector<float>> windows;
    // Copies each window, because the span points into the pending buffer, which is cleared after
    // the callback returns.
    const auto record = [&](std::span<const float> window) {
        windows.emplace_back(window.begin(), window.end());
    };

    std::vector<float> empty;
    EXPECT_FALSE(StreamingAsrUtils::processRemainingAudio(empty, 2560, record));
    EXPECT_TRUE(windows.empty());

    // Index 99 is the last real sample and index 100 the first padding zero.
    std::vector<float> pending(100, 0.5F);
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(pending, 2560, record));
    ASSERT_EQ(windows.size(), 1U);
    ASSERT_EQ(windows[0].size(), 2560U);
    EXPECT_EQ(windows[0][99], 0.5F);
    EXPECT_EQ(windows[0][100], 0.0F);
    EXPECT_TRUE(pending.empty());

    std::vector<float> longer(3000, 1.0F);
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(longer, 2560, record));
    EXPECT_EQ(windows.back().size(), 2560U);
    EXPECT_TRUE(longer.empty()); // samples beyond the window go too

    std::vector<float> failing(10, 1.0F);
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(
                     failing, 16, [](std::span<const float>) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(failing.size(), 16U); // kept, padded, for a retry

    // The buffer must hold samples here: an empty one returns false before the window size is
    // looked at.
    std::vector<float> some(10, 1.0F);
    const auto noWindow = platform::testing::thrown<ASRError>(
        [&] { (void)StreamingAsrUtils::processRemainingAudio(some, 0, record); });
    ASSERT_TRUE(noWindow);
    EXPECT_EQ(noWindow->description(), "ASR processing failed: Invalid chunk size: 0");
}

TEST(StreamingAsrUtils, AppendsConvertedAudioAndResets) {
    const AudioConverter converter;
    // The sample already present shows that conversion appends and does not replace. The input is
    // 16 kHz mono, so its values come through unchanged.
    std::vector<float> audio{0.25F};
    platform::audio::AudioPCMBuffer buffer{.sampleRate = 16'000, .channelCount = 1, .frameLength = 3};
    buffer.samples = {0.1F, 0.2F, 0.3F};
    StreamingAsrUtils::appendAudio(buffer, converter, audio);
    EXPECT_EQ(audio, (std::vector<float>{0.25F, 0.1F, 0.2F, 0.3F}));

    std::vector<int64_t> tokens{1, 2};
    int64_t chunks = 4;
    StreamingAsrUtils::resetSharedState(audio, tokens, chunks);
    EXPECT_TRUE(audio.empty());
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(chunks, 0);
}

} // namespace
} // namespace corvandeli
