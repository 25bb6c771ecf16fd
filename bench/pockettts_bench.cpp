// The PocketTTS engine's host-side work: the SentencePiece tokenizer's throughput on the strings
// of its library fixture (English, accents, digits, runs of blanks, emoji, other scripts), and the
// generation loop around the models (array building, noise, flow integration, codec state) with
// models that answer at once, so only our own work per second of audio is measured.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/tts/pockettts/PocketTtsGeneration.hpp"
#include "audio/tts/pockettts/PocketTtsMimiState.hpp"
#include "audio/tts/pockettts/SentencePieceTokenizer.hpp"
#include "platform/ml/MLModel.hpp"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the model's bytes unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void BM_SentencePieceTokenizerMixedText(benchmark::State& state) {
    const fs::path dir = SORABENI_POCKETTTS_TESTDATA;
    const std::string model = readAll(dir / "sentencepiece.model");
    // The span only views the bytes of model, which is declared first and therefore outlives the
    // tokenizer.
    const corvandeli::SentencePieceTokenizer tokenizer(std::as_bytes(std::span(model)));
    std::vector<std::string> texts;
    int64_t bytes = 0;
    for (const auto& c : nlohmann::json::parse(readAll(dir / "sentencepiece_cases.json"))) {
        texts.push_back(c.at("text").get<std::string>());
        // Counts UTF-8 bytes, not characters, so accents and emoji weigh more than one each in the
        // throughput figure.
        bytes += std::ssize(texts.back());
    }
    for (auto _ : state)
        for (const auto& text : texts) benchmark::DoNotOptimize(tokenizer.encode(text).data());
    // bytes covers one round over the texts, and each iteration encodes them all once, hence the
    // product.
    state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_SentencePieceTokenizerMixedText)->Unit(benchmark::kMillisecond);

// English prose in one long text, the shape a synthesis request has.
void BM_SentencePieceTokenizerProse(benchmark::State& state) {
    const fs::path dir = SORABENI_POCKETTTS_TESTDATA;
    const std::string model = readAll(dir / "sentencepiece.model");
    const corvandeli::SentencePieceTokenizer tokenizer(std::as_bytes(std::span(model)));
    std::string text;
    // Whole sentences are appended until the size is reached: at 86 bytes each, 763 of them give
    // 65,618 bytes, slightly over 64 KiB. The throughput uses the real size of the text.
    while (text.size() < 64 * 1024) {
        text += "The quick brown fox jumps over the lazy dog, and the license terms apply to the work. ";
    }
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(text).data());
    state.SetBytesProcessed(std::ssize(text) * state.iterations());
}
BENCHMARK(BM_SentencePieceTokenizerProse)->Unit(benchmark::kMillisecond);

// A model that answers at once with arrays made in advance; the caches and codec states come back
// as they went in, as a real step's outputs replace them.
class InstantModel final : public platform::ml::MLModel {
public:
    using Answer =
        std::function<platform::ml::MLDictionaryFeatureProvider(const platform::ml::MLFeatureProvider&)>;
    InstantModel(platform::ml::MLModelDescription description, Answer answer)
        : description_(std::move(description)), answer_(std::move(answer)) {}
    [[nodiscard]] const platform::ml::MLModelDescription& modelDescription() const noexcept override {
        return description_;
    }
    [[nodiscard]] const platform::ml::MLModelConfiguration& configuration() const noexcept override {
        return configuration_;
    }
    // Hands the input to the answer function and ignores the options and the stop token, so a stop
    // request has no effect within a step.
    [[nodiscard]] platform::ml::MLDictionaryFeatureProvider
    prediction(const platform::ml::MLFeatureProvider& input, const platform::ml::MLPredictionOptions&,
               std::stop_token) const override {
        return answer_(input);
    }

private:
    platform::ml::MLModelDescription description_;
    platform::ml::MLModelConfiguration configuration_;
    // The lambdas given here capture the benchmark's locals by reference, so a model must not be
    // used after that function returns.
    Answer answer_;
};

// Writes through a flat index over all elements, whatever the shape: {1, 1, 1024} takes 1024
// writes.
platform::ml::MLMultiArray filled(std::vector<int64_t> shape, float value) {
    platform::ml::MLMultiArray array(std::move(shape), platform::ml::MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < array.count(); ++i) array.setValueAt(i, value);
    return array;
}

// Frames of a six-layer pack: each is one transformer step, eight flow steps and one codec step.
void BM_GenerationLoopHostWork(benchmark::State& state) {
    namespace S = corvandeli::PocketTtsSynthesizer;
    using platform::ml::MLDictionaryFeatureProvider;
    using platform::ml::MLFeatureValue;
    constexpr int64_t kLayers = 6;
    corvandeli::PocketTtsLayerKeys keys;
    for (int64_t i = 0; i < kLayers; ++i) {
        // The cache names carry odd numbers: layer 0 gives new_cache_1_out and layer 5 gives
        // new_cache_11_out, while the positions simply count from 0 to 5.
        keys.cacheKeys.push_back("new_cache_" + std::to_string(2 * i + 1) + "_out");
        keys.positionKeys.push_back("new_position_" + std::to_string(i));
    }
    keys.transformerOut = "transformer_out";
    keys.eosLogit = "eos_logit";
    const auto transformer = filled({1, 1, 1024}, 0.1F);
    // Must stay low enough not to signal the end of speech: the items figure counts all the frames
    // of an iteration, even if the loop were to end early.
    const auto eos = filled({1, 1, 1}, -10.0F);
    const auto step =
        std::make_shared<InstantModel>(platform::ml::MLModelDescription{}, [&](const auto& input) {
            MLDictionaryFeatureProvider out;
            out.set("transformer_out", MLFeatureValue(transformer));
            out.set("eos_logit", MLFeatureValue(eos));
            for (int64_t i = 0; i < kLayers; ++i) {
                const std::string n = std::to_string(i);
                // The outputs use the names from keys, the inputs the plain cache and position
                // names, so a change to the naming has to be made on both sides.
                out.set(keys.cacheKeys[static_cast<std::size_t>(i)], *input.featureValue("cache" + n));
                // Position 0 throughout, so the cache never fills.
                out.set(keys.positionKeys[static_cast<std::size_t>(i)], *input.featureValue("position" + n));
            }
            return out;
        });
    platform::ml::MLModelDescription flowDescription;
    // The frame loop gets keys for the transformer step but none for the flow model, so the flow
    // model names its output in its description.
    flowDescription.outputs.push_back({.name = "velocity"});
    const auto velocity = filled({1, 32}, 0.5F);
    const auto flow = std::make_shared<InstantModel>(flowDescription, [&](const auto&) {
        MLDictionaryFeatureProvider out;
        out.set("velocity", MLFeatureValue(velocity));
        return out;
    });
    corvandeli::PocketTtsMimiKeys mimiKeys;
    mimiKeys.audioOutput = "audio_out";
    for (const auto name : corvandeli::PocketTtsMimiKeys::mimiStateInputNames) {
        // Input and output share one name for each state, so the codec model below returns a state
        // under the name it was read from.
        mimiKeys.stateMapping.push_back({std::string(name), std::string(name)});
        mimiKeys.stateShapes[std::string(name)] = {1, 512, 6};
    }
    // 1920 samples are one frame: 80 ms at 24,000 samples per second.
    const auto audio = filled({1, 1, 1920}, 0.2F);
    const platform::ml::MLModelDescription mimiDescription;
    const InstantModel mimi(mimiDescription, [&](const auto& input) {
        MLDictionaryFeatureProvider out;
        out.set("audio_out", MLFeatureValue(audio));
        for (const auto& pair : mimiKeys.stateMapping) out.set(pair.output, *input.featureValue(pair.input));
        return out;
    });
    // The folder holds no state files, so the initial states can come only from the shapes given.
    auto mimiState = S::loadMimiInitialState("/nonexistent", mimiKeys.stateShapes);
    const S::FrameLoopModels models{step, flow, keys, S::makeBosEmbeddingArray(std::vector<float>(32))};
    // The cache, the codec states and the random generator are set up once and carried over from
    // one iteration to the next. This works for any number of iterations because the models return
    // the positions unchanged.
    auto cache = S::makeEmptyKVCache(kLayers);
    corvandeli::SeededRNG rng(1);
    // The item count multiplies before it divides: 125 * 1920 / 24000 is exactly 10 per iteration,
    // whereas 1920 / 24000 on its own would be 0 in integers.
    constexpr int64_t kFrames = 125; // ten seconds of audio
    for (auto _ : state) {
        int64_t made = 0;
        const auto result = S::runFrameLoop(cache, kFrames, 1, models, rng, 0.7F,
                                            [&](std::vector<float> latent, int64_t) {
                                                // Each latent is decoded inside the callback, so the
                                                // codec step is part of the time measured, and
                                                // mimiState is passed along from frame to frame.
                                                benchmark::DoNotOptimize(
                                                    S::mimiDecode(latent, mimiState, mimi, mimiKeys).data());
                                                ++made;
                                            },
                                            {}, {});
        // Using both the loop's result and the callback's count keeps the compiler from dropping
        // either.
        benchmark::DoNotOptimize(result.frames + made);
    }
    // One item per second of audio (12.5 frames).
    state.SetItemsProcessed(state.iterations() * kFrames * 1920 / 24000);
}
// The time shown is for one iteration of ten seconds of audio, so a tenth of it is the cost per
// second.
BENCHMARK(BM_GenerationLoopHostWork)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
