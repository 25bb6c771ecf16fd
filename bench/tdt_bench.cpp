// The transducer recognizer's long-audio path and its greedy decoding loop.
//
// BM_TdtHour/<workers>: one hour of the fixture's tone words (4,500 words, 280 chunks) through
// AsrManager::transcribe with one and with four workers, on the fixture v2 model set through the
// interpreter. The fixture's models are small, so the figures are the recognizer's own work
// (chunking, front end, decoding, merging) plus a light model, not a real network's cost.
// BM_TdtGreedyLoop: decodeWithTimings over 188 encoder frames on scripted prediction and joint
// networks (a word every fourth frame, blanks between), so nearly all of the time is the loop's
// host-side work: frame copies, decoder-step preparation, reading the joint's outputs, the state.
// "perFrame" is the time per encoder frame. The scripted models' own cost (building their small
// outputs, copying the recurrent state into its backing) is included, so it is an upper bound.
// BM_TdtScriptedModelsAlone: the same 188 joint and 48 prediction-network calls on the same
// scripted models without the loop; BM_TdtGreedyLoop minus this is the loop's own host-side work.
//
//   build/release/bench/tdt_bench

#include "audio/asr/common/ASRConfig.hpp"
#include "audio/asr/tdt/AsrManager.hpp"
#include "audio/asr/tdt/AsrModels.hpp"
#include "audio/asr/tdt/TdtDecoderV3.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "audio/testing/TdtScriptedModels.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

using namespace corvandeli;

const AsrModels& fixtureModels() {
    static const platform::testing::TemporaryFolder folder("tdt-bench");
    static const AsrModels models = [] {
        const auto repositoryFolder = folder.path() / "parakeet-tdt-0.6b-v2";
        testing::writeTdtFixtureModels(repositoryFolder, testing::TdtFixtureVersion::v2);
        // A complete set on disk never asks the hub; keep it out of reach all the same.
        const platform::testing::ScopedEnvironmentVariable hub(
            "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
        return AsrModels::load(repositoryFolder, std::nullopt, AsrModelVersion::v2);
    }();
    return models;
}

constexpr int64_t kHourWords = 4500; // 0.8 s each

const std::vector<float>& hourOfWords() {
    static const std::vector<float> audio = [] {
        std::vector<int64_t> words;
        for (int64_t i = 0; i < kHourWords; ++i) words.push_back((i + i / 4) % 4);
        return testing::tdtFixtureToneAudio(words);
    }();
    return audio;
}

void BM_TdtHour(benchmark::State& state) {
    const int64_t workers = state.range(0);
    const auto& audio = hourOfWords();
    AsrManager manager(ASRConfig(16000, TdtConfig{}, 1024, workers, true, 480000), fixtureModels());
    for (auto _ : state) {
        TdtDecoderState decoderState(2);
        const auto result = manager.transcribe(std::span<const float>(audio), decoderState);
        const auto words = std::count(result.text.begin(), result.text.end(), ' ') + 1;
        if (words != kHourWords) state.SkipWithError("the hour did not come out word for word");
        benchmark::DoNotOptimize(result);
    }
    state.counters["audioSecondsPerSecond"] = benchmark::Counter(
        static_cast<double>(std::ssize(audio)) / 16000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TdtHour)->Arg(1)->Arg(4)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kSecond);

void BM_TdtGreedyLoop(benchmark::State& state) {
    constexpr int64_t kFrames = 188;
    constexpr int64_t kHidden = 1024;
    constexpr int64_t kBlank = 1024;
    const testing::TdtScriptedModels models(
        2, kHidden,
        [](int64_t frame, int64_t, int64_t) {
            if (frame % 4 == 0) return testing::ScriptedJointAnswer{100 + frame % 7, 0.9F, 1};
            return testing::ScriptedJointAnswer{kBlank, 1.0F, 1};
        },
        false);
    const auto encoderOutput = testing::scriptedEncoderOutput(kHidden, kFrames);
    const TdtDecoderV3 decoder(ASRConfig::defaultConfig().withBlankId1024());
    TdtDecoderState decoderState(2);
    for (auto _ : state) {
        decoderState.reset();
        const auto hypothesis =
            decoder.decodeWithTimings(encoderOutput, kFrames, kFrames, models.decoder(), models.joint(),
                                      decoderState, 0, true, 0, std::nullopt, nullptr);
        benchmark::DoNotOptimize(hypothesis);
    }
    state.counters["perFrame"] =
        benchmark::Counter(static_cast<double>(kFrames),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TdtGreedyLoop)->Unit(benchmark::kMicrosecond);

void BM_TdtScriptedModelsAlone(benchmark::State& state) {
    using platform::ml::MLDictionaryFeatureProvider;
    using platform::ml::MLFeatureValue;
    using platform::ml::MLMultiArray;
    using platform::ml::MLMultiArrayDataType;
    constexpr int64_t kFrames = 188;
    const testing::TdtScriptedModels models(
        2, 1024,
        [](int64_t frame, int64_t, int64_t) {
            if (frame % 4 == 0) return testing::ScriptedJointAnswer{100 + frame % 7, 0.9F, 1};
            return testing::ScriptedJointAnswer{1024, 1.0F, 1};
        },
        false);
    const TdtDecoderState decoderState(2);
    MLDictionaryFeatureProvider decoderInput;
    decoderInput.set("targets", MLFeatureValue(MLMultiArray({1, 1}, MLMultiArrayDataType::int32)));
    decoderInput.set("target_length", MLFeatureValue(MLMultiArray({1}, MLMultiArrayDataType::int32)));
    decoderInput.set("h_in", MLFeatureValue(decoderState.hiddenState));
    decoderInput.set("c_in", MLFeatureValue(decoderState.cellState));
    platform::ml::MLPredictionOptions decoderOptions;
    decoderOptions.outputBackings.emplace("h_out", decoderState.hiddenState);
    decoderOptions.outputBackings.emplace("c_out", decoderState.cellState);
    const MLMultiArray encoderStep({1, 1024, 1}, MLMultiArrayDataType::float32);
    MLDictionaryFeatureProvider jointInput;
    jointInput.set("encoder_step", MLFeatureValue(encoderStep));
    jointInput.set("decoder_step", MLFeatureValue(MLMultiArray({1, 640, 1}, MLMultiArrayDataType::float32)));
    platform::ml::MLPredictionOptions jointOptions;
    jointOptions.outputBackings.emplace("token_id", MLMultiArray({1, 1, 1}, MLMultiArrayDataType::int32));
    jointOptions.outputBackings.emplace("token_prob", MLMultiArray({1, 1, 1}, MLMultiArrayDataType::float32));
    jointOptions.outputBackings.emplace("duration", MLMultiArray({1, 1, 1}, MLMultiArrayDataType::int32));
    for (auto _ : state) {
        benchmark::DoNotOptimize(models.decoder().prediction(decoderInput, decoderOptions));
        for (int64_t frame = 0; frame < kFrames; ++frame) {
            encoderStep.setValueAt(0, static_cast<double>(frame));
            benchmark::DoNotOptimize(models.joint().prediction(jointInput, jointOptions));
            if (frame % 4 == 0)
                benchmark::DoNotOptimize(models.decoder().prediction(decoderInput, decoderOptions));
        }
    }
    state.counters["perFrame"] =
        benchmark::Counter(static_cast<double>(kFrames),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TdtScriptedModelsAlone)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
