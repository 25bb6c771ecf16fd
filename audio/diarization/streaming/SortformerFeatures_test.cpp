/*
 * These tests check the two ways of producing mel features, block by block for live audio and all
 * at once for a recording. The streaming side is compared with one centred computation over the
 * same noise; the loader is checked for chunk count, context sizes and the position of each chunk
 * in the full sequence.
 */
#include "audio/diarization/streaming/SortformerAudioFeatures.hpp"
#include "audio/diarization/streaming/SortformerFeatureLoader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace corvandeli {
namespace {

constexpr int64_t kBands = SortformerConfig::melFeatures;

// Seeded noise makes each frame differ, so a frame that is shifted or repeated shows up in a
// comparison.
std::vector<float> noise(int64_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> samples(static_cast<size_t>(count));
    for (auto& s : samples) s = value(random);
    return samples;
}

// Blocks of any size must give exactly the frames of one centred computation over the whole
// audio, so the timeline keeps pace with the wall clock.
TEST(SortformerAudioFeatures, BlocksOfAnySizeGiveTheFramesOfOneComputation) {
    const auto audio = noise(48'000, 7);
    auto mel = makeSortformerMelSpectrogram();
    const auto whole = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    // One frame per 160 samples plus one: 48000 / 160 + 1.
    ASSERT_EQ(whole.melLength, 301);

    std::mt19937 random(11);
    // The generator runs on across trials, so each one splits the audio differently.
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        SortformerAudioFeatures features;
        std::vector<float> frames;
        for (size_t at = 0; at < audio.size();) {
            const auto size =
                std::min<size_t>(audio.size() - at, std::uniform_int_distribution<size_t>(1, 5'000)(random));
            features.append(std::span<const float>(audio).subspan(at, size));
            at += size;
            // Ask for a little more than there is, as the diarizer does.
            features.extract(
                std::ssize(frames) / kBands + std::uniform_int_distribution<int64_t>(1, 120)(random), frames);
        }
        // Takes out what is still buffered by asking for one more frame until a call adds nothing.
        // This also shows that asking for too much is harmless.
        for (auto before = frames.size();; before = frames.size()) {
            features.extract(std::ssize(frames) / kBands + 1, frames);
            if (frames.size() == before) break;
        }
        const int64_t count = std::ssize(frames) / kBands;
        // Every frame whose window lies inside the audio: (48000 + 256 - 512) / 160 + 1.
        EXPECT_EQ(count, 299);
        ASSERT_LE(count, whole.melLength);
        // Compared exactly, without a tolerance. The two extra frames of the whole computation
        // reach into the padding after the audio, so they are left out.
        EXPECT_TRUE(std::equal(frames.begin(), frames.end(), whole.mel.begin()));
    }
}

TEST(SortformerAudioFeatures, NeedsAWholeFirstWindow) {
    SortformerAudioFeatures features;
    std::vector<float> frames;
    features.extract(1, frames);
    EXPECT_TRUE(frames.empty());
    // The first window has 512 samples, 256 of them padding before the audio, so 255 samples are
    // one too few.
    features.append(std::vector<float>(255, 0.1f));
    features.extract(1, frames);
    EXPECT_TRUE(frames.empty());
    features.append(std::vector<float>(1, 0.1f));
    features.extract(1, frames);
    EXPECT_EQ(std::ssize(frames), kBands);
    features.reset();
    EXPECT_TRUE(features.isEmpty());
}

TEST(SortformerFeatureLoader, HandsOutChunksWithTheirWholeLookAhead) {
    const auto config = SortformerConfig::default_();
    // The noise is a temporary; the loader keeps its own features and does not need the audio
    // afterwards.
    SortformerFeatureLoader loader(config, noise(160'000, 3));
    EXPECT_EQ(loader.featLength(), 1001);
    EXPECT_EQ(loader.numChunks(), 19);
    std::vector<SortformerFeatureLoader::Chunk> chunks;
    while (auto chunk = loader.next()) chunks.push_back(std::move(*chunk));
    ASSERT_EQ(chunks.size(), 19u);
    EXPECT_EQ(chunks[0].leftOffset, 0);
    EXPECT_EQ(chunks[0].chunkLength, 104);
    EXPECT_EQ(chunks[1].leftOffset, 8);
    EXPECT_EQ(chunks[1].chunkLength, 112);
    // The second chunk starts at frame 40, the last chunk's core at frame 864.
    EXPECT_TRUE(std::equal(chunks[1].chunkFeatures.begin(), chunks[1].chunkFeatures.begin() + kBands,
                           loader.featSeq().begin() + 40 * kBands));
    // Chunk 18 starts its core at 18 * 48 = 864, after 8 frames of left context.
    EXPECT_TRUE(std::equal(chunks[18].chunkFeatures.begin() + 8 * kBands,
                           chunks[18].chunkFeatures.begin() + 9 * kBands,
                           loader.featSeq().begin() + 864 * kBands));
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.rightOffset, 56);
        EXPECT_EQ(std::ssize(chunk.chunkFeatures), (chunk.leftOffset + 48 + 56) * kBands);
    }
    // The recording's remaining frames lack a full look-ahead, so the loader stays at its end.
    EXPECT_FALSE(loader.next().has_value());

    // One second gives 101 frames, three short of the 104 a first chunk needs, and empty audio
    // gives none. Both must yield no chunks instead of failing.
    for (const int64_t samples : {16'000, 0}) {
        SCOPED_TRACE(samples);
        SortformerFeatureLoader short_(config, std::vector<float>(static_cast<size_t>(samples), 0.1f));
        EXPECT_EQ(short_.featLength(), samples == 0 ? 0 : 101);
        EXPECT_EQ(short_.numChunks(), 0);
        EXPECT_FALSE(short_.next().has_value());
    }
}

} // namespace
} // namespace corvandeli
