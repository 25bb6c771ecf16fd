// Segment planning of the Kokoro chunker: sentences, short ones merged, long ones cut at clause
// punctuation; what still does not fit is left to the chunk builder.

#include <algorithm>
#include <array>

#include "audio/tts/kokoro/KokoroChunker.hpp"
#include "audio/tts/kokoro/TtsConstants.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Lines.hpp"
#include "platform/text/TextSegmentation.hpp"

namespace corvandeli::KokoroChunker {

namespace {

namespace text = platform::text;

std::string trimmed(std::string_view s) {
    return text::trimmingCharacters(s, text::CharacterSet::whitespacesAndNewlines());
}

// Offsets are bytes with 0 <= begin <= end. A begin past the end of s makes substr throw, and a
// negative length would turn into a huge unsigned one. The view points into s and must not outlive
// it.
std::string_view slice(std::string_view s, int64_t begin, int64_t end) {
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

int64_t estimate(std::string_view s, const PhonemizerInputs& inputs, int64_t target) {
    return estimateTokenCount(s, inputs, target);
}

// Greedy and in text order: sentences gather in buffer while the joined text stays within the
// threshold. With a threshold of 50, sentences of about 20, 25 and 30 tokens become two segments,
// as the third would take the first pair past 50.
std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, int64_t target,
                                             const PhonemizerInputs& inputs) {
    const int64_t threshold = std::min(target, TtsConstants::maxTokensPerChunk);
    std::vector<std::string> segments;
    std::string buffer;
    bool merged = false;
    auto close = [&] {
        std::string t = trimmed(buffer);
        if (!t.empty()) segments.push_back(std::move(t));
        buffer.clear();
    };
    for (const auto& sentence : sentences) {
        const int64_t n = estimate(sentence, inputs, target);
        if (n > threshold) {
            // The buffer has to go out first, or the long sentence would overtake the shorter ones
            // before it.
            close();
            segments.push_back(sentence);
        } else if (buffer.empty()) {
            buffer = sentence;
        } else {
            std::string candidate = joinSegmentText(buffer, sentence);
            if (estimate(candidate, inputs, target) > threshold) {
                close();
                buffer = sentence;
            } else {
                buffer = std::move(candidate);
                merged = true;
            }
        }
    }
    close();
    if (merged)
        logger().debug("Merged short sentences into " + std::to_string(segments.size()) +
                       " segments (threshold=" + std::to_string(threshold) + " tokens)");
    return segments.empty() ? sentences : segments;
}

// The limit here is the full target, which may be above the merge threshold, so a sentence the
// merge kept apart as long can still pass unchanged. Longer segments are cut into clauses, which
// are gathered greedily up to the target.
std::vector<std::string> refineOversizedSegments(const std::vector<std::string>& segments, int64_t target,
                                                 const PhonemizerInputs& inputs) {
    std::vector<std::string> result;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& segment = segments[i];
        if (estimate(segment, inputs, target) <= target) {
            result.push_back(segment);
            continue;
        }
        std::vector<std::string> pieces;
        std::string current;
        bool gaveUp = false;
        for (const auto& rawClause : splitClauses(segment)) {
            const std::string clause = trimmed(rawClause);
            if (clause.empty()) continue;
            std::string candidate = current.empty() ? clause : joinSegmentText(current, clause);
            if (estimate(candidate, inputs, target) <= target) {
                current = std::move(candidate);
            } else if (!trimmed(current).empty()) {
                pieces.push_back(trimmed(current));
                current = clause;
                if (estimate(clause, inputs, target) > target) {
                    // A later clause that is too long by itself drops the pieces found so far. The
                    // segment then goes out whole, so no text is lost or repeated.
                    gaveUp = true;
                    break;
                }
            } else {
                // Nothing is gathered yet, so this clause is over the target by itself. It is held
                // in current and treated like other gathered text.
                current = std::move(candidate);
            }
        }
        if (!gaveUp && !trimmed(current).empty()) pieces.push_back(trimmed(current));
        if (gaveUp || pieces.empty()) {
            logger().warning("segmentsByPeriodsSplit[" + std::to_string(i) +
                             "]: no punctuation-based split within capacity; deferring to chunk builder");
            result.push_back(segment);
        } else {
            result.insert(result.end(), pieces.begin(), pieces.end());
        }
    }
    return result;
}

} // namespace

// Compares one whole character, which may be several bytes in UTF-8, with the marks that take no
// space before them. Of the curly quotes only the closing ones are listed, so an opening one keeps
// its space.
bool isAttachedPunctuation(std::string_view character) {
    static constexpr std::array<std::string_view, 16> attached = {
        ",",      ";", ":",  "!", "?", ".", "\u2026", "\u2014",
        "\u2013", "'", "\"", ")", "]", "}", "\u201D", "\u2019"};
    return std::find(attached.begin(), attached.end(), character) != attached.end();
}

std::string collapseLineBreaks(std::string_view s) {
    if (!text::containsAnyScalar(s, text::CharacterSet::newlines())) return std::string(s);
    std::string out;
    for (const auto& piece : text::componentsSeparatedByNewlines(s)) {
        // Blank lines give empty pieces; skipping them joins two paragraphs with one space instead
        // of several.
        if (piece.empty()) continue;
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

std::vector<std::string> splitSentences(std::string_view s) {
    const std::string language = text::dominantLanguage(s).value_or("en");
    std::vector<std::string> sentences;
    for (const auto& range : text::sentenceRanges(s, language)) {
        std::string sentence = trimmed(slice(s, range.offset, range.end()));
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
    }
    // Text without any sentence comes back whole and untrimmed, so the list is never empty but may
    // hold a blank string, which planSegments filters out.
    if (sentences.empty()) sentences.emplace_back(s);
    return sentences;
}

// Each cut falls after the punctuation, so "red, blue; green" gives "red,", "blue;" and "green".
// Offsets are bytes, and cursor marks where the next clause starts. Only empty input gives an
// empty list.
std::vector<std::string> splitClauses(std::string_view s) {
    std::vector<std::string> clauses;
    if (s.empty()) return clauses;
    static constexpr std::array<std::string_view, 3> separators = {": ", "; ", ", "};
    int64_t cursor = 0;
    for (const auto& token : text::punctuationTokenRanges(s)) {
        const std::string_view t = slice(s, token.offset, token.end());
        if (t.find_first_of(",;:") == std::string_view::npos) continue;
        int64_t cut = token.end();
        // A token inside a separator already passed over stays with the clause before it.
        if (cut <= cursor) continue;
        // At most one separator directly behind the token is taken along. If "," and ";" in "one,;
        // two" are separate tokens, the first cut moves from 4 to 6, and the second token, ending
        // at 5, is skipped.
        for (const auto separator : separators)
            if (s.substr(static_cast<std::size_t>(cut)).starts_with(separator)) {
                cut += static_cast<int64_t>(separator.size());
                break;
            }
        std::string clause = trimmed(slice(s, cursor, cut));
        if (!clause.empty()) clauses.push_back(std::move(clause));
        cursor = cut;
    }
    if (cursor < static_cast<int64_t>(s.size())) {
        std::string rest = trimmed(slice(s, cursor, static_cast<int64_t>(s.size())));
        if (!rest.empty()) clauses.push_back(std::move(rest));
    }
    if (clauses.empty()) clauses.emplace_back(s);
    return clauses;
}

// Only second is trimmed. "Hi" and " there" give "Hi there", while "Hi" and ", you" give "Hi,
// you". A blank second returns first as it is.
std::string joinSegmentText(std::string_view first, std::string_view second) {
    const std::string tail = trimmed(second);
    if (tail.empty()) return std::string(first);
    if (first.empty()) return tail;
    const auto head = text::characterAt(tail, 0);
    if (head && isAttachedPunctuation(*head)) return std::string(first) + tail;
    return std::string(first) + " " + tail;
}

// Line breaks go first so that a sentence wrapped over two lines can be seen as one. Merged
// segments stay within the target, so the cutting step works on sentences that were long from the
// start. Blank text gives no segments.
std::vector<std::string> planSegments(std::string_view s, int64_t target, const PhonemizerInputs& inputs) {
    std::vector<std::string> sentences;
    for (auto& sentence : splitSentences(collapseLineBreaks(s))) {
        std::string t = trimmed(sentence);
        if (!t.empty()) sentences.push_back(std::move(t));
    }
    if (sentences.empty()) return {};
    return refineOversizedSegments(mergeShortSentences(sentences, target, inputs), target, inputs);
}

} // namespace corvandeli::KokoroChunker
