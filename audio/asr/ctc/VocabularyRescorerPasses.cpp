// The two search passes of the vocabulary rescorer and the candidate matching of the word-centric
// pass.

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/asr/ctc/EditDistance.hpp"
#include "audio/asr/ctc/VocabularyRescorer.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"

namespace corvandeli {

namespace {

// Joins the words as recognised, not in matching form: the phrase is later encoded by the CTC
// tokenizer, and its first letter decides the capital of the replacement.
std::string joinedWords(std::span<const VocabularyRescorer::WordTiming> words) {
    std::string phrase;
    for (const auto& word : words) phrase += (phrase.empty() ? "" : " ") + word.word;
    return phrase;
}

std::string joinedTexts(std::span<const std::string> texts, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? separator : "") + texts[i];
    return out;
}

// Consecutive positions: from 3 with count 2 gives 3 and 4. applyReplacements writes the term at
// the first of them.
std::vector<int64_t> indices(int64_t from, int64_t count) {
    std::vector<int64_t> out(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = from + i;
    return out;
}

// Letter counts of a lower-case ASCII text, for a cheap upper bound of the similarity: an edit
// script needs at least as many edits as one text has letters the other lacks. Other texts get
// the bound 1 (nothing is pruned for them).
class TextProfile {
public:
    // Slots 0 to 25 count letters, 26 to 35 digits and 36 all else, so 'c' goes to 2, '7' to 33
    // and a hyphen to 36. Sharing slot 36 can only hide differences, which keeps the bound valid.
    // Upper case clears ascii_ because stringSimilarity lower-cases first, and so does a carriage
    // return, which may form one character with a line feed.
    explicit TextProfile(std::string_view text) {
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x80 || c == '\r' || (c >= 'A' && c <= 'Z')) ascii_ = false;
            counts_[u >= 'a' && u <= 'z' ? u - 'a' : (u >= '0' && u <= '9' ? 26 + u - '0' : 36)]++;
        }
        length_ = std::ssize(text);
    }
    // Equals the profile of the two texts written together without a separator, so bestSpan can
    // bound a join without scanning it again.
    TextProfile operator+(const TextProfile& other) const {
        TextProfile sum = *this;
        sum.ascii_ = ascii_ && other.ascii_;
        sum.length_ += other.length_;
        for (std::size_t i = 0; i < counts_.size(); ++i) sum.counts_[i] += other.counts_[i];
        return sum;
    }
    // At least stringSimilarity of the two texts, computed the same way from a lower bound of
    // the distance.
    [[nodiscard]] float similarityBound(const TextProfile& other) const {
        if (!ascii_ || !other.ascii_) return 1.0F;
        // One substitution can mend a surplus letter and a missing one together, so the larger
        // total bounds the distance, not the sum. "cat" against "cut" has one of each: 1 edit of
        // 3, about 0.67. Order is not seen, so "listen" against "silent" gets the bound 1.
        int64_t more = 0, fewer = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            const int64_t d = counts_[i] - other.counts_[i];
            (d > 0 ? more : fewer) += d > 0 ? d : -d;
        }
        const int64_t m = std::max(length_, other.length_);
        if (m == 0) return 1.0F;
        // The same float expression as in stringSimilarity. Each operation rounds monotonically,
        // so a distance no larger than the real one cannot give a smaller similarity. If the two
        // formulas drift apart, pruning could drop a span that qualifies.
        return 1.0F - static_cast<float>(std::max(more, fewer)) / static_cast<float>(m);
    }

private:
    bool ascii_ = true;
    int64_t length_ = 0;
    std::array<int64_t, 37> counts_{};
};

// Scales down the similarity of joined words whose length is far from the target's. 9 characters
// against 4 give the square root of 4/9, about 0.67; equal lengths give 1. Two empty texts return
// 1 instead of dividing zero by zero.
float lengthFactor(std::string_view concatenated, std::string_view target) {
    const auto c = static_cast<float>(characterLength(concatenated));
    const auto t = static_cast<float>(characterLength(target));
    if (std::max(c, t) == 0.0F) return 1.0F;
    return std::sqrt(std::min(c, t) / std::max(c, t));
}

} // namespace

// The spellings of one term split by word count, with what the searches compare them by.
struct VocabularyRescorer::TermForms {
    // The term and its tokens are borrowed, so this object must not outlive them; searchTerm
    // builds and drops it within one call.
    const CustomVocabularyTerm& term;
    const std::vector<int64_t>& tokens;
    int64_t length = 0; // characters of the term's text
    std::string text;   // the term's text in matching form
    // Spellings of any word count, for telling the term's own spellings from those of other terms.
    std::unordered_set<std::string> all;
    std::vector<NormalizedForm> multiWord, singleWord;
    // Runs parallel to singleWord: the same index serves both.
    std::vector<TextProfile> singleWordProfiles;
};

// One term-centric pass over a transcript: its words in matching form, searched term by term
// for spans that resemble one of the term's spellings; each span found is decided on its CTC
// scores at once.
class VocabularyRescorer::TermCentricPass {
public:
    // Borrows the rescorer, the words and the scores for its whole lifetime. normalizedWords_ and
    // profiles_ get one entry per word, empty ones included, so that an index means the same word
    // in all three lists. With debugMode on nothing is pruned and each similarity is computed in
    // full.
    TermCentricPass(const VocabularyRescorer& rescorer, const std::vector<WordTiming>& words,
                    const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                    float minSimilarity)
        : rescorer_(rescorer), words_(words), n_(std::ssize(words)), logProbs_(logProbs),
          frameDuration_(frameDuration), cbw_(cbw), marginSeconds_(marginSeconds),
          minSimilarity_(minSimilarity), spanFloor_(std::max(0.55F, minSimilarity)),
          vocabularyForms_(rescorer.normalizedVocabularyForms()), prune_(!rescorer.debugMode) {
        for (const auto& word : words) {
            normalizedWords_.push_back(normalizeForMatching(word.word));
            profiles_.emplace_back(normalizedWords_.back());
        }
    }

    void searchTerm(const CustomVocabularyTerm& term, const AliasIndex& aliases) {
        // A term can take both searches: the text "new york" with an alias "newyork" has one
        // spelling in each list. There are no forms for a term that is too short, has no token ids
        // to score or has no spelling left after normalising.
        const auto forms = formsOf(term, aliases);
        if (!forms) return;
        if (!forms->multiWord.empty()) searchPhrases(*forms);
        if (!forms->singleWord.empty()) searchWords(*forms);
    }

    // Hands over the collected candidates and gives up the list, so it is called once, after the
    // last term.
    [[nodiscard]] std::vector<PendingReplacement> takePending() { return std::move(pending_); }

private:
    // A word alone or joined with the next one or two, and its best similarity to the term.
    struct Span {
        float similarity = 0.0F;
        int64_t length = 1;
    };

    [[nodiscard]] std::optional<TermForms> formsOf(const CustomVocabularyTerm& term,
                                                   const AliasIndex& aliases) const {
        const int64_t termLength = characterLength(term.text);
        // Measured on the term's own text, so a term that is too short is skipped even if it has a
        // long alias.
        if (termLength < rescorer_.vocabulary.minTermLength) {
            rescorer_.report("  Skipping '" + term.text + "': too short (" + std::to_string(termLength) +
                             " < " + std::to_string(rescorer_.vocabulary.minTermLength) + " chars)");
            return std::nullopt;
        }
        const auto* tokens = term.scoringTokens();
        if (!tokens || tokens->empty()) return std::nullopt;
        const auto normalized = rescorer_.normalizedForms(term, aliases);
        if (normalized.empty()) return std::nullopt;
        TermForms forms{.term = term,
                        .tokens = *tokens,
                        .length = termLength,
                        .text = normalizeForMatching(term.text),
                        .all = {},
                        .multiWord = {},
                        .singleWord = {},
                        .singleWordProfiles = {}};
        for (const auto& form : normalized) {
            forms.all.insert(form.normalized);
            (form.wordCount >= 2 ? forms.multiWord : forms.singleWord).push_back(form);
        }
        for (const auto& form : forms.singleWord) forms.singleWordProfiles.emplace_back(form.normalized);
        return forms;
    }

    // Spans of two to four words (within the multi-word spellings' word counts, one more at most)
    // against the multi-word spellings.
    void searchPhrases(const TermForms& forms) {
        int64_t smallest = forms.multiWord.front().wordCount, largest = smallest;
        for (const auto& form : forms.multiWord) {
            smallest = std::min(smallest, form.wordCount);
            largest = std::max(largest, form.wordCount);
        }
        // Spellings of 2 and 3 words are searched at lengths 2 to 4, the extra word leaving room
        // for a word recognised as two. If the shortest multi-word spelling has 5 words, the lower
        // limit 5 exceeds the upper limit 4 and nothing is searched.
        const int64_t lower = std::max<int64_t>(2, smallest), upper = std::min<int64_t>(4, largest + 1);
        if (lower > upper || n_ < lower) return;
        for (int64_t length = lower; length <= upper; ++length) {
            for (int64_t s = 0; s + length <= n_; ++s) {
                const auto phrase = joinedWords(
                    std::span(words_).subspan(static_cast<std::size_t>(s), static_cast<std::size_t>(length)));
                // Normalised as a whole, so a word of punctuation alone inside the span disappears
                // and leaves a single space. Only the term's own text counts as already right; a
                // phrase equal to a multi-word alias goes on with similarity 1 and can be replaced
                // by the term.
                const auto normalizedPhrase = normalizeForMatching(phrase);
                if (normalizedPhrase.empty() || normalizedPhrase == forms.text) continue;
                float similarity = 0.0F;
                for (const auto& form : forms.multiWord)
                    similarity = std::max(similarity, stringSimilarity(normalizedPhrase, form.normalized));
                // A phrase that spells another term is left alone, unless this term shares that
                // spelling.
                if (vocabularyForms_.contains(normalizedPhrase) && !forms.all.contains(normalizedPhrase)) {
                    rescorer_.report("  [MULTI] Skipping '" + forms.term.text + "': phrase '" + phrase +
                                     "' matches another vocab term");
                    continue;
                }
                if (similarity < spanFloor_) continue;
                decide(forms, phrase, similarity, s, length);
            }
        }
    }

    // Every word, alone or joined with the next one or two, against the single-word spellings.
    void searchWords(const TermForms& forms) {
        // Each word starts at most one candidate per term, for the best of its spans, so the word
        // alone and its joins do not compete in the pending list.
        for (int64_t i = 0; i < n_; ++i) {
            const auto& word = words_[static_cast<std::size_t>(i)];
            const auto& normalizedWord = normalizedWords_[static_cast<std::size_t>(i)];
            if (normalizedWord.empty() || normalizedWord == forms.text) continue;
            if (vocabularyForms_.contains(normalizedWord) && !forms.all.contains(normalizedWord)) {
                rescorer_.report("  Skipping '" + forms.term.text + "': word '" + word.word +
                                 "' matches another vocab term");
                continue;
            }
            const auto span = bestSpan(i, forms);
            // Has to follow bestSpan, since the rule depends on the length it chose.
            const auto threshold = thresholdOf(i, span.length, span.similarity, forms);
            if (!threshold || span.similarity < *threshold) continue;
            const auto phrase =
                span.length == 1 ? word.word
                                 : joinedWords(std::span(words_).subspan(
                                       static_cast<std::size_t>(i), static_cast<std::size_t>(span.length)));
            decide(forms, phrase, span.similarity, i, span.length);
        }
    }

    // A similarity whose bound cannot reach `floor` is not computed. The thresholds are never
    // under minSimilarity, so a value that stays under it decides nothing.
    [[nodiscard]] float similarity(const std::string& text, const TextProfile& profile,
                                   const TermForms& forms, std::size_t f, float floor) const {
        // -1 lies under every real similarity, so it loses against the 0 a Span starts with and
        // against the 0.9 of nearForm.
        if (prune_ && profile.similarityBound(forms.singleWordProfiles[f]) < floor) return -1.0F;
        return stringSimilarity(text, forms.singleWord[f].normalized);
    }

    [[nodiscard]] bool nearForm(const std::string& text, const TextProfile& profile,
                                const TermForms& forms) const {
        // A single edit in 12 characters, about 0.92, counts as near; one in 7, about 0.86, does
        // not.
        for (std::size_t f = 0; f < forms.singleWord.size(); ++f)
            if (similarity(text, profile, forms, f, 0.9F) >= 0.9F) return true;
        return false;
    }

    // Joins the next word (terms of 4 characters or more) or the next two (8 or more) when they
    // are not spellings of the term themselves, and keeps the join only when it is more alike.
    [[nodiscard]] Span bestSpan(int64_t i, const TermForms& forms) const {
        const auto& normalizedWord = normalizedWords_[static_cast<std::size_t>(i)];
        const auto& wordProfile = profiles_[static_cast<std::size_t>(i)];
        Span span;
        for (std::size_t f = 0; f < forms.singleWord.size(); ++f)
            span.similarity =
                std::max(span.similarity, similarity(normalizedWord, wordProfile, forms, f, minSimilarity_));
        // Joins have no space because the spellings here have none: against "microscope", "micro"
        // alone reaches 0.5 and "micro" with "scope" reaches 1. The strict comparison keeps the
        // shorter span on a tie, and the floor rises with the best value so far, so later
        // spellings are pruned sooner.
        const auto tryJoined = [&](const std::string& joined, const TextProfile& joinedProfile,
                                   int64_t length) {
            for (std::size_t f = 0; f < forms.singleWord.size(); ++f)
                if (const float sim = similarity(joined, joinedProfile, forms, f,
                                                 std::max(span.similarity, minSimilarity_));
                    sim > span.similarity) {
                    span.similarity = sim;
                    span.length = length;
                }
        };
        const bool hasNext1 = i + 1 < n_ && !normalizedWords_[static_cast<std::size_t>(i + 1)].empty();
        const bool hasNext2 = i + 2 < n_ && !normalizedWords_[static_cast<std::size_t>(i + 2)].empty();
        // A following word of punctuation alone has an empty matching form and ends the search, so
        // a join never reaches across it.
        if (!hasNext1) return span;
        const auto& next1 = normalizedWords_[static_cast<std::size_t>(i + 1)];
        const auto& next1Profile = profiles_[static_cast<std::size_t>(i + 1)];
        // A next word that is itself close to the term would be swallowed by the join; it is left
        // to be judged on its own at i + 1.
        const bool next1NearForm = (forms.length >= 4) && nearForm(next1, next1Profile, forms);
        if (forms.length >= 4 && !next1NearForm)
            tryJoined(normalizedWord + next1, wordProfile + next1Profile, 2);
        // The two-word join need not have won for three words to be tried. forms.length is the
        // length of the term's own text, even when an alias is the spelling that matches.
        if (hasNext2 && forms.length >= 8 && !next1NearForm) {
            const auto& next2 = normalizedWords_[static_cast<std::size_t>(i + 2)];
            const auto& next2Profile = profiles_[static_cast<std::size_t>(i + 2)];
            if (!nearForm(next2, next2Profile, forms))
                tryJoined(normalizedWord + next1 + next2, wordProfile + next1Profile + next2Profile, 3);
        }
        return span;
    }

    // The similarity a span must reach: the length rule for one word, the stopword rule for
    // several; nothing for a single stopword, which is never replaced.
    [[nodiscard]] std::optional<float> thresholdOf(int64_t i, int64_t length, float similarity,
                                                   const TermForms& forms) const {
        if (length == 1) {
            const auto& normalizedWord = normalizedWords_[static_cast<std::size_t>(i)];
            const float threshold = rescorer_.adjustThresholdForLength(normalizedWord, forms.term.text,
                                                                       similarity, minSimilarity_);
            // No similarity is enough for a lone stopword, whereas one inside a longer span only
            // raises the threshold below.
            if (isStopword(normalizedWord)) {
                rescorer_.report("    [STOPWORD] '" + normalizedWord +
                                 "' is a stopword, skipping replacement with '" + forms.term.text + "'");
                return std::nullopt;
            }
            return threshold;
        }
        std::vector<std::string> spanWords;
        for (int64_t k = i; k < i + length; ++k)
            spanWords.push_back(normalizedWords_[static_cast<std::size_t>(k)]);
        return rescorer_.spanStopwordThreshold(spanWords, spanFloor_);
    }

    // The time window and the indices cover the same words, so what is scored is what would be
    // replaced. start + length must not exceed the number of words, or the end time is read out of
    // range.
    void decide(const TermForms& forms, std::string phrase, float similarity, int64_t start, int64_t length) {
        rescorer_.decide(pending_,
                         CTCMatchCandidate{std::move(phrase), forms.term.text, forms.tokens, similarity,
                                           length, indices(start, length),
                                           words_[static_cast<std::size_t>(start)].startTime,
                                           words_[static_cast<std::size_t>(start + length - 1)].endTime},
                         logProbs_, frameDuration_, cbw_, marginSeconds_);
    }

    const VocabularyRescorer& rescorer_;
    // Candidates store positions in this list, which is why the same list goes to
    // applyReplacements.
    const std::vector<WordTiming>& words_;
    const int64_t n_;
    const CtcLogProbs& logProbs_;
    const double frameDuration_;
    const float cbw_;
    const double marginSeconds_;
    const float minSimilarity_;
    const float spanFloor_; // the least similarity of a span of several words
    const std::unordered_set<std::string> vocabularyForms_;
    const bool prune_;
    std::vector<std::string> normalizedWords_;
    std::vector<TextProfile> profiles_;
    std::vector<PendingReplacement> pending_;
};

VocabularyRescorer::RescoreOutput
VocabularyRescorer::rescoreTermCentric(std::span<const TokenTiming> tokenTimings, const CtcLogProbs& logProbs,
                                       double frameDuration, float cbw, double marginSeconds,
                                       float minSimilarity) const {
    auto words = buildWordTimings(tokenTimings);
    const int64_t n = std::ssize(words);
    const int64_t frames = std::ssize(logProbs);
    // With no words, ctcTokenRescore recognises the empty output and returns the transcript it was
    // given.
    if (n == 0 || frames == 0) return {};
    reportHeader("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===",
                 "Words: " + std::to_string(n) + ", Frames: " + std::to_string(frames), frameDuration, cbw,
                 marginSeconds, minSimilarity);
    TermCentricPass pass(*this, words, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    // Built once for all terms; its pointers stay good because the pass does not change the
    // vocabulary.
    const auto aliases = aliasIndex();
    for (const auto& term : vocabulary.terms) pass.searchTerm(term, aliases);
    // All terms are searched before any word changes, so each is compared with the words as
    // recognised. The pass still refers to words, so it must not search again once they are moved
    // away.
    return applyReplacements(pass.takePending(), std::move(words));
}

// Asks findCandidateMatches for the terms near each word, then checks every match before scoring
// it. One word can queue several candidates, for different terms or span lengths;
// applyReplacements settles which is used.
VocabularyRescorer::RescoreOutput
VocabularyRescorer::rescoreWordCentric(std::span<const TokenTiming> tokenTimings, const CtcLogProbs& logProbs,
                                       double frameDuration, float cbw, double marginSeconds,
                                       float minSimilarity) const {
    auto words = buildWordTimings(tokenTimings);
    const int64_t n = std::ssize(words);
    const int64_t frames = std::ssize(logProbs);
    if (n == 0 || frames == 0) return {};
    reportHeader("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===",
                 "Words: " + std::to_string(n) + ", Frames: " + std::to_string(frames) +
                     ", Vocab: " + std::to_string(vocabulary.terms.size()),
                 frameDuration, cbw, marginSeconds, minSimilarity);
    report(std::string("Mode: ") + (useBKTree ? "BK-tree O(W × log V)" : "Linear scan O(W × V)"));
    const auto vocabularyForms = normalizedVocabularyForms();
    const auto aliases = aliasIndex();
    std::vector<std::string> normalizedWords;
    for (const auto& word : words) normalizedWords.push_back(normalizeForMatching(word.word));
    std::vector<PendingReplacement> pending;

    for (int64_t i = 0; i < n; ++i) {
        const auto& normalizedWord = normalizedWords[static_cast<std::size_t>(i)];
        if (normalizedWord.empty()) continue;
        std::vector<std::string> following;
        // At most three words, ending at the first without a matching form, so following[k] is
        // word i + 1 + k and a span has no gaps. For i = 2 among 5 words it holds words 3 and 4.
        for (int64_t k = i + 1; k < std::min(n, i + 4); ++k) {
            if (normalizedWords[static_cast<std::size_t>(k)].empty()) break;
            following.push_back(normalizedWords[static_cast<std::size_t>(k)]);
        }
        const auto candidates = findCandidateMatches(normalizedWord, following, minSimilarity);
        if (candidates.empty()) continue;
        if (debugMode) {
            std::string listed;
            for (std::size_t c = 0; c < candidates.size() && c < 5; ++c) {
                listed += (c ? ", " : "") + candidates[c].term.text +
                          "(sim=" + platform::system::fixed(candidates[c].similarity, 2) +
                          ", span=" + std::to_string(candidates[c].spanLength) + ")";
            }
            report("  '" + words[static_cast<std::size_t>(i)].word + "' -> " +
                   std::to_string(candidates.size()) + " candidates: " + listed);
        }
        for (const auto& match : candidates) {
            const auto& term = match.term;
            const int64_t length = match.spanLength;
            if (characterLength(term.text) < vocabulary.minTermLength) continue;
            const auto* tokens = term.scoringTokens();
            if (!tokens || tokens->empty()) continue;
            if (i + length > n) continue;
            const auto spanWords =
                std::span(words).subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(length));
            const auto spanNormalized =
                std::span<const std::string>(normalizedWords)
                    .subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(length));
            const auto phrase = length == 1 ? spanWords.front().word : joinedWords(spanWords);
            // Joined with spaces even if the match came from words run together: "micro" and
            // "scope" give "micro scope", which differs from the term "microscope" and so stays a
            // candidate.
            const auto normalizedPhrase = length == 1 ? normalizedWord : joinedTexts(spanNormalized, " ");
            if (normalizedPhrase == normalizeForMatching(term.text)) continue;
            // A phrase that spells some term is protected, except from the term it belongs to: an
            // alias may still be replaced by its term's text.
            bool ownForm = false;
            for (const auto& form : normalizedForms(term))
                ownForm = ownForm || form.normalized == normalizedPhrase;
            if (vocabularyForms.contains(normalizedPhrase) && !ownForm) {
                report("  Skipping '" + term.text + "': phrase '" + phrase + "' matches another vocab term");
                continue;
            }
            // The same 0.55 floor for several words as spanFloor_ in the term-centric pass;
            // changing one alone makes the passes judge spans differently.
            float threshold = length <= 1 ? minSimilarity : std::max(0.55F, minSimilarity);
            if (length <= 1) {
                threshold =
                    adjustThresholdForLength(normalizedWord, term.text, match.similarity, minSimilarity);
                if (isStopword(normalizedWord)) {
                    report("    [STOPWORD] '" + normalizedWord +
                           "' is a stopword, skipping replacement with '" + term.text + "'");
                    continue;
                }
            } else {
                threshold = spanStopwordThreshold(spanNormalized, threshold);
            }
            // findCandidateMatches has already applied minSimilarity, so this test bites where a
            // rule above raised the threshold.
            if (match.similarity < threshold) continue;
            decide(pending,
                   CTCMatchCandidate{phrase, term.text, *tokens, match.similarity, length, indices(i, length),
                                     spanWords.front().startTime, spanWords.back().endTime},
                   logProbs, frameDuration, cbw, marginSeconds);
        }
    }
    return applyReplacements(std::move(pending), std::move(words));
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateMatches(
    std::string_view word, const std::vector<std::string>& followingWords, float minSimilarity) const {
    std::vector<CandidateMatch> found;
    if (word.empty()) return found;
    const std::string w(word);
    // Counts the first word too, so three or more following words give 4.
    const std::size_t phraseLimit = std::min<std::size_t>(followingWords.size(), 3) + 1;
    const auto phrase = [&](std::size_t length) {
        std::string text = w;
        for (std::size_t k = 0; k + 1 < length; ++k) text += " " + followingWords[k];
        return lowercasedText(text);
    };

    // The flag alone is not enough: without a tree the linear scan below runs.
    if (useBKTree && bkTree) {
        const float slack = 1.0F - minSimilarity;
        // Turns the similarity floor into a number of edits for the tree. With minSimilarity 0.5,
        // a query of 9 characters gives 4.5, truncated to 4 and then capped; a query under 3
        // characters counts as 3 and gives 1.
        const auto budget = [&](const std::string& query, int64_t cap) {
            const auto length = static_cast<float>(std::max<int64_t>(characterLength(query), 3));
            return std::min<int64_t>(cap, static_cast<int64_t>(std::trunc(slack * length)));
        };
        const auto searchInto = [&](const std::string& query, int64_t cap, int64_t span, bool withFactor) {
            for (const auto& result : bkTree->search(query, budget(query, cap))) {
                // The budget comes from the query's length, not from the longer of the two texts,
                // so each hit is checked again by its real similarity.
                float similarity = stringSimilarity(query, result.normalizedText);
                if (withFactor) similarity *= lengthFactor(query, result.normalizedText);
                if (similarity >= minSimilarity) found.push_back({result.term, similarity, span});
            }
        };
        searchInto(w, bkTreeMaxDistance, 1, false);
        if (!followingWords.empty()) {
            // Words run together pay the length factor; the single word and the spaced phrases do
            // not.
            if (!followingWords[0].empty()) searchInto(w + followingWords[0], bkTreeMaxDistance, 2, true);
            if (followingWords.size() >= 2 && !followingWords[0].empty() && !followingWords[1].empty()) {
                const auto joined = w + followingWords[0] + followingWords[1];
                if (characterLength(joined) > 5) searchInto(joined, bkTreeMaxDistance, 3, true);
            }
            for (std::size_t length = 2; length <= phraseLimit; ++length)
                searchInto(phrase(length), bkTreeMaxDistance + 1, static_cast<int64_t>(length), false);
        }
    } else {
        for (const auto& term : vocabulary.terms) {
            const auto normalized = normalizeForMatching(term.text);
            if (normalized.empty()) continue;
            // A term without a space is compared with the word alone and with words run together,
            // a term with spaces only with phrases of two to four words.
            if (normalized.find(' ') == std::string::npos) {
                if (const float sim = stringSimilarity(w, normalized); sim >= minSimilarity)
                    found.push_back({term, sim, 1});
                if (!followingWords.empty() && !followingWords[0].empty()) {
                    const auto joined = w + followingWords[0];
                    // For "micro" and "scopes" against "microscope", the similarity 1 - 1/11,
                    // about 0.91, times the root of 10/11, about 0.95, gives 0.87.
                    const float sim = stringSimilarity(joined, normalized) * lengthFactor(joined, normalized);
                    if (sim >= minSimilarity) found.push_back({term, sim, 2});
                }
                if (followingWords.size() >= 2 && !followingWords[0].empty() && !followingWords[1].empty()) {
                    const auto joined = w + followingWords[0] + followingWords[1];
                    if (characterLength(joined) > 5) {
                        const float sim =
                            stringSimilarity(joined, normalized) * lengthFactor(joined, normalized);
                        if (sim >= minSimilarity) found.push_back({term, sim, 3});
                    }
                }
            } else if (!followingWords.empty()) {
                const auto loweredTerm = lowercasedText(normalized);
                for (std::size_t length = 2; length <= phraseLimit; ++length)
                    if (const float sim = stringSimilarity(phrase(length), loweredTerm); sim >= minSimilarity)
                        found.push_back({term, sim, static_cast<int64_t>(length)});
            }
        }
    }
    // On equal similarity the longer span comes first, then the order found. applyReplacements
    // sorts again and puts shorter spans first, so this order reaches the final choice only
    // through its ties.
    std::stable_sort(found.begin(), found.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return found;
}

} // namespace corvandeli
