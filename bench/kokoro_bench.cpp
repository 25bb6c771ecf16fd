// The Kokoro text front end on 1,000 characters of English (one iteration is one such text), without model
// calls: the preprocessor's passes, then the chunker (sentence planning, word phonemes from the lexicon and
// stem rules, chunk layout). Every word of the text is in the lexicon, or is a number or a stem
// form of one; no G2P model is reached.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "audio/tts/g2p/TtsTextPreprocessor.hpp"
#include "audio/tts/kokoro/KokoroChunker.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"

namespace {

using namespace corvandeli;

const char* const kParagraph =
    "On March 3, the team shipped 1,250 units at $4.99 each. Dr. Lee said the results were better than "
    "expected, and the meeting ran from 9:30 until 11:00. Each box weighs 2.5kg and holds 12 bottles; "
    "the trucks drove 340 km in total. We waited, we checked, and then we started running the tests again! "
    "Was it worth it? Most people think so, etc. ";

struct Fixture {
    PhonemeLexicon lower;
    PhonemeLexicon cased;
    PhonemeSet vocabulary;
    std::string text;
    KokoroG2P models{
        [](std::string_view) { return std::optional<std::vector<std::string>>(); },
        [](std::string_view, MultilingualG2PLanguage) { return std::optional<std::vector<std::string>>(); }};
};

// Each word's letters stand in for its phonemes, which costs the same lookups as real entries.
Fixture makeFixture() {
    Fixture f;
    while (platform::text::characterCount(f.text) < 1000) f.text += kParagraph;
    f.text = platform::text::prefixCharacters(f.text, 1000);
    const auto preprocessed = TtsTextPreprocessor::preprocess(f.text);
    for (const auto& atom : KokoroChunker::tokenizeAtoms(preprocessed.text)) {
        if (atom.kind == KokoroChunker::AtomKind::punctuation) {
            f.vocabulary.insert(atom.text);
            continue;
        }
        const std::string word = KokoroChunker::normalizedWord(atom.text);
        std::vector<std::string> tokens = platform::text::characters(word);
        for (const auto& t : tokens) f.vocabulary.insert(t);
        // Leave the inflected forms to the stem rules.
        if (word.ends_with("ed") || word.ends_with("ing")) continue;
        f.lower.emplace(word, std::move(tokens));
    }
    for (const char* stem : {"wait", "check", "start", "run"})
        f.lower.emplace(stem, platform::text::characters(stem));
    f.vocabulary.insert(" ");
    return f;
}

void BM_KokoroFrontEndPer1000Characters(benchmark::State& state) {
    const Fixture f = makeFixture();
    for (auto _ : state) {
        auto preprocessed = TtsTextPreprocessor::preprocess(f.text);
        auto chunks =
            KokoroChunker::chunk(preprocessed.text, f.lower, f.cased, nullptr, 124, false, f.vocabulary,
                                 std::move(preprocessed.phoneticOverrides), std::nullopt, f.models);
        benchmark::DoNotOptimize(chunks);
    }
    state.SetItemsProcessed(state.iterations() * platform::text::characterCount(f.text));
}
BENCHMARK(BM_KokoroFrontEndPer1000Characters)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
