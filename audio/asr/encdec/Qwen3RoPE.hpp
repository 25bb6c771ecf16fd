#pragma once

// Rotary position rows of the Qwen3 decoder, which takes them as inputs: for each position one
// cosine and one sine row of 128 values, the 64 frequencies in the first half and repeated in
// the second. The first 512 positions (the decoder's cache) are tabled at construction; rows
// beyond them are computed by the same single-precision formula, so a row never depends on
// where it came from. Immutable after construction; may be read from any thread.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace corvandeli {

class Qwen3RoPE {
public:
    Qwen3RoPE();

    [[nodiscard]] const std::vector<float>& invFreq() const noexcept { return invFreq_; }
    [[nodiscard]] int64_t headDim() const noexcept { return headDim_; }
    [[nodiscard]] const std::vector<float>& cosTable() const noexcept { return cosTable_; }
    [[nodiscard]] const std::vector<float>& sinTable() const noexcept { return sinTable_; }
    [[nodiscard]] int64_t maxPosition() const noexcept { return maxPosition_; }

    // The rows of positions start ... start + count - 1, flat (count x headDim each).
    [[nodiscard]] std::pair<std::vector<float>, std::vector<float>> cosSinRange(int64_t start,
                                                                                int64_t count) const;
    // One position's rows into caller memory of headDim floats each.
    void writeCosSin(int64_t position, std::span<float> cosDestination,
                     std::span<float> sinDestination) const;
    [[nodiscard]] std::pair<std::vector<float>, std::vector<float>> cosSin(int64_t position) const;

private:
    void computeRow(int64_t position, float* cosRow, float* sinRow) const noexcept;

    std::vector<float> invFreq_;
    int64_t headDim_;
    std::vector<float> cosTable_;
    std::vector<float> sinTable_;
    int64_t maxPosition_;
};

} // namespace corvandeli
