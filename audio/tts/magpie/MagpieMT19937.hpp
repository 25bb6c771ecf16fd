#pragma once

// The reference 32-bit Mersenne Twister (MT19937) with its standard seeding, so that a seed gives
// the same sequence as every other faithful implementation.

#include <array>
#include <cstdint>
#include <span>

namespace corvandeli {

class MagpieMT19937 {
public:
    explicit MagpieMT19937(uint32_t seed) noexcept { this->seed(seed); }

    // Reseeds in place.
    void seed(uint32_t seed) noexcept;
    [[nodiscard]] uint32_t nextUInt32() noexcept;
    // A 53-bit uniform number in [0, 1) from two outputs.
    [[nodiscard]] double nextDouble() noexcept;
    // Two outputs a, b as a + b * 2^32.
    [[nodiscard]] uint64_t next() noexcept;
    // An index drawn in proportion to the non-negative weights (negative and NaN weights count as
    // 0); the last index without drawing when the total is not positive; -1 for no weights.
    [[nodiscard]] int64_t sampleIndex(std::span<const double> weights);

private:
    static constexpr std::size_t kStateSize = 624;
    std::array<uint32_t, kStateSize> mt_{};
    std::size_t mti_ = kStateSize;
};

} // namespace corvandeli
