// The detector on a real published voice-activity network (platform/ml/testdata/voice_activity,
// a model of one 32-ms step), made into a 256-ms model of the detector's form by running the
// step eight times per chunk (audio/testing/UnifiedVadModel).

#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/testing/UnifiedVadModel.hpp"
#include "audio/testing/VadSpeechRecording.hpp"
#include "audio/vad/VadManager.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

namespace corvandeli {
namespace {

const std::filesystem::path kNetwork = VOICE_ACTIVITY_TESTDATA;

std::vector<float> referenceSpeech() {
    std::ifstream file(kNetwork / "speech_16k_s16le.raw", std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto low = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto high = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        samples[i] = static_cast<float>(static_cast<std::int16_t>(low | (high << 8))) / 32768.0F;
    }
    return samples;
}

class VadRealNetworkTest : public ::testing::Test {
protected:
    platform::testing::TemporaryFolder folder{"vad-real-network"};
    VadManager vad{VadConfig::default_(), platform::ml::MLModel::load(testing::writeUnifiedVadModel(
                                              kNetwork / "VoiceActivity.mlmodelc", folder.path()))};
};

// The network's own runtime, run step by step from zeros, gave one probability per 512 samples;
// each chunk of the detector, carrying state and context, must give the mean of its eight.
TEST_F(VadRealNetworkTest, ChunksAgreeWithTheNetworksOwnRuntime) {
    std::ifstream referenceFile(kNetwork / "reference_probabilities.json");
    const auto steps = nlohmann::json::parse(referenceFile).at("probabilities").get<std::vector<double>>();
    const auto results = vad.processSamples(referenceSpeech());
    const std::size_t wholeChunks = steps.size() / 8;
    ASSERT_GE(results.size(), wholeChunks);
    bool speech = false;
    bool silence = false;
    for (std::size_t j = 0; j < wholeChunks; ++j) {
        SCOPED_TRACE(j);
        const double mean = std::accumulate(steps.begin() + 8 * j, steps.begin() + 8 * j + 8, 0.0) / 8;
        EXPECT_NEAR(results[j].probability, mean, 1e-4);
        speech = speech || results[j].isVoiceActive;
        silence = silence || results[j].probability < 0.1;
    }
    EXPECT_TRUE(speech);
    EXPECT_TRUE(silence);
}

TEST_F(VadRealNetworkTest, FindsSpokenSentences) {
    const auto recording = testing::writeVadSpeechRecording(folder.path() / "speech", 4);
    const auto samples = AudioConverter().resampleAudioFile(recording.file);
    const auto segments = vad.segmentSpeech(samples, VadSegmentationConfig::default_());
    std::string found;
    for (const auto& s : segments)
        found += std::to_string(s.startTime) + "-" + std::to_string(s.endTime) + " ";
    ASSERT_EQ(segments.size(), recording.speech.size()) << found;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        const double start = static_cast<double>(recording.speech[i].startSample) / 16'000;
        const double end = static_cast<double>(recording.speech[i].endSample) / 16'000;
        // The padding, and one chunk: a network starting from silence may need most of the
        // first speech chunk before its mean probability reaches the threshold.
        EXPECT_NEAR(segments[i].startTime, start, 0.1 + 0.256 + 1e-9) << found;
        EXPECT_NEAR(segments[i].endTime, end, 0.1 + 0.256 + 1e-9) << found;
    }
}

} // namespace
} // namespace corvandeli
