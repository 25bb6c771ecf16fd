/*
 * Splits text in stages, each working on what the one before left too long. chunk() trims, splits
 * into sentences, merges short neighbours and hands each merged text to refineChunk(), which tries
 * clauses, then one conjunction, then words. chunkForStreaming() first peels a short head off a
 * long opening sentence and sends the rest through chunk(). Lengths are counted in user-perceived
 * characters, not bytes, and turned into codes by ceilCodes(). No state is kept between calls
 * apart from the constant whitespace set in trim().
 */
#include "audio/tts/magpie/MagpieChunker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/text/CharacterProperties.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/TextSegmentation.hpp"
#include "platform/text/Transforms.hpp"

namespace corvandeli::MagpieChunker {

namespace text = platform::text;

namespace {

std::string trim(std::string_view value) {
    static const auto set = text::CharacterSet::whitespacesAndNewlines();
    return text::trimmingCharacters(value, set);
}

// Rounds up, so 12 characters at 2.3 give 27.6 and count as 28. Estimates of parts therefore need
// not add up to the estimate of the whole.
int64_t ceilCodes(double ratio, int64_t units) {
    return static_cast<int64_t>(std::ceil(ratio * static_cast<double>(units)));
}

bool isOneOf(const std::string& character, std::initializer_list<std::string_view> set) {
    for (const auto item : set)
        if (character == item) return true;
    return false;
}

// The two dashes end a clause here but are absent from the clause marks in makeChunk(), so a piece
// ending in a dash gets the default pause of 100 ms, not 80.
const std::initializer_list<std::string_view> kClauseBreaks = {",",      ";",      ":",      "\u2014",
                                                               "\u2013", "\uFF0C", "\uFF1B", "\uFF1A"};

// The spaces on both sides keep matches to whole words, so "sand" does not match. Entries must be
// lower case because they are compared with lower-cased text.
const std::string_view kConjunctions[] = {" and ",       " but ", " or ",    " because ",  " however ",
                                          " therefore ", " so ",  " while ", " although ", " though "};

// A mark stays at the end of the clause it closes: "a, b" gives "a," and "b". No space is needed
// after the mark, so "1,000" is cut as well. Text without marks comes back as one trimmed clause.
std::vector<std::string> splitClauses(std::string_view value) {
    std::vector<std::string> clauses;
    std::string buffer;
    for (const auto& character : text::characters(value)) {
        buffer += character;
        if (isOneOf(character, kClauseBreaks)) {
            auto clause = trim(buffer);
            if (!clause.empty()) clauses.push_back(std::move(clause));
            buffer.clear();
        }
    }
    auto rest = trim(buffer);
    if (!rest.empty()) clauses.push_back(std::move(rest));
    return clauses;
}

// Runs of white space act as one separator and never yield empty words. The clear() after the move
// puts the moved-from string back into a known state before it is reused.
std::vector<std::string> splitWords(std::string_view value) {
    std::vector<std::string> words;
    std::string word;
    for (const auto& character : text::characters(value)) {
        if (text::isWhiteSpaceCharacter(character)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += character;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Joins the half-open range [from, to) with single spaces, so join(parts, 0, i) and join(parts, i,
// size) together cover each part once.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string joined;
    for (std::size_t i = from; i < to; ++i) joined += (i > from ? " " : "") + parts[i];
    return joined;
}

// The extra character stands for the space that joins the word to its neighbour: "wordy" costs
// ceil(2.3 x 6) = 14. Summed costs are thus never below the estimate of the joined text.
int64_t wordCost(const std::string& word, double ratio) {
    return ceilCodes(ratio, text::characterCount(word) + 1);
}

} // namespace

double codesPerCharacter(MagpieLanguage language) noexcept {
    switch (language) {
    case MagpieLanguage::vietnamese:
        return 3.0;
    case MagpieLanguage::mandarin:
    case MagpieLanguage::hindi:
        return 7.0;
    default:
        return 2.3;
    }
}

int64_t estimate(std::string_view value, MagpieLanguage language) {
    return ceilCodes(codesPerCharacter(language), text::characterCount(value));
}

std::string_view sentenceLocale(MagpieLanguage language) noexcept {
    switch (language) {
    case MagpieLanguage::english:
        return "en";
    case MagpieLanguage::spanish:
        return "es";
    case MagpieLanguage::german:
        return "de";
    case MagpieLanguage::french:
        return "fr";
    case MagpieLanguage::italian:
        return "it";
    case MagpieLanguage::vietnamese:
        return "vi";
    case MagpieLanguage::mandarin:
        return "zh-Hans";
    case MagpieLanguage::hindi:
        return "hi";
    }
    // Reached only for a value outside the listed enumerators.
    return "en";
}

// The last character has to be read before value is moved into the result. Only that one character
// decides, so a sentence ending in a closing quote after its full stop gets the default pause.
MagpieTextChunk makeChunk(std::string value, int64_t estimatedCodes) {
    const auto last = text::suffixCharacters(value, 1);
    int64_t pause = defaultPauseMs;
    if (isOneOf(last, {"\u3002", "\uFF1F", "\uFF01", ".", "?", "!"}))
        pause = sentencePauseMs;
    else if (isOneOf(last, {",", ";", ":", "\uFF0C", "\uFF1B", "\uFF1A"}))
        pause = clausePauseMs;
    return {std::move(value), estimatedCodes, pause};
}

// The ranges index bytes of value, as substr() needs. Trimming removes the space between
// sentences, which is why mergeSentences() puts one back.
std::vector<std::string> splitSentences(std::string_view value, MagpieLanguage language) {
    std::vector<std::string> sentences;
    for (const auto& range : text::sentenceRanges(value, sentenceLocale(language))) {
        auto sentence = trim(
            value.substr(static_cast<std::size_t>(range.offset), static_cast<std::size_t>(range.length)));
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
    }
    return sentences;
}

// Greedy, left to right: each sentence joins the text built so far or starts a new one. Up to 165
// codes any pair joins; from 166 to 220 one side must be under 30. Sentences of 69 codes pair up
// at 138, but a third would bring 141 + 69 = 210 with neither side short, so it starts afresh.
std::vector<std::string> mergeSentences(const std::vector<std::string>& sentences, MagpieLanguage language) {
    std::vector<std::string> merged;
    for (const auto& sentence : sentences) {
        if (merged.empty()) {
            merged.push_back(sentence);
            continue;
        }
        auto& last = merged.back();
        const int64_t a = estimate(last, language);
        const int64_t b = estimate(sentence, language);
        // The joining space is not in this sum, so the merged text can measure slightly more;
        // refineChunk() measures it again.
        const int64_t total = a + b;
        if (total <= maxChunkCodes &&
            (a < shortChunkCodes || b < shortChunkCodes || total <= pairedMergeCodes))
            last += " " + sentence;
        else
            merged.push_back(sentence);
    }
    return merged;
}

// Scans for each conjunction in turn and keeps the hit whose two sides differ least in length. On
// a tie the earlier find stays, which means list order first, then the leftmost position.
std::vector<std::string> splitAtConjunction(std::string_view value) {
    const auto characters = text::characters(value);
    // Lower-cased one character at a time, so positions in the copy are positions in the text.
    std::vector<std::string> lower;
    lower.reserve(characters.size());
    for (const auto& character : characters) lower.push_back(text::lowercased(character));
    const auto n = static_cast<int64_t>(characters.size());

    std::optional<std::pair<int64_t, int64_t>> best; // position, delimiter length
    int64_t bestImbalance = 0;
    for (const auto delimiter : kConjunctions) {
        const auto pattern = text::characters(delimiter);
        const auto m = static_cast<int64_t>(pattern.size());
        for (int64_t i = 0; i + m <= n;) {
            bool match = true;
            for (int64_t j = 0; j < m && match; ++j)
                match = lower[static_cast<std::size_t>(i + j)] == pattern[static_cast<std::size_t>(j)];
            if (!match) {
                ++i;
                continue;
            }
            // Characters before the delimiter against those after it. With n = 173 and m = 5, a
            // hit at 5 scores |5 - 163| = 158 and one at 89 scores |89 - 79| = 10, so the cut
            // falls at 89.
            const int64_t imbalance = std::llabs(i - (n - i - m));
            if (!best || imbalance < bestImbalance) {
                best = {i, m};
                bestImbalance = imbalance;
            }
            i += m;
        }
    }
    // Without a conjunction the text comes back whole, and refineChunk() goes on to cut it by
    // words.
    if (!best) return {std::string(value)};
    std::string left;
    std::string right;
    for (int64_t i = 0; i < best->first; ++i) left += characters[static_cast<std::size_t>(i)];
    // The delimiter's leading space ends the left piece; its word opens the right one.
    for (int64_t i = best->first + 1; i < n; ++i) right += characters[static_cast<std::size_t>(i)];
    std::vector<std::string> pieces;
    for (auto* piece : {&left, &right}) {
        auto trimmed = trim(*piece);
        if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
    }
    return pieces;
}

// Fills groups greedily up to 220 codes. At ratio 2.3 "wordy" costs 14, so 15 words make 210 and a
// sixteenth would make 224 and opens a new group. Blank input is returned unchanged.
std::vector<std::string> splitByWords(std::string_view value, double ratio) {
    const auto words = splitWords(value);
    if (words.empty()) return {std::string(value)};
    std::vector<std::string> pieces;
    std::string group;
    int64_t sum = 0;
    for (const auto& word : words) {
        const int64_t cost = wordCost(word, ratio);
        // The check for an empty group lets a word that alone exceeds the limit form its own
        // piece; words are never cut inside.
        if (sum + cost > maxChunkCodes && !group.empty()) {
            pieces.push_back(trim(group));
            group.clear();
            sum = 0;
        }
        group += (group.empty() ? "" : " ") + word;
        sum += cost;
    }
    auto rest = trim(group);
    if (!rest.empty()) pieces.push_back(std::move(rest));
    if (pieces.size() >= 2) {
        const auto& last = pieces.back();
        const auto& before = pieces[pieces.size() - 2];
        const int64_t lastCodes = ceilCodes(ratio, text::characterCount(last));
        const int64_t beforeCodes = ceilCodes(ratio, text::characterCount(before));
        // Avoids a tiny leftover at the end. After 15 words of "wordy" (205 codes as text) a lone
        // sixteenth measures 12, and 217 fits, so the two are joined.
        if (lastCodes <= shortChunkCodes - 1 && lastCodes + beforeCodes <= maxChunkCodes) {
            // Built before pop_back(), because last and before refer to elements of pieces.
            auto joined = before + " " + last;
            pieces.pop_back();
            pieces.back() = std::move(joined);
        }
    }
    return pieces;
}

// Each stage runs only while some piece is still over the limit, and pieces already within it pass
// through untouched. Nothing is merged again, so a short clause stays a chunk of its own. A single
// word over the limit remains too long even after the last stage.
std::vector<MagpieTextChunk> refineChunk(std::string_view value, MagpieLanguage language) {
    const auto over = [&](const std::string& piece) { return estimate(piece, language) > maxChunkCodes; };
    const auto chunksOf = [&](const std::vector<std::string>& pieces) {
        std::vector<MagpieTextChunk> chunks;
        for (const auto& piece : pieces) chunks.push_back(makeChunk(piece, estimate(piece, language)));
        return chunks;
    };
    if (estimate(value, language) <= maxChunkCodes)
        return {makeChunk(std::string(value), estimate(value, language))};

    const auto clauses = splitClauses(value);
    if (std::none_of(clauses.begin(), clauses.end(), over)) return chunksOf(clauses);

    std::vector<std::string> pieces;
    for (const auto& clause : clauses) {
        if (!over(clause)) {
            pieces.push_back(clause);
            continue;
        }
        for (auto& piece : splitAtConjunction(clause)) pieces.push_back(std::move(piece));
    }
    if (std::none_of(pieces.begin(), pieces.end(), over)) return chunksOf(pieces);

    std::vector<std::string> words;
    for (const auto& piece : pieces) {
        if (!over(piece)) {
            words.push_back(piece);
            continue;
        }
        for (auto& part : splitByWords(piece, codesPerCharacter(language))) words.push_back(std::move(part));
    }
    return chunksOf(words);
}

std::vector<MagpieTextChunk> chunk(std::string_view value, MagpieLanguage language) {
    const auto trimmed = trim(value);
    if (trimmed.empty()) return {};
    const auto sentences = splitSentences(trimmed, language);
    if (sentences.empty()) return {};
    std::vector<MagpieTextChunk> chunks;
    for (const auto& merged : mergeSentences(sentences, language))
        for (auto& refined : refineChunk(merged, language)) chunks.push_back(std::move(refined));
    return chunks;
}

// Only the first sentence is measured against the budget; when it fits, the result equals that of
// chunk(), however long the later sentences are.
std::vector<MagpieTextChunk> chunkForStreaming(std::string_view value, MagpieLanguage language,
                                               int64_t firstChunkMaxCodes) {
    const auto trimmed = trim(value);
    if (trimmed.empty()) return {};
    const auto sentences = splitSentences(trimmed, language);
    if (sentences.empty()) return {};
    const auto& first = sentences.front();
    if (estimate(first, language) <= firstChunkMaxCodes) return chunk(trimmed, language);

    std::string head;
    std::string tail;
    bool cut = false;
    const auto clauses = splitClauses(first);
    if (clauses.size() >= 2) {
        int64_t sum = 0;
        for (std::size_t i = 0; i < clauses.size(); ++i) {
            const int64_t codes = estimate(clauses[i], language);
            // The test on i keeps the first clause in the head even if it alone exceeds the
            // budget, so the head is never empty.
            if (i > 0 && sum + codes > firstChunkMaxCodes) {
                head = join(clauses, 0, i);
                tail = join(clauses, i, clauses.size());
                cut = true;
                break;
            }
            sum += codes;
        }
    }
    // Also reached when there were several clauses but their sum stayed within the budget, since
    // that sum leaves out the joining spaces.
    if (!cut) {
        const auto words = splitWords(first);
        if (words.size() >= 2) {
            const double ratio = codesPerCharacter(language);
            int64_t sum = 0;
            for (std::size_t i = 0; i < words.size(); ++i) {
                const int64_t cost = wordCost(words[i], ratio);
                if (i > 0 && sum + cost > firstChunkMaxCodes) {
                    head = join(words, 0, i);
                    tail = join(words, i, words.size());
                    cut = true;
                    break;
                }
                sum += cost;
            }
        }
    }
    if (!cut || head.empty() || tail.empty()) return chunk(trimmed, language);

    // The pause is fixed at 80 ms, not taken from the last character, because the head may stop in
    // the middle of a clause.
    std::vector<MagpieTextChunk> chunks{{head, estimate(head, language), clausePauseMs}};
    // The tail is put back in front of the remaining sentences and segmented anew, so it can merge
    // with the next sentence if short or be refined if long.
    std::string rest = tail;
    for (std::size_t i = 1; i < sentences.size(); ++i) rest += " " + sentences[i];
    for (auto& next : chunk(rest, language)) chunks.push_back(std::move(next));
    return chunks;
}

} // namespace corvandeli::MagpieChunker
