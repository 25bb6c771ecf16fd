/*
 * Runs the segmentation fixture over a synthesised two-voice recording and compares its labels
 * with the turns the recording is known to hold. sox turns the audio file into raw float samples,
 * which are laid out in whole windows and go through the model as one batch. The strongest of the
 * seven classes in a frame is its label, and more than 90% of the scored frames must agree.
 */
#include "audio/testing/OfflineDiarizerFixtureModels.hpp"
#include "audio/testing/TwoVoiceRecording.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace corvandeli::testing {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// The raw file has no header, so its length divided by four is the sample count. A failed sox run
// is recorded by EXPECT_EQ without ending the function. Both paths stand in single quotes in the
// shell command, so they must not contain one themselves.
std::vector<float> readSamples(const std::filesystem::path& wav, const std::filesystem::path& raw) {
    const std::string command =
        "sox '" + wav.string() + "' -t raw -e floating-point -b 32 '" + raw.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = platform::system::readFile(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The segmentation fixture alone tells the two voices apart frame by frame.
TEST(OfflineDiarizerFixtureModels, SegmentationSeparatesTheVoices) {
    platform::testing::TemporaryFolder folder;
    writeOfflineDiarizerFixtureModels(folder.path() / "models");
    const auto recording = writeTwoVoiceRecording(folder.path() / "audio", 4);
    const auto samples = readSamples(recording.file, folder.path() / "turns.raw");
    const auto model = MLModel::load(folder.path() / "models" / "Segmentation.mlmodelc");

    // Rounds up, so one sample more than a full window makes a second window.
    const int64_t windows = (std::ssize(samples) + kFixtureWindowSamples - 1) / kFixtureWindowSamples;
    MLMultiArray audio({windows, 1, kFixtureWindowSamples}, MLMultiArrayDataType::float32);
    std::memcpy(audio.data<float>(), samples.data(), samples.size() * sizeof(float));
    const auto out = model->prediction(MLDictionaryFeatureProvider({{"audio", MLFeatureValue(audio)}}));
    const auto logProbs = out.featureValue("log_probs")->multiArrayValue();
    ASSERT_TRUE(logProbs);
    ASSERT_EQ(logProbs->shape(), (std::vector<int64_t>{windows, kFixtureFrames, 7}));

    int64_t agreeing = 0, scored = 0;
    const float* values = logProbs->data<float>();
    for (int64_t frame = 0; frame < windows * kFixtureFrames; ++frame) {
        // The middle of a 40 ms frame: frame 0 is judged at 0.02 s, frame 25 at 1.02 s.
        const double time = (static_cast<double>(frame) + 0.5) * 0.04;
        if (time >= recording.durationSeconds) break;
        int expected = 0;
        for (const auto& turn : recording.turns) {
            // For a turn from 1.0 to 3.0 s, frames from 1.2 to 2.8 s expect the voice, and those
            // from 0.8 to 1.2 s and 2.8 to 3.2 s are left out. Outside all turns 0 stands for
            // silence.
            if (time >= turn.start + 0.2 && time < turn.end - 0.2) expected = turn.speaker == "low" ? 1 : 2;
            if (time >= turn.start - 0.2 && time < turn.end + 0.2 &&
                !(time >= turn.start + 0.2 && time < turn.end - 0.2))
                expected = -1; // near a boundary: not scored
        }
        if (expected < 0) continue;
        int best = 0;
        for (int c = 1; c < 7; ++c) {
            if (values[frame * 7 + c] > values[frame * 7 + best]) best = c;
        }
        ++scored;
        agreeing += best == expected;
    }
    // Must stay fatal and come first, because the ratio below divides by this count.
    ASSERT_GT(scored, 0);
    EXPECT_GT(static_cast<double>(agreeing) / static_cast<double>(scored), 0.9)
        << agreeing << " of " << scored;
}

} // namespace
} // namespace corvandeli::testing
