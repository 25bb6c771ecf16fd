// The CosyVoice3 engine's host-side work: the Qwen2 tokenizer's throughput on mixed text, the
// opening of a 500-MB safetensors file (nothing is read eagerly), and a synthesis run around the
// fixture models, whose predictions are timed apart so the counters give the engine's own work
// per second of audio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "audio/tts/cosyvoice3/CosyVoice3Synthesizer.hpp"
#include "audio/tts/cosyvoice3/Qwen2BpeTokenizer.hpp"
#include "audio/tts/cosyvoice3/SafetensorsFile.hpp"
#include "audio/tts/cosyvoice3/testing/CosyVoice3FixtureRepository.hpp"
#include "audio/tts/cosyvoice3/testing/SafetensorsWriter.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/testing/TemporaryFolder.hpp"

namespace {

namespace fs = std::filesystem;
using corvandeli::Qwen2BpeTokenizer;

// A file that can't be opened gives an empty string rather than an error. Parsing that as JSON
// throws, so a wrong test-data folder shows up when special_tokens.json is parsed. Binary mode
// keeps the bytes as stored.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tokenizer fixture's strings (English, Chinese, Japanese, code, emoji), about 200 KB.
void BM_Qwen2TokenizerMixedText(benchmark::State& state) {
    // The path is joined by literal concatenation, so the macro must expand to a string literal.
    const fs::path dir = SORABENI_COSYVOICE3_TESTDATA "/qwen2-tokenizer";
    Qwen2BpeTokenizer::Vocabulary special;
    const auto specialJson = nlohmann::json::parse(readAll(dir / "special_tokens.json"));
    for (const auto& [text, id] : specialJson.items()) special.emplace(text, id.get<int32_t>());
    const auto tokenizer = Qwen2BpeTokenizer::load(dir, special);
    std::vector<std::string> texts;
    int64_t bytes = 0;
    std::istringstream lines(readAll(dir / "cases.jsonl"));
    // One JSON object per line: a blank line between cases would make the parser throw, while a
    // final newline adds no extra line.
    for (std::string line; std::getline(lines, line);) {
        texts.push_back(nlohmann::json::parse(line)["text"].get<std::string>());
        // The length is in UTF-8 bytes, not characters, so the throughput counts a Chinese
        // character as several bytes.
        bytes += std::ssize(texts.back());
    }
    // One iteration encodes every text once, which is why the byte total is multiplied by the
    // iteration count below.
    for (auto _ : state)
        for (const auto& text : texts) benchmark::DoNotOptimize(tokenizer.encode(text).data());
    state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_Qwen2TokenizerMixedText)->Unit(benchmark::kMillisecond);

void BM_SafetensorsOpen500MB(benchmark::State& state) {
    const platform::testing::TemporaryFolder folder("cosyvoice3-bench");
    const fs::path file = folder.path() / "large.safetensors";
    // As F32 the two shapes come to 151,647 x 896 x 4 = 543.5 MB and 6,761 x 896 x 4 = 24.2 MB.
    // The file is written once, before the timed loop.
    corvandeli::testing::SafetensorsWriter()
        .addSparse("text_embedding", "F32", {151'647, 896}, 896 * 4, {})
        .addSparse("speech_embedding", "F32", {6761, 896}, 896 * 4, {})
        .write(file);
    // The file object is built and destroyed in each pass, so the time covers opening and closing,
    // with no tensor data requested in between.
    for (auto _ : state) {
        const corvandeli::SafetensorsFile opened(file);
        benchmark::DoNotOptimize(opened.tensors().size());
    }
}
BENCHMARK(BM_SafetensorsOpen500MB)->Unit(benchmark::kMicrosecond);

// Forwards to a model and adds up the time its predictions take.
class TimedModel final : public platform::ml::MLModel {
public:
    // Keeps a reference to the caller's sum, which must outlive the model. Several models may
    // share one sum, but their predictions must not overlap, since the addition is not
    // synchronised.
    TimedModel(std::shared_ptr<platform::ml::MLModel> inner, double& seconds)
        : inner_(std::move(inner)), seconds_(seconds) {}
    const platform::ml::MLModelDescription& modelDescription() const noexcept override {
        return inner_->modelDescription();
    }
    const platform::ml::MLModelConfiguration& configuration() const noexcept override {
        return inner_->configuration();
    }
    platform::ml::MLDictionaryFeatureProvider prediction(const platform::ml::MLFeatureProvider& input,
                                                         const platform::ml::MLPredictionOptions& options,
                                                         std::stop_token stop) const override {
        const auto start = std::chrono::steady_clock::now();
        auto result = inner_->prediction(input, options, stop);
        // The method is const, yet may add here because the member is a reference to a double
        // outside the object. A prediction that throws adds nothing.
        seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result;
    }

private:
    std::shared_ptr<platform::ml::MLModel> inner_;
    double& seconds_;
};

// 100 speech tokens (4 s of audio) from a 20-token prompt.
void BM_SynthesisHostWorkPerAudioSecond(benchmark::State& state) {
    const platform::testing::TemporaryFolder folder("cosyvoice3-bench");
    // The stop value 419 lies 100 above 319, the last id of the prompt built below.
    corvandeli::testing::writeCosyVoice3Models(folder.path(), {.chainStop = 419});
    corvandeli::testing::writeCosyVoice3Embeddings(folder.path());
    // Declared before the synthesizer, so it is destroyed after the four timed models that refer
    // to it.
    double modelSeconds = 0;
    const auto load = [&](const char* name) {
        return std::make_shared<TimedModel>(platform::ml::MLModel::load(folder.path() / name), modelSeconds);
    };
    corvandeli::CosyVoice3Synthesizer synthesizer(
        {load("LLM-Prefill-T256-M768-fp16.mlmodelc"), load("LLM-Decode-M768-fp16.mlmodelc"),
         load("Flow-N250-fp16.mlmodelc"), load("HiFT-T500-fp16.mlmodelc")},
        std::make_shared<const corvandeli::CosyVoice3SpeechEmbeddings>(folder.path() / "embeddings" /
                                                                       "speech_embedding-fp16.safetensors"));
    corvandeli::CosyVoice3SynthesisInput fixture;
    for (int32_t t = 300; t < 320; ++t) fixture.promptSpeechIds.push_back(t);
    fixture.tPre = 60;
    fixture.lmInputEmbeds.assign(60 * 896, 0.0f);
    // Sets one value in the last of the 60 rows, at column 319, the prompt's last speech id: index
    // 59 x 896 + 319 = 53,183.
    fixture.lmInputEmbeds[59 * 896 + 319] = 1.0f;
    // Two mel frames for each of the 20 prompt tokens, 80 values per frame.
    fixture.promptMelFrames = 40;
    fixture.promptMel.assign(40 * 80, 0.5f);
    fixture.spkEmbedding.assign(192, 0.1f);

    double totalSeconds = 0;
    double audioSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = synthesizer.synthesize(fixture, {.seed = 1});
        totalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // At 24,000 samples per second, 96,000 samples count as 4 s.
        audioSeconds += static_cast<double>(result.samples.size()) / 24'000.0;
    }
    // Both sums use the steady clock, so their difference is the time spent outside predictions.
    // With 0.5 s in total, 0.3 s in models and 20 s of audio, the host figure is 10 ms and the
    // model figure 15 ms.
    state.counters["hostMsPerAudioSecond"] = 1000.0 * (totalSeconds - modelSeconds) / audioSeconds;
    state.counters["modelMsPerAudioSecond"] = 1000.0 * modelSeconds / audioSeconds;
}
BENCHMARK(BM_SynthesisHostWorkPerAudioSecond)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
