#pragma once

// Standard-normal noise for the style sampler. With a seed the values are reproducible on any run
// and machine: SplitMix64 draws, then the Box–Muller transform in single precision. Without a seed
// the uniform draws come from the kernel's random source.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvandeli {

struct StyleTTS2Noise {
    // `count` standard-normal values, made in pairs (cosine, then sine); an odd count ends with a
    // cosine value. `count` below 0 gives none. Throws SecureRandomError when unseeded and the
    // kernel's random source fails.
    [[nodiscard]] static std::vector<float> makeNoise(int64_t count, std::optional<int64_t> seed);

    // The Box–Muller pair of two uniform draws. A u1 of at most the smallest normal float is raised
    // to it, so the radius stays finite.
    [[nodiscard]] static std::pair<float, float> gaussianPair(float u1, float u2) noexcept;
};

} // namespace corvandeli
