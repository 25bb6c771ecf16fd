/*
 * Turns the tokens decoded for one audio window into timed segments and the sample position where
 * the next window starts. A window that looks silent is skipped first, without segments. Otherwise
 * the tokens are cut wherever two timestamp tokens stand side by side, and each slice takes its
 * times from its own timestamps. The last three tokens then decide whether the next window starts
 * at a timestamp or after the full window. No state is kept between calls.
 */
#include "speech/stages/SegmentSeeker.hpp"

#include <algorithm>

namespace velonskrit {

namespace {

// Ids from specialTokenBegin upwards are dropped before decoding when special tokens are to be
// skipped; the segment's own token list is not touched.
std::string textOf(std::span<const int64_t> tokens, bool skipSpecialTokens,
                   const WhisperTokenizer& tokenizer) {
    if (!skipSpecialTokens) return tokenizer.decode(tokens);
    std::vector<int64_t> text;
    const int64_t special = tokenizer.specialTokens().specialTokenBegin;
    for (const int64_t token : tokens) {
        if (token < special) text.push_back(token);
    }
    return tokenizer.decode(text);
}

// Clamping start first and then end to [start, size] keeps the range valid for a short list: with
// 3 entries, 2..5 gives one entry and 4..6 gives none.
std::vector<TokenLogProbs> logProbSlice(const std::vector<TokenLogProbs>& all, int64_t start, int64_t end) {
    const int64_t size = std::ssize(all);
    start = std::clamp<int64_t>(start, 0, size);
    end = std::clamp<int64_t>(end, start, size);
    return {all.begin() + start, all.begin() + end};
}

} // namespace

SeekResult SegmentSeeker::findSeekPointAndSegments(const DecodingResult& result,
                                                   const DecodingOptions& options, int64_t allSegmentsCount,
                                                   int64_t currentSeek, int64_t segmentSize,
                                                   int64_t sampleRate, int64_t timeToken,
                                                   int64_t /*specialToken*/,
                                                   const WhisperTokenizer& tokenizer) const {
    // Silence needs a no-speech probability above its threshold and no confident decoding. With no
    // logProbThreshold set, confident stays false and the first test decides alone.
    if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold) {
        const bool confident = options.logProbThreshold && result.avgLogProb > *options.logProbThreshold;
        if (!confident) return {currentSeek + segmentSize, std::nullopt};
    }

    const auto& tokens = result.tokens;
    const int64_t n = std::ssize(tokens);
    const auto isTimestamp = [&](int64_t i) { return tokens[static_cast<size_t>(i)] >= timeToken; };
    const bool singleTimestampEnding =
        n >= 3 && !isTimestamp(n - 3) && isTimestamp(n - 2) && !isTimestamp(n - 1);
    const bool noTimestampEnding =
        n >= 3 && !isTimestamp(n - 3) && !isTimestamp(n - 2) && !isTimestamp(n - 1);
    const float offset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);
    // The window is padded with silence after its audio, and a timestamp read there is no time of
    // the audio: segments end with the window's samples at the latest.
    const float audioEnd = offset + static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
    const auto timeOf = [&](int64_t token) { return static_cast<float>(token - timeToken) * 0.02f; };
    const auto timeAt = [&](int64_t token) { return std::min(offset + timeOf(token), audioEnd); };
    const auto makeSegment = [&](int64_t id, float start, float end, std::span<const int64_t> sliceTokens,
                                 int64_t from, int64_t to) {
        return TranscriptionSegment{.id = id,
                                    .seek = currentSeek,
                                    .start = start,
                                    .end = end,
                                    .text = textOf(sliceTokens, options.skipSpecialTokens, tokenizer),
                                    .tokens = {sliceTokens.begin(), sliceTokens.end()},
                                    .tokenLogProbs = logProbSlice(result.tokenLogProbs, from, to),
                                    .temperature = result.temperature,
                                    .avgLogprob = result.avgLogProb,
                                    .compressionRatio = result.compressionRatio,
                                    .noSpeechProb = result.noSpeechProb,
                                    .words = std::nullopt};
    };

    // Holds exclusive end indices. Of two adjacent timestamps the first closes a slice and the
    // second opens the next, so timestamps at 3 and 4 give the end 4.
    std::vector<int64_t> sliceEnds;
    for (int64_t i = 1; i < n; ++i) {
        if (isTimestamp(i - 1) && isTimestamp(i)) sliceEnds.push_back(i);
    }

    std::vector<TranscriptionSegment> segments;
    if (sliceEnds.empty()) {
        // The comparison is strict because a lone zero timestamp would end the segment where it
        // starts; without a later one the segment runs to audioEnd.
        const auto last =
            std::find_if(tokens.rbegin(), tokens.rend(), [&](int64_t t) { return t > timeToken; });
        const float end = last != tokens.rend() ? timeAt(*last) : audioEnd;
        segments.push_back(makeSegment(allSegmentsCount, offset, end, tokens, 0, n));
        return {currentSeek + segmentSize, std::move(segments)};
    }

    if (singleTimestampEnding) {
        // The end lies just past the closing timestamp and leaves out the token after it: 8 tokens
        // with that timestamp at 6 give 7. singleTimestampEnding guarantees that the search stops.
        int64_t lastTimestamp = n - 1;
        while (!isTimestamp(lastTimestamp)) --lastTimestamp;
        sliceEnds.push_back(lastTimestamp + 1);
    } else if (noTimestampEnding) {
        sliceEnds.push_back(n);
    }

    int64_t start = 0;
    for (size_t k = 0; k < sliceEnds.size(); ++k) {
        const int64_t end = sliceEnds[k];
        const std::span<const int64_t> slice(tokens.data() + start, static_cast<size_t>(end - start));
        int64_t first = -1;
        int64_t lastStamp = -1;
        for (const int64_t token : slice) {
            if (token < timeToken) continue;
            if (first < 0) first = token;
            lastStamp = token;
        }
        // A slice with one timestamp starts and ends at the same time; one with none gets the
        // window's offset for both.
        const float segmentStart = first < 0 ? offset : timeAt(first);
        const float segmentEnd = lastStamp < 0 ? offset : timeAt(lastStamp);
        segments.push_back(makeSegment(allSegmentsCount + static_cast<int64_t>(k), segmentStart, segmentEnd,
                                       slice, start, end));
        start = end;
    }

    int64_t nextSeek = currentSeek + segmentSize;
    if (!noTimestampEnding) {
        // In the single-timestamp case the last end is one past the closing timestamp; otherwise
        // it is the index of the last pair's second timestamp. Tokens from there on are in no
        // segment, and the next window starts at that timestamp.
        const int64_t position = singleTimestampEnding ? sliceEnds.back() - 1 : sliceEnds.back();
        const int64_t token = tokens[static_cast<size_t>(position)];
        const float advance = timeOf(token) * static_cast<float>(sampleRate);
        nextSeek = currentSeek + static_cast<int64_t>(advance);
    }
    return {std::max(nextSeek, currentSeek), std::move(segments)};
}

} // namespace velonskrit
