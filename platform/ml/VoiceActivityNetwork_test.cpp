// A real published voice-activity network, converted into a model folder by
// tools/vad/convert_voice_activity_onnx.py, runs on espeak-ng speech step by step as its own
// runtime ran it: each probability agrees with that runtime's (testdata/voice_activity, written
// by tools/vad/reference_probabilities.cjs).

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace platform::ml {
namespace {

// Falls back to a testdata directory relative to the working directory when the environment
// variable is unset.
std::filesystem::path folder() {
    const char* testdata = std::getenv("SORABENI_TESTDATA");
    return std::filesystem::path(testdata ? testdata : "testdata") / "voice_activity";
}

// Decodes headerless little-endian 16-bit samples into floats from -1 up to just below 1. A file
// that can't be opened yields no bytes and so an empty vector, and an odd last byte is dropped by
// the halving.
std::vector<float> speech() {
    std::ifstream file(folder() / "speech_16k_s16le.raw", std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through uint8_t keeps a negative char from sign-extending over the high byte.
        // Bytes 0x00 0x80 combine to 0x8000, which as int16_t is -32768 and scales to -1.0.
        const auto low = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto high = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        samples[i] = static_cast<float>(static_cast<std::int16_t>(low | (high << 8))) / 32768.0F;
    }
    return samples;
}

TEST(VoiceActivityNetwork, AgreesWithTheReferenceRuntimeOnSpeech) {
    testing::forEachProductKernel([&] {
        std::ifstream referenceFile(folder() / "reference_probabilities.json");
        const auto reference = nlohmann::json::parse(referenceFile);
        const auto expected = reference.at("probabilities").get<std::vector<double>>();
        const auto context = reference.at("contextSamples").get<std::int64_t>();
        const auto step = reference.at("stepSamples").get<std::int64_t>();
        const auto samples = speech();
        // The division drops a last partial step, and equality here keeps every read of samples in
        // the loop within bounds.
        ASSERT_EQ(std::ssize(samples) / step, std::ssize(expected));

        const auto model = MLModel::load(folder() / "VoiceActivity.mlmodelc");
        MLMultiArray input({1, context + step}, MLMultiArrayDataType::float32);
        MLMultiArray state({2, 1, 128}, MLMultiArrayDataType::float32);
        auto* in = static_cast<float*>(input.dataPointer());
        // Input and state are created and zeroed inside the lambda, so each call of it starts from
        // silence and carries nothing over from another.
        std::fill_n(in, context + step, 0.0F);
        std::fill_n(static_cast<float*>(state.dataPointer()), 2 * 128, 0.0F);
        double largest = 0;
        int64_t sameDecisions = 0;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            SCOPED_TRACE(k);
            // The step before's last samples, then the new ones.
            std::copy_n(in + step, context, in);
            // The shift above must come first, because this overwrites the samples it takes from
            // the buffer's end. With a context of 2 and a step of 4, in[4..5] moves to in[0..1],
            // then in[2..5] takes the new samples.
            std::copy_n(samples.data() + static_cast<std::ptrdiff_t>(k) * step, step, in + context);
            const auto out = model->prediction(MLDictionaryFeatureProvider(
                {{"input", MLFeatureValue(input)}, {"state", MLFeatureValue(state)}}));
            const double probability = out.featureValue("output")->multiArrayValue()->valueAt(0);
            const auto next = *out.featureValue("stateN")->multiArrayValue();
            // The returned state feeds the next prediction, so steps must run in order and an
            // error in one can carry into later ones.
            std::memcpy(state.dataPointer(), next.dataPointer(), 2 * 128 * sizeof(float));
            EXPECT_NEAR(probability, expected[k], 1e-4);
            largest = std::max(largest, std::fabs(probability - expected[k]));
            // Counts steps where both probabilities fall on the same side of 0.5, which a
            // difference within the tolerance can still break: 0.50004 against 0.49998 passes
            // above but not here.
            sameDecisions += (probability > 0.5) == (expected[k] > 0.5);
        }
        EXPECT_EQ(sameDecisions, std::ssize(expected)) << "largest difference " << largest;
        // The run holds speech and silence both, so a network that always says one thing fails.
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](double p) { return p > 0.9; }));
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](double p) { return p < 0.1; }));
    });
}

} // namespace
} // namespace platform::ml
