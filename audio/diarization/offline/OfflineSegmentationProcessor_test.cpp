/*
 * Runs segmentation on synthetic audio and checks how the recording is cut into windows, how they
 * are handed over and how batches are answered. The first two tests use the model written by the
 * fixture, for which a low tone belongs to slot 0; the last builds a tiny model of its own, whose
 * answers can be worked out by hand. Each test fills a sample array, calls segment() on a fresh
 * processor and reads the returned counts, offsets and per-frame weights.
 */
#include "audio/diarization/offline/OfflineSegmentationProcessor.hpp"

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

// A 100 Hz tone (the low voice's band) for `seconds`, then silence.
std::vector<float> lowTone(double seconds, int64_t total) {
    std::vector<float> samples(static_cast<std::size_t>(total), 0.0f);
    // The second bound keeps a tone longer than the recording inside the buffer. With `seconds` at
    // 0 the loop never runs and the result is pure silence.
    for (int64_t i = 0; i < static_cast<int64_t>(seconds * kSpeechSampleRate) && i < total; ++i)
        samples[static_cast<std::size_t>(i)] =
            0.3f * static_cast<float>(
                       std::sin(2 * std::numbers::pi * 100.0 * static_cast<double>(i) / kSpeechSampleRate));
    return samples;
}

// Writes and loads the models anew for each test. `folder` is declared before `model`, so the
// fixture drops its model before the folder holding the model's files is destroyed.
class SegmentationTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeOfflineDiarizerFixtureModels(folder.path());
        model = MLModel::load(folder.path() / "Segmentation.mlmodelc");
    }
    platform::testing::TemporaryFolder folder;
    std::shared_ptr<MLModel> model;
};

TEST_F(SegmentationTest, CutsOverlappingWindowsAndStreamsThem) {
    // 25 s: 13 windows at 0, 2, ..., 24 s, the tone in the first 4 s.
    const ArrayAudioSampleSource source(lowTone(4.0, 400000));
    std::vector<int64_t> streamed;
    const auto output = OfflineSegmentationProcessor().segment(
        source, *model, OfflineDiarizerConfig::Segmentation{}, [&](const SegmentationChunk& chunk) {
            streamed.push_back(chunk.chunkIndex);
            EXPECT_EQ(chunk.chunkOffsetSeconds, 2.0 * static_cast<double>(chunk.chunkIndex));
            // False keeps the hand-over going, so all 13 windows must reach `streamed`.
            return false;
        });
    EXPECT_EQ(output.numChunks, 13);
    // 250 frames of 0.04 s make up one 10 s window; with a 2 s step, neighbouring windows share 8
    // s.
    EXPECT_EQ(output.numFrames, 250);
    EXPECT_EQ(output.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(output.frameDuration, 0.04);
    // Windows start as long as samples remain, so the last one begins at 24 s although only 1 s of
    // audio is left for it.
    EXPECT_EQ(output.chunkOffsets.back(), 24.0);
    EXPECT_EQ(streamed.size(), 13u);
    // Window 0: the tone is the low voice in slot 0 for about 4 s, then nothing.
    const auto& first = output.speakerWeights[0];
    // Frame 50 lies at 50 * 0.04 = 2 s, inside the tone; frame 200 lies at 8 s, well past its end.
    EXPECT_EQ(first[50], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(first[200], (std::vector<float>{0, 0, 0}));
    // The scores are log-probabilities over the classes of one frame, so their exponentials must
    // add up to 1.
    float sum = 0;
    for (const auto& p : output.logProbs[0][50]) sum += std::exp(p);
    EXPECT_NEAR(sum, 1.0f, 1e-5);
    // Window 1 starts at 2 s: its first 2 s hold the tone.
    EXPECT_EQ(output.speakerWeights[1][25], (std::vector<float>{1, 0, 0}));
    // Frame 75 is 3 s into window 1, which is 5 s into the recording and so after the tone; frame
    // 25 above is at 3 s, still within it.
    EXPECT_EQ(output.speakerWeights[1][75], (std::vector<float>{0, 0, 0}));
}

TEST_F(SegmentationTest, HandlerCanStopTheHandOverAndShortRecordingsGiveOneWindow) {
    // Ten samples are far less than a window, yet they must still give one window rather than
    // none.
    const ArrayAudioSampleSource source(lowTone(0.0, 10));
    int calls = 0;
    const auto output =
        OfflineSegmentationProcessor().segment(source, *model, OfflineDiarizerConfig::Segmentation{},
                                               [&](const SegmentationChunk&) { return ++calls > 0; });
    EXPECT_EQ(output.numChunks, 1);
    EXPECT_EQ(calls, 1);

    // With a step of 32000 samples this gives 33 windows, one more than the largest batch of 32.
    // The handler's true on the first window must therefore hold across batches, while the output
    // still covers every window.
    const ArrayAudioSampleSource many(lowTone(0.0, 33 * 32000));
    calls = 0;
    const auto all =
        OfflineSegmentationProcessor().segment(many, *model, OfflineDiarizerConfig::Segmentation{},
                                               [&](const SegmentationChunk&) { return ++calls > 0; });
    EXPECT_EQ(all.numChunks, 33);
    EXPECT_EQ(calls, 1);

    try {
        (void)OfflineSegmentationProcessor().segment(ArrayAudioSampleSource({}), *model, {});
        // Reached only if segment() returns normally for the empty source.
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
}

// A model that answers only one window whatever the batch: every window still gets its answer.
TEST_F(SegmentationTest, AModelAnsweringOneWindowPerBatchLosesNoWindow) {
    platform::ml::testing::ModelBuilder b;
    // The input takes 1 to 32 windows of 160 samples, but the output has no batch axis: 10 frames
    // by 7 classes, enough for one window only.
    b.input({.name = "audio", .shape = {1, 1, 160}, .ranges = {{1, 32}, {1, 1}, {160, 160}}})
        .output({.name = "log_probs", .shape = {10, 7}})
        .constant("w", "fp32", {7, 1}, {0, 1, -1, 0, 0, 0, 0})
        .statement("tensor<fp32, [?, 10, 16]> f = reshape(shape = tensor<int32, [3]>([-1, 10, 16]), x = "
                   "audio)[name = " +
                   b.str("f") + "];")
        .statement("tensor<fp32, [?, 10, 1]> s = reduce_sum(axes = tensor<int32, [1]>([-1]), keep_dims = "
                   "bool(true), x = f)[name = " +
                   b.str("s") + "];")
        .statement("tensor<fp32, [?, 10, 7]> c = linear(weight = w, x = s)[name = " + b.str("c") + "];")
        .statement(
            "tensor<fp32, [1, 10, 7]> first = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = "
            "tensor<int32, [3]>([1, 10, 7]), x = c)[name = " +
            b.str("first") + "];")
        .statement("tensor<fp32, [10, 7]> log_probs = reshape(shape = tensor<int32, [2]>([10, 7]), x = "
                   "first)[name = " +
                   b.str("log_probs") + "];");
    const auto oneAtATime = MLModel::load(b.write(folder.path() / "OneWindow.mlmodelc"));
    OfflineDiarizerConfig::Segmentation config;
    config.windowDurationSeconds = 0.01; // 160 samples
    // A step as long as the window means no overlap, so 800 samples make exactly five windows.
    config.stepRatio = 1.0;
    // Five windows: positive samples in windows 1 and 3 (slot 0), negative in window 4 (slot 1).
    std::vector<float> samples(800, 0.0f);
    for (int i = 160; i < 320; ++i) samples[static_cast<std::size_t>(i)] = 1.0f;
    for (int i = 480; i < 640; ++i) samples[static_cast<std::size_t>(i)] = 1.0f;
    for (int i = 640; i < 800; ++i) samples[static_cast<std::size_t>(i)] = -1.0f;
    const auto output =
        OfflineSegmentationProcessor().segment(ArrayAudioSampleSource(samples), *oneAtATime, config);
    ASSERT_EQ(output.numChunks, 5);
    // Neighbouring windows differ, so an answer that is lost, repeated or put in the wrong place
    // shows up as a mismatch.
    const std::vector<std::vector<float>> expected{{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    for (int w = 0; w < 5; ++w)
        EXPECT_EQ(output.speakerWeights[static_cast<std::size_t>(w)][3],
                  expected[static_cast<std::size_t>(w)])
            << w;
}

} // namespace
} // namespace corvandeli
