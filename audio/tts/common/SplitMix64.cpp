/*
 * Advances a 64-bit state and scrambles a copy of it into each output; the unsigned arithmetic
 * wraps modulo 2^64.
 */
#include "audio/tts/common/SplitMix64.hpp"

namespace corvandeli {

uint64_t SplitMix64::next() noexcept {
    state_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

float SplitMix64::nextUniform() noexcept {
    // A float holds 24 bits exactly, so the largest result is 1 - 2^-24 and never rounds up to 1.
    return static_cast<float>(next() >> 40) * 0x1p-24F;
}

} // namespace corvandeli
