/*
 * Checks the streaming update by tagging every embedding frame with a marker number and then
 * reading which markers ended up in the FIFO and the speaker cache. Predictions are often plain
 * counting sequences, so a value also tells the position it was taken from. The cases go from a
 * first chunk through a full FIFO, refused input and the silence mean to cache compression, and
 * close with the configuration's normalisation and presets.
 */
#include "audio/diarization/streaming/SortformerStateUpdater.hpp"

#include "audio/diarization/streaming/SortformerError.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace corvandeli {
namespace {

constexpr int64_t kDims = SortformerConfig::preEncoderDims;

// Each value is its own index plus `from`, so a slice compared with sequence(n, start) proves both
// its length and its offset.
std::vector<float> sequence(int64_t count, float from = 0) {
    std::vector<float> v(static_cast<size_t>(count));
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Embedding frames whose first value is the frame's marker.
std::vector<float> markedFrames(const std::vector<float>& markers) {
    std::vector<float> v(markers.size() * kDims, 0.0f);
    for (size_t i = 0; i < markers.size(); ++i) v[i * kDims] = markers[i];
    return v;
}

// Inverse of markedFrames: it reads the first value of each frame and so expects a whole number of
// frames.
std::vector<float> markersOf(const std::vector<float>& frames) {
    std::vector<float> v;
    for (size_t i = 0; i < frames.size(); i += kDims) v.push_back(frames[i]);
    return v;
}

// 13 chunk frames less 7 of right context leave 6 core frames. At 4 speakers that is 24 confirmed
// values, then 28 tentative ones starting at 24, which uses up the 52 predictions.
TEST(SortformerStateUpdater, FirstChunkEntersTheFifo) {
    const auto config = SortformerConfig::default_();
    SortformerStreamingState state(config);
    const auto preds = sequence(52);
    const auto result =
        SortformerStateUpdater(config).streamingUpdate(state, markedFrames(sequence(13)), preds, 0, 7);
    EXPECT_EQ(result.confirmed, sequence(24));
    EXPECT_EQ(result.tentative, sequence(28, 24));
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(markersOf(state.fifo), sequence(6));
    EXPECT_EQ(state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_FALSE(state.spkcachePreds.has_value());
}

// 36 queued and 6 core frames make 42, of which 31 move and 11 stay. Marker 100 is the left
// context and markers from 107 on are the right context, so neither shows up in the FIFO.
TEST(SortformerStateUpdater, AFullFifoMovesItsOldestFramesToTheCache) {
    const auto config = SortformerConfig::default_();
    SortformerStreamingState state(config);
    state.fifo = markedFrames(sequence(36));
    state.fifoLength = 36;
    // A value that cannot occur in `preds`, so any stale prediction left in place would be
    // noticed.
    state.fifoPreds = std::vector<float>(144, -1.0f);
    const auto preds = sequence((36 + 14) * 4);
    const auto result =
        SortformerStateUpdater(config).streamingUpdate(state, markedFrames(sequence(14, 100)), preds, 1, 7);
    // The confirmed rows start after 36 FIFO frames and 1 left-context frame: 37 * 4 = 148.
    EXPECT_EQ(result.confirmed, sequence(24, 148));
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(markersOf(state.fifo), (std::vector<float>{31, 32, 33, 34, 35, 101, 102, 103, 104, 105, 106}));
    // The FIFO's predictions were refreshed from this step before the move.
    ASSERT_TRUE(state.fifoPreds.has_value());
    // The oldest remaining frame is number 31, and its first prediction in this step has index 31
    // * 4 = 124.
    EXPECT_EQ(state.fifoPreds->front(), 124.0f);
    EXPECT_EQ(state.spkcacheLength, 31);
    EXPECT_EQ(markersOf(state.spkcache), sequence(31));
    EXPECT_FALSE(state.spkcachePreds.has_value());
}

TEST(SortformerStateUpdater, ShortInputsAreRefused) {
    const auto config = SortformerConfig::default_();
    const SortformerStateUpdater updater(config);
    const struct {
        int64_t predCount;
        int64_t chunkFrames;
        SortformerError::Kind kind;
        const char* text;
    } cases[] = {
        {51, 13, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: "
         "52 > 51"},
        {20, 13, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for chunk in streaming update: 24 > 20"},
        {52, 6, SortformerError::Kind::insufficientChunkLength,
         "Insufficient chunk length: Not enough chunk embeddings for streaming update: 0 > 3072"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new state for each case, so that one refusal cannot influence the next.
        SortformerStreamingState state(config);
        try {
            updater.streamingUpdate(state, markedFrames(sequence(c.chunkFrames)), sequence(c.predCount), 0,
                                    7);
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.description(), c.text);
        }
        // A refused chunk must not leave any of its frames in the FIFO.
        EXPECT_EQ(state.fifoLength, 0);
    }
    SortformerStreamingState state(config);
    // Two queued frames need 2 * 4 = 8 predictions. This test comes before those for the chunk, so
    // 7 values produce the FIFO message although they are too few for the chunk as well.
    state.fifoLength = 2;
    state.fifo = markedFrames({1, 2});
    try {
        updater.streamingUpdate(state, markedFrames(sequence(13)), sequence(7), 0, 7);
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.description(),
                  "Insufficient preds length: Not enough predictions for FIFO in streaming update: 8 > 7");
    }
}

// 1 left and 7 right frames use up all 8, so the core is empty but the tentative predictions are
// still returned. They end at index 32; the last 4 of the 36 values are not read.
TEST(SortformerStateUpdater, AChunkWithoutCoreAddsNothing) {
    const auto config = SortformerConfig::default_();
    SortformerStreamingState state(config);
    const auto result =
        SortformerStateUpdater(config).streamingUpdate(state, markedFrames(sequence(8)), sequence(36), 1, 7);
    EXPECT_TRUE(result.confirmed.empty());
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(state.fifoLength, 0);
    // The predictions exist but are empty: the update stored the empty confirmed list, which is
    // not the same as nullopt.
    EXPECT_EQ(state.fifoPreds, std::vector<float>{});
}

TEST(SortformerStateUpdater, SilentFramesLeavingTheFifoFormTheMeanSilence) {
    const SortformerConfig config({.fifoLen = 1, .spkcacheUpdatePeriod = 1});
    // The requested period of 1 is raised to 6, so 6 of the 7 frames leave the FIFO and one stays.
    ASSERT_EQ(config.spkcacheUpdatePeriod, 6);
    SortformerStreamingState state(config);
    // Frames 0 and 1 sum to 0.1 and 0.2 (exactly the threshold: not silent), frame 2 to 0.1.
    std::vector<float> preds(7 * 4, 0.0f);
    preds[0] = 0.1f;
    preds[4] = 0.1f, preds[5] = 0.1f;
    preds[8] = 0.05f, preds[9] = 0.05f;
    // Powers of two give every subset of frames a different sum, so the mean reveals exactly which
    // frames were counted.
    auto frames = markedFrames({2, 4, 8, 16, 32, 64, 128});
    SortformerStateUpdater(config).streamingUpdate(state, frames, preds, 0, 0);
    EXPECT_EQ(state.spkcacheLength, 6);
    EXPECT_EQ(state.fifoLength, 1);
    // Frames 3 to 5 have all-zero predictions: silent too.
    EXPECT_EQ(state.silenceFrameCount, 5);
    // The sum is 122 and the mean 24.4. Marker 4 is missing because its frame reaches the
    // threshold, and 128 because that frame is still in the FIFO.
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], (2.0f + 8 + 16 + 32 + 64) / 5);
    EXPECT_EQ(state.meanSilenceEmbedding[1], 0.0f);
}

// Probabilities of 20 frames (16 cached, 4 in the FIFO) plus the two of the next chunk, 4 slots.
using Probabilities = std::vector<float>;

// Gives each listed frame one speaker at 0.9, or none for a negative entry. Rows beyond the list,
// such as the two of the new chunk, stay silent.
Probabilities activeFrames(const std::vector<int64_t>& speakerOfFrame) {
    Probabilities preds(22 * 4, 0.0f);
    for (size_t f = 0; f < speakerOfFrame.size(); ++f) {
        if (speakerOfFrame[f] >= 0) preds[f * 4 + static_cast<size_t>(speakerOfFrame[f])] = 0.9f;
    }
    return preds;
}

Probabilities speakerOneUndecided() {
    Probabilities preds(22 * 4, 0.0f);
    for (size_t f = 0; f < 20; ++f) preds[f * 4 + 1] = 0.5f;
    preds[3 * 4] = 0.6f;
    return preds;
}

TEST(SortformerStateUpdater, CompressionKeepsEachSpeakersBestFramesAndSilenceSlots) {
    // 16 cache frames, 4 slots per speaker of which 1 silence slot: 3 per speaker, strong
    // boost 2, weak boost 4, and 2 frames move per update.
    const SortformerConfig config({.chunkLen = 2,
                                   .fifoLen = 4,
                                   .spkcacheLen = 16,
                                   .spkcacheUpdatePeriod = 2,
                                   .spkcacheSilFramesPerSpk = 1});
    // In every case 4 queued and 2 new frames exceed the FIFO's 4, so frames 16 and 17 move and 18
    // frames compete for 16 slots. The 4 silence slots win first, leaving 12. In the first case 9
    // of these go to boosted frames: 4 of speaker 0, 3 of speaker 1 and 2 of speaker 2. The last 3
    // go to speaker 0's earliest equal frames, 4, 5 and 6.
    const struct {
        const char* name;
        Probabilities preds;
        std::vector<float> expectedMarkers; // -1 stands for the mean silence embedding
        float mean;                         // its marker after the update
    } cases[] = {
        {"more candidates than slots",
         activeFrames({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, -1, -1, -1, 2, 2, -1, -1}),
         // Speaker 0 keeps its boosted frames and, of its equal ones, the earliest.
         {0, 1, 2, 3, 4, 5, 6, -1, 10, 11, 12, -1, 16, 17, -1, -1},
         -1.0f},
        {"fewer candidates than slots",
         activeFrames({0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}),
         {0, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         // The moved frames 16 and 17 are silent and join the mean (-1 so far, of one frame).
         (-1.0f + 16 + 17) / 3},
        {"a probability of one half never represents a speaker",
         speakerOneUndecided(),
         {3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         -1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& preds = c.preds;
        SortformerStreamingState state(config);
        state.spkcache = markedFrames(sequence(16));
        state.spkcacheLength = 16;
        // The stored cache rows equal the step's first 16 rows, so a frame's marker also finds its
        // expected predictions in `preds`.
        state.spkcachePreds = std::vector<float>(preds.begin(), preds.begin() + 64);
        state.fifo = markedFrames(sequence(4, 16));
        state.fifoLength = 4;
        // These zeros must be replaced by the step's own rows. Otherwise frames 16 and 17 would
        // look silent in the first case and shift the mean.
        state.fifoPreds = std::vector<float>(16, 0.0f);
        // Markers of real frames are not negative, so -1 identifies a slot filled from the mean.
        // With one frame already counted, the weighting of old against new is tested too.
        state.meanSilenceEmbedding.assign(kDims, -1.0f);
        state.silenceFrameCount = 1;

        SortformerStateUpdater(config).streamingUpdate(state, markedFrames({100, 101}), preds, 0, 0);

        EXPECT_EQ(state.spkcacheLength, 16);
        auto expectedMarkers = c.expectedMarkers;
        // Works on a copy, because the loop over the predictions below still needs -1 to recognise
        // silence slots.
        std::replace(expectedMarkers.begin(), expectedMarkers.end(), -1.0f, c.mean);
        const auto markers = markersOf(state.spkcache);
        ASSERT_EQ(markers.size(), expectedMarkers.size());
        for (size_t i = 0; i < markers.size(); ++i) {
            EXPECT_FLOAT_EQ(markers[i], expectedMarkers[i]) << "slot " << i;
        }
        ASSERT_TRUE(state.spkcachePreds.has_value());
        ASSERT_EQ(state.spkcachePreds->size(), 64u);
        for (size_t slot = 0; slot < 16; ++slot) {
            const float marker = c.expectedMarkers[slot];
            const std::vector<float> slotPreds(state.spkcachePreds->begin() + slot * 4,
                                               state.spkcachePreds->begin() + slot * 4 + 4);
            const std::vector<float> expected =
                marker < 0 ? std::vector<float>(4, 0.0f)
                           : std::vector<float>(preds.begin() + static_cast<int64_t>(marker) * 4,
                                                preds.begin() + static_cast<int64_t>(marker) * 4 + 4);
            EXPECT_EQ(slotPreds, expected) << "slot " << slot;
        }
        // Of the queued frames 16 to 19 the older two have left, and both chunk frames have
        // entered, as there is no context to cut off.
        EXPECT_EQ(markersOf(state.fifo), (std::vector<float>{18, 19, 100, 101}));
    }
}

TEST(SortformerConfig, ValuesAreNormalised) {
    EXPECT_EQ(SortformerConfig({.chunkLen = 0}).chunkLen, 1);
    EXPECT_EQ(SortformerConfig({.chunkLen = -3}).chunkLen, 1);
    // The length is raised to 4 * (3 + 1) = 16, which leaves each of the 4 speakers one frame
    // besides its 3 silence slots.
    EXPECT_EQ(SortformerConfig({.spkcacheLen = 10, .spkcacheSilFramesPerSpk = 3}).spkcacheLen, 16);
    // The period is held between the chunk length and 40 + 6 = 46, the most frames the FIFO can
    // contain right after a chunk has entered.
    EXPECT_EQ(
        SortformerConfig({.chunkLen = 6, .fifoLen = 40, .spkcacheUpdatePeriod = 100}).spkcacheUpdatePeriod,
        46);
    EXPECT_EQ(
        SortformerConfig({.chunkLen = 6, .fifoLen = 40, .spkcacheUpdatePeriod = 2}).spkcacheUpdatePeriod, 6);
}

TEST(SortformerConfig, PresetsAndCompatibility) {
    const auto d = SortformerConfig::default_();
    EXPECT_EQ(d, SortformerConfig::fastV2_1());
    EXPECT_EQ(d, ModelNames::Sortformer::config(ModelNames::Sortformer::Variant::fastV2_1));
    EXPECT_NE(d, SortformerConfig::fastV2());
    EXPECT_EQ(ModelNames::Sortformer::bundle(d), "Sortformer_v2.1.mlmodelc");
    // Without a variant there is no bundle name; loadFromHuggingFace refuses a configuration whose
    // variant is not set.
    EXPECT_EQ(ModelNames::Sortformer::bundle(SortformerConfig()), std::nullopt);
    // Compatibility is looser than equality: fastV2 differs from the default, as checked above,
    // yet is accepted for it.
    EXPECT_TRUE(ModelNames::Sortformer::isCompatible(ModelNames::Sortformer::Variant::fastV2, d));
    EXPECT_FALSE(ModelNames::Sortformer::isCompatible(ModelNames::Sortformer::Variant::balancedV2_1, d));
    EXPECT_EQ(d.chunkFrames(), 48);
    // 48 feature frames for 6 model frames is 8 each, so 112 stands for 14 model frames, matching
    // the 1 + 6 + 7 used in the tests above.
    EXPECT_EQ(d.chunkFramesWithContext(), 112);
    EXPECT_TRUE(d.isCompatible(SortformerConfig::fastV2()));
    EXPECT_FALSE(d.isCompatible(SortformerConfig::balancedV2()));
    EXPECT_FALSE(d.isCompatible(SortformerConfig::highContextV2()));
    EXPECT_EQ(SortformerConfig::highContextV2().chunkFramesWithContext(), 3048);
    for (const auto& preset : {SortformerConfig::fastV2(), SortformerConfig::balancedV2_1(),
                               SortformerConfig::highContextV2_1()}) {
        EXPECT_EQ(preset.frameDurationSeconds(), 0.08f);
    }
}

} // namespace
} // namespace corvandeli
