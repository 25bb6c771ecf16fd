#pragma once

// The seeded noise generator of synthesis: xoshiro256** seeded through SplitMix64, with Lemire's
// bounded draws. Two syntheses seeded alike draw the same noise.
//
//   SeededRNG rng(seed);
//   std::array<float, 32> x = flowStartNoise(rng, temperature);

#include <array>
#include <cstdint>

namespace corvandeli {

class SeededRNG {
public:
    explicit SeededRNG(std::uint64_t seed);

    [[nodiscard]] std::uint64_t next();
    // A draw below `bound` (not 0). A rejected draw takes another 64-bit output.
    [[nodiscard]] std::uint32_t next(std::uint32_t upperBound);

    // The four state words s0..s3.
    [[nodiscard]] const std::array<std::uint64_t, 4>& state() const noexcept { return state_; }

private:
    std::array<std::uint64_t, 4> state_{};
};

// A draw in [0, 1] on a grid of 2^-24 steps (1 itself included).
[[nodiscard]] float unitDraw(SeededRNG& rng);

// The Gaussian start latent of one flow decoding: for each of the 32 values, two unit draws
// through the Box-Muller form in 32-bit floats, scaled by the square root of the temperature.
[[nodiscard]] std::array<float, 32> flowStartNoise(SeededRNG& rng, float temperature);

} // namespace corvandeli
