// The live diarizer's own work besides the model, and the fixture diarizers end to end.
//
// BM_SortformerStepOwnWork: one Sortformer step of the default configuration without the model:
// the log-mel features of 0.48 s of audio, the streaming state update (FIFO, moves to the speaker
// cache and its compression, in steady state) and the timeline update with 6 confirmed and 7
// tentative frames. The counter "shareOfAudio" is that time as a share of the 0.48 s it covers.
//
// BM_SortformerFixtureEndToEnd, BM_LSEENDFixtureEndToEnd: the diarizers on their fixture models
// through the interpreter, fed in 4096-sample blocks; "rtf" is seconds of compute per second of
// audio. The fixture models are tiny, so the figures are the pipeline's overhead, not a real
// model's cost.
//
//   taskset -c 7 build/release/bench/diarization_bench

#include "audio/diarization/streaming/LSEENDDiarizer.hpp"
#include "audio/diarization/streaming/SortformerAudioFeatures.hpp"
#include "audio/diarization/streaming/SortformerDiarizer.hpp"
#include "audio/testing/DiarizerTesting.hpp"
#include "audio/testing/LSEENDFixtureModels.hpp"
#include "audio/testing/SortformerFixtureModels.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace {

using namespace corvandeli;

// Two voices taking turns of 1.5 s, with pauses as long: `seconds` of audio at `rate`.
std::vector<float> conversation(double seconds, double rate, double lowHz, double highHz) {
    std::vector<testing::ToneTurn> script;
    for (double t = 0; t < seconds; t += 6.0)
        script.insert(script.end(), {{lowHz, 1.5}, {0, 1.5}, {highHz, 1.5}, {0, 1.5}});
    auto samples = testing::toneTurns(script, rate);
    samples.resize(static_cast<size_t>(seconds * rate));
    return samples;
}

void BM_SortformerStepOwnWork(benchmark::State& state) {
    const auto config = SortformerConfig::default_();
    const int64_t m = config.numSpeakers;
    const int64_t dims = config.preEncoderDims;
    const auto audio = conversation(60.0, kSpeechSampleRate, 400, 2'200);
    const int64_t stepSamples = config.chunkFrames() * config.melStride; // 7680: 0.48 s

    SortformerAudioFeatures features;
    std::vector<float> featureBuffer;
    SortformerStreamingState streaming(config);
    const SortformerStateUpdater updater(config);
    DiarizerTimeline timeline(DiarizerTimelineConfig::sortformerDefault());
    std::mt19937 random(1);
    std::uniform_real_distribution<float> probability(0.0f, 1.0f);
    // What the model would return for a chunk after the first: 14 embedding frames, predictions
    // of [cache | FIFO | chunk].
    std::vector<float> embeddings(static_cast<size_t>(14 * dims));
    for (auto& e : embeddings) e = probability(random);
    std::vector<float> predictions(static_cast<size_t>((config.spkcacheLen + config.fifoLen + 14) * m));

    int64_t at = 0;
    int64_t steps = 0;
    for (auto _ : state) {
        if (at + stepSamples > std::ssize(audio)) at = 0;
        features.append(
            std::span<const float>(audio).subspan(static_cast<size_t>(at), static_cast<size_t>(stepSamples)));
        at += stepSamples;
        features.extract(std::ssize(featureBuffer) / config.melFeatures + 48, featureBuffer);
        // The chunk's frames are handed on; keep the buffer at its live size.
        if (std::ssize(featureBuffer) > 112 * config.melFeatures) {
            featureBuffer.erase(featureBuffer.begin(), featureBuffer.end() - 112 * config.melFeatures);
        }
        for (auto& p : predictions) p = probability(random);
        const auto result = updater.streamingUpdate(streaming, embeddings, predictions, 1, 7);
        const auto update = timeline.addChunk(
            DiarizerChunkResult(timeline.numFinalizedFrames(), result.confirmed, result.confirmedFrameCount(),
                                result.tentative, result.tentativeFrameCount()));
        benchmark::DoNotOptimize(update);
        ++steps;
    }
    state.counters["shareOfAudio"] = benchmark::Counter(
        static_cast<double>(steps) * 0.48, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SortformerStepOwnWork)->Unit(benchmark::kMicrosecond);

template <class Run>
void endToEnd(benchmark::State& state, double seconds, Run&& run) {
    double busy = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        run();
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["rtf"] = busy / (static_cast<double>(state.iterations()) * seconds);
}

void BM_SortformerFixtureEndToEnd(benchmark::State& state) {
    platform::testing::TemporaryFolder folder;
    const auto config = SortformerConfig::default_();
    const auto models = SortformerModels::load(config, testing::writeSortformerFixtureModel(folder.path()));
    const double seconds = 30.0;
    const auto audio = conversation(seconds, kSpeechSampleRate, testing::kSortformerFixtureLowHz,
                                    testing::kSortformerFixtureHighHz);
    SortformerDiarizer diarizer;
    diarizer.initialize(models);
    endToEnd(state, seconds, [&] {
        diarizer.reset();
        for (size_t at = 0; at < audio.size(); at += 4096) {
            diarizer.addAudio(
                std::span<const float>(audio).subspan(at, std::min<size_t>(4096, audio.size() - at)));
            diarizer.process();
        }
        diarizer.finalizeSession();
    });
}
BENCHMARK(BM_SortformerFixtureEndToEnd)->Unit(benchmark::kMillisecond);

void BM_LSEENDFixtureEndToEnd(benchmark::State& state) {
    platform::testing::TemporaryFolder folder;
    auto model = std::make_shared<LSEENDModel>(testing::writeLSEENDFixtureModel(folder.path()),
                                               platform::ml::MLComputeUnits::cpuOnly);
    const double seconds = 30.0;
    const auto audio =
        conversation(seconds, 8'000, testing::kLSEENDFixtureLowHz, testing::kLSEENDFixtureHighHz);
    LSEENDDiarizer diarizer(model, std::nullopt);
    endToEnd(state, seconds, [&] {
        diarizer.reset();
        for (size_t at = 0; at < audio.size(); at += 4096) {
            diarizer.process(
                std::span<const float>(audio).subspan(at, std::min<size_t>(4096, audio.size() - at)),
                std::nullopt);
        }
        diarizer.finalizeSession();
    });
}
BENCHMARK(BM_LSEENDFixtureEndToEnd)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
