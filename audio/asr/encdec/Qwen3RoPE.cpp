/*
 * Produces the cosine and sine rows that encode a token's position for the decoder. The
 * constructor derives the frequencies and tables the early positions through computeRow; lookups
 * copy from the tables, or call computeRow for later positions. Both routes share that one
 * function, so their values agree.
 */
#include "audio/asr/encdec/Qwen3RoPE.hpp"

#include "audio/asr/encdec/Qwen3AsrConfig.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace corvandeli {

Qwen3RoPE::Qwen3RoPE() : headDim_(Qwen3AsrConfig::headDim), maxPosition_(Qwen3AsrConfig::cacheCapacity) {
    const int64_t half = headDim_ / 2;
    const auto theta = static_cast<float>(Qwen3AsrConfig::ropeTheta);
    const float inverseDim = 1.0f / static_cast<float>(headDim_);
    invFreq_.resize(static_cast<size_t>(half));
    // Must be complete before the tables are filled, because computeRow reads it. Entry 0 is 1,
    // and with 128 dimensions entry 32 is 1 / sqrt(theta).
    for (int64_t i = 0; i < half; ++i)
        invFreq_[static_cast<size_t>(i)] = 1.0f / std::pow(theta, static_cast<float>(2 * i) * inverseDim);
    cosTable_.assign(static_cast<size_t>(maxPosition_ * headDim_), 0.0f);
    sinTable_.assign(static_cast<size_t>(maxPosition_ * headDim_), 0.0f);
    for (int64_t p = 0; p < maxPosition_; ++p)
        computeRow(p, cosTable_.data() + p * headDim_, sinTable_.data() + p * headDim_);
}

// Position 0 gives cosines of 1 and sines of 0. At position 1, columns 0 and 64 both hold cos(1).
// Each pointer needs room for headDim_ floats.
void Qwen3RoPE::computeRow(int64_t position, float* cosRow, float* sinRow) const noexcept {
    const int64_t half = headDim_ / 2;
    const auto p = static_cast<float>(position);
    for (int64_t j = 0; j < half; ++j) {
        const float angle = invFreq_[static_cast<size_t>(j)] * p;
        const float c = std::cos(angle);
        const float s = std::sin(angle);
        cosRow[j] = c;
        cosRow[j + half] = c;
        sinRow[j] = s;
        sinRow[j + half] = s;
    }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::cosSinRange(int64_t start, int64_t count) const {
    std::vector<float> cosValues(static_cast<size_t>(count * headDim_), 0.0f);
    std::vector<float> sinValues(static_cast<size_t>(count * headDim_), 0.0f);
    // One row past the table sends the whole range to computeRow: start 510 with count 4 ends at
    // 514, beyond 512, so rows 510 and 511 are recomputed too. start must not be negative.
    if (start + count <= maxPosition_) {
        std::copy_n(cosTable_.begin() + start * headDim_, count * headDim_, cosValues.begin());
        std::copy_n(sinTable_.begin() + start * headDim_, count * headDim_, sinValues.begin());
    } else {
        for (int64_t r = 0; r < count; ++r)
            computeRow(start + r, cosValues.data() + r * headDim_, sinValues.data() + r * headDim_);
    }
    return {std::move(cosValues), std::move(sinValues)};
}

void Qwen3RoPE::writeCosSin(int64_t position, std::span<float> cosDestination,
                            std::span<float> sinDestination) const {
    // Larger spans keep their tail. The assert disappears under NDEBUG, so the sizes are the
    // caller's duty, as is a position of at least 0.
    assert(std::ssize(cosDestination) >= headDim_ && std::ssize(sinDestination) >= headDim_);
    if (position < maxPosition_) {
        std::copy_n(cosTable_.begin() + position * headDim_, headDim_, cosDestination.begin());
        std::copy_n(sinTable_.begin() + position * headDim_, headDim_, sinDestination.begin());
    } else {
        std::fill_n(cosDestination.begin(), headDim_, 0.0f);
        std::fill_n(sinDestination.begin(), headDim_, 0.0f);
        computeRow(position, cosDestination.data(), sinDestination.data());
    }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::cosSin(int64_t position) const {
    std::vector<float> c(static_cast<size_t>(headDim_)), s(static_cast<size_t>(headDim_));
    writeCosSin(position, c, s);
    return {std::move(c), std::move(s)};
}

} // namespace corvandeli
