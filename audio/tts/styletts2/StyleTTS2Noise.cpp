/*
 * Turns uniform draws into normal values two at a time. `makeNoise` picks the source, a seeded
 * generator or the system, and passes each pair of draws through `gaussianPair`.
 */
#include "audio/tts/styletts2/StyleTTS2Noise.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>

#include "audio/tts/common/SplitMix64.hpp"
#include "platform/system/SecureRandom.hpp"

namespace corvandeli {

namespace {

// Maps a 24-bit integer into [0, 1): the largest, 0xFFFFFF, gives 1 - 2^-24.
constexpr float uniformScale = 0x1p-24F;

// One unit in the last place below 2π in single precision; the seeded values depend on it.
constexpr float twoPi = 6.283185F;

float systemUniform() {
    std::array<std::byte, 4> bytes{};
    platform::system::fillSecureRandom(bytes);
    uint32_t bits = 0;
    std::memcpy(&bits, bytes.data(), sizeof bits);
    // Keeps the top 24 bits, as many as a float represents exactly, so nothing rounds up to 1.
    return static_cast<float>(bits >> 8) * uniformScale;
}

} // namespace

std::pair<float, float> StyleTTS2Noise::gaussianPair(float u1, float u2) noexcept {
    constexpr float smallestNormal = std::numeric_limits<float>::min();
    // Written as a negation so that NaN is replaced too.
    if (!(u1 > smallestNormal)) u1 = smallestNormal;
    const float radius = std::sqrt(-2.0F * std::log(u1));
    const float theta = u2 * twoPi;
    return {std::cos(theta) * radius, std::sin(theta) * radius};
}

std::vector<float> StyleTTS2Noise::makeNoise(int64_t count, std::optional<int64_t> seed) {
    std::vector<float> values;
    if (count <= 0) return values;
    values.reserve(static_cast<size_t>(count));
    std::optional<SplitMix64> generator;
    if (seed) generator.emplace(static_cast<uint64_t>(*seed));
    while (static_cast<int64_t>(values.size()) < count) {
        // Two separate statements fix the order of the draws, on which the seeded values depend.
        const float u1 = generator ? generator->nextUniform() : systemUniform();
        const float u2 = generator ? generator->nextUniform() : systemUniform();
        const auto [first, second] = gaussianPair(u1, u2);
        values.push_back(first);
        if (static_cast<int64_t>(values.size()) < count) values.push_back(second);
    }
    return values;
}

} // namespace corvandeli
