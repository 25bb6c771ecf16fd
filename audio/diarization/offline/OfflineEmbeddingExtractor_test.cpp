/*
 * Runs the extractor end to end on small fixture models: a two-tone recording and a hand-built
 * segmentation go in, and the tests check which local speakers get an embedding, over which
 * frames, and that the two tones give embeddings pointing apart. The tones and the segmentation
 * both switch at their midpoint, so moving one without the other breaks the expectations. The
 * shape and resampling tests need no models and call the detail and static helpers directly.
 */
#include "audio/diarization/offline/OfflineEmbeddingExtractor.hpp"

#include "audio/testing/OfflineDiarizerFixtureModels.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using platform::audio::kSpeechSampleRate;

namespace corvandeli {
namespace {

using platform::ml::MLModel;
using platform::ml::MLMultiArrayConstraint;
using platform::ml::MLMultiArrayShapeConstraint;

// GoogleTest builds a new fixture object for each test, so each one loads models from its own
// folder and can add files there, such as a deliberately wrong model.
class ExtractorTest : public ::testing::Test {
protected:
    void SetUp() override { testing::writeOfflineDiarizerFixtureModels(folder.path()); }
    std::shared_ptr<MLModel> load(const char* name) { return MLModel::load(folder.path() / name); }
    // The vector of 128 ones given to the PLDA transform has the same length as the rho128 vectors
    // expected below.
    OfflineEmbeddingExtractor make(OfflineDiarizerConfig config = {}) {
        return OfflineEmbeddingExtractor(
            load("FBank.mlmodelc"), load("Embedding.mlmodelc"),
            PLDATransform(load("PldaRho.mlmodelc"), std::vector<double>(128, 1.0)), config);
    }
    platform::testing::TemporaryFolder folder;
};

// The first 80000 samples hold a 100 Hz tone and the rest a 250 Hz tone. The total equals the
// audioSampleCount expected of the fixture model, so a single window covers the recording.
std::vector<float> tones() {
    std::vector<float> samples(160000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double frequency = i < 80000 ? 100.0 : 250.0;
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency *
                                                        static_cast<double>(i) / kSpeechSampleRate));
    }
    return samples;
}

// One window of 250 frames of 0.04 s, 10 s in all: slot 0 speaks in frames 0 to 124, slot 1 in
// frames 125 to 249, and slot 2 stays silent. Weights are indexed by window, then frame, then
// slot.
SegmentationOutput halves() {
    SegmentationOutput s;
    s.numChunks = 1;
    s.numFrames = 250;
    s.numSpeakers = 3;
    s.frameDuration = 0.04;
    s.chunkOffsets = {0.0};
    s.speakerWeights = {std::vector<std::vector<float>>(250, std::vector<float>(3, 0.0f))};
    for (int f = 0; f < 250; ++f) s.speakerWeights[0][static_cast<std::size_t>(f)][f < 125 ? 0 : 1] = 1.0f;
    return s;
}

// Needs `b` at least as long as `a` and neither vector all zero: a zero vector gives 0/0, a NaN,
// which fails the comparison in the test.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
    return ab / std::sqrt(aa * bb);
}

TEST_F(ExtractorTest, OneEmbeddingPerActiveLocalSpeakerWithItsFrames) {
    const auto extractor = make();
    EXPECT_EQ(extractor.audioSampleCount(), 160000);
    EXPECT_EQ(extractor.weightFrameCount(), 250);
    EXPECT_EQ(extractor.modelBatchLimit(), 32);
    EXPECT_EQ(extractor.fbankInputShape(), (std::vector<int64_t>{1, 1, 160000}));
    const auto embeddings = extractor.extractEmbeddings(tones(), halves());
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_EQ(embeddings[0].speakerIndex, 0);
    EXPECT_EQ(embeddings[0].startFrame, 0);
    EXPECT_EQ(embeddings[0].endFrame, 124);
    // endFrame is inclusive, while endTime is the end of that frame: (124 + 1) * 0.04 = 5.0, the
    // same instant at which slot 1 starts, 125 * 0.04.
    EXPECT_DOUBLE_EQ(embeddings[0].endTime, 5.0);
    EXPECT_EQ(embeddings[1].speakerIndex, 1);
    EXPECT_EQ(embeddings[1].startFrame, 125);
    EXPECT_DOUBLE_EQ(embeddings[1].startTime, 5.0);
    EXPECT_DOUBLE_EQ(embeddings[1].endTime, 10.0);
    ASSERT_EQ(embeddings[0].embedding256.size(), 256u);
    EXPECT_EQ(embeddings[1].rho128.size(), 128u);
    EXPECT_LT(cosine(embeddings[0].embedding256, embeddings[1].embedding256), 0.0); // low and high voice
}

TEST_F(ExtractorTest, WeakMasksAndOverlapFollowTheThresholds) {
    auto s = halves();
    // Slot 2 speaks over slot 1 in frames 200-249 and alone nowhere: nothing is left without overlap.
    for (int f = 200; f < 250; ++f) s.speakerWeights[0][static_cast<std::size_t>(f)][2] = 1.0f;
    // A window wholly past the end of the recording is dropped.
    s.numChunks = 2;
    s.chunkOffsets.push_back(20.0);
    // The copied window has all three slots active, so if it were not dropped its embeddings would
    // push both counts below past the expected 2 and 3.
    s.speakerWeights.push_back(s.speakerWeights[0]);
    const auto embeddings = make().extractEmbeddings(tones(), s);
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_EQ(embeddings[1].speakerIndex, 1);
    EXPECT_EQ(embeddings[1].endFrame, 199); // its overlapped frames were left out

    // With overlap kept, the 50 shared frames of slot 2 are enough for an embedding of its own,
    // hence 3 instead of 2.
    OfflineDiarizerConfig keepOverlap;
    keepOverlap.embedding.excludeOverlap = false;
    EXPECT_EQ(make(keepOverlap).extractEmbeddings(tones(), s).size(), 3u);
}

TEST_F(ExtractorTest, MissingFeaturesAreErrors) {
    platform::ml::testing::ModelBuilder b;
    // The output name is right and only the input is called "samples" instead of "audio", so the
    // error can come from the input check alone.
    b.input({.name = "samples", .shape = {1, 1, 160000}})
        .output({.name = "fbank_features", .shape = {1, 1, 160000}})
        .statement("tensor<fp32, [1, 1, 160000]> fbank_features = identity(x = samples)[name = " +
                   b.str("fbank_features") + "];");
    try {
        (void)OfflineEmbeddingExtractor(MLModel::load(b.write(folder.path() / "Bad.mlmodelc")),
                                        load("Embedding.mlmodelc"), PLDATransform(nullptr, {}), {});
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorDescription(), "Processing failed: FBANK model is missing `audio` multiarray "
                                            "input; required for offline pipeline");
    }
}

// Flexible dimensions are those below 1; these cases pin down where the replacement values come
// from.
TEST(OfflineEmbeddingExtractorShapes, ResolvesFlexibleShapes) {
    const auto constraint = [](std::vector<int64_t> shape, std::vector<std::vector<int64_t>> enumerated = {},
                               std::vector<platform::ml::MLSizeRange> ranges = {}) {
        MLMultiArrayConstraint c;
        c.shape = std::move(shape);
        c.shapeConstraint.enumeratedShapes = std::move(enumerated);
        c.shapeConstraint.sizeRangeForDimension = std::move(ranges);
        return c;
    };
    EXPECT_EQ(detail::lastDimension(constraint({1, 1, 160000}), 7), 160000);
    // The search runs from the back and skips the flexible -1, which leaves 80000.
    EXPECT_EQ(detail::lastDimension(constraint({1, 80000, -1}), 7), 80000);
    // The leading 1 does not count as usable, so the fallback 7 is returned.
    EXPECT_EQ(detail::lastDimension(constraint({1, 0, 0}), 7), 7);
    EXPECT_EQ(detail::lastDimension(constraint({}), 589), 589);
    // With an empty default shape the rank comes from an enumerated shape or, in the next case,
    // from the number of size ranges.
    EXPECT_EQ(detail::shapeRank(constraint({}, {{1, 2, 3}})), 3);
    EXPECT_EQ(detail::shapeRank(constraint({}, {}, {{1, 1}, {1, 2}})), 2);
    EXPECT_EQ(detail::resolveInputShape(constraint({}), {1, 589}), (std::vector<int64_t>{1, 589}));
    EXPECT_EQ(detail::resolveInputShape(constraint({-1, 1, 0}), {4, 5, 6}), (std::vector<int64_t>{4, 1, 6}));
    // The fallback has only two entries: index 1 takes its 3, and indices 2 and 3, which lie past
    // its end, repeat that last value.
    EXPECT_EQ(detail::resolveInputShape(constraint({1, 0, 0, 0}), {2, 3}),
              (std::vector<int64_t>{1, 3, 3, 3}));
    EXPECT_EQ(detail::resolveInputShape(constraint({}, {{2, 8}}), {1, 1}), (std::vector<int64_t>{2, 8}));
    EXPECT_EQ(detail::resolveInputShape(constraint({}, {}, {{0, 32}, {589, 589}}), {1, 589}),
              (std::vector<int64_t>{1, 589}));
}

TEST(OfflineEmbeddingExtractorShapes, LinearResampling) {
    const std::vector<float> two{1.0f, 3.0f};
    // Three outputs over two inputs step by (2 - 1) / (3 - 1) = 0.5, so the middle value is
    // halfway between 1 and 3.
    const auto plan = OfflineEmbeddingExtractor::makeLinearResamplePlan(2, 3);
    EXPECT_EQ(OfflineEmbeddingExtractor::resample(two, plan), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    // Equal lengths must reproduce the input exactly; multiples of 0.5 are exact in float, so the
    // comparison needs no tolerance.
    std::vector<float> ramp(589);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 0.5f;
    EXPECT_EQ(OfflineEmbeddingExtractor::resample(
                  ramp, OfflineEmbeddingExtractor::makeLinearResamplePlan(589, 589)),
              ramp);
    EXPECT_TRUE(OfflineEmbeddingExtractor::resample({}, plan).empty());
    EXPECT_TRUE(
        OfflineEmbeddingExtractor::resample(std::vector<float>{1.0f}, plan).empty()); // plan reaches past it
}

} // namespace
} // namespace corvandeli
