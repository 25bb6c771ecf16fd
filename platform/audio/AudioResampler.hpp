#pragma once

// Band-limited sample-rate conversion of one block of interleaved 32-bit float frames, with an
// exact output length: the block is converted whole (the converter is flushed at its end, so no
// state carries into the next block), then padded with silence or cut to `outputFrames`.
//
//   std::vector<float> out(32'000);
//   resampleBlock(in, 44'100, 16'000, 1, out);   // 2 s of 44.1 kHz mono into 2 s at 16 kHz

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace platform::audio {

class AudioResamplerError : public std::runtime_error {
public:
    explicit AudioResamplerError(const std::string& message) : std::runtime_error(message) {}
};

// `input` and `output` hold whole frames of `channels` interleaved samples. Rates must be finite
// and above 0, `channels` at least 1. Throws AudioResamplerError when the converter refuses the
// arguments or fails; `output` is then unspecified.
void resampleBlock(std::span<const float> input, double inputRate, double outputRate, int64_t channels,
                   std::span<float> output);

} // namespace platform::audio
