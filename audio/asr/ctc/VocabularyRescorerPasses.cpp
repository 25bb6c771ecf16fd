// The two search passes of the vocabulary rescorer and the candidate matching of the word-centric
// pass.

#include <algorithm>
#include <cmath>

#include "audio/asr/ctc/VocabularyRescorer.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"

namespace corvandeli {

namespace {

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

std::vector<int64_t> indices(int64_t from, int64_t count) {
    std::vector<int64_t> out(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = from + i;
    return out;
}

float lengthFactor(std::string_view concatenated, std::string_view target) {
    const auto c = static_cast<float>(platform::text::characterCount(concatenated));
    const auto t = static_cast<float>(platform::text::characterCount(target));
    if (std::max(c, t) == 0.0F) return 1.0F;
    return std::sqrt(std::min(c, t) / std::max(c, t));
}

} // namespace

VocabularyRescorer::RescoreOutput
VocabularyRescorer::rescoreTermCentric(std::span<const TokenTiming> tokenTimings, const CtcLogProbs& logProbs,
                                       double frameDuration, float cbw, double marginSeconds,
                                       float minSimilarity) const {
    auto words = buildWordTimings(tokenTimings);
    const int64_t n = std::ssize(words);
    const int64_t frames = std::ssize(logProbs);
    if (n == 0 || frames == 0) return {};
    reportHeader("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===",
                 "Words: " + std::to_string(n) + ", Frames: " + std::to_string(frames), frameDuration, cbw,
                 marginSeconds, minSimilarity);
    const auto vocabularyForms = normalizedVocabularyForms();
    const float spanFloor = std::max(0.55F, minSimilarity);
    std::vector<PendingReplacement> pending;

    for (const auto& term : vocabulary.terms) {
        const int64_t termLength = platform::text::characterCount(term.text);
        if (termLength < vocabulary.minTermLength) {
            report("  Skipping '" + term.text + "': too short (" + std::to_string(termLength) + " < " +
                   std::to_string(vocabulary.minTermLength) + " chars)");
            continue;
        }
        const auto* tokens = term.scoringTokens();
        if (!tokens || tokens->empty()) continue;
        const auto forms = normalizedForms(term);
        if (forms.empty()) continue;
        const auto termText = normalizeForMatching(term.text);
        std::unordered_set<std::string> termForms;
        std::vector<NormalizedForm> multiForms, singleForms;
        for (const auto& form : forms) {
            termForms.insert(form.normalized);
            (form.wordCount >= 2 ? multiForms : singleForms).push_back(form);
        }
        const auto candidate = [&](std::string phrase, float similarity, int64_t start, int64_t length) {
            return CTCMatchCandidate{std::move(phrase),
                                     term.text,
                                     *tokens,
                                     similarity,
                                     length,
                                     indices(start, length),
                                     words[static_cast<std::size_t>(start)].startTime,
                                     words[static_cast<std::size_t>(start + length - 1)].endTime};
        };

        if (!multiForms.empty()) {
            int64_t smallest = multiForms.front().wordCount, largest = smallest;
            for (const auto& form : multiForms) {
                smallest = std::min(smallest, form.wordCount);
                largest = std::max(largest, form.wordCount);
            }
            const int64_t lower = std::max<int64_t>(2, smallest), upper = std::min<int64_t>(4, largest + 1);
            if (lower <= upper && n >= lower) {
                for (int64_t length = lower; length <= upper; ++length) {
                    for (int64_t s = 0; s + length <= n; ++s) {
                        const auto phrase = joinedWords(std::span(words).subspan(
                            static_cast<std::size_t>(s), static_cast<std::size_t>(length)));
                        const auto normalizedPhrase = normalizeForMatching(phrase);
                        if (normalizedPhrase.empty() || normalizedPhrase == termText) continue;
                        float similarity = 0.0F;
                        for (const auto& form : multiForms)
                            similarity =
                                std::max(similarity, stringSimilarity(normalizedPhrase, form.normalized));
                        if (vocabularyForms.contains(normalizedPhrase) &&
                            !termForms.contains(normalizedPhrase)) {
                            report("  [MULTI] Skipping '" + term.text + "': phrase '" + phrase +
                                   "' matches another vocab term");
                            continue;
                        }
                        if (similarity < spanFloor) continue;
                        decide(pending, candidate(phrase, similarity, s, length), logProbs, frameDuration,
                               cbw, marginSeconds);
                    }
                }
            }
        }

        if (singleForms.empty()) continue;
        const auto nearForm = [&](const std::string& text) {
            return std::any_of(singleForms.begin(), singleForms.end(), [&](const NormalizedForm& f) {
                return stringSimilarity(text, f.normalized) >= 0.9F;
            });
        };
        for (int64_t i = 0; i < n; ++i) {
            const auto& word = words[static_cast<std::size_t>(i)];
            const auto normalizedWord = normalizeForMatching(word.word);
            if (normalizedWord.empty() || normalizedWord == termText) continue;
            if (vocabularyForms.contains(normalizedWord) && !termForms.contains(normalizedWord)) {
                report("  Skipping '" + term.text + "': word '" + word.word + "' matches another vocab term");
                continue;
            }
            float best = 0.0F;
            for (const auto& form : singleForms)
                best = std::max(best, stringSimilarity(normalizedWord, form.normalized));
            int64_t span = 1;
            std::optional<std::string> next1, next2;
            if (i + 1 < n) next1 = normalizeForMatching(words[static_cast<std::size_t>(i + 1)].word);
            if (i + 2 < n) next2 = normalizeForMatching(words[static_cast<std::size_t>(i + 2)].word);
            if (next1 && !next1->empty()) {
                if (termLength >= 4 && !nearForm(*next1)) {
                    const auto joined = normalizedWord + *next1;
                    for (const auto& form : singleForms)
                        if (const float sim = stringSimilarity(joined, form.normalized); sim > best) {
                            best = sim;
                            span = 2;
                        }
                }
                if (next2 && !next2->empty() && termLength >= 8 && !nearForm(*next1) && !nearForm(*next2)) {
                    const auto joined = normalizedWord + *next1 + *next2;
                    for (const auto& form : singleForms)
                        if (const float sim = stringSimilarity(joined, form.normalized); sim > best) {
                            best = sim;
                            span = 3;
                        }
                }
            }
            float threshold = 0.0F;
            if (span == 1) {
                threshold = adjustThresholdForLength(normalizedWord, term.text, best, minSimilarity);
                if (isStopword(normalizedWord)) {
                    report("    [STOPWORD] '" + normalizedWord +
                           "' is a stopword, skipping replacement with '" + term.text + "'");
                    continue;
                }
            } else {
                std::vector<std::string> spanWords;
                for (int64_t k = i; k < i + span; ++k)
                    spanWords.push_back(normalizeForMatching(words[static_cast<std::size_t>(k)].word));
                threshold = spanStopwordThreshold(spanWords, spanFloor);
            }
            if (best < threshold) continue;
            const auto phrase = span == 1 ? word.word
                                          : joinedWords(std::span(words).subspan(
                                                static_cast<std::size_t>(i), static_cast<std::size_t>(span)));
            decide(pending, candidate(phrase, best, i, span), logProbs, frameDuration, cbw, marginSeconds);
        }
    }
    return applyReplacements(std::move(pending), std::move(words));
}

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
    std::vector<std::string> normalizedWords;
    for (const auto& word : words) normalizedWords.push_back(normalizeForMatching(word.word));
    std::vector<PendingReplacement> pending;

    for (int64_t i = 0; i < n; ++i) {
        const auto& normalizedWord = normalizedWords[static_cast<std::size_t>(i)];
        if (normalizedWord.empty()) continue;
        std::vector<std::string> following;
        for (int64_t k = i + 1; k < std::min(n, i + 4); ++k) {
            if (normalizedWords[static_cast<std::size_t>(k)].empty()) break;
            following.push_back(normalizedWords[static_cast<std::size_t>(k)]);
        }
        const auto candidates = findCandidateMatches(normalizedWord, following, minSimilarity);
        if (candidates.empty()) continue;
        if (debugMode) {
            std::string listed;
            for (std::size_t c = 0; c < candidates.size() && c < 5; ++c) {
                char similarity[32];
                std::snprintf(similarity, sizeof similarity, "%.2f", candidates[c].similarity);
                listed += (c ? ", " : "") + candidates[c].term.text + "(sim=" + similarity +
                          ", span=" + std::to_string(candidates[c].spanLength) + ")";
            }
            report("  '" + words[static_cast<std::size_t>(i)].word + "' -> " +
                   std::to_string(candidates.size()) + " candidates: " + listed);
        }
        for (const auto& match : candidates) {
            const auto& term = match.term;
            const int64_t length = match.spanLength;
            if (platform::text::characterCount(term.text) < vocabulary.minTermLength) continue;
            const auto* tokens = term.scoringTokens();
            if (!tokens || tokens->empty()) continue;
            if (i + length > n) continue;
            const auto spanWords =
                std::span(words).subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(length));
            const auto spanNormalized =
                std::span<const std::string>(normalizedWords)
                    .subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(length));
            const auto phrase = length == 1 ? spanWords.front().word : joinedWords(spanWords);
            const auto normalizedPhrase = length == 1 ? normalizedWord : joinedTexts(spanNormalized, " ");
            if (normalizedPhrase == normalizeForMatching(term.text)) continue;
            bool ownForm = false;
            for (const auto& form : normalizedForms(term))
                ownForm = ownForm || form.normalized == normalizedPhrase;
            if (vocabularyForms.contains(normalizedPhrase) && !ownForm) {
                report("  Skipping '" + term.text + "': phrase '" + phrase + "' matches another vocab term");
                continue;
            }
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
    const std::size_t phraseLimit = std::min<std::size_t>(followingWords.size(), 3) + 1;
    const auto phrase = [&](std::size_t length) {
        std::string text = w;
        for (std::size_t k = 0; k + 1 < length; ++k) text += " " + followingWords[k];
        return platform::text::lowercased(text);
    };

    if (useBKTree && bkTree) {
        const float slack = 1.0F - minSimilarity;
        const auto budget = [&](const std::string& query, int64_t cap) {
            const auto length =
                static_cast<float>(std::max<int64_t>(platform::text::characterCount(query), 3));
            return std::min<int64_t>(cap, static_cast<int64_t>(std::trunc(slack * length)));
        };
        const auto searchInto = [&](const std::string& query, int64_t cap, int64_t span, bool withFactor) {
            for (const auto& result : bkTree->search(query, budget(query, cap))) {
                float similarity = stringSimilarity(query, result.normalizedText);
                if (withFactor) similarity *= lengthFactor(query, result.normalizedText);
                if (similarity >= minSimilarity) found.push_back({result.term, similarity, span});
            }
        };
        searchInto(w, bkTreeMaxDistance, 1, false);
        if (!followingWords.empty()) {
            if (!followingWords[0].empty()) searchInto(w + followingWords[0], bkTreeMaxDistance, 2, true);
            if (followingWords.size() >= 2 && !followingWords[0].empty() && !followingWords[1].empty()) {
                const auto joined = w + followingWords[0] + followingWords[1];
                if (platform::text::characterCount(joined) > 5)
                    searchInto(joined, bkTreeMaxDistance, 3, true);
            }
            for (std::size_t length = 2; length <= phraseLimit; ++length)
                searchInto(phrase(length), bkTreeMaxDistance + 1, static_cast<int64_t>(length), false);
        }
    } else {
        for (const auto& term : vocabulary.terms) {
            const auto normalized = normalizeForMatching(term.text);
            if (normalized.empty()) continue;
            if (normalized.find(' ') == std::string::npos) {
                if (const float sim = stringSimilarity(w, normalized); sim >= minSimilarity)
                    found.push_back({term, sim, 1});
                if (!followingWords.empty() && !followingWords[0].empty()) {
                    const auto joined = w + followingWords[0];
                    const float sim = stringSimilarity(joined, normalized) * lengthFactor(joined, normalized);
                    if (sim >= minSimilarity) found.push_back({term, sim, 2});
                }
                if (followingWords.size() >= 2 && !followingWords[0].empty() && !followingWords[1].empty()) {
                    const auto joined = w + followingWords[0] + followingWords[1];
                    if (platform::text::characterCount(joined) > 5) {
                        const float sim =
                            stringSimilarity(joined, normalized) * lengthFactor(joined, normalized);
                        if (sim >= minSimilarity) found.push_back({term, sim, 3});
                    }
                }
            } else if (!followingWords.empty()) {
                const auto loweredTerm = platform::text::lowercased(normalized);
                for (std::size_t length = 2; length <= phraseLimit; ++length)
                    if (const float sim = stringSimilarity(phrase(length), loweredTerm); sim >= minSimilarity)
                        found.push_back({term, sim, static_cast<int64_t>(length)});
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return found;
}

} // namespace corvandeli
