#pragma once

// Decoding of CTC log-probabilities over a piece vocabulary into text: a prefix beam search that
// can weigh completed words with an ARPA bigram model (a piece beginning with "▁" opens a word),
// the greedy decoders, and the text rule they share (pieces joined, "▁" as a space, spaces and
// tabs trimmed). Pure functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/asr/ctc/ARPALanguageModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

// log(exp(a) + exp(b)) in single precision; -infinity stands for probability 0.
[[nodiscard]] float logAddExp(float a, float b) noexcept;

struct CtcBeam {
    std::vector<int64_t> prefix; // collapsed labels, no blanks
    float pBlank = 0.0F;
    float pNonBlank = 0.0F;
    float lmScore = 0.0F; // sum over completed words of weight x log-probability + bonus
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;

    [[nodiscard]] float totalAcoustic() const noexcept { return logAddExp(pBlank, pNonBlank); }
    [[nodiscard]] float total() const noexcept { return totalAcoustic() + lmScore; }
};

struct CtcBeamSearchOptions {
    const ARPALanguageModel* lm = nullptr;
    int64_t beamWidth = 10;
    float lmWeight = 0.0F;
    float wordBonus = 0.0F;
    int64_t blankId = 0;
    int64_t tokenCandidates = 10;
};

// Frames are used as they stand (no normalisation); V is the first frame's length.
[[nodiscard]] std::string ctcBeamSearch(std::span<const std::vector<float>> logProbs,
                                        const std::map<int64_t, std::string>& vocabulary,
                                        const CtcBeamSearchOptions& options);
// A contiguous float32 array [1, T, V]; other arrays throw ASRError (processingFailed).
[[nodiscard]] std::string ctcBeamSearch(const platform::ml::MLMultiArray& logProbs,
                                        const std::map<int64_t, std::string>& vocabulary,
                                        const CtcBeamSearchOptions& options);

[[nodiscard]] std::string ctcGreedyDecode(std::span<const std::vector<float>> logProbs,
                                          const std::map<int64_t, std::string>& vocabulary, int64_t blankId);
// Reads [0, t, v] with the array's strides; a frame of only -infinity or NaN gives id 0.
[[nodiscard]] std::string ctcGreedyDecode(const platform::ml::MLMultiArray& logProbs,
                                          const std::map<int64_t, std::string>& vocabulary, int64_t blankId);

[[nodiscard]] std::string decodeCtcTokenIds(std::span<const int64_t> ids,
                                            const std::map<int64_t, std::string>& vocabulary);

} // namespace corvandeli
