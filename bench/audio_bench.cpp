// The audio package's front end on an hour of audio: log-mel features of 16 kHz samples, and the
// conversion of 48 kHz stereo to 16 kHz mono. Both walk the hour in one-minute blocks, as a
// streaming caller would. Counters report multiples of real time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/audio/AudioMelSpectrogram.hpp"

#include "platform/audio/SampleRate.hpp"

#include "bench/TestSignals.hpp"

using platform::audio::kSpeechSampleRate;
using sorabeni::bench::noiseAndTone;

namespace {

constexpr int64_t kMinutes = 60;

void BM_LogMelHour(benchmark::State& state) {
    const auto minute = noiseAndTone(kSpeechSampleRate * 60, kSpeechSampleRate);
    corvandeli::AudioMelSpectrogram mel;
    for (auto _ : state) {
        float last = 0.0F;
        for (int64_t m = 0; m < kMinutes; ++m) {
            auto result = mel.computeFlatTransposed(minute, last);
            benchmark::DoNotOptimize(result.mel.data());
            last = minute.back();
        }
    }
    state.counters["xRealTime"] =
        benchmark::Counter(static_cast<double>(kMinutes * 60) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_ConvertHourTo16k(benchmark::State& state) {
    const auto mono = noiseAndTone(48'000 * 60, 48'000.0);
    platform::audio::AudioPCMBuffer minute{
        .sampleRate = 48'000, .channelCount = 2, .frameLength = 48'000 * 60};
    minute.samples = mono;
    minute.samples.insert(minute.samples.end(), mono.begin(), mono.end());
    const corvandeli::AudioConverter converter;
    for (auto _ : state) {
        for (int64_t m = 0; m < kMinutes; ++m) {
            auto out = converter.resampleBuffer(minute);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["xRealTime"] =
        benchmark::Counter(static_cast<double>(kMinutes * 60) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertHourTo16k)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
