#pragma once

// Cuts one window's decoded tokens into timed segments and finds where the next window starts;
// optionally times every word from the decoder's alignment weights. Stateless: one instance may
// serve every window and thread.

#include "speech/config/DecodingOptions.hpp"
#include "speech/config/TranscriptionResult.hpp"
#include "speech/config/TranscriptionTimings.hpp"
#include "speech/stages/WhisperTokenizer.hpp"

#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velonskrit {

struct SeekResult {
    int64_t seek = 0; // sample position of the next window
    // Absent when the window was judged silent.
    std::optional<std::vector<TranscriptionSegment>> segments;
};

class SegmentSeeking {
public:
    virtual ~SegmentSeeking() = default;

    // Never throws. `decodingResult.tokenLogProbs` should hold one entry per token; missing
    // entries leave the segments' lists short.
    [[nodiscard]] virtual SeekResult findSeekPointAndSegments(const DecodingResult& decodingResult,
                                                              const DecodingOptions& options,
                                                              int64_t allSegmentsCount, int64_t currentSeek,
                                                              int64_t segmentSize, int64_t sampleRate,
                                                              int64_t timeToken, int64_t specialToken,
                                                              const WhisperTokenizer& tokenizer) const = 0;

    // The segments with their words timed. Throws WhisperError (segmentingFailed).
    [[nodiscard]] virtual std::optional<std::vector<TranscriptionSegment>>
    addWordTimestamps(const std::vector<TranscriptionSegment>& segments,
                      const platform::ml::MLMultiArray& alignmentWeights, const WhisperTokenizer& tokenizer,
                      int64_t seek, int64_t segmentSize, std::string_view prependPunctuations,
                      std::string_view appendPunctuations, float lastSpeechTimestamp,
                      const DecodingOptions& options, const TranscriptionTimings& timings) const = 0;
};

struct Alignment {
    std::vector<int64_t> textIndices;
    std::vector<int64_t> timeIndices;
    bool operator==(const Alignment&) const = default;
};

struct CostAndTrace {
    double cost = 0;
    int64_t trace = 0;
};

struct WordDurationConstraints {
    float median = 0;
    float max = 0;
};

class SegmentSeeker final : public SegmentSeeking {
public:
    SegmentSeeker() = default;

    [[nodiscard]] SeekResult findSeekPointAndSegments(const DecodingResult& decodingResult,
                                                      const DecodingOptions& options,
                                                      int64_t allSegmentsCount, int64_t currentSeek,
                                                      int64_t segmentSize, int64_t sampleRate,
                                                      int64_t timeToken, int64_t specialToken,
                                                      const WhisperTokenizer& tokenizer) const override;

    [[nodiscard]] std::optional<std::vector<TranscriptionSegment>>
    addWordTimestamps(const std::vector<TranscriptionSegment>& segments,
                      const platform::ml::MLMultiArray& alignmentWeights, const WhisperTokenizer& tokenizer,
                      int64_t seek, int64_t segmentSize, std::string_view prependPunctuations,
                      std::string_view appendPunctuations, float lastSpeechTimestamp,
                      const DecodingOptions& options, const TranscriptionTimings& timings) const override;

    // Word timings of the tokens over an [N tokens, M frames] matrix. Throws WhisperError
    // (segmentingFailed) for a matrix that is not two-dimensional.
    [[nodiscard]] std::vector<WordTiming> findAlignment(std::span<const int64_t> wordTokenIds,
                                                        const platform::ml::MLMultiArray& alignmentWeights,
                                                        std::span<const float> tokenLogProbs,
                                                        const WhisperTokenizer& tokenizer) const;
    // Throws WhisperError (segmentingFailed) "Invalid alignment matrix shape".
    [[nodiscard]] static Alignment dynamicTimeWarping(const platform::ml::MLMultiArray& matrix);
    // Ties go to the left move, then to the up move.
    [[nodiscard]] static CostAndTrace minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                      double matrixValue) noexcept;
    // `trace` is (rows) x (columns), row-major.
    [[nodiscard]] static Alignment backtrace(std::span<const int64_t> trace, int64_t rows, int64_t columns);
    [[nodiscard]] static WordDurationConstraints
    calculateWordDurationConstraints(std::span<const WordTiming> alignment);
    [[nodiscard]] static std::vector<WordTiming>
    truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment, float maxDuration);
    [[nodiscard]] static std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment,
                                                                   std::string_view prepended,
                                                                   std::string_view appended);
    [[nodiscard]] static std::vector<TranscriptionSegment>
    updateSegmentsWithWordTimings(const std::vector<TranscriptionSegment>& segments,
                                  const std::vector<WordTiming>& mergedAlignment, int64_t seek,
                                  float lastSpeechTimestamp, float constrainedMedianDuration,
                                  float maxDuration, const WhisperTokenizer& tokenizer);
};

} // namespace velonskrit
