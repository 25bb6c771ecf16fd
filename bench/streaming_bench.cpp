// The streaming recognizers' own work per chunk, on their tone fixture models through the
// interpreter. Every model is wrapped so that the time spent inside its predictions is summed;
// what is left of a chunk's wall time is the host-side work (features, array copies, decoding
// loop, callbacks).
//
// Counters per chunk (window): "host_us" host-side work, "hostShare" that work as a share of
// the audio the chunk advances by (printed with an SI prefix: "2.1m" is 0.21 %), "latency_us"
// the wall time from the chunk's last sample being handed over to its update (the partial
// callback, or for the sliding window the update stream), models included.
//
// BM_EouChunk/<ms>: the end-of-utterance engine, one window per iteration (160, 320, 1280).
// BM_NemotronChunk: the Nemotron engine, one 560-ms chunk per iteration.
// BM_SlidingWindow: the sliding-window recognizer, 1-s centres with 0.5 s of context on each
// side, one window per iteration through its recognition thread.
//
//   taskset -c 7 build/release/bench/streaming_bench

#include "audio/asr/streaming/SlidingWindowAsrManager.hpp"
#include "audio/asr/streaming/StreamingEouAsrManager.hpp"
#include "audio/asr/streaming/StreamingNemotronAsrManager.hpp"
#include "audio/asr/streaming/testing/StreamingFixtureModels.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>

namespace {

using namespace corvandeli;
using Clock = std::chrono::steady_clock;
using platform::audio::AudioPCMBuffer;
namespace fs = std::filesystem;

// Nanoseconds spent inside the wrapped models' predictions.
std::atomic<int64_t> modelNanoseconds{0};

std::shared_ptr<const platform::ml::MLModel> timed(std::shared_ptr<const platform::ml::MLModel> model) {
    return std::make_shared<platform::ml::testing::ScriptedModel>(
        model->modelDescription(),
        [model](const platform::ml::MLFeatureProvider& input, platform::ml::MLState*) {
            const auto start = Clock::now();
            auto output = model->prediction(input);
            modelNanoseconds +=
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            return output;
        });
}

std::shared_ptr<const platform::ml::MLModel> load(const fs::path& file) {
    return timed(platform::ml::MLModel::load(file));
}

// A tone that changes word every 0.4 s, so that windows keep emitting tokens.
std::vector<float> speech(int64_t samples, int64_t from) {
    std::vector<float> out(static_cast<std::size_t>(samples));
    for (int64_t i = 0; i < samples; ++i) {
        const int64_t at = from + i;
        const double hz = testing::kTdtFixtureToneHz[static_cast<std::size_t>((at / 6400) % 4)];
        out[static_cast<std::size_t>(i)] = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(at) / 16000.0));
    }
    return out;
}

AudioPCMBuffer buffer(std::vector<float> samples) {
    const auto n = std::ssize(samples);
    return {16000.0, 1, false, n, std::move(samples)};
}

struct Totals {
    int64_t wall = 0, model = 0, chunks = 0;
    void report(benchmark::State& state, int64_t advanceSamples) const {
        const double host = static_cast<double>(wall - model) / static_cast<double>(chunks);
        state.counters["host_us"] = host / 1e3;
        state.counters["latency_us"] = static_cast<double>(wall) / static_cast<double>(chunks) / 1e3;
        state.counters["hostShare"] = host / (static_cast<double>(advanceSamples) / 16000.0 * 1e9);
    }
};

void BM_EouChunk(benchmark::State& state) {
    const auto size = state.range(0) == 160   ? StreamingChunkSize::ms160
                      : state.range(0) == 320 ? StreamingChunkSize::ms320
                                              : StreamingChunkSize::ms1280;
    const platform::testing::TemporaryFolder folder("streaming-bench-eou");
    testing::writeEouFixtureModels(folder.path(), size);
    StreamingEouAsrManager engine({}, size, 1280);
    engine.installModels(
        load(folder.path() / "streaming_encoder.mlmodelc"), load(folder.path() / "decoder.mlmodelc"),
        load(folder.path() / "joint_decision.mlmodelc"), Tokenizer(folder.path() / "vocab.json"));
    engine.setPartialCallback([](const std::string& text) { benchmark::DoNotOptimize(text); });
    const auto& g = geometry(size);
    int64_t at = 0;
    engine.appendAudio(buffer(speech(g.chunkSamples - g.shiftSamples, at))); // primes the overlap
    at += g.chunkSamples - g.shiftSamples;
    Totals totals;
    for (auto _ : state) {
        auto block = buffer(speech(g.shiftSamples, at));
        at += g.shiftSamples;
        modelNanoseconds = 0;
        const auto start = Clock::now();
        engine.appendAudio(block);
        engine.processBufferedAudio();
        totals.wall += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        totals.model += modelNanoseconds;
        ++totals.chunks;
        if (totals.chunks % 64 == 0) (void)engine.finish(); // keeps the transcript short
    }
    totals.report(state, g.shiftSamples);
}
BENCHMARK(BM_EouChunk)->Arg(160)->Arg(320)->Arg(1280)->Unit(benchmark::kMicrosecond);

void BM_NemotronChunk(benchmark::State& state) {
    const platform::testing::TemporaryFolder folder("streaming-bench-nemotron");
    testing::writeNemotronFixtureModels(folder.path());
    StreamingNemotronAsrManager engine({}, NemotronChunkSize::ms560);
    engine.loadModelsFrom(folder.path()); // the configuration
    engine.installModels(load(folder.path() / "preprocessor.mlmodelc"),
                         load(folder.path() / "encoder" / "encoder_int8.mlmodelc"),
                         load(folder.path() / "decoder.mlmodelc"), load(folder.path() / "joint.mlmodelc"),
                         Tokenizer(folder.path() / "tokenizer.json"));
    const int64_t chunk = testing::kStreamingFixtureNemotronChunkSamples;
    int64_t at = 0;
    Totals totals;
    for (auto _ : state) {
        auto block = buffer(speech(chunk, at));
        at += chunk;
        modelNanoseconds = 0;
        const auto start = Clock::now();
        engine.appendAudio(block);
        engine.processBufferedAudio();
        totals.wall += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        totals.model += modelNanoseconds;
        ++totals.chunks;
        if (totals.chunks % 64 == 0) (void)engine.finish();
    }
    totals.report(state, chunk);
}
BENCHMARK(BM_NemotronChunk)->Unit(benchmark::kMicrosecond);

void BM_SlidingWindow(benchmark::State& state) {
    const platform::testing::TemporaryFolder folder("streaming-bench-window");
    const auto repositoryFolder = folder.path() / folderName(repo(AsrModelVersion::v3));
    testing::writeTdtFixtureModels(repositoryFolder, testing::TdtFixtureVersion::v3);
    const auto models = AsrModels::load(repositoryFolder, std::nullopt, AsrModelVersion::v3);
    SlidingWindowAsrManager manager({1.0, 1.0, 0.5, 0.5, 0.0, 0.5});
    manager.loadModels(models);
    // The batch recognizer's whole chunk inference counts as the model's part.
    auto batch = std::make_shared<AsrManager>(ASRConfig::defaultConfig(), models);
    manager.setWindowDecoder([batch](std::span<const float> samples, int64_t length,
                                     TdtDecoderState& decoderState, bool isLast, std::stop_token stop) {
        const auto start = Clock::now();
        auto hypothesis = batch
                              ->runChunkInference(samples, length, std::nullopt, decoderState, 0, isLast, 0,
                                                  std::nullopt, stop)
                              .hypothesis;
        modelNanoseconds +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return hypothesis;
    });
    const auto updates = manager.transcriptionUpdates();
    manager.startStreaming(AudioSource::microphone);
    int64_t at = 0;
    manager.streamAudio(buffer(speech(8000, at))); // the first window's right context
    at += 8000;
    Totals totals;
    for (auto _ : state) {
        auto block = buffer(speech(16000, at));
        at += 16000;
        modelNanoseconds = 0;
        const auto start = Clock::now();
        manager.streamAudio(std::move(block));
        const auto update = updates->pop({});
        totals.wall += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        totals.model += modelNanoseconds;
        ++totals.chunks;
        benchmark::DoNotOptimize(update);
    }
    manager.cancel();
    totals.report(state, 16000);
}
BENCHMARK(BM_SlidingWindow)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
