// Keyword scoring, vocabulary rescoring and the CTC prefix beam search over the log-probabilities
// of one hour of audio (45,000 frames of 80 ms over a vocabulary of 1,024 tokens and the blank)
// with a vocabulary of 1,000 terms. Rescoring goes window by window (15 s, as the sliding-window
// recognizer hands them over) over a transcript of 9,000 words, a tenth of them misspelt terms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio/asr/ctc/CtcBeamSearch.hpp"
#include "audio/asr/ctc/CtcKeywordSpotter.hpp"
#include "audio/asr/ctc/VocabularyRescorer.hpp"
#include "audio/testing/CtcFixtureModels.hpp"
#include "platform/testing/TemporaryFolder.hpp"

namespace {

using namespace corvandeli;

constexpr int64_t kFrames = 45000;
// Token ids run from 0 to 1,023, and the blank is the last column, 1,024. Code below relies on
// this by using kWidth - 1 both as the blank's id and as the limit for token ids.
constexpr int64_t kWidth = 1025;
constexpr int64_t kTerms = 1000;
constexpr int64_t kWords = 9000;
constexpr double kFrameSeconds = 0.08;

// The input the benchmarks share. The log-probabilities alone take about 184 MB (45,000 x 1,025
// floats), so copying them is costly.
struct Hour {
    CtcLogProbs logProbs;
    std::vector<CustomVocabularyTerm> terms;
    std::vector<TokenTiming> tokens;
};

// Gives 4 to 10 lowercase letters. Words may repeat, as nothing checks for duplicates.
std::string pseudoWord(std::mt19937& random) {
    static const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    std::string word;
    for (int n = 4 + static_cast<int>(random() % 7); n > 0; --n) word += letters[random() % letters.size()];
    return word;
}

// Builds the data on the first call and returns the same object afterwards, so the benchmarks pay
// for it once and outside their timed loops. It is const: a benchmark that has to consume or
// change the data works on a copy.
const Hour& hour() {
    static const Hour data = [] {
        Hour h;
        // The fixed seed makes runs comparable. All parts draw from this one generator in turn, so
        // an added or removed draw changes everything generated after it.
        std::mt19937 random(5);
        std::uniform_real_distribution<float> value(-12.0F, 0.0F);
        h.logProbs.assign(kFrames, std::vector<float>(kWidth));
        for (auto& frame : h.logProbs) {
            for (auto& v : frame) v = value(random);
            // The blank gets a steady high score, a probability of about 0.9, while the other
            // columns are uniform between -12 and 0. The rows are not normalised, and some 8 or 9
            // tokens per frame still score above the blank.
            frame[kWidth - 1] = -0.1F;
        }
        for (int64_t i = 0; i < kTerms; ++i) {
            std::vector<int64_t> ids;
            // Each term has 2 to 5 token ids, drawn below kWidth - 1 so that none is the blank.
            for (int n = 2 + static_cast<int>(random() % 4); n > 0; --n)
                ids.push_back(random() % (kWidth - 1));
            auto text = pseudoWord(random);
            text[0] = static_cast<char>(text[0] - 'a' + 'A');
            h.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, ids);
        }
        for (int64_t w = 0; w < kWords; ++w) {
            std::string word = pseudoWord(random);
            if (w % 10 == 0) { // a misspelt term
                word = h.terms[static_cast<std::size_t>(random() % kTerms)].textLowercased;
                // Replaces the middle letter: "abcdef" becomes "abcxef". A term that already has
                // an x there stays correctly spelt.
                word[word.size() / 2] = 'x';
            }
            // A word starts every 0.4 s and lasts 0.3 s, so the last of the 9,000 ends at 3,599.9
            // s, just inside the hour.
            const double start = static_cast<double>(w) * 0.4;
            h.tokens.push_back({" " + word, 0, start, start + 0.3, 1.0F});
        }
        return h;
    }();
    return data;
}

void BM_KeywordScoringOneHour(benchmark::State& state) {
    const auto& h = hour();
    const CustomVocabularyContext vocabulary(h.terms);
    for (auto _ : state) {
        state.PauseTiming();
        // The spotter takes the matrix by move, so every pass needs a fresh copy, made while the
        // timer is paused.
        auto logProbs = h.logProbs;
        state.ResumeTiming();
        const auto result = CtcKeywordSpotter::spotKeywordsFromLogProbs(std::move(logProbs), kFrameSeconds,
                                                                        vocabulary, std::nullopt);
        benchmark::DoNotOptimize(result.detections.size());
    }
    state.counters["terms"] = kTerms;
}
BENCHMARK(BM_KeywordScoringOneHour)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RescoreOneHourInWindows(benchmark::State& state) {
    const auto& h = hour();
    // Static, so the runs for both arguments share one folder, which lasts until the program ends.
    static platform::testing::TemporaryFolder folder;
    testing::writeCtcFixtureModels(folder.path());
    auto rescorer = VocabularyRescorer::create(CtcKeywordSpotter(CtcModels{}, kWidth - 1),
                                               CustomVocabularyContext(h.terms), {}, folder.path());
    // Argument 0 runs without the tree and 1 with it. The flag is set after creation, so the tree
    // is built here, from the same terms and before timing starts.
    rescorer.useBKTree = state.range(0) != 0;
    if (rescorer.useBKTree) rescorer.bkTree.emplace(h.terms);
    constexpr int64_t kWindowFrames = 188;
    constexpr int64_t kWordsPerWindow = 37; // 15 s of words every 0.4 s
    std::vector<CtcLogProbs> windows;
    std::vector<std::vector<TokenTiming>> windowTokens;
    for (int64_t first = 0; first < kWords; first += kWordsPerWindow) {
        // A word every 0.4 s is 5 frames of 80 ms. The clamp keeps a full 188 frames available:
        // the last window, from word 8,991, would start at frame 44,955 and starts at 44,812
        // instead.
        const int64_t startFrame = std::min<int64_t>(kFrames - kWindowFrames, first * 5);
        windows.emplace_back(h.logProbs.begin() + startFrame,
                             h.logProbs.begin() + startFrame + kWindowFrames);
        std::vector<TokenTiming> tokens;
        for (int64_t w = first; w < std::min(kWords, first + kWordsPerWindow); ++w) {
            auto t = h.tokens[static_cast<std::size_t>(w)];
            // Times become relative to the window's first frame: word 37 starts at 14.8 s, its
            // window at frame 185, so it moves to 0 s.
            t.startTime -= static_cast<double>(startFrame) * kFrameSeconds;
            t.endTime -= static_cast<double>(startFrame) * kFrameSeconds;
            tokens.push_back(t);
        }
        windowTokens.push_back(std::move(tokens));
    }
    for (auto _ : state) {
        int64_t replaced = 0;
        for (std::size_t i = 0; i < windows.size(); ++i)
            replaced += std::ssize(rescorer
                                       .ctcTokenRescore("", windowTokens[i], windows[i], kFrameSeconds,
                                                        ContextBiasingConstants::defaultCbw,
                                                        ContextBiasingConstants::defaultMarginSeconds, 0.6F)
                                       .replacements);
        benchmark::DoNotOptimize(replaced);
        // Overwritten in each pass, so it holds one pass's count and lets the runs with and
        // without the tree be compared.
        state.counters["replacements"] = static_cast<double>(replaced);
    }
    state.counters["windows"] = static_cast<double>(windows.size());
}
BENCHMARK(BM_RescoreOneHourInWindows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BeamSearchPerFrame(benchmark::State& state) {
    const auto& h = hour();
    std::map<int64_t, std::string> vocabulary;
    // Every third token opens a word with the marker U+2581, so ids 0 to 3 read "▁0", "1", "2",
    // "▁3". The blank gets no entry.
    for (int64_t id = 0; id < kWidth - 1; ++id)
        vocabulary[id] = (id % 3 == 0 ? "\u2581" : "") + std::to_string(id);
    ARPALanguageModel lm;
    for (int64_t id = 0; id < 300; ++id) lm.unigrams[std::to_string(id)] = {-3.0F, -0.5F};
    // A view of the first 500 frames (40 s) of the shared data, without a copy.
    const std::span<const std::vector<float>> frames(h.logProbs.data(), 500);
    // The argument sets both the beam width and the number of token candidates, so the two runs
    // differ in both. The options only point to the language model, which has to outlive the
    // search.
    const CtcBeamSearchOptions options{.lm = &lm,
                                       .beamWidth = state.range(0),
                                       .lmWeight = 0.5F,
                                       .wordBonus = 1.0F,
                                       .blankId = kWidth - 1,
                                       .tokenCandidates = state.range(0)};
    for (auto _ : state) benchmark::DoNotOptimize(ctcBeamSearch(frames, vocabulary, options));
    // Counts frames as items, so the rate is frames per second, while the reported time is for all
    // 500.
    state.SetItemsProcessed(state.iterations() * std::ssize(frames));
}
BENCHMARK(BM_BeamSearchPerFrame)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
