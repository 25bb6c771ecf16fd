// The Kokoro synthesis loop's host-side work per second of audio, with fixture models whose
// prediction is a few sine evaluations per sample: chunk planning, input pool, source noise,
// prediction call, duration cut, joins, peak scaling and the WAV file. One and eight chunks
// (run at once). The counter "host_share" is the CPU time of one synthesis over the seconds of
// audio it produced (aim: below 0.02).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "audio/tts/kokoro/KokoroSynthesizer.hpp"
#include "audio/tts/kokoro/TtsConstants.hpp"
#include "audio/tts/kokoro/testing/KokoroFixtureModels.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"

namespace {

using namespace corvandeli;
namespace fs = std::filesystem;
using Variant = ModelNames::TTS::Variant;

struct Setup {
    platform::testing::TemporaryFolder home;
    platform::testing::TemporaryFolder models;
    std::shared_ptr<KokoroModelCache> cache;
    LexiconAssetManager assets;

    Setup() {
        setenv("HOME", home.path().c_str(), 1);
        const fs::path kokoro = home.path() / ".cache/corvandeli/Models/kokoro";
        fs::create_directories(kokoro / "voices");
        platform::system::writeFileAtomically(
            kokoro / "vocab_index.json",
            R"({"vocab": {" ": 16, ".": 4, "h": 50, "ə": 83, "l": 54, "O": 31, "w": 65, "ɜ": 87, "ɹ": 123, "d": 46}})");
        platform::system::writeFileAtomically(
            kokoro / "us_lexicon_cache.json",
            R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"]},
                "caseSensitive": {"Hello": ["h", "ə", "l", "O"]}})");
        std::string voice = "[0.1";
        for (int i = 1; i < 8; ++i) voice += ", 0.1";
        platform::system::writeFileAtomically(kokoro / "voices/af_heart.json", voice + "]");
        cache = std::make_shared<KokoroModelCache>(
            std::nullopt, platform::ml::MLComputeUnits::cpuOnly,
            [](const auto&, const auto&, auto) -> TtsModels { throw std::runtime_error("no download"); });
        // Four frames per token: about 4.3 s of audio per chunk of 43 tokens.
        const testing::KokoroFixtureOptions options{
            .tokens = 60, .framesPerToken = 4, .declaresSourceNoise = true};
        cache->registerPreloadedModels(
            {{Variant::fiveSecond,
              platform::ml::MLModel::load(testing::writeKokoroFixtureModel(
                  models.path(), Variant::fiveSecond, {.tokens = 30, .declaresSourceNoise = true}))},
             {Variant::fifteenSecond, platform::ml::MLModel::load(testing::writeKokoroFixtureModel(
                                          models.path(), Variant::fifteenSecond, options))}});
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_KokoroSynthesisLoop(benchmark::State& state) {
    auto& s = setup();
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) text += "Hello world hello world hello world hello world. ";
    const KokoroSynthesisContext context{.modelCache = s.cache.get(), .lexiconAssets = &s.assets};
    KokoroSynthesisRequest request;
    request.text = text;
    request.voice = "af_heart";
    double audioSeconds = 0;
    for (auto _ : state) {
        auto result = KokoroSynthesizer::synthesize(request, context);
        audioSeconds = static_cast<double>(result.diagnostics.audioSampleBytes / 4) / 24000.0;
        benchmark::DoNotOptimize(result.audio.data());
    }
    state.counters["audio_seconds"] = audioSeconds;
    state.counters["chunks"] = static_cast<double>(state.range(0));
    // Audio seconds per CPU second, inverted: CPU seconds per second of audio.
    state.counters["host_share"] = benchmark::Counter(
        audioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_KokoroSynthesisLoop)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
