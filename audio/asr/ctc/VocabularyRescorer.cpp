/*
 * Turns token timings into words and decides, for each span the search passes propose, whether a
 * vocabulary term replaces it. Control enters at ctcTokenRescore, which checks the input and picks
 * a pass by useBKTree. Either pass builds words with buildWordTimings, compares them in the form
 * normalizeForMatching gives, and hands the spans that clear their threshold to decide, which
 * scores them through compareCtcScores and queues the winners. applyReplacements ends the pass and
 * must get the same word list the span indices were taken from. The scoring steps only read the
 * shared vocabulary, config, tokenizer and debugMode.
 */
#include "audio/asr/ctc/VocabularyRescorer.hpp"
#include "audio/asr/ctc/EditDistance.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "audio/foundation/text/StringUtils.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

using platform::system::fixed;

std::string shortest(float value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

std::string shortest(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

// A frame index from seconds, truncated towards zero and kept within [0, limit].
int64_t frameIndex(double seconds, double frameDuration, int64_t limit) {
    // The first test is negated so that NaN lands on 0 together with zero and negative values, and
    // the limit is tested before the cast so that a huge count never reaches it. With 0.08 s
    // frames, 1.0 s gives 12.5 and so frame 12.
    const double frames = std::trunc(seconds / frameDuration);
    if (!(frames > 0.0)) return 0;
    if (frames >= static_cast<double>(limit)) return limit;
    return static_cast<int64_t>(frames);
}

} // namespace

// Only terms longer than the reference gain weight. With a reference of 3 and a base of 2.0, 6
// tokens give 2.0 x 1.3 = 2.6 and 12 tokens give 2.0 x 1.6 = 3.2. A reference of zero or less
// returns the base, which keeps the division and the logarithm defined.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int64_t tokenCount) const noexcept {
    if (!useAdaptiveThresholds || referenceTokenCount >= tokenCount || referenceTokenCount <= 0)
        return baseCbw;
    return baseCbw * (1.0F + 0.3F * std::log2(static_cast<float>(tokenCount) /
                                              static_cast<float>(referenceTokenCount)));
}

// The tokenizer may be null: compareCtcScores then keeps every phrase. bkTree is not filled here,
// and until it is set findCandidateMatches scans the vocabulary even with useBKTree on.
VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter_, CustomVocabularyContext vocabulary_,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer_, Config config_)
    : spotter(std::move(spotter_)), vocabulary(std::move(vocabulary_)),
      ctcTokenizer(std::move(ctcTokenizer_)), config(config_) {}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter_, CustomVocabularyContext vocabulary_,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer_)
    : VocabularyRescorer(std::move(spotter_), std::move(vocabulary_), std::move(ctcTokenizer_), Config{}) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    const auto folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::defaultModelDirectory();
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), CtcTokenizer::load(folder), config);
}

VocabularyRescorer::RescoreOutput
VocabularyRescorer::ctcTokenRescore(std::string_view transcript, std::span<const TokenTiming> tokenTimings,
                                    const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                    double marginSeconds, float minSimilarity) const {
    // NaN would slip past the second test alone, since it compares false with everything. Span
    // times are later divided by this value.
    if (!std::isfinite(frameDuration) || frameDuration <= 0.0) {
        logger.warning("Frame duration " + shortest(frameDuration) +
                       " is not a positive number; transcript kept");
        return {std::string(transcript), {}, false};
    }
    if (logProbs.empty()) return {std::string(transcript), {}, false};
    // Both passes rebuild the text from the words, so a result with nothing replaced can still
    // differ from the transcript in spacing.
    const auto output =
        useBKTree
            ? rescoreWordCentric(tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity)
            : rescoreTermCentric(tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    // A transcript without words comes back as it was given.
    if (output.text.empty() && !output.wasModified && buildWordTimings(tokenTimings).empty())
        return {std::string(transcript), {}, false};
    return output;
}

// A token that opens with the word mark or a space closes the word before it; other tokens extend
// it. A marked "mic" at 0.0-0.2 s followed by "ro" at 0.2-0.4 s yields "micro" at 0.0-0.4 s.
// Blank, padding and empty tokens are passed over and do not stretch a word's end time.
std::vector<VocabularyRescorer::WordTiming>
VocabularyRescorer::buildWordTimings(std::span<const TokenTiming> tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0.0, end = 0.0;
    // Reads current, start and end by reference, so it has to run before they are overwritten for
    // the next word. Words with nothing left after trimming are dropped, so the result holds no
    // empty word.
    const auto emit = [&] {
        auto trimmed = StringUtils::trimmingSpacesAndTabs(current);
        if (!trimmed.empty()) words.push_back({std::move(trimmed), start, end});
    };
    for (const auto& timing : tokenTimings) {
        const auto& text = timing.token;
        if (text.empty() || text == "<blank>" || text == "<pad>") continue;
        const bool wordStart = text.starts_with(StringUtils::kWordMark) || text.front() == ' ';
        if (wordStart) {
            emit();
            current = text.substr(text.front() == ' ' ? 1 : StringUtils::kWordMark.size());
            start = timing.startTime;
            end = timing.endTime;
        } else if (!current.empty()) {
            current += text;
            end = timing.endTime;
        } else {
            // Reached by a first token without a mark and by the token after a bare mark; either
            // way the word starts at this token's time.
            current = text;
            start = timing.startTime;
            end = timing.endTime;
        }
    }
    emit();
    return words;
}

// Gives the form in which words and spellings are compared. Characters outside the kept set vanish
// without leaving a gap, so "Foo,  Bar!" becomes "foo bar" but "and/or" becomes "andor". A text of
// punctuation alone gives an empty string, which callers skip.
std::string VocabularyRescorer::normalizeForMatching(std::string_view text) {
    static const auto alphanumerics = platform::text::CharacterSet::alphanumerics();
    static const auto trimSet = platform::text::CharacterSet::whitespacesAndNewlines();
    std::string out;
    for (const char32_t scalar : platform::text::unicodeScalars(lowercasedText(text))) {
        if (alphanumerics.contains(scalar) || scalar == U'\'' || scalar == U'-') {
            platform::text::appendUtf8(out, scalar);
        } else if (scalar == U' ' || scalar == U'\t' || scalar == U'\n') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        }
    }
    return platform::text::trimmingCharacters(out, trimSet);
}

// One minus the edit distance over the longer length, in characters. "jonson" against "johnson" is
// one edit over 7, about 0.86. The distance cannot exceed the longer length, so the result stays
// between 0 and 1; two empty texts count as equal, which also avoids dividing by zero.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const auto la = lowercasedText(a), lb = lowercasedText(b);
    const int64_t m = std::max(characterLength(la), characterLength(lb));
    if (m == 0) return 1.0F;
    const auto distance = editDistance(la, lb);
    return 1.0F - static_cast<float>(distance) / static_cast<float>(m);
}

// Expects the form normalizeForMatching gives: the lookup is exact, so "The" or "the," is not
// found.
bool VocabularyRescorer::isStopword(std::string_view normalizedWord) {
    static const std::unordered_set<std::string_view> stopwords{
        "a",      "an",      "the",   "some",  "any",  "no",   "every", "each",    "all",   "and",   "or",
        "but",    "so",      "if",    "then",  "than", "as",   "in",    "on",      "at",    "to",    "for",
        "of",     "with",    "by",    "from",  "up",   "down", "out",   "about",   "into",  "over",  "after",
        "before", "between", "under", "is",    "are",  "was",  "were",  "be",      "been",  "being", "am",
        "have",   "has",     "had",   "do",    "does", "did",  "will",  "would",   "can",   "could", "go",
        "goes",   "went",    "come",  "comes", "came", "get",  "got",   "take",    "took",  "make",  "made",
        "say",    "said",    "see",   "saw",   "know", "knew", "think", "thought", "i",     "you",   "he",
        "she",    "it",      "we",    "they",  "me",   "him",  "her",   "us",      "them",  "my",    "your",
        "his",    "its",     "our",   "their", "this", "that", "these", "those",   "who",   "what",  "which",
        "where",  "when",    "how",   "why",   "just", "also", "only",  "even",    "still", "now",   "here",
        "there",  "very",    "well",  "back",  "way",  "own",  "new",   "old",     "good",  "great", "first",
        "last"};
    return stopwords.contains(normalizedWord);
}

// Only ever raises the first character of the replacement: "Micro scope" with the term
// "microscope" gives "Microscope". A lower-case original leaves the term as it is spelled, so
// capitals that belong to the term survive. Case is detected by whether conversion changes the
// character, so a digit counts as having none.
std::string VocabularyRescorer::preserveCapitalization(std::string_view original,
                                                       std::string_view replacement) {
    const auto first = original.find_first_not_of(' ');
    if (first == std::string_view::npos || replacement.empty()) return std::string(replacement);
    const auto piece = original.substr(first, original.find(' ', first) - first);
    const auto originalFirst = platform::text::characterAt(piece, 0).value_or("");
    const auto termFirst = platform::text::characterAt(replacement, 0).value_or("");
    const bool upper = platform::text::lowercased(originalFirst) != originalFirst;
    const bool termLower = platform::text::uppercased(termFirst) != termFirst;
    if (!upper || !termLower) return std::string(replacement);
    // The cut uses the byte length of the term's first character, which may take several bytes in
    // UTF-8.
    return platform::text::uppercased(termFirst) + std::string(replacement.substr(termFirst.size()));
}

// Every spelling of every term, aliases included. The passes use it to leave a span alone when it
// already spells a different term.
std::unordered_set<std::string> VocabularyRescorer::normalizedVocabularyForms() const {
    std::unordered_set<std::string> forms;
    for (const auto& term : vocabulary.terms) {
        if (auto n = normalizeForMatching(term.text); !n.empty()) forms.insert(std::move(n));
        if (term.aliases)
            for (const auto& alias : *term.aliases)
                if (auto n = normalizeForMatching(alias); !n.empty()) forms.insert(std::move(n));
    }
    return forms;
}

// Terms whose lower-cased texts agree share one list. The index holds pointers into vocabulary, so
// it must not be used after the terms or their aliases change.
VocabularyRescorer::AliasIndex VocabularyRescorer::aliasIndex() const {
    AliasIndex index;
    for (const auto& term : vocabulary.terms) {
        auto& aliases = index[term.textLowercased];
        if (term.aliases)
            for (const auto& alias : *term.aliases) aliases.push_back(&alias);
    }
    return index;
}

std::vector<VocabularyRescorer::NormalizedForm>
VocabularyRescorer::normalizedForms(const CustomVocabularyTerm& term) const {
    return normalizedForms(term, aliasIndex());
}

std::vector<VocabularyRescorer::NormalizedForm>
VocabularyRescorer::normalizedForms(const CustomVocabularyTerm& term, const AliasIndex& index) const {
    // The term's own aliases are added after those from the index, which matters for a term the
    // index does not know. Spellings that normalise alike are kept once, at their first place.
    std::vector<std::string_view> raw{term.text};
    if (const auto found = index.find(term.textLowercased); found != index.end())
        for (const auto* alias : found->second) raw.push_back(*alias);
    if (term.aliases) raw.insert(raw.end(), term.aliases->begin(), term.aliases->end());
    std::vector<NormalizedForm> forms;
    for (const auto text : raw) {
        auto normalized = normalizeForMatching(text);
        if (normalized.empty()) continue;
        if (std::any_of(forms.begin(), forms.end(),
                        [&](const NormalizedForm& f) { return f.normalized == normalized; }))
            continue;
        // A word starts at each character that is not a space and has a space or nothing before
        // it: "new york" counts 2, "x-ray" 1.
        int64_t words = 0;
        for (std::size_t i = 0; i < normalized.size(); ++i)
            if (normalized[i] != ' ' && (i == 0 || normalized[i - 1] == ' ')) ++words;
        forms.push_back({std::move(normalized), words});
    }
    return forms;
}

// Asks more of a word that is both short in itself and much shorter than the term; 4 characters
// against 10 give a ratio of 0.4. The maximum keeps a caller's stricter threshold. An empty term
// makes the ratio infinite or NaN, so the comparison fails and the threshold stays.
float VocabularyRescorer::adjustThresholdForLength(std::string_view word, std::string_view term,
                                                   float similarity, float threshold) const {
    const int64_t wordLength = characterLength(word);
    const int64_t termLength = characterLength(term);
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    const bool isShort = ratio < ContextBiasingConstants::lengthRatioThreshold &&
                         wordLength <= ContextBiasingConstants::shortWordMaxLength;
    if (!isShort) return threshold;
    const float raised = std::max(threshold, ContextBiasingConstants::shortWordSimilarity);
    if (similarity >= threshold)
        report("    [LENGTH] '" + std::string(word) + "' too short (ratio=" + fixed(ratio, 2) + "), " +
               "raising threshold to " + fixed(raised, 2));
    return raised;
}

// One stopword is enough, and further ones do not raise the threshold again. A threshold already
// above stopwordSpanSimilarity is returned unchanged.
float VocabularyRescorer::spanStopwordThreshold(std::span<const std::string> normalizedWords,
                                                float threshold) const {
    for (const auto& word : normalizedWords) {
        if (!isStopword(word)) continue;
        const float raised = std::max(threshold, ContextBiasingConstants::stopwordSpanSimilarity);
        std::string span;
        for (const auto& w : normalizedWords) span += (span.empty() ? "" : " ") + w;
        report("    [STOPWORD] span '" + span + "' contains stopword, " + "raising threshold to " +
               fixed(raised, 2));
        return raised;
    }
    return threshold;
}

VocabularyRescorer::CTCMatchResult VocabularyRescorer::compareCtcScores(const CTCMatchCandidate& candidate,
                                                                        const CtcLogProbs& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
    // Both texts are scored over the same window, so their scores can be compared. With 0.08 s
    // frames, a span of 1.0 to 1.42 s and a margin of 0.5 s, the span gives frames 12 and 17, the
    // margin 6, and the window runs from 6 to 23, cut at the frames there are.
    const int64_t frames = std::ssize(logProbs);
    const std::span<const std::vector<float>> all(logProbs);
    const int64_t margin = frameIndex(marginSeconds, frameDuration, frames);
    const int64_t s = frameIndex(candidate.spanStartTime, frameDuration, frames);
    const int64_t e = frameIndex(candidate.spanEndTime, frameDuration, frames);
    const int64_t start = std::max<int64_t>(0, s - margin), end = std::min(e + margin, frames);
    const float vocabScore =
        CtcKeywordSpotter::bestKeywordMatch(all, candidate.vocabTokens, start, end).score;
    // Used when the recognised words cannot be scored. shouldReplace is false, so decide drops the
    // candidate however well the term scored.
    const auto keep = [&](const std::string& reason) {
        return CTCMatchResult{false, -std::numeric_limits<float>::infinity(), vocabScore, candidate.vocabTerm,
                              reason};
    };
    if (!ctcTokenizer) {
        report("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        return keep("No tokenizer available");
    }
    const auto originalTokens = ctcTokenizer->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        report("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return keep("Empty tokens for original phrase");
    }
    const float originalScore = CtcKeywordSpotter::bestKeywordMatch(all, originalTokens, start, end).score;
    const auto tokenCount = std::ssize(candidate.vocabTokens);
    const float weight = config.adaptiveCbw(cbw, tokenCount);
    const float boosted = vocabScore + weight;
    CTCMatchResult result;
    // The comparison is strict, so a tie keeps the recognised words. With the term at -7.0 and a
    // weight of 3.0, the boosted -4.0 beats words at -5.0 but not words at -4.0.
    result.shouldReplace = originalScore < boosted;
    result.originalScore = originalScore;
    result.boostedVocabScore = boosted;
    result.replacement = preserveCapitalization(candidate.originalPhrase, candidate.vocabTerm);
    result.reason = std::string(candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" +
                    candidate.vocabTerm + "'=" + fixed(boosted, 2) + " > '" + candidate.originalPhrase +
                    "'=" + fixed(originalScore, 2);
    if (debugMode) {
        report("  " + std::string(candidate.spanLength > 1 ? "[MULTI] " : "") + "'" +
               candidate.originalPhrase + "' vs '" + candidate.vocabTerm + "' " + "(sim=" +
               fixed(candidate.similarity, 2) + ", span=" + std::to_string(candidate.spanLength) + ")");
        report("    TDT span: [" + fixed(candidate.spanStartTime, 2) + "-" + fixed(candidate.spanEndTime, 2) +
               "s]");
        report("    CTC('" + candidate.originalPhrase + "'): " + fixed(originalScore, 2));
        const std::string w = config.useAdaptiveThresholds
                                  ? "adaptive=" + fixed(weight, 2) + " (base=" + shortest(cbw) +
                                        ", tokens=" + std::to_string(tokenCount) + ")"
                                  : fixed(weight, 2);
        report("    CTC('" + candidate.vocabTerm + "'): " + fixed(vocabScore, 2) + " + cbw=" + w + " = " +
               fixed(boosted, 2));
        report(std::string("    -> ") + (result.shouldReplace ? "REPLACE" : "KEEP") + " (vocab " +
               (result.shouldReplace ? ">" : "<=") + " original)");
    }
    return result;
}

VocabularyRescorer::RescoreOutput
VocabularyRescorer::applyReplacements(std::vector<PendingReplacement> pending,
                                      std::vector<WordTiming> words) const {
    // The stable sort leaves full ties in the order they were queued. If word 4 alone and the pair
    // 3-4 are both pending, the single word is applied and the pair is then dropped.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PendingReplacement& a, const PendingReplacement& b) {
                         if (a.candidate.spanLength != b.candidate.spanLength)
                             return a.candidate.spanLength < b.candidate.spanLength;
                         return a.similarity > b.similarity;
                     });
    std::vector<bool> used(words.size(), false);
    RescoreOutput output;
    for (const auto& replacement : pending) {
        const auto& indices = replacement.candidate.spanIndices;
        // All or nothing: one used or out-of-range index rejects the whole replacement, so no word
        // is replaced twice and no term is applied in part.
        if (indices.empty() || std::any_of(indices.begin(), indices.end(), [&](int64_t i) {
                return i < 0 || i >= std::ssize(words) || used[static_cast<std::size_t>(i)];
            }))
            continue;
        for (std::size_t k = 0; k < indices.size(); ++k) {
            const auto i = static_cast<std::size_t>(indices[k]);
            // The term goes to the first position and the other words are emptied, not erased,
            // because the indices of the replacements still to come must keep pointing at the same
            // words. The join below skips the empty ones.
            words[i].word = k == 0 ? replacement.result.replacement : std::string();
            used[i] = true;
        }
        output.replacements.push_back({replacement.candidate.originalPhrase, replacement.result.originalScore,
                                       replacement.result.replacement, replacement.result.boostedVocabScore,
                                       true, replacement.result.reason});
    }
    for (const auto& word : words)
        if (!word.word.empty()) output.text += (output.text.empty() ? "" : " ") + word.word;
    output.wasModified = !output.replacements.empty();
    report("Final: " + output.text);
    report("Replacements: " + std::to_string(output.replacements.size()));
    report(std::string(43, '='));
    return output;
}

// The gate is inside, so callers build their string even with debugMode off; reportHeader returns
// early to spare its number formatting.
void VocabularyRescorer::report(const std::string& line) const {
    if (debugMode) logger.debug(line);
}

void VocabularyRescorer::reportHeader(const std::string& title, const std::string& counts,
                                      double frameDuration, float cbw, double marginSeconds,
                                      float minSimilarity) const {
    if (!debugMode) return;
    report(title);
    report(counts);
    report("Frame duration: " + fixed(frameDuration, 4) + "s");
    report("CBW: " + shortest(cbw) + ", Margin: " + shortest(marginSeconds) +
           "s, MinSimilarity: " + shortest(minSimilarity));
}

// Queues a candidate only if its term wins. No word changes before applyReplacements, so each
// candidate is scored against the text as recognised.
void VocabularyRescorer::decide(std::vector<PendingReplacement>& pending, CTCMatchCandidate candidate,
                                const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                double marginSeconds) const {
    auto result = compareCtcScores(candidate, logProbs, frameDuration, cbw, marginSeconds);
    if (!result.shouldReplace) return;
    const float similarity = candidate.similarity;
    pending.push_back({std::move(candidate), std::move(result), similarity});
}

} // namespace corvandeli
