/*
 * Produces a deterministic number stream from one seed and draws weighted indexes from it. Every
 * draw advances the same state through nextUInt32(), so the order and number of calls decide all
 * later results.
 */
#include "audio/tts/magpie/MagpieMT19937.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvandeli {

namespace {
constexpr std::size_t kMiddleOffset = 397;
constexpr uint32_t kTwist = 0x9908b0dfu;
constexpr uint32_t kUpperBit = 0x80000000u;
constexpr uint32_t kLowerBits = 0x7fffffffu;
} // namespace

void MagpieMT19937::seed(uint32_t seed) noexcept {
    mt_[0] = seed;
    for (std::size_t i = 1; i < kStateSize; ++i) {
        mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<uint32_t>(i);
    }
    // Marks the block as used up, so the first draw refills it.
    mti_ = kStateSize;
}

uint32_t MagpieMT19937::nextUInt32() noexcept {
    if (mti_ >= kStateSize) {
        // The refill is in place and must run upwards: from k = 227 the offset wraps to words
        // already renewed, (227 + 397) % 624 = 0.
        for (std::size_t k = 0; k < kStateSize; ++k) {
            const uint32_t y = (mt_[k] & kUpperBit) | (mt_[(k + 1) % kStateSize] & kLowerBits);
            mt_[k] = mt_[(k + kMiddleOffset) % kStateSize] ^ (y >> 1) ^ ((y & 1u) != 0 ? kTwist : 0u);
        }
        mti_ = 0;
    }
    uint32_t y = mt_[mti_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

double MagpieMT19937::nextDouble() noexcept {
    const uint32_t a = nextUInt32() >> 5;
    const uint32_t b = nextUInt32() >> 6;
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) / 9007199254740992.0;
}

uint64_t MagpieMT19937::next() noexcept {
    const uint64_t low = nextUInt32();
    const uint64_t high = nextUInt32();
    return low | (high << 32);
}

int64_t MagpieMT19937::sampleIndex(std::span<const double> weights) {
    const auto n = std::ssize(weights);
    if (n == 0) return -1;
    std::vector<double> cumulative(weights.size());
    double total = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double w = weights[i];
        total += (std::isnan(w) || w < 0) ? 0.0 : w;
        cumulative[i] = total;
    }
    if (!(total > 0)) return n - 1;
    const double r = nextDouble() * total;
    // The first sum strictly above r wins, so a zero weight, which repeats the previous sum, is
    // not chosen. The clamp covers r rounding up to the total.
    const auto at = std::upper_bound(cumulative.begin(), cumulative.end(), r) - cumulative.begin();
    return std::min<int64_t>(at, n - 1);
}

} // namespace corvandeli
