// The capture's conversion of each source to 16 kHz, per second of audio, in the blocks the
// sources deliver: the filtering converter the capture uses (SpeechResampler) beside linear
// interpolation, which filters nothing. A minute is converted per iteration; the counter reports
// the CPU time per second of audio.
//
//   cmake --preset release && cmake --build --preset release --target capture_conversion_bench
//   build/release/bench/capture_conversion_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "app/core/SampleConversion.hpp" // header-only
#include "platform/audio/StreamResampler.hpp"

#include "bench/TestSignals.hpp"

using sorabeni::bench::noiseAndTone;

namespace {

constexpr int64_t kSeconds = 60;

// Arguments: the source's rate, its block in frames.
template <typename Convert>
void convertMinute(benchmark::State& state, Convert convert) {
    const auto rate = static_cast<double>(state.range(0));
    const int64_t block = state.range(1);
    const auto minute = noiseAndTone(static_cast<int64_t>(rate) * kSeconds, rate);
    for (auto _ : state) convert(std::span<const float>(minute), rate, block);
    // CPU seconds per second of audio, shown with its prefix ("170us").
    state.counters["cpuPerAudioSecond"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kSeconds),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SpeechResampler(benchmark::State& state) {
    std::vector<float> output;
    convertMinute(state, [&](std::span<const float> minute, double rate, int64_t block) {
        platform::audio::SpeechResampler converter;
        output.clear();
        for (int64_t at = 0; at < std::ssize(minute); at += block)
            converter.process(
                minute.subspan(static_cast<std::size_t>(at),
                               static_cast<std::size_t>(std::min(block, std::ssize(minute) - at))),
                rate, output);
        converter.flush(output);
        benchmark::DoNotOptimize(output.data());
    });
}

void BM_LinearResampler(benchmark::State& state) {
    convertMinute(state, [](std::span<const float> minute, double rate, int64_t block) {
        sorabeni::LinearResampler converter(rate, 16'000);
        for (int64_t at = 0; at < std::ssize(minute); at += block) {
            auto output = converter.process(
                minute.subspan(static_cast<std::size_t>(at),
                               static_cast<std::size_t>(std::min(block, std::ssize(minute) - at))));
            benchmark::DoNotOptimize(output.data());
        }
    });
}

// The system stream at 48 kHz in 10 ms blocks; microphones at 48, 44.1 and 8 kHz in their
// 4,096-frame buffers.
void captureSources(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({48'000, 480})->Args({48'000, 4'096})->Args({44'100, 4'096})->Args({8'000, 4'096});
    benchmark->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SpeechResampler)->Apply(captureSources);
BENCHMARK(BM_LinearResampler)->Apply(captureSources);

} // namespace

BENCHMARK_MAIN();
