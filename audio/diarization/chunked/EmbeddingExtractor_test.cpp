/*
 * Feeds EmbeddingExtractor a scripted model that records what it was given and answers with
 * numbers derived from its call count. The tests can therefore check both sides of a prediction:
 * the exact waveform and mask rows that went in, and which call an embedding came from. The number
 * of recorded calls also shows when a mask was skipped without a prediction. The last test covers
 * the inputs and outputs that must end in a DiarizerError.
 */
#include "audio/diarization/chunked/EmbeddingExtractor.hpp"

#include "audio/foundation/common/DiarizerError.hpp"
#include "audio/testing/ScriptedModels.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLState;
using testing::floatArray;
using testing::scriptedModel;

// The inputs of one prediction, flattened over all three rows, so index 160000 of the waveform is
// the start of row 1.
struct Recorded {
    std::vector<float> waveform;
    std::vector<float> mask;
};

// An embedding model that records its inputs and answers the embedding 1, 2, 3, ... of its call
// number (as values 0, 1, ... of `outputShape`'s first 256).
struct RecordingModel {
    // The scripted function captures `this`, so the object must stay where it was built for as
    // long as the model is used; a copy's model would still record into the original.
    explicit RecordingModel(int64_t maskLength, std::vector<int64_t> outputShape = {3, 256},
                            std::string outputName = "embedding") {
        model = scriptedModel(
            {{"waveform", {3, 160000}}, {"mask", {3, maskLength}}}, {{outputName, outputShape}},
            [this, outputShape, outputName](const MLFeatureProvider& in, MLState*) {
                // Recorded before the answer is built, so the first prediction sees a size of 1
                // and answers 1 to 256, the second 2 to 257.
                calls.push_back({testing::arrayValues(in, "waveform"), testing::arrayValues(in, "mask")});
                std::vector<float> values(256);
                std::iota(values.begin(), values.end(), static_cast<float>(calls.size()));
                return MLDictionaryFeatureProvider(
                    {{outputName, MLFeatureValue(floatArray(outputShape, values))}});
            });
    }
    std::vector<Recorded> calls;
    std::shared_ptr<platform::ml::testing::ScriptedModel> model;
};

// Consecutive values make each position recognisable, so a shifted or wrongly repeated copy shows
// up. The lengths used here stay far below 2^24, where float stops holding every integer exactly.
std::vector<float> ramp(int64_t n, float first = 1.0f) {
    std::vector<float> values(static_cast<size_t>(n));
    std::iota(values.begin(), values.end(), first);
    return values;
}

// The first mask sums to 9.5 and is skipped at a minimum of 10, the second to 12 and is run. Its
// embedding starts at 1, which proves that the skipped mask cost no prediction.
TEST(EmbeddingExtractor, SkipsMasksBelowTheMinimumActivity) {
    RecordingModel recording(4);
    const EmbeddingExtractor extractor(recording.model);
    const auto embeddings =
        extractor.extractEmbeddings(ramp(160000), {{2.5f, 2.5f, 2.5f, 2.0f}, {3, 3, 3, 3}}, 10.0f);
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));
    EXPECT_EQ(embeddings[1], ramp(256, 1.0f)); // the first prediction's row 0
    EXPECT_EQ(recording.calls.size(), 1u);
    EXPECT_TRUE(extractor.extractEmbeddings(ramp(10), {}, 0.0f).empty());
    EXPECT_EQ(recording.calls.size(), 1u);
}

// The waveform holds the audio once, repeated up to 160000 samples when shorter, or running on
// into rows 1 and 2 when longer; the mask row covers the frames of real audio and repeats with it.
TEST(EmbeddingExtractor, TilesTheWaveformAndTheMask) {
    // Covered frames are rounded half up: 589 x 80000 / 160000 = 294.5 gives 295, and 8 x 60000 /
    // 160000 gives 3. Audio beyond 160000 samples counts as 160000, so the mask is then covered in
    // full.
    const struct {
        const char* name;
        int64_t audioLength;
        int64_t maskLength;
        int64_t coveredFrames; // of the mask, before repetition
    } cases[] = {
        {"one chunk", 160000, 589, 589},
        {"half a chunk", 80000, 589, 295},
        {"60000 samples", 60000, 8, 3},
        {"longer than a chunk", 200000, 589, 589},
        {"longer than the waveform", 500000, 6, 6},
        {"empty", 0, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingModel recording(c.maskLength);
        const auto audio = ramp(c.audioLength);
        // Starting at 100 keeps real mask values apart from the zeros of unfilled rows.
        const auto mask = ramp(c.maskLength, 100.0f);
        (void)EmbeddingExtractor(recording.model).extractEmbeddings(audio, {mask}, 0.0f);
        ASSERT_EQ(recording.calls.size(), 1u);
        const auto& waveform = recording.calls[0].waveform;
        ASSERT_EQ(waveform.size(), 480000u);
        for (int64_t i = 0; i < 480000; ++i) {
            // Zero stays the expectation for empty audio and for positions after the end of long
            // audio.
            float expected = 0.0f;
            if (c.audioLength >= 160000 && i < c.audioLength) expected = audio[static_cast<size_t>(i)];
            // Repetition stops at the end of row 0; rows 1 and 2 stay zero for short audio.
            if (c.audioLength > 0 && c.audioLength < 160000 && i < 160000)
                expected = audio[static_cast<size_t>(i % c.audioLength)];
            if (waveform[static_cast<size_t>(i)] != expected) {
                ADD_FAILURE() << "waveform[" << i << "] = " << waveform[static_cast<size_t>(i)]
                              << ", expected " << expected;
                // One mismatch is enough; a shifted copy would otherwise report hundreds of
                // thousands of failures.
                break;
            }
        }
        const auto& maskRows = recording.calls[0].mask;
        ASSERT_EQ(std::ssize(maskRows), 3 * c.maskLength);
        std::vector<float> expectedRows(static_cast<size_t>(3 * c.maskLength), 0.0f);
        // The check on coveredFrames also protects the modulo. With 8 frames of which 3 are
        // covered, row 0 reads 100, 101, 102, 100, 101, 102, 100, 101.
        for (int64_t i = 0; c.coveredFrames > 0 && i < c.maskLength; ++i)
            expectedRows[static_cast<size_t>(i)] = mask[static_cast<size_t>(i % c.coveredFrames)];
        EXPECT_EQ(maskRows, expectedRows);
    }
}

// 100 samples cover (3 x 100 + 80000) / 160000 = 0 of the 3 frames, so the model sees an all-zero
// mask. It still runs, because the activity check sums the mask as passed in.
TEST(EmbeddingExtractor, ReadsTheEmbeddingOrZerosWithoutOne) {
    {
        RecordingModel flat(3, {256}); // a one-dimensional output is the embedding itself
        EXPECT_EQ(EmbeddingExtractor(flat.model).extractEmbeddings(ramp(100), {{1, 1, 1}}, 0.0f)[0],
                  ramp(256));
    }
    {
        RecordingModel other(3, {1, 256}, "something_else");
        EXPECT_EQ(EmbeddingExtractor(other.model).extractEmbeddings(ramp(100), {{1, 1, 1}}, 0.0f)[0],
                  std::vector<float>(256, 0.0f));
    }
}

// The index in the messages counts from 0, so "Mask 1" is the second mask. The length cases fail
// before a prediction; the short output is found after one, which the minimum activity of 0 lets
// through.
TEST(EmbeddingExtractor, RefusesMasksOfAnotherLengthAndShortOutputs) {
    const struct {
        const char* name;
        std::vector<std::vector<float>> masks;
        std::vector<int64_t> outputShape;
        const char* description;
    } cases[] = {
        {"longer mask",
         {{1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
         {1, 256},
         "Processing failed: Mask 1 has 10 values, expected 3"},
        {"shorter mask", {{1, 1, 1}, {1}}, {1, 256}, "Processing failed: Mask 1 has 1 values, expected 3"},
        {"short output",
         {{1, 1, 1}},
         {1, 255},
         "Processing failed: Embedding output has 255 values, expected at least 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingModel recording(3, c.outputShape);
        try {
            (void)EmbeddingExtractor(recording.model).extractEmbeddings(ramp(1000), c.masks, 0.0f);
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

} // namespace
} // namespace corvandeli
