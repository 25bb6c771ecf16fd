#pragma once

// CTC log-probabilities of audio and keyword scoring on them.
//
// The model front: one window of up to 15 s runs through the CTC model pair (the input always has
// the full window size; frames beyond the real audio are cut off afterwards); longer audio goes in
// windows of 15 s every 13 s whose 2 s of overlapping frames are averaged. Each frame is the
// log-softmax of the CTC head's values; the blank is the last entry.
//
// Keyword scoring aligns a term's tokens with the frames: each token takes one frame, frames
// increase strictly from token to token, every other frame costs nothing, and a wildcard (-1)
// takes one frame at no cost. The score is the best sum of the matched log-probabilities divided
// by the number of tokens that are not wildcards. A match starts at the frame of its first token
// and ends one frame after its last token. The best alignment's score never falls as frames are
// added, so a term gives at most one match over the frames searched.

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "audio/asr/ctc/CtcModels.hpp"
#include "audio/asr/ctc/CustomVocabulary.hpp"
#include "audio/foundation/common/ASRConstants.hpp"

namespace corvandeli {

// Frames of natural-log probabilities, one value per CTC vocabulary entry.
using CtcLogProbs = std::vector<std::vector<float>>;

class CtcKeywordSpotter {
public:
    static constexpr int64_t sampleRate = ASRConstants::sampleRate;
    static constexpr int64_t maxModelSamples = 240000;
    static constexpr int64_t chunkOverlapSamples = 32000;

    struct CtcLogProbResult {
        CtcLogProbs logProbs;
        double frameDuration = 0.0; // seconds
        int64_t totalFrames = 0;
        int64_t audioSamplesUsed = 0;
    };

    // The alignment tables, (frames + 1) rows by (tokens + 1) columns, row-major.
    struct AlignmentTables {
        int64_t rows = 0, columns = 0;
        std::vector<float> scores;
        std::vector<int64_t> matchStartFrames; // frame of the first token's match
        std::vector<int64_t> matchEndFrames;   // one after the frame of the last token's match
        [[nodiscard]] std::size_t at(int64_t t, int64_t j) const noexcept {
            return static_cast<std::size_t>(t * columns + j);
        }
    };

    struct KeywordMatch {
        float score = 0.0F;
        int64_t startFrame = 0;
        int64_t endFrame = 0;
        bool operator==(const KeywordMatch&) const = default;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0.0F;
        int64_t totalFrames = 0;
        int64_t startFrame = 0, endFrame = 0;
        double startTime = 0.0, endTime = 0.0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections; // vocabulary order
        CtcLogProbs logProbs;
        double frameDuration = 0.0;
        int64_t totalFrames = 0;
    };

    CtcKeywordSpotter(CtcModels models, int64_t blankId);

    [[nodiscard]] int64_t blankId() const noexcept { return blankId_; }

    // One window. Throws ASRError (processingFailed) and the model runtime's errors.
    [[nodiscard]] CtcLogProbResult computeWindowLogProbs(std::span<const float> samples,
                                                         std::stop_token stop = {}) const;
    // Any length, window by window; the first failing window ends the call.
    [[nodiscard]] CtcLogProbResult computeLogProbs(std::span<const float> samples,
                                                   std::stop_token stop = {}) const;

    [[nodiscard]] static CtcLogProbs applyLogSoftmax(const CtcLogProbs& rawLogits, int64_t blankId,
                                                     float temperature, float blankBias);

    // Requires at least one frame and one token.
    [[nodiscard]] static AlignmentTables keywordAlignment(std::span<const std::vector<float>> logProbs,
                                                          std::span<const int64_t> tokenIds);
    // The best match inside frames [windowStartFrame, windowEndFrame): score -infinity at the
    // window's start when the tokens do not fit.
    [[nodiscard]] static KeywordMatch bestKeywordMatch(std::span<const std::vector<float>> logProbs,
                                                       std::span<const int64_t> tokenIds,
                                                       int64_t windowStartFrame, int64_t windowEndFrame);
    [[nodiscard]] static std::vector<KeywordMatch>
    findKeywordMatches(std::span<const std::vector<float>> logProbs, std::span<const int64_t> tokenIds,
                       bool mergeOverlapping, float threshold);
    [[nodiscard]] static int64_t scoredTokenCount(std::span<const int64_t> tokenIds) noexcept;

    // Audio to detections: no samples runs no model. Throws what the computation throws.
    [[nodiscard]] SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> samples,
                                                              const CustomVocabularyContext& vocabulary,
                                                              std::optional<float> minScore,
                                                              std::stop_token stop = {}) const;
    // Without a minimum score the bar is -15; with one, each token beyond the third lowers it by 1.
    [[nodiscard]] static SpotKeywordsResult
    spotKeywordsFromLogProbs(CtcLogProbs logProbs, double frameDuration,
                             const CustomVocabularyContext& vocabulary, std::optional<float> minScore);

private:
    CtcModels models_;
    int64_t blankId_;
    float temperature_ = 1.0F;
    float blankBias_ = 0.0F;
};

} // namespace corvandeli
