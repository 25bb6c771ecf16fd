// The StyleTTS2 engine's own work, without the cost of its networks: the style sampler alone (five
// steps, nine denoiser calls on 256 values), and one synthesis of a sentence of 100 symbol ids
// lasting 4 frames each (400 frames, 10 s of audio) through models that hand back ready outputs at
// once. What the second measures is the host side of a synthesis: the model inputs built and
// padded, the outputs read, durations, alignment, expansion and shift, the style blend and the
// sampler's arithmetic. Its counter "host_share" is that time over the audio's duration (aim: below
// 0.02). The third runs the same sentence through the fixture bundle's twelve models on our
// interpreter (ids 43…68 in turn, 2 to 4 frames each), for the whole cost beside the host's share.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "audio/tts/styletts2/StyleTTS2Noise.hpp"
#include "audio/tts/styletts2/StyleTTS2Sampler.hpp"
#include "audio/tts/styletts2/StyleTTS2Synthesizer.hpp"
#include "audio/tts/styletts2/testing/StyleTTS2FixtureBundle.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"

namespace {

using namespace corvandeli;
namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

constexpr int64_t kIds = 100;
constexpr int64_t kFramesPerId = 4;

MLFeatureValue filled(std::vector<int64_t> shape, float value) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
    std::fill_n(array.data<float>(), array.count(), value);
    return MLFeatureValue(array);
}

// Models that return outputs made once, of the shapes the bundle's models give.
class ReadyOutputStore : public StyleTTS2ModelStore {
public:
    using StyleTTS2ModelStore::StyleTTS2ModelStore;

protected:
    Model openModel(const fs::path& location,
                    const platform::ml::MLModelConfiguration& configuration) override {
        const std::string name = location.stem().string();
        const int64_t bucket =
            name.find("text_predictor") != std::string::npos || name.find("decoder") != std::string::npos
                ? std::stoll(name.substr(name.rfind('_') + 1))
                : 0;
        MLDictionaryFeatureProvider outputs;
        if (name.find("text_predictor") != std::string::npos) {
            outputs.set("t_en", filled({1, 512, bucket}, 0.5F));
            outputs.set("d", filled({1, bucket, 640}, 0.25F));
            // Sigmoid sums of 4 for every id.
            MLMultiArray logits({1, bucket, 50}, MLMultiArrayDataType::float32);
            for (int64_t i = 0; i < logits.count(); ++i)
                logits.data<float>()[i] = i % 50 < kFramesPerId ? 30.0F : -30.0F;
            outputs.set("pred_dur_log", MLFeatureValue(logits));
            outputs.set("bert_dur", filled({1, bucket, 768}, 0.125F));
        } else if (name.find("diffusion") != std::string::npos) {
            outputs.set("denoised", filled({1, 256}, 0.1F));
        } else if (name.find("f0n") != std::string::npos) {
            outputs.set("F0", filled({1, 8192}, 120.0F));
            outputs.set("N", filled({1, 8192}, 0.5F));
        } else {
            outputs.set("waveform", filled({1, 600 * bucket}, 0.01F));
        }
        return std::make_shared<platform::ml::testing::ScriptedModel>(
            platform::ml::MLModelDescription{},
            [outputs](const platform::ml::MLFeatureProvider&, platform::ml::MLState*) { return outputs; },
            configuration);
    }
};

void BM_StyleTTS2SamplerFiveSteps(benchmark::State& state) {
    const auto noise = StyleTTS2Noise::makeNoise(256, 0);
    const StyleTTS2Sampler::Denoiser denoise = [](std::span<const float> x, float sigma) {
        std::vector<float> d(x.size());
        for (size_t i = 0; i < x.size(); ++i) d[i] = x[i] / (1.0F + sigma);
        return d;
    };
    for (auto _ : state) benchmark::DoNotOptimize(StyleTTS2Sampler::sample(5, noise, denoise));
}
BENCHMARK(BM_StyleTTS2SamplerFiveSteps);

void BM_StyleTTS2HostSideSynthesis(benchmark::State& state) {
    platform::testing::TemporaryFolder root("styletts2-bench");
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) {
        const fs::path path = root.path() / "Models" / "styletts2" / name;
        if (path.extension() == ".mlmodelc")
            fs::create_directories(path);
        else {
            fs::create_directories(path.parent_path());
            platform::system::writeFileAtomically(path, std::string_view("{}"));
        }
    }
    ReadyOutputStore store(root.path());
    (void)store.load();
    StyleTTS2Synthesizer synthesizer(store);
    const std::vector<int32_t> tokens(kIds - 1, 50);
    const std::vector<float> voice(256, 0.2F);
    const StyleTTS2Synthesizer::Options options{
        .diffusionSteps = 5, .alpha = 0.3F, .beta = 0.7F, .randomSeed = 1};
    (void)synthesizer.synthesize(tokens, voice, options); // open the models
    for (auto _ : state) benchmark::DoNotOptimize(synthesizer.synthesize(tokens, voice, options));
    const double audioSeconds = static_cast<double>(kIds * kFramesPerId * 600) / 24000.0;
    // Seconds of host work per second of audio: elapsed time over the audio made.
    state.counters["host_share"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * audioSeconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StyleTTS2HostSideSynthesis)->Unit(benchmark::kMillisecond);

void BM_StyleTTS2FixtureSynthesisOnTheInterpreter(benchmark::State& state) {
    platform::testing::TemporaryFolder root("styletts2-bench-fixture");
    testing::writeStyleTTS2Bundle(root.path() / "Models" / "styletts2");
    StyleTTS2ModelStore store(root.path());
    (void)store.load();
    StyleTTS2Synthesizer synthesizer(store);
    std::vector<int32_t> tokens;
    for (int64_t i = 0; i + 1 < kIds; ++i) tokens.push_back(static_cast<int32_t>(43 + i % 26));
    const auto voice = testing::fixtureVoice();
    const StyleTTS2Synthesizer::Options options{
        .diffusionSteps = 5, .alpha = 0.3F, .beta = 0.7F, .randomSeed = 1};
    int64_t samples = static_cast<int64_t>(synthesizer.synthesize(tokens, voice, options).size());
    for (auto _ : state) benchmark::DoNotOptimize(synthesizer.synthesize(tokens, voice, options));
    state.counters["time_share"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(samples) / 24000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StyleTTS2FixtureSynthesisOnTheInterpreter)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
