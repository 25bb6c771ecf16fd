#pragma once

// The SplitMix64 generator, shared by the engines' seeded samplers so that a seed gives the same
// draws in each of them: the state starts at the seed's bit pattern and advances by the golden
// ratio constant before every output.
//
//   SplitMix64 rng(seed);
//   const float u = rng.nextUniform();

#include <cstdint>

namespace corvandeli {

class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) noexcept : state_(seed) {}

    [[nodiscard]] uint64_t next() noexcept;
    // A uniform value in [0, 1) from the top 24 bits of the next output.
    [[nodiscard]] float nextUniform() noexcept;

private:
    uint64_t state_;
};

} // namespace corvandeli
