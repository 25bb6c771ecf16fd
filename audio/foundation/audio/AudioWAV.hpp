#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace corvandeli {

// Float samples as the bytes of a 16-bit PCM mono WAV file, normalised so that the loudest finite
// sample reaches full scale (-1 maps to -32767); infinities clip to full scale, NaN is silence.
namespace AudioWAV {
[[nodiscard]] std::vector<std::byte> data(std::span<const float> from, double sampleRate);
} // namespace AudioWAV

} // namespace corvandeli
