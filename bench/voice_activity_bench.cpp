// One 32-ms step (512 samples at 16 kHz, with the 64 before it) of the real voice-activity
// network of platform/ml/testdata/voice_activity, converted by tools/vad: what the voice-activity
// detector pays per step, its LSTM step included.
//
//   build/<dir>/bench/voice_activity_bench

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

using namespace platform::ml;

void BM_VoiceActivityStep(benchmark::State& state) {
    const auto model = MLModel::load(SORABENI_VOICE_ACTIVITY_MODEL);
    MLMultiArray input({1, 576}, MLMultiArrayDataType::float32);
    MLMultiArray recurrent({2, 1, 128}, MLMultiArrayDataType::float32);
    auto* samples = static_cast<float*>(input.dataPointer());
    for (int i = 0; i < 576; ++i)
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * i / 16000.0));
    std::fill_n(static_cast<float*>(recurrent.dataPointer()), 256, 0.0F);
    for (auto _ : state) {
        const auto out = model->prediction(MLDictionaryFeatureProvider(
            {{"input", MLFeatureValue(input)}, {"state", MLFeatureValue(recurrent)}}));
        const auto next = *out.featureValue("stateN")->multiArrayValue();
        std::memcpy(recurrent.dataPointer(), next.dataPointer(), 256 * sizeof(float));
        benchmark::DoNotOptimize(recurrent.dataPointer());
    }
}
BENCHMARK(BM_VoiceActivityStep)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
