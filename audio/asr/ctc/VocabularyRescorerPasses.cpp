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

// Letter counts of a lower-case ASCII text, for a cheap upper bound of the similarity: an edit
// script needs at least as many edits as one text has letters the other lacks. Other texts get
// the bound 1 (nothing is pruned for them).
class TextProfile {
public:
    explicit TextProfile(std::string_view text) {
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x80 || c == '\r' || (c >= 'A' && c <= 'Z')) ascii_ = false;
            counts_[u >= 'a' && u <= 'z' ? u - 'a' : (u >= '0' && u <= '9' ? 26 + u - '0' : 36)]++;
        }
        length_ = std::ssize(text);
    }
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
        int64_t more = 0, fewer = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            const int64_t d = counts_[i] - other.counts_[i];
            (d > 0 ? more : fewer) += d > 0 ? d : -d;
        }
        const int64_t m = std::max(length_, other.length_);
        if (m == 0) return 1.0F;
        return 1.0F - static_cast<float>(std::max(more, fewer)) / static_cast<float>(m);
    }

private:
    bool ascii_ = true;
    int64_t length_ = 0;
    std::array<int64_t, 37> counts_{};
};

float lengthFactor(std::string_view concatenated, std::string_view target) {
    const auto c = static_cast<float>(characterLength(concatenated));
    const auto t = static_cast<float>(characterLength(target));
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
    const auto aliases = aliasIndex();
    const float spanFloor = std::max(0.55F, minSimilarity);
    std::vector<std::string> normalizedWords;
    std::vector<TextProfile> profiles;
    for (const auto& word : words) {
        normalizedWords.push_back(normalizeForMatching(word.word));
        profiles.emplace_back(normalizedWords.back());
    }
    std::vector<PendingReplacement> pending;

    for (const auto& term : vocabulary.terms) {
        const int64_t termLength = characterLength(term.text);
        if (termLength < vocabulary.minTermLength) {
            report("  Skipping '" + term.text + "': too short (" + std::to_string(termLength) + " < " +
                   std::to_string(vocabulary.minTermLength) + " chars)");
            continue;
        }
        const auto* tokens = term.scoringTokens();
        if (!tokens || tokens->empty()) continue;
        const auto forms = normalizedForms(term, aliases);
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
        std::vector<TextProfile> formProfiles;
        for (const auto& form : singleForms) formProfiles.push_back(TextProfile(form.normalized));
        // A similarity whose bound cannot reach `floor` is not computed. The thresholds below are
        // never under minSimilarity, so a value that stays under it decides nothing.
        const bool prune = !debugMode;
        const auto similarity = [&](const std::string& text, const TextProfile& profile, std::size_t f,
                                    float floor) {
            if (prune && profile.similarityBound(formProfiles[f]) < floor) return -1.0F;
            return stringSimilarity(text, singleForms[f].normalized);
        };
        const auto nearForm = [&](const std::string& text, const TextProfile& profile) {
            for (std::size_t f = 0; f < singleForms.size(); ++f)
                if (similarity(text, profile, f, 0.9F) >= 0.9F) return true;
            return false;
        };
        for (int64_t i = 0; i < n; ++i) {
            const auto& word = words[static_cast<std::size_t>(i)];
            const auto& normalizedWord = normalizedWords[static_cast<std::size_t>(i)];
            if (normalizedWord.empty() || normalizedWord == termText) continue;
            if (vocabularyForms.contains(normalizedWord) && !termForms.contains(normalizedWord)) {
                report("  Skipping '" + term.text + "': word '" + word.word + "' matches another vocab term");
                continue;
            }
            const auto& wordProfile = profiles[static_cast<std::size_t>(i)];
            float best = 0.0F;
            for (std::size_t f = 0; f < singleForms.size(); ++f)
                best = std::max(best, similarity(normalizedWord, wordProfile, f, minSimilarity));
            int64_t span = 1;
            const bool hasNext1 = i + 1 < n && !normalizedWords[static_cast<std::size_t>(i + 1)].empty();
            const bool hasNext2 = i + 2 < n && !normalizedWords[static_cast<std::size_t>(i + 2)].empty();
            if (hasNext1) {
                const auto& next1 = normalizedWords[static_cast<std::size_t>(i + 1)];
                const auto& next1Profile = profiles[static_cast<std::size_t>(i + 1)];
                const bool next1NearForm = (termLength >= 4) && nearForm(next1, next1Profile);
                if (termLength >= 4 && !next1NearForm) {
                    const auto joined = normalizedWord + next1;
                    const auto joinedProfile = wordProfile + next1Profile;
                    for (std::size_t f = 0; f < singleForms.size(); ++f)
                        if (const float sim =
                                similarity(joined, joinedProfile, f, std::max(best, minSimilarity));
                            sim > best) {
                            best = sim;
                            span = 2;
                        }
                }
                if (hasNext2 && termLength >= 8 && !next1NearForm) {
                    const auto& next2 = normalizedWords[static_cast<std::size_t>(i + 2)];
                    const auto& next2Profile = profiles[static_cast<std::size_t>(i + 2)];
                    if (!nearForm(next2, next2Profile)) {
                        const auto joined = normalizedWord + next1 + next2;
                        const auto joinedProfile = wordProfile + next1Profile + next2Profile;
                        for (std::size_t f = 0; f < singleForms.size(); ++f)
                            if (const float sim =
                                    similarity(joined, joinedProfile, f, std::max(best, minSimilarity));
                                sim > best) {
                                best = sim;
                                span = 3;
                            }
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
                    spanWords.push_back(normalizedWords[static_cast<std::size_t>(k)]);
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
    const auto aliases = aliasIndex();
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
        return lowercasedText(text);
    };

    if (useBKTree && bkTree) {
        const float slack = 1.0F - minSimilarity;
        const auto budget = [&](const std::string& query, int64_t cap) {
            const auto length = static_cast<float>(std::max<int64_t>(characterLength(query), 3));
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
                if (characterLength(joined) > 5) searchInto(joined, bkTreeMaxDistance, 3, true);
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
    std::stable_sort(found.begin(), found.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return found;
}

} // namespace corvandeli
