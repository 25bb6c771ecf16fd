// Word timings of SegmentSeeker: dynamic time warping over the decoder's alignment weights,
// word grouping, duration bounds, punctuation merging and segment adjustment.

#include "speech/stages/SegmentSeeker.hpp"

#include "speech/config/Constants.hpp"
#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"
#include "speech/core/Utilities.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {

namespace {

using platform::ml::MLMultiArray;

// The ideographic and fullwidth marks take several bytes each in UTF-8, so marks are compared as
// strings and not as single chars.
constexpr std::array<std::string_view, 6> kSentenceEndMarks{".", "\u3002", "!", "\uff01", "?", "\uff1f"};

// Matches the whole word only: "." counts, while " ." and "end." do not. It must therefore be
// asked before mergePunctuations joins marks to their words.
bool isSentenceEnd(std::string_view word) {
    return std::find(kSentenceEndMarks.begin(), kSentenceEndMarks.end(), word) != kSentenceEndMarks.end();
}

// The result is a view into text and must not outlive it. The npos check covers empty and blank
// input, where substr would throw for a start beyond the end.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A substring search, so a mark of several bytes is matched whole, and a run of marks matches only
// if set holds it in the same order. Without the first check an empty text would match every set,
// as find returns 0 for it.
bool foundWithin(std::string_view text, std::string_view set) {
    return !text.empty() && set.find(text) != std::string_view::npos;
}

float rounded2(float value) {
    return quorincore::roundToPlaces(value, 2);
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// The first `kept` values of rows 0..rows-1 of `weights` (runs of `frames` values) into a fresh
// [rows, kept] array; rows the weights do not reach stay zero.
MLMultiArray copyRows(const MLMultiArray& weights, int64_t rows, int64_t frames, int64_t kept) {
    MLMultiArray matrix({rows, kept}, weights.dataType());
    const auto size = static_cast<size_t>(platform::ml::elementSize(weights.dataType()));
    for (int64_t row = 0; row < rows; ++row) {
        // Source and target rows differ in length: with frames 1500 and kept 100, row 2 is read
        // from index 3000 and written from index 200.
        const int64_t from = row * frames;
        // Later rows would start further on still, so the first one past the end finishes the
        // copy. The min below covers a last row that is cut short.
        if (from >= weights.count()) break;
        const int64_t count = std::min(kept, weights.count() - from);
        // Raw bytes can be copied because matrix was created with the data type of weights.
        // Without contiguous storage, neighbouring indices need not be neighbours in memory, so
        // the values go over one by one.
        if (weights.isContiguous()) {
            std::memcpy(
                static_cast<std::byte*>(matrix.dataPointer()) + static_cast<size_t>(row * kept) * size,
                static_cast<const std::byte*>(weights.dataPointer()) + static_cast<size_t>(from) * size,
                static_cast<size_t>(count) * size);
        } else {
            for (int64_t i = 0; i < count; ++i) matrix.setValueAt(row * kept + i, weights.valueAt(from + i));
        }
    }
    return matrix;
}

} // namespace

// Subtracting x makes cells with a high weight cheap. Both comparisons are strict, so the diagonal
// or the upper cell wins only when it is smaller than both others, and every tie goes left: c0 =
// c1 = 0, c2 = 1 and x = 0.5 give {0.5, 2}. The codes 0, 1 and 2 are the steps that backtrace
// follows.
CostAndTrace SegmentSeeker::minCostAndTrace(double c0, double c1, double c2, double x) noexcept {
    if (c0 < c1 && c0 < c2) return {c0 - x, 0};
    if (c1 < c0 && c1 < c2) return {c1 - x, 1};
    return {c2 - x, 2};
}

// Walks from the last cell to the origin along the stored steps. Here rows and columns include the
// border of the cost table, so the matrix indices it records are one lower than i and j.
Alignment SegmentSeeker::backtrace(std::span<const int64_t> trace, int64_t rows, int64_t columns) {
    int64_t i = rows - 1;
    int64_t j = columns - 1;
    Alignment result;
    while (i > 0 || j > 0) {
        // Recorded before the move, so the last cell belongs to the path and the origin, which
        // stands for no token and no frame, does not.
        result.textIndices.push_back(i - 1);
        result.timeIndices.push_back(j - 1);
        const int64_t step = trace[static_cast<size_t>(i * columns + j)];
        if (step == 0) {
            --i;
            --j;
        } else if (step == 1) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(result.textIndices.begin(), result.textIndices.end());
    std::reverse(result.timeIndices.begin(), result.timeIndices.end());
    return result;
}

// Fills a table of n + 1 by m + 1 cells and traces it back into a path from the first token and
// frame to the last. For {{1, 0}, {0, 1}} the last cell is a three-way tie, so the walk goes left,
// then up, then diagonally: text {0, 1, 1}, time {0, 0, 1}.
Alignment SegmentSeeker::dynamicTimeWarping(const MLMultiArray& matrix) {
    if (matrix.shape().size() != 2) {
        throw WhisperError(WhisperError::Kind::segmentingFailed, "Invalid alignment matrix shape");
    }
    const int64_t n = matrix.shape()[0];
    const int64_t m = matrix.shape()[1];
    const std::vector<float> values = matrix.floatValues();
    const int64_t columns = m + 1;
    // Infinite borders around a zero origin make the path begin at the first token and frame: cell
    // (1, 1) is entered diagonally, the rest of row 1 from the left and the rest of column 1 from
    // above.
    std::vector<double> cost(static_cast<size_t>((n + 1) * columns), std::numeric_limits<double>::infinity());
    std::vector<int64_t> trace(cost.size(), -1);
    cost[0] = 0;
    for (int64_t j = 1; j <= m; ++j) trace[static_cast<size_t>(j)] = 2;
    // Needed when the matrix has no frames: backtrace then starts in column 0, where a leftover -1
    // would be read as a left move and take j below zero.
    for (int64_t i = 1; i <= n; ++i) trace[static_cast<size_t>(i * columns)] = 1;
    // Going row by row and left to right, the three neighbours a cell reads are already final.
    for (int64_t i = 1; i <= n; ++i) {
        for (int64_t j = 1; j <= m; ++j) {
            const auto at = [&](int64_t r, int64_t c) { return cost[static_cast<size_t>(r * columns + c)]; };
            const CostAndTrace best = minCostAndTrace(at(i - 1, j - 1), at(i - 1, j), at(i, j - 1),
                                                      values[static_cast<size_t>((i - 1) * m + (j - 1))]);
            cost[static_cast<size_t>(i * columns + j)] = best.cost;
            trace[static_cast<size_t>(i * columns + j)] = best.trace;
        }
    }
    return backtrace(trace, n + 1, columns);
}

// Turns the warping path into a start and an end for each token; a word then starts with its first
// token and ends with its last. Weight rows, log probabilities and tokens are matched by position
// alone, so the three must be in the same order.
std::vector<WordTiming> SegmentSeeker::findAlignment(std::span<const int64_t> wordTokenIds,
                                                     const MLMultiArray& alignmentWeights,
                                                     std::span<const float> tokenLogProbs,
                                                     const WhisperTokenizer& tokenizer) const {
    const Alignment alignment = dynamicTimeWarping(alignmentWeights);
    const WordTokens split = tokenizer.splitToWordTokens(wordTokenIds);
    if (split.words.size() < 2) return {};

    std::vector<float> jumps;
    // A change of text index marks the frame where the path enters the next token. Frames are 0.02
    // s apart, so frame 50 gives 1.0 s. The path moves down one row at a time, so jumps[k] is the
    // start of token k + 1.
    for (size_t p = 1; p < alignment.textIndices.size(); ++p) {
        if (alignment.textIndices[p] != alignment.textIndices[p - 1]) {
            jumps.push_back(static_cast<float>(alignment.timeIndices[p]) * 0.02f);
        }
    }
    // A token ends where the next one starts, and the last ends at the final frame of the path.
    // Jumps {0.4, 1.0} and final frame 80 give starts {0, 0.4, 1.0} and ends {0.4, 1.0, 1.6}.
    std::vector<float> starts{0.0f};
    starts.insert(starts.end(), jumps.begin(), jumps.end());
    std::vector<float> ends = jumps;
    const int64_t lastTime = alignment.timeIndices.empty() ? 1500 : alignment.timeIndices.back();
    ends.push_back(static_cast<float>(lastTime) * 0.02f);

    // Positions past the lists (weights or probabilities short of a token) take the last entry / 0.
    const auto entry = [](const std::vector<float>& list, size_t index) {
        return list.empty() ? 0.0f : list[std::min(index, list.size() - 1)];
    };
    std::vector<WordTiming> words;
    size_t t = 0;
    for (size_t w = 0; w < split.words.size(); ++w) {
        const size_t length = split.wordTokens[w].size();
        float sum = 0;
        // The exponential of the average log probability is the geometric mean of the token
        // probabilities. A position past the list adds 0, as if its probability were 1, but still
        // counts in length.
        for (size_t k = t; k < t + length; ++k) sum += k < tokenLogProbs.size() ? tokenLogProbs[k] : 0.0f;
        words.push_back(WordTiming{.word = split.words[w],
                                   .tokens = split.wordTokens[w],
                                   .start = entry(starts, t),
                                   .end = entry(ends, t + length - 1),
                                   .probability = std::exp(sum / static_cast<float>(length))});
        // The words hold their tokens in input order, so t is again the index of the next word's
        // first token.
        t += length;
    }
    return words;
}

// Words of no duration are left out, or they would pull the median towards zero. With an even
// count the upper middle value is taken: {0.2, 0.4} gives 0.4. The cap of 0.7 s limits the maximum
// to 1.4 s, and without positive durations both bounds are 0.
WordDurationConstraints
SegmentSeeker::calculateWordDurationConstraints(std::span<const WordTiming> alignment) {
    std::vector<float> durations;
    for (const auto& word : alignment) {
        const float duration = word.end - word.start;
        if (duration > 0) durations.push_back(duration);
    }
    std::sort(durations.begin(), durations.end());
    float median = durations.empty() ? 0.0f : durations[durations.size() / 2];
    median = std::min(median, 0.7f);
    return {median, 2 * median};
}

std::vector<WordTiming>
SegmentSeeker::truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment, float maxDuration) {
    // Starts at 1 because the test below looks at the word before. The first word is left as it is
    // here; updateSegmentsWithWordTimings may still shorten it.
    for (size_t i = 1; i < alignment.size(); ++i) {
        auto& word = alignment[i];
        if (word.end - word.start <= maxDuration) continue;
        // A long mark keeps its start and a long word after a mark keeps its end, so the time cut
        // away lies in the pause between sentences. With a maximum of 0.8, a mark from 0.3 to 3.3
        // ends at 1.1, and a word from 3.3 to 6.3 starts at 5.5.
        if (isSentenceEnd(word.word)) {
            word.end = word.start + maxDuration;
        } else if (isSentenceEnd(alignment[i - 1].word)) {
            word.start = word.end - maxDuration;
        }
    }
    return alignment;
}

// Works in three passes: opening marks join the word after them, closing marks join the word
// before them, and words that are still nothing but punctuation are dropped. The first pass must
// come first, since the second reads its result.
std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& alignment,
                                                         std::string_view prepended,
                                                         std::string_view appended) {
    if (alignment.empty()) return {};
    std::vector<WordTiming> leading;
    if (!foundWithin(trimmed(alignment[0].word), prepended)) leading.push_back(alignment[0]);
    for (size_t i = 1; i < alignment.size(); ++i) {
        const auto& word = alignment[i];
        const auto& previous = alignment[i - 1];
        // The whitespace in front tells an opening mark from a closing one where the same
        // character can be both, such as a straight quote.
        const bool attaches = !previous.word.empty() &&
                              (previous.word[0] == ' ' || previous.word[0] == '\t') &&
                              foundWithin(trimmed(previous.word), prepended);
        if (!attaches) {
            leading.push_back(word);
            continue;
        }
        // Since previous was either pushed or joined to the last entry, leading.back() holds it
        // together with marks joined earlier. The list is empty only at i = 1, when the first word
        // was an opening mark and was held back.
        WordTiming joined = leading.empty() ? previous : leading.back();
        joined.word += word.word;
        joined.tokens.insert(joined.tokens.end(), word.tokens.begin(), word.tokens.end());
        // Times and probability come from the word, not the mark: " (" at 0 to 1 and "word" at 1
        // to 2 become " (word" at 1 to 2, with the tokens of both.
        joined.start = word.start;
        joined.end = word.end;
        joined.probability = word.probability;
        if (leading.empty()) {
            leading.push_back(std::move(joined));
        } else {
            leading.back() = std::move(joined);
        }
    }
    if (leading.empty()) return {};

    std::vector<WordTiming> trailing{leading[0]};
    for (size_t i = 1; i < leading.size(); ++i) {
        const auto& word = leading[i];
        // Compares with the neighbour in leading, not with the merged word, so "," and "." in a
        // row both end up on the word before them. That word keeps its own times and probability.
        const auto& previous = leading[i - 1];
        const bool previousEndsWithSpace = !previous.word.empty() && previous.word.back() == ' ';
        if (!previousEndsWithSpace && foundWithin(trimmed(word.word), appended)) {
            auto& last = trailing.back();
            last.word += word.word;
            last.tokens.insert(last.tokens.end(), word.tokens.begin(), word.tokens.end());
        } else {
            trailing.push_back(word);
        }
    }
    std::vector<WordTiming> result;
    for (auto& word : trailing) {
        if (!word.word.empty() && !foundWithin(word.word, appended) && !foundWithin(word.word, prepended)) {
            result.push_back(std::move(word));
        }
    }
    return result;
}

// Deals the merged words out to the segments in order, by counting text tokens, then reconciles
// the edges of each segment with its first and last word. The cursor w and lastSpeech run on from
// segment to segment, so the segments must come in the order in which their tokens were aligned.
std::vector<TranscriptionSegment>
SegmentSeeker::updateSegmentsWithWordTimings(const std::vector<TranscriptionSegment>& segments,
                                             const std::vector<WordTiming>& mergedAlignment, int64_t seek,
                                             float lastSpeechTimestamp, float median, float maxDuration,
                                             const WhisperTokenizer& tokenizer) {
    const int64_t special = tokenizer.specialTokens().specialTokenBegin;
    // Word timings count from the start of the window, segment times from the start of the audio;
    // a seek of 480,000 samples shifts the words by 30 s.
    const float offset = static_cast<float>(seek) / kSpeechSampleRate;
    float lastSpeech = lastSpeechTimestamp;
    size_t w = 0;
    std::vector<TranscriptionSegment> output;
    for (const auto& input : segments) {
        TranscriptionSegment segment = input;
        const auto textCount = std::count_if(segment.tokens.begin(), segment.tokens.end(),
                                             [&](int64_t t) { return t < special; });
        std::vector<WordTiming> words;
        int64_t saved = 0;
        // A word is taken whole even if it carries saved past textCount, so it is never divided
        // between two segments.
        while (w < mergedAlignment.size() && saved < textCount) {
            const WordTiming& timing = mergedAlignment[w++];
            std::vector<int64_t> textTokens;
            for (const int64_t token : timing.tokens) {
                if (token < special) textTokens.push_back(token);
            }
            // Words of special tokens alone, such as timestamps, are consumed without counting
            // towards the segment's text.
            if (textTokens.empty()) continue;
            const bool hasSpecial = textTokens.size() != timing.tokens.size();
            std::string text = hasSpecial ? tokenizer.decode(textTokens) : timing.word;
            float start = rounded2(offset + timing.start);
            const float end = rounded2(offset + timing.end);
            // A very short word is stretched back into the gap before it, by at most half a median
            // and never past the previous end. With median 0.4, a word from 1.00 to 1.05 after an
            // end at 0.90 starts at 0.90.
            if (end - start < median / 4) {
                std::optional<float> previousEnd;
                if (!words.empty()) {
                    previousEnd = words.back().end;
                } else if (!output.empty()) {
                    previousEnd = output.back().end;
                }
                if (previousEnd && *previousEnd < start) {
                    start = rounded2(start - std::min(median / 2, start - *previousEnd));
                }
            }
            saved += std::ssize(textTokens);
            words.push_back(WordTiming{.word = std::move(text),
                                       .tokens = std::move(textTokens),
                                       .start = start,
                                       .end = end,
                                       .probability = rounded2(timing.probability)});
        }
        if (!words.empty()) {
            WordTiming& first = words.front();
            // Applies to a first word that ends more than four medians after the last speech and
            // is too long, alone or with the second word: its early start is then probably part of
            // the pause.
            if (first.end - lastSpeech > 4 * median &&
                (first.end - first.start > maxDuration ||
                 (words.size() > 1 && words[1].end - first.start > 2 * maxDuration))) {
                if (words.size() > 1 && words[1].end - words[1].start > maxDuration) {
                    // The halved end wins only near time zero: an end of 2.0 with maximum 1.4
                    // gives 1.0, while an end of 10 gives 8.6. Both words meet at the boundary,
                    // and first.end must be set before first.start is derived from it.
                    const float boundary = std::max(words[1].end / 2, words[1].end - maxDuration);
                    first.end = boundary;
                    words[1].start = boundary;
                }
                first.start = std::max(lastSpeech, first.end - maxDuration);
            }
            // If the word begins over half a second before the segment, the segment keeps its
            // start and the word is shortened; otherwise the segment takes over the word's start.
            // The end is handled the same way below, with the directions reversed.
            if (segment.start < first.end && segment.start - 0.5f > first.start) {
                first.start = std::max(0.0f, std::min(first.end - median, segment.start));
            } else {
                segment.start = first.start;
            }
            WordTiming& last = words.back();
            if (segment.end > last.start && segment.end + 0.5f < last.end) {
                last.end = std::max(last.start + median, segment.end);
            } else {
                segment.end = last.end;
            }
            lastSpeech = segment.end;
        }
        segment.words = std::move(words);
        output.push_back(std::move(segment));
    }
    return output;
}

std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const MLMultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, int64_t seek, int64_t segmentSize,
    std::string_view prependPunctuations, std::string_view appendPunctuations, float lastSpeechTimestamp,
    const DecodingOptions& /*options*/, const TranscriptionTimings& /*timings*/) const {
    // Special tokens are kept in the list, because each token takes the weight row at its own
    // position; dropping one would shift the words after it.
    std::vector<int64_t> tokens;
    std::vector<float> logProbs;
    for (const auto& segment : segments) {
        for (size_t i = 0; i < segment.tokens.size(); ++i) {
            const int64_t token = segment.tokens[i];
            tokens.push_back(token);
            if (i < segment.tokenLogProbs.size()) {
                const auto found = segment.tokenLogProbs[i].find(token);
                if (found != segment.tokenLogProbs[i].end()) logProbs.push_back(found->second);
            }
        }
    }
    // Must precede the call to back(), which is undefined on an empty shape.
    if (alignmentWeights.shape().empty()) {
        throw WhisperError(WhisperError::Kind::segmentingFailed, "Invalid shape in alignmentWeights");
    }
    // The last dimension counts the frames. A segmentSize of 32,000 samples with 1,500 frames in a
    // window of 480,000 samples keeps 100 of them. Multiplying before dividing avoids losing the
    // fraction, and the clamp leaves at least one frame for very short audio.
    const int64_t frames = alignmentWeights.shape().back();
    // The decoder attends over the whole window, the silence padded after its audio included:
    // words are aligned to the frames of the audio alone, or they land in the padding.
    const int64_t audioFrames =
        frames > 0 ? std::clamp<int64_t>(segmentSize * frames / Constants::defaultWindowSamples, 1, frames)
                   : 0;
    const MLMultiArray matrix = copyRows(alignmentWeights, std::ssize(tokens), frames, audioFrames);
    quorincore::Logging::debug({"Alignment weights shape: ", shapeText(matrix.shape())}, "");

    auto alignment = findAlignment(tokens, matrix, logProbs, tokenizer);
    // The bounds are taken from the raw alignment, before words are cut or merged. Cutting comes
    // before merging because it looks for sentence marks that still stand alone.
    const auto constraints = calculateWordDurationConstraints(alignment);
    alignment = truncateLongWordsAtSentenceBoundaries(std::move(alignment), constraints.max);
    if (!alignment.empty()) alignment = mergePunctuations(alignment, prependPunctuations, appendPunctuations);
    return updateSegmentsWithWordTimings(segments, alignment, seek, lastSpeechTimestamp, constraints.median,
                                         constraints.max, tokenizer);
}

} // namespace velonskrit
