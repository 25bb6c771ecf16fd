#pragma once

// Corrects a recognised transcript towards a custom vocabulary. Word spans whose spelling
// resembles a term are scored twice against the CTC log-probabilities of their time window (the
// recognised words through the CTC tokenizer, the term through its token ids); the term replaces
// the words when its score plus a context-biasing weight beats theirs. Two passes find the spans:
// term by term over the whole transcript (the default), or word by word through candidate
// matching, optionally from a BK-tree. Overlapping replacements are resolved shortest span first,
// then by similarity, and the text is rebuilt from the words.
//
// A value: calls are synchronous, independent and never throw.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "audio/asr/ctc/BKTree.hpp"
#include "audio/asr/ctc/CtcKeywordSpotter.hpp"
#include "audio/asr/ctc/CtcTokenizer.hpp"
#include "audio/asr/ctc/CustomVocabulary.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/common/AppLogger.hpp"

namespace corvandeli {

class VocabularyRescorer {
public:
    struct Config {
        bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
        int64_t referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;
        // Longer terms get a larger weight: cbw x (1 + 0.3 x log2(n / reference)) above the reference.
        [[nodiscard]] float adaptiveCbw(float baseCbw, int64_t tokenCount) const noexcept;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0.0, endTime = 0.0;
        bool operator==(const WordTiming&) const = default;
    };
    struct NormalizedForm {
        std::string normalized;
        int64_t wordCount = 0;
        bool operator==(const NormalizedForm&) const = default;
    };
    struct CTCMatchCandidate {
        std::string originalPhrase;
        std::string vocabTerm;
        std::vector<int64_t> vocabTokens;
        float similarity = 0.0F;
        int64_t spanLength = 0;
        std::vector<int64_t> spanIndices;
        double spanStartTime = 0.0, spanEndTime = 0.0;
    };
    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0.0F;
        float boostedVocabScore = 0.0F;
        std::string replacement;
        std::string reason;
    };
    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0.0F;
    };
    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0.0F;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
    };
    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };
    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0.0F;
        int64_t spanLength = 1;
    };

    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config);
    // With the default configuration (adaptive weighting, reference 3 tokens).
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer);

    // Loads the tokenizer from `ctcModelDirectory`, else the tokenizer's default folder. Throws
    // CtcTokenizerError.
    [[nodiscard]] static VocabularyRescorer
    create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
           const std::optional<std::filesystem::path>& ctcModelDirectory);

    // A frame duration that is not a positive finite number leaves the transcript unchanged.
    [[nodiscard]] RescoreOutput ctcTokenRescore(std::string_view transcript,
                                                std::span<const TokenTiming> tokenTimings,
                                                const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                double marginSeconds, float minSimilarity) const;

    // Shared steps of the passes.
    [[nodiscard]] static std::vector<WordTiming> buildWordTimings(std::span<const TokenTiming> tokenTimings);
    [[nodiscard]] static std::string normalizeForMatching(std::string_view text);
    [[nodiscard]] static float stringSimilarity(std::string_view a, std::string_view b);
    [[nodiscard]] static bool isStopword(std::string_view normalizedWord);
    [[nodiscard]] static std::string preserveCapitalization(std::string_view original,
                                                            std::string_view replacement);
    [[nodiscard]] std::unordered_set<std::string> normalizedVocabularyForms() const;
    [[nodiscard]] std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term) const;
    [[nodiscard]] float adjustThresholdForLength(std::string_view word, std::string_view term,
                                                 float similarity, float threshold) const;
    [[nodiscard]] CTCMatchResult compareCtcScores(const CTCMatchCandidate& candidate,
                                                  const CtcLogProbs& logProbs, double frameDuration,
                                                  float cbw, double marginSeconds) const;
    [[nodiscard]] RescoreOutput applyReplacements(std::vector<PendingReplacement> pending,
                                                  std::vector<WordTiming> words) const;
    // Terms the word (alone or joined with up to three following words) may be a
    // misrecognition of, best first.
    [[nodiscard]] std::vector<CandidateMatch>
    findCandidateMatches(std::string_view word, const std::vector<std::string>& followingWords,
                         float minSimilarity) const;

    AppLogger logger{"VocabularyRescorer"};
    CtcKeywordSpotter spotter;
    CustomVocabularyContext vocabulary;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer;
    bool debugMode = false;
    bool useBKTree = ContextBiasingConstants::useBkTree;
    std::optional<BKTree> bkTree;
    int64_t bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;
    Config config;

private:
    // Term text (lower-cased) -> the aliases of every term with that text, in vocabulary order.
    using AliasIndex = std::unordered_map<std::string, std::vector<const std::string*>>;
    struct TermForms;
    class TermCentricPass;
    [[nodiscard]] AliasIndex aliasIndex() const;
    [[nodiscard]] std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term,
                                                              const AliasIndex& index) const;
    [[nodiscard]] RescoreOutput rescoreTermCentric(std::span<const TokenTiming> tokenTimings,
                                                   const CtcLogProbs& logProbs, double frameDuration,
                                                   float cbw, double marginSeconds,
                                                   float minSimilarity) const;
    [[nodiscard]] RescoreOutput rescoreWordCentric(std::span<const TokenTiming> tokenTimings,
                                                   const CtcLogProbs& logProbs, double frameDuration,
                                                   float cbw, double marginSeconds,
                                                   float minSimilarity) const;
    void report(const std::string& line) const;
    void reportHeader(const std::string& title, const std::string& counts, double frameDuration, float cbw,
                      double marginSeconds, float minSimilarity) const;
    void decide(std::vector<PendingReplacement>& pending, CTCMatchCandidate candidate,
                const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds) const;
    // The span rule: the threshold at least 0.85 at the first stopword of the span.
    [[nodiscard]] float spanStopwordThreshold(std::span<const std::string> normalizedWords,
                                              float threshold) const;
};

} // namespace corvandeli
