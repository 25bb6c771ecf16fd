/*
 * Writes the fixture models to a temporary folder, loads the segmentation model and runs it on a
 * synthetic signal of tones and silence. The highest score of each frame is reduced to one digit,
 * and the resulting string is compared with the known turns, leaving out frames close to a change.
 */
#include "audio/testing/ChunkedDiarizerFixtureModels.hpp"
#include "audio/testing/DiarizerTesting.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace corvandeli::testing {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Frame classes of one 10 s chunk: silence, the low tone, silence, the high tone, each on whole
// frames, so every frame away from a change has a known class.
TEST(ChunkedDiarizerFixtureModels, SegmentationFollowsTheTonesFrameByFrame) {
    platform::testing::TemporaryFolder folder;
    writeChunkedDiarizerFixtureModels(folder.path());
    const auto model = MLModel::load(folder.path() / "pyannote_segmentation.mlmodelc");
    // One frame lasts 0.016875 s, so the turns start and end on frame borders: 100 frames of
    // silence are 27000 samples. The four turns add up to all 589 frames.
    constexpr double frame = 270.0 / 16000.0;
    // Turns in frames: 100 silent, 200 low, 50 silent, 239 high.
    const auto samples = toneTurns({{0, 100 * frame},
                                    {kChunkedFixtureLowHz, 200 * frame},
                                    {0, 50 * frame},
                                    {kChunkedFixtureHighHz, 239 * frame}},
                                   16000);
    MLMultiArray audio({1, 1, 160000}, MLMultiArrayDataType::float32);
    // The min keeps the copy within the array should the signal be longer. If it is shorter, the
    // samples after frame 588 do not matter, as they belong to no frame.
    std::memcpy(audio.data<float>(), samples.data(),
                std::min<std::size_t>(samples.size(), 160000) * sizeof(float));
    const auto out = model->prediction(MLDictionaryFeatureProvider({{"audio", MLFeatureValue(audio)}}));
    const auto scores = out.featureValue("segments")->multiArrayValue();
    ASSERT_TRUE(scores);
    ASSERT_EQ(scores->shape(), (std::vector<int64_t>{1, kChunkedFixtureFrames, 7}));
    const float* values = scores->data<float>();
    std::string classes;
    for (int64_t f = 0; f < kChunkedFixtureFrames; ++f) {
        // Scores lie frame after frame, seven per frame, so class c of frame f is at f * 7 + c.
        // The comparison is strict, so a tie goes to the lower class.
        int best = 0;
        for (int c = 1; c < 7; ++c)
            if (values[f * 7 + c] > values[f * 7 + best]) best = c;
        classes += static_cast<char>('0' + best);
    }
    // Checks the half-open range from ... to - 1 and prints the whole class string on failure,
    // which shows where the turns were really found.
    const auto expect = [&](int64_t from, int64_t to, char c) {
        for (int64_t f = from; f < to; ++f)
            EXPECT_EQ(classes[static_cast<std::size_t>(f)], c) << "frame " << f << ": " << classes;
    };
    // Averaging over five frames mixes both sides of a change, so five frames are skipped before
    // and after each: the low tone, frames 100 to 299, is checked from 105 to 294. The start and
    // the end of the signal have no change next to them and need no margin.
    constexpr int64_t margin = kChunkedFixtureSmoothingFrames;
    expect(0, 100 - margin, '0');
    expect(100 + margin, 300 - margin, '1');
    expect(300 + margin, 350 - margin, '0');
    expect(350 + margin, 589, '2');
}

} // namespace
} // namespace corvandeli::testing
