// Real-time factor of the speech pipeline: one 5-second chunk (80,000 samples at 16 kHz)
// transcribed end to end (mel features, encoder, decoding with temperature fallback) with the
// small- and medium-shaped fixture models (real layer sizes, random weights), as the
// application's local engine calls it. The counter "rtf" is seconds of compute per second of
// audio.
//
//   build/<dir>/bench/pipeline_bench                   all cores
//   taskset -c 0-1 build/<dir>/bench/pipeline_bench    two cores
//   SORABENI_FIXTURE_DIR=<dir>  reuse the fixtures written by an earlier run into <dir>/<size>
//                               (default: written into a temporary folder, which takes minutes)
//   SORABENI_DECODE_TOKENS=n    decoding runs n steps, once, as a real model's decoding of
//                               five seconds of speech does (random weights otherwise end the
//                               greedy attempt at once and fall back to sampling five times)
//
// The counter "tokens" is the number of tokens per chunk in the results' segments: with random
// weights the decoder may end early or run long, which changes the figure a lot. Per chunk
// besides: "mel_s", "encoding_s" and "predictions_s" (the decoder's steps), the seconds each
// stage took; "decoder_steps", the steps; "fallbacks", the attempts after the first.

#include "speech/pipeline/Velonskrit.hpp"

#include "bench/FixedDecoding.hpp"
#include "bench/WhisperFixtureFolder.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace {

constexpr int64_t kChunkSamples = 80'000;
constexpr double kChunkSeconds = 5.0;

std::filesystem::path fixture(sorabeni::tools::FixtureSize size) {
    static std::unique_ptr<platform::testing::TemporaryFolder> temporary;
    return sorabeni::bench::whisperFixtureFolder(size, temporary);
}

// A spoken-level tone with a slow tremolo, so the chunk is neither silent nor constant.
std::vector<float> chunk() {
    std::vector<float> samples(static_cast<size_t>(kChunkSamples));
    for (int64_t i = 0; i < kChunkSamples; ++i) {
        const float t = static_cast<float>(i) / kSpeechSampleRate;
        samples[static_cast<size_t>(i)] =
            0.2f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * t) *
            (0.6f + 0.4f * std::sin(2.0f * std::numbers::pi_v<float> * 3.0f * t));
    }
    return samples;
}

void transcribeChunk(benchmark::State& state, sorabeni::tools::FixtureSize size) {
    velonskrit::Velonskrit pipeline(velonskrit::VelonskritConfig{
        .modelFolder = fixture(size).string(), .verbose = false, .load = true, .download = false});
    velonskrit::DecodingOptions options{.language = "en"};
    if (const auto tokens = sorabeni::bench::decodeTokens()) sorabeni::bench::decodeExactly(options, *tokens);
    const auto audio = chunk();

    double computeSeconds = 0;
    int64_t tokens = 0;
    double melSeconds = 0;
    double encodingSeconds = 0;
    double predictionSeconds = 0;
    double decodingLoops = 0;
    double fallbacks = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto results = pipeline.transcribe(audio, options);
        computeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto& result : results) {
            for (const auto& segment : result->segments()) tokens += std::ssize(segment.tokens);
            const auto timings = result->timings();
            melSeconds += timings.logmels;
            encodingSeconds += timings.encoding;
            predictionSeconds += timings.decodingPredictions;
            decodingLoops += timings.totalDecodingLoops;
            fallbacks += timings.totalDecodingFallbacks;
        }
        benchmark::DoNotOptimize(results);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["rtf"] = computeSeconds / (iterations * kChunkSeconds);
    state.counters["tokens"] = static_cast<double>(tokens) / iterations;
    state.counters["mel_s"] = melSeconds / iterations;
    state.counters["encoding_s"] = encodingSeconds / iterations;
    state.counters["predictions_s"] = predictionSeconds / iterations;
    state.counters["decoder_steps"] = decodingLoops / iterations;
    state.counters["fallbacks"] = fallbacks / iterations;
}

} // namespace

int main(int argc, char** argv) {
    for (const auto size : {sorabeni::tools::FixtureSize::small, sorabeni::tools::FixtureSize::medium}) {
        const std::string name = "transcribe_chunk/" + std::string(sorabeni::tools::toRaw(size));
        benchmark::RegisterBenchmark(name.c_str(), transcribeChunk, size)
            ->UseRealTime()
            ->Unit(benchmark::kSecond)
            ->Iterations(3);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
