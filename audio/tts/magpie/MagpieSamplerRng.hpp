#pragma once

// The random source of one frame-generation call: an MT19937 seeded from the options' seed (its
// low 32 bits) or, without one, from 4 bytes of the system's secure random source.

#include <cstdint>
#include <optional>
#include <span>

#include "audio/tts/magpie/MagpieMT19937.hpp"

namespace corvandeli {

class MagpieSamplerRng {
public:
    // Throws platform::system::SecureRandomError when no seed is given and the source fails.
    explicit MagpieSamplerRng(std::optional<uint64_t> seed);

    // An index drawn in proportion to the weights (negative and NaN weights count as 0), summed in
    // single precision. -1 for no weights; the last index, without drawing, when the total is not
    // positive. Otherwise consumes exactly two outputs.
    [[nodiscard]] int64_t sample(std::span<const float> weights);

    [[nodiscard]] MagpieMT19937& mt() noexcept { return mt_; }

private:
    MagpieMT19937 mt_;
};

} // namespace corvandeli
