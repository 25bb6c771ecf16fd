// The voice-activity detector's cost per 256-ms chunk and over an hour of audio, on its fixture
// model through the interpreter. The fixture is tiny (two reductions over the chunk), so the
// figures are the detector's own work around a model, not a real network's cost.
//
// BM_VadChunk: one processChunk (padding, the pooled input arrays, the prediction, reading the
// outputs and the next state); "shareOfRealTime" is its time as a share of the 256 ms it covers
// (printed with an SI prefix: "117u" is 0.0117 %).
// BM_VadFixturePrediction: the fixture's prediction alone on the same arrays, the part of
// BM_VadChunk that is the model's; the difference is the host-side work.
// BM_VadRealNetworkChunk: processChunk on the converted published network run eight 32-ms steps
// per chunk (platform/ml/testdata/voice_activity through audio/testing/UnifiedVadModel): what a
// real model costs.
// BM_VadHour: processSamples and segmentSpeech over one hour of speech-like tone turns.
// BM_VadSegmentHour: the segmentation scan alone over an hour of probabilities.
//
//   taskset -c 7 build/release/bench/vad_bench

#include "audio/testing/UnifiedVadModel.hpp"
#include "audio/testing/VadFixtureModel.hpp"
#include "audio/vad/SpeechSegmentation.hpp"
#include "audio/vad/VadManager.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Tones.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace {

using namespace corvandeli;

std::shared_ptr<const platform::ml::MLModel> fixtureModel() {
    static const platform::testing::TemporaryFolder folder("vad-bench");
    static const auto model = platform::ml::MLModel::load(testing::writeVadFixtureModel(folder.path()));
    return model;
}

// Three seconds of tone, then two of silence, for `seconds`.
std::vector<float> toneTurns(int64_t seconds) {
    const auto tone = platform::testing::sineTone(300, 0.3, kSpeechSampleRate, 3 * kSpeechSampleRate);
    const auto pause = platform::testing::silence(2 * kSpeechSampleRate);
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(seconds * kSpeechSampleRate));
    while (std::ssize(samples) < seconds * kSpeechSampleRate) {
        samples.insert(samples.end(), tone.begin(), tone.end());
        samples.insert(samples.end(), pause.begin(), pause.end());
    }
    samples.resize(static_cast<std::size_t>(seconds * kSpeechSampleRate));
    return samples;
}

void BM_VadChunk(benchmark::State& state) {
    VadManager vad(VadConfig::default_(), fixtureModel());
    const auto chunk = platform::testing::sineTone(300, 0.3, kSpeechSampleRate, kVadChunkSize);
    VadState carried = VadState::initial();
    for (auto _ : state) {
        auto result = vad.processChunk(chunk, carried);
        carried = std::move(result.outputState);
        benchmark::DoNotOptimize(carried);
    }
    state.counters["shareOfRealTime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.256,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VadChunk)->Unit(benchmark::kMicrosecond);

void BM_VadRealNetworkChunk(benchmark::State& state) {
    const platform::testing::TemporaryFolder folder("vad-bench-network");
    VadManager vad(
        VadConfig::default_(),
        platform::ml::MLModel::load(testing::writeUnifiedVadModel(
            std::filesystem::path(VOICE_ACTIVITY_TESTDATA) / "VoiceActivity.mlmodelc", folder.path())));
    const auto chunk = platform::testing::sineTone(300, 0.3, kSpeechSampleRate, kVadChunkSize);
    VadState carried = VadState::initial();
    for (auto _ : state) {
        auto result = vad.processChunk(chunk, carried);
        carried = std::move(result.outputState);
        benchmark::DoNotOptimize(carried);
    }
    state.counters["shareOfRealTime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.256,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VadRealNetworkChunk)->Unit(benchmark::kMicrosecond);

void BM_VadFixturePrediction(benchmark::State& state) {
    const auto model = fixtureModel();
    const platform::ml::MLMultiArray audio({1, kVadModelInputSize},
                                           platform::ml::MLMultiArrayDataType::float32);
    const platform::ml::MLMultiArray hidden({1, kVadStateSize}, platform::ml::MLMultiArrayDataType::float32);
    const platform::ml::MLMultiArray cell({1, kVadStateSize}, platform::ml::MLMultiArrayDataType::float32);
    const platform::ml::MLDictionaryFeatureProvider input(
        {{"audio_input", platform::ml::MLFeatureValue(audio)},
         {"hidden_state", platform::ml::MLFeatureValue(hidden)},
         {"cell_state", platform::ml::MLFeatureValue(cell)}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
}
BENCHMARK(BM_VadFixturePrediction)->Unit(benchmark::kMicrosecond);

void BM_VadHour(benchmark::State& state) {
    VadManager vad(VadConfig::default_(), fixtureModel());
    const auto samples = toneTurns(3'600);
    for (auto _ : state)
        benchmark::DoNotOptimize(vad.segmentSpeech(samples, VadSegmentationConfig::default_()));
    state.counters["shareOfRealTime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 3'600.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VadHour)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VadSegmentHour(benchmark::State& state) {
    const int64_t chunks = 3'600 * kSpeechSampleRate / kVadChunkSize;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> probability(0.0f, 1.0f);
    std::vector<float> probabilities;
    for (int64_t i = 0; i < chunks; ++i) probabilities.push_back(probability(random));
    for (auto _ : state) {
        benchmark::DoNotOptimize(segmentSpeechProbabilities(probabilities, chunks * kVadChunkSize, 0.85f,
                                                            VadSegmentationConfig::default_()));
    }
}
BENCHMARK(BM_VadSegmentHour)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
