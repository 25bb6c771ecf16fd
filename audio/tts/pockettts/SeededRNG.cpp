/*
 * Expands a 64-bit seed into four state words and draws raw words, bounded integers, unit floats
 * and Gaussian noise from them. Each layer calls the one below and advances the same state, so the
 * number and order of draws decide all later values.
 */
#include "audio/tts/pockettts/SeededRNG.hpp"

#include <bit>
#include <cmath>

#include "audio/tts/common/SplitMix64.hpp"

namespace corvandeli {

SeededRNG::SeededRNG(std::uint64_t seed) {
    SplitMix64 seeder(seed);
    for (std::uint64_t& word : state_) {
        word = seeder.next();
    }
}

std::uint64_t SeededRNG::next() {
    auto& s = state_;
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

std::uint32_t SeededRNG::next(std::uint32_t upperBound) {
    const std::uint64_t bound = upperBound;
    // Scales a 32-bit draw by the bound: the high half of the product is the result, the low half
    // shows whether the draw must be rejected.
    std::uint64_t m = bound * (next() & 0xFFFFFFFFULL);
    if ((m & 0xFFFFFFFFULL) < bound) {
        // This is 2^32 mod bound, the surplus that would favour some results. For bound 3 it is 1,
        // so only a low half of 0 is redrawn.
        const std::uint64_t limit = ((1ULL << 32) - bound) % bound;
        while ((m & 0xFFFFFFFFULL) < limit) {
            m = bound * (next() & 0xFFFFFFFFULL);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

float unitDraw(SeededRNG& rng) {
    constexpr std::uint32_t kSteps = (1U << 24) + 1;
    constexpr float kStep = 0x1p-24F;
    return static_cast<float>(rng.next(kSteps)) * kStep;
}

std::array<float, 32> flowStartNoise(SeededRNG& rng, float temperature) {
    // The smallest positive float keeps the logarithm finite when the first draw is 0.
    constexpr float kTiniest = 0x1p-149F;
    constexpr float kTwoPi = 6.283185F; // 0x40C90FDA
    const float sigma = std::sqrt(temperature);
    std::array<float, 32> x{};
    for (float& value : x) {
        const float u1 = unitDraw(rng) + kTiniest;
        const float u2 = unitDraw(rng);
        const float z = std::sqrt(-2.0F * std::log(u1)) * std::cos(kTwoPi * u2);
        value = sigma * z;
    }
    return x;
}

} // namespace corvandeli
