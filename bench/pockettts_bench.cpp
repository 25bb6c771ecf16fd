// The PocketTTS engine's host-side work: the SentencePiece tokenizer's throughput on the strings
// of its library fixture (English, accents, digits, runs of blanks, emoji, other scripts).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/tts/pockettts/SentencePieceTokenizer.hpp"

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void BM_SentencePieceTokenizerMixedText(benchmark::State& state) {
    const fs::path dir = SORABENI_POCKETTTS_TESTDATA;
    const std::string model = readAll(dir / "sentencepiece.model");
    const corvandeli::SentencePieceTokenizer tokenizer(std::as_bytes(std::span(model)));
    std::vector<std::string> texts;
    int64_t bytes = 0;
    for (const auto& c : nlohmann::json::parse(readAll(dir / "sentencepiece_cases.json"))) {
        texts.push_back(c.at("text").get<std::string>());
        bytes += std::ssize(texts.back());
    }
    for (auto _ : state)
        for (const auto& text : texts) benchmark::DoNotOptimize(tokenizer.encode(text).data());
    state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_SentencePieceTokenizerMixedText)->Unit(benchmark::kMillisecond);

// English prose in one long text, the shape a synthesis request has.
void BM_SentencePieceTokenizerProse(benchmark::State& state) {
    const fs::path dir = SORABENI_POCKETTTS_TESTDATA;
    const std::string model = readAll(dir / "sentencepiece.model");
    const corvandeli::SentencePieceTokenizer tokenizer(std::as_bytes(std::span(model)));
    std::string text;
    while (text.size() < 64 * 1024) {
        text += "The quick brown fox jumps over the lazy dog, and the license terms apply to the work. ";
    }
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(text).data());
    state.SetBytesProcessed(std::ssize(text) * state.iterations());
}
BENCHMARK(BM_SentencePieceTokenizerProse)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
