/*
 * Tests two parts of the chunked diarizer: SegmentationProcessor, through scripted models with
 * chosen scores and shapes, and the AudioValidation checks on samples and embeddings. The
 * segmentation tests follow the data from the padded input, through the best class of each frame,
 * to the errors for outputs of the wrong form. The validation tests are tables of inputs placed
 * close to the limits, with non-finite values among them. No real model is needed.
 */
#include "audio/diarization/chunked/AudioValidation.hpp"
#include "audio/diarization/chunked/SegmentationProcessor.hpp"

#include "audio/foundation/common/DiarizerError.hpp"
#include "audio/testing/ScriptedModels.hpp"

#include "platform/audio/SampleRate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using platform::audio::kSpeechSampleRate;

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLState;
using testing::floatArray;
using testing::scriptedModel;

// A segmentation model that answers `scores` in `shape` and keeps the audio it was given.
auto segmentationModel(std::vector<int64_t> shape, std::vector<float> scores, int64_t chunkSize,
                       std::vector<float>* seen = nullptr) {
    // Shape and scores are captured by value, but `seen` is a copied pointer: its target must
    // outlive the model's last prediction.
    return scriptedModel(
        {{"audio", {1, 1, chunkSize}}}, {{"segments", shape}}, [=](const MLFeatureProvider& in, MLState*) {
            if (seen) *seen = testing::arrayValues(in, "audio");
            return MLDictionaryFeatureProvider({{"segments", MLFeatureValue(floatArray(shape, scores))}});
        });
}

// The empty chunk shows that the model runs even without samples, on zeros alone.
TEST(SegmentationProcessor, PadsShortChunksAndCutsLongOnes) {
    const struct {
        std::vector<float> chunk;
        std::vector<float> expected;
    } cases[] = {
        {{1, 2, 3}, {1, 2, 3, 0, 0}},
        {{1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5}},
        {{}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk.size());
        // Fresh in each round, so a prediction that never happened would leave it empty and fail
        // the comparison.
        std::vector<float> seen;
        const auto model = segmentationModel({1, 1, 7}, std::vector<float>(7, 0.0f), 5, &seen);
        (void)SegmentationProcessor().segment(c.chunk, *model, 5);
        EXPECT_EQ(seen, c.expected);
    }
}

// Each frame's arg-max class through the powerset table; equal best scores go to the lower class.
TEST(SegmentationProcessor, BinarisesEveryFrameThroughThePowerset) {
    // In the first frame classes 1 and 2 tie at 0.9, and the lower one makes speaker 0 active. The
    // last frame has its best score in class 2, after two negative ones. Together the seven frames
    // reach each class of the table once, apart from class 2 in a tie.
    const struct {
        std::vector<float> scores;
        std::vector<float> active;
    } frames[] = {
        {{0.1f, 0.9f, 0.9f, 0, 0, 0, 0}, {1, 0, 0}},
        {{0, 0, 0, 0, 0, 0.8f, 0.1f}, {1, 0, 1}},
        {{0.5f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {0, 0, 0}},
        {{0, 0, 0, 0.2f, 0, 0, 0}, {0, 0, 1}},
        {{0, 0, 0, 0, 3, 0, 0}, {1, 1, 0}},
        {{0, 0, 0, 0, 0, 0, 1}, {0, 1, 1}},
        {{-1, -1, 2, 0, 0, 0, 0}, {0, 1, 0}},
    };
    std::vector<float> scores;
    // Frames are laid end to end, so frame f starts at f x 7, the order in which segment() reads
    // them.
    for (const auto& f : frames) scores.insert(scores.end(), f.scores.begin(), f.scores.end());
    const auto count = static_cast<int64_t>(std::size(frames));
    const auto model = segmentationModel({1, count, 7}, scores, 16);
    const auto result = SegmentationProcessor().segment(std::vector<float>(16, 0.1f), *model, 16);
    // Both sizes are asserted, not just expected, because the loop below indexes by them.
    ASSERT_EQ(result.activity.size(), 1u);
    ASSERT_EQ(std::ssize(result.activity[0]), count);
    for (int64_t f = 0; f < count; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(result.activity[0][static_cast<size_t>(f)], frames[f].active);
    }
    // The raw output must still hold its scores after being moved into the result.
    EXPECT_TRUE(result.rawOutput.featureValue("segments").has_value());
}

// One message serves both ends of the class range, so zero classes also reads "expected at most
// 7". In the first case an output exists, but under another name.
TEST(SegmentationProcessor, RefusesOutputsOutsideTheModelContract) {
    const struct {
        const char* name;
        std::string outputName;
        std::vector<int64_t> shape;
        const char* description;
    } cases[] = {
        {"missing", "other", {1, 2, 7}, "Processing failed: Missing segments output from segmentation model"},
        {"two dimensions",
         "segments",
         {2, 7},
         "Processing failed: Segmentation output has 2 dimensions, expected 3"},
        {"eight classes",
         "segments",
         {1, 2, 8},
         "Processing failed: Segmentation output has 8 classes, expected at most 7"},
        {"no classes",
         "segments",
         {1, 2, 0},
         "Processing failed: Segmentation output has 0 classes, expected at most 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `c` is captured by reference, which holds because the model is used within this round
        // only. The 32 values are more than the largest shape needs, 1 x 2 x 8 = 16.
        const auto model = scriptedModel({{"audio", {1, 1, 4}}}, {}, [&](const MLFeatureProvider&, MLState*) {
            return MLDictionaryFeatureProvider(
                {{c.outputName, MLFeatureValue(floatArray(c.shape, std::vector<float>(32, 1.0f)))}});
        });
        try {
            (void)SegmentationProcessor().segment(std::vector<float>(4, 0.0f), *model, 4);
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

// Issues are compared as a list, so their order counts: length, then missing data, then loudness.
// Empty audio raises all three. The loudness limit is bracketed from both sides, with 0.0099 too
// quiet and 0.02 accepted, and 15999 samples fall one short of a second.
TEST(AudioValidation, ReportsIssuesInOrder) {
    const struct {
        const char* name;
        std::vector<float> samples;
        float duration;
        std::vector<std::string> issues;
    } cases[] = {
        {"empty",
         {},
         0.0f,
         {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {"one second at 0.02", std::vector<float>(kSpeechSampleRate, 0.02f), 1.0f, {}},
        {"just short",
         std::vector<float>(15999, 0.5f),
         15999.0f / kSpeechSampleRate,
         {"Audio too short (minimum 1 second)"}},
        {"silent", std::vector<float>(32000, 0.0f), 2.0f, {"Audio too quiet or silent"}},
        {"barely quiet", std::vector<float>(kSpeechSampleRate, 0.0099f), 1.0f, {"Audio too quiet or silent"}},
        // Samples that are not finite numbers carry no sound.
        {"NaN throughout",
         std::vector<float>(32000, std::numeric_limits<float>::quiet_NaN()),
         2.0f,
         {"Audio too quiet or silent"}},
        {"infinite throughout",
         std::vector<float>(32000, std::numeric_limits<float>::infinity()),
         2.0f,
         {"Audio too quiet or silent"}},
        {"one NaN in speech",
         [] {
             std::vector<float> v(32000, 0.5f);
             // A plain sum of squares would turn NaN from this single sample and hide the speech
             // around it; the clip must still pass.
             v[100] = std::numeric_limits<float>::quiet_NaN();
             return v;
         }(),
         2.0f,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = AudioValidation::validateAudio(c.samples);
        EXPECT_FLOAT_EQ(result.durationSeconds, c.duration);
        EXPECT_EQ(result.issues, c.issues);
        // Validity is expected to mean exactly that no issue was reported.
        EXPECT_EQ(result.isValid, c.issues.empty());
    }
    // The mean of 9 and 16 is 12.5. Without samples the answer has to be 0 and not the NaN of 0 /
    // 0.
    EXPECT_FLOAT_EQ(AudioValidation::rootMeanSquare(std::vector<float>{3, -4}), std::sqrt(12.5f));
    EXPECT_EQ(AudioValidation::rootMeanSquare({}), 0.0f);
}

// The norm has to exceed 0.1, so exactly 0.1 is refused. 256 values of 0.001 give 0.001 x 16 =
// 0.016, and 256 values of 1/16 give 1.
TEST(AudioValidation, AcceptsOnlyFiniteEmbeddingsOfSomeMagnitude) {
    auto withNan = std::vector<float>(256, 1.0f);
    withNan[7] = std::numeric_limits<float>::quiet_NaN();
    auto withInfinity = std::vector<float>(256, 0.0f);
    // The norm of this vector is infinite and would pass a bare lower limit, so the case needs a
    // check for finite values.
    withInfinity[0] = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::vector<float> embedding;
        bool valid;
    } cases[] = {
        {"empty", {}, false},
        {"norm 0.016", std::vector<float>(256, 0.001f), false},
        {"norm exactly 0.1", {0.1f}, false},
        {"norm 0.11", {0.11f}, true},
        {"NaN", withNan, false},
        {"infinity", withInfinity, false},
        {"unit", std::vector<float>(256, 1.0f / 16.0f), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioValidation::validateEmbedding(c.embedding), c.valid);
    }
}

} // namespace
} // namespace corvandeli
