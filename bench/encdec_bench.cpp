// The encoder-decoder recognizers' host-side work: both log-mel front ends per second of audio,
// and the decoders' work per token outside the model, measured around the fixture models (their
// predictions are timed apart, so the counters split a token's time into the model's step and
// everything the recognizer does around it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/asr/encdec/CohereMelSpectrogram.hpp"
#include "audio/asr/encdec/CoherePipeline.hpp"
#include "audio/asr/encdec/Qwen3AsrManager.hpp"
#include "audio/asr/encdec/WhisperMelSpectrogram.hpp"
#include "audio/asr/encdec/testing/CohereFixtureModels.hpp"
#include "audio/asr/encdec/testing/Qwen3FixtureModels.hpp"

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include "bench/TestSignals.hpp"

namespace {

using platform::ml::MLComputeUnits;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using sorabeni::bench::noiseAndTone;

// The steady clock's starting point is arbitrary, so only the difference between two calls means
// anything. It never runs backwards, which keeps those differences from being negative.
double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_CohereMel35s(benchmark::State& state) {
    // 560,000 samples at 16 kHz are the 35 s that the counter multiplies by.
    const auto audio = noiseAndTone(560'000, 16'000.0);
    // Built once outside the loop, so the cost of setting up the front end is not part of the
    // figure.
    const corvandeli::CohereMelSpectrogram mel(corvandeli::CoherePipeline::defaultMelConfig());
    for (auto _ : state) benchmark::DoNotOptimize(mel.compute(audio).mel.data());
    // Seconds of audio converted per second of wall time, as UseRealTime applies to rates too: 10
    // iterations in 0.07 s give 350 / 0.07 = 5,000.
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(35.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CohereMel35s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WhisperMel30s(benchmark::State& state) {
    // 480,000 samples at 16 kHz are 30 s, the factor in the counter below.
    const auto audio = noiseAndTone(480'000, 16'000.0);
    corvandeli::WhisperMelSpectrogram mel;
    for (auto _ : state) benchmark::DoNotOptimize(mel.compute(audio).data());
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WhisperMel30s)->Unit(benchmark::kMillisecond)->UseRealTime();

// A model that times the predictions of the one it wraps.
class TimedModel final : public platform::ml::MLModel {
public:
    explicit TimedModel(std::shared_ptr<platform::ml::MLModel> inner) : inner_(std::move(inner)) {}
    const platform::ml::MLModelDescription& modelDescription() const noexcept override {
        return inner_->modelDescription();
    }
    const platform::ml::MLModelConfiguration& configuration() const noexcept override {
        return inner_->configuration();
    }
    // Passes the call on and records its wall time and the fact that it happened. Both are updated
    // only after the wrapped model returns, so a prediction that throws leaves the time and the
    // count consistent with each other.
    MLDictionaryFeatureProvider prediction(const MLFeatureProvider& input,
                                           const platform::ml::MLPredictionOptions& options,
                                           std::stop_token stop) const override {
        const double start = seconds();
        auto out = inner_->prediction(input, options, stop);
        predictionSeconds += seconds() - start;
        ++predictions;
        return out;
    }
    // Mutable because prediction() is const. The totals run over the object's whole life and are
    // never reset, so whoever reads them must compare them with a time that covers the same calls.
    // They are plain values, so predictions must not run concurrently.
    mutable double predictionSeconds = 0.0;
    mutable int64_t predictions = 0;

private:
    std::shared_ptr<platform::ml::MLModel> inner_;
};

void BM_CohereDecoderPerToken(benchmark::State& state) {
    platform::testing::TemporaryFolder folder;
    corvandeli::testing::writeCohereFixtureModels(folder.path());
    auto models = corvandeli::CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(),
                                                         corvandeli::CoherePipeline::DecoderVariant::v2,
                                                         MLComputeUnits::cpuOnly);
    const corvandeli::CoherePipeline pipeline;
    std::vector<int64_t> tones;
    // Steps through the eight tones as 0, 3, 6, 1, 4, 7, 2, 5 and starts again, so neighbouring
    // tones always differ.
    for (int64_t i = 0; i < 60; ++i) tones.push_back((i * 3) % 8);
    // The front end and the encoder run once, before the loop; only decoding is repeated and
    // timed.
    const auto features = corvandeli::CohereMelSpectrogram::fitFrames(
        pipeline.melExtractor().compute(corvandeli::testing::cohereFixtureAudio(tones)), 3'500);
    const auto encoded = pipeline.encode(features.mel, features.validFrames, *models.encoder);
    // Wraps the decoder alone. Its totals begin at zero here and grow only through the decode
    // calls below, so they cover the same work as the total.
    const TimedModel decoder(models.decoder);
    double total = 0.0;
    for (auto _ : state) {
        const double start = seconds();
        const auto tokens =
            pipeline.decode(encoded.hiddenStates, encoded.encoderLength,
                            corvandeli::CohereAsrConfig::Language::english, 98, 0, decoder, true, 1.2f);
        total += seconds() - start;
        benchmark::DoNotOptimize(tokens.data());
    }
    // Divides by decoder predictions, not by returned tokens, so the figures are per model step
    // over all iterations.
    const double steps = static_cast<double>(decoder.predictions);
    state.counters["modelStepMs"] = decoder.predictionSeconds / steps * 1e3;
    // Whatever decode() spends outside predictions. With 60 steps, 0.15 s in total and 0.12 s in
    // the model, a step costs 2 ms in the model and 0.5 ms around it, a host share of 20 percent.
    state.counters["hostPerStepMs"] = (total - decoder.predictionSeconds) / steps * 1e3;
    state.counters["hostSharePercent"] = (total - decoder.predictionSeconds) / total * 100.0;
}
BENCHMARK(BM_CohereDecoderPerToken)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Qwen3 manager holds its models, so its decoder cannot be wrapped: the same predictions and
// the front end are replayed on their own, and the host share is what the transcription takes
// beyond them.
void BM_Qwen3PerToken(benchmark::State& state) {
    platform::testing::TemporaryFolder folder;
    corvandeli::testing::writeQwen3FixtureModels(folder.path());
    corvandeli::Qwen3AsrManager manager;
    manager.loadModels(folder.path(), MLComputeUnits::cpuOnly);
    std::vector<int64_t> tones;
    // Twenty tones, the number that the replayed chunks, the prompt length and the token count
    // below are all written for. Changing it means changing those as well.
    for (int64_t i = 0; i < 20; ++i) tones.push_back((i * 3) % 8);
    const auto audio = corvandeli::testing::qwen3FixtureAudio(tones);

    // The predictions alone: 20 encoder chunks, a prefill of the 275-id prompt, 19 steps and the
    // step that predicts the end.
    const auto models = *manager.models();
    // These arrays only need the right shapes for the replay; their values are not set here and
    // the predictions' results are discarded.
    const MLMultiArray mel({1, 128, 100}, MLMultiArrayDataType::float32);
    // Thirteen positions for each of the 20 audio chunks and 15 for the rest of the prompt: 275.
    const int64_t prompt = 15 + 20 * 13;
    const MLMultiArray hidden({1, prompt, 1024}, MLMultiArrayDataType::float32);
    const MLMultiArray cosRows({1, prompt, 128}, MLMultiArrayDataType::float32);
    const MLMultiArray mask({1, 1, prompt, prompt}, MLMultiArrayDataType::float32);
    const MLMultiArray stepHidden({1, 1, 1024}, MLMultiArrayDataType::float32);
    const MLMultiArray stepCos({1, 1, 128}, MLMultiArrayDataType::float32);
    // Repeats the model calls of one transcription and returns their wall time. The order matters:
    // the prefill fills a new decoder state, and each step then continues from that same state.
    const auto predictionsOnly = [&] {
        const double start = seconds();
        for (int i = 0; i < 20; ++i)
            (void)models.audioEncoder->prediction(
                MLDictionaryFeatureProvider({{"mel_input", MLFeatureValue(mel)}}));
        // A new state for every replay, so that it starts empty and the prefill is not appended to
        // an earlier run's positions.
        const auto modelState = models.decoderStateful->makeState();
        (void)models.decoderStateful->prediction(
            MLDictionaryFeatureProvider({{"hidden_states", MLFeatureValue(hidden)},
                                         {"position_cos", MLFeatureValue(cosRows)},
                                         {"position_sin", MLFeatureValue(cosRows)},
                                         {"attention_mask", MLFeatureValue(mask)}}),
            *modelState);
        for (int64_t step = 0; step < 20; ++step) {
            // The mask covers all positions so far and the new one, so it widens from 276 to 295
            // over the 20 steps and cannot be shared between them.
            const MLMultiArray stepMask({1, 1, 1, prompt + step + 1}, MLMultiArrayDataType::float32);
            (void)models.decoderStateful->prediction(
                MLDictionaryFeatureProvider({{"hidden_states", MLFeatureValue(stepHidden)},
                                             {"position_cos", MLFeatureValue(stepCos)},
                                             {"position_sin", MLFeatureValue(stepCos)},
                                             {"attention_mask", MLFeatureValue(stepMask)}}),
                *modelState);
        }
        return seconds() - start;
    };
    // A separate front end, used to time the mel computation on the same audio that the manager
    // transcribes.
    corvandeli::WhisperMelSpectrogram melFrontEnd;
    double total = 0.0, modelOnly = 0.0, melOnly = 0.0;
    for (auto _ : state) {
        const double start = seconds();
        benchmark::DoNotOptimize(manager.transcribe(audio, std::optional<std::string>{}, 512).data());
        total += seconds() - start;
        // The replay and the separate mel run are kept out of the benchmark's reported time, which
        // covers the transcription alone. They run in every iteration so that their sums cover as
        // many rounds as the total does.
        state.PauseTiming();
        modelOnly += predictionsOnly();
        const double melStart = seconds();
        benchmark::DoNotOptimize(melFrontEnd.compute(audio).data());
        melOnly += seconds() - melStart;
        state.ResumeTiming();
    }
    // One token per tone. The step that predicts the end is not counted as a token, though its
    // time is in the model's sum, as are the encoder chunks and the prefill.
    const double tokens = 20.0 * static_cast<double>(state.iterations());
    state.counters["modelPerTokenMs"] = modelOnly / tokens * 1e3;
    // Host work beside the front end: chunking, prompt and embeddings, rotary rows, masks, argmax.
    const double host = total - modelOnly - melOnly;
    state.counters["melPerTokenMs"] = melOnly / tokens * 1e3;
    state.counters["hostPerTokenMs"] = host / tokens * 1e3;
    // The share leaves the front end out of both sides. With 100 ms in total, 70 in the model and
    // 10 in the mel, the host takes 20 of the remaining 90, or 22 percent.
    state.counters["hostSharePercent"] = host / (total - melOnly) * 100.0;
}
BENCHMARK(BM_Qwen3PerToken)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
