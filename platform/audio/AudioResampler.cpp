/*
 * Checks its arguments, converts the whole block with a single soxr call, and zeroes whatever part
 * of the output the converter left unwritten.
 */
#include "platform/audio/AudioResampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace platform::audio {

void resampleBlock(std::span<const float> input, double inputRate, double outputRate, int64_t channels,
                   std::span<float> output) {
    // The comparison alone already refuses NaN, but it would let infinity through, hence isfinite.
    if (!(std::isfinite(inputRate) && inputRate > 0) || !(std::isfinite(outputRate) && outputRate > 0)) {
        throw AudioResamplerError("Sample rates must be finite and above 0");
    }
    // The channel count is tested first because a count of 0 would make the remainders divide by
    // zero.
    if (channels < 1 || std::ssize(input) % channels != 0 || std::ssize(output) % channels != 0) {
        throw AudioResamplerError("Buffers must hold whole frames of at least one channel");
    }
    const auto inputFrames = static_cast<size_t>(std::ssize(input) / channels);
    const auto outputFrames = static_cast<size_t>(std::ssize(output) / channels);
    // Stays 0 when either side is empty and the converter is skipped, so an empty input gives an
    // output of pure silence.
    size_t produced = 0;
    if (inputFrames > 0 && outputFrames > 0) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        // One-shot conversion flushes the filter, so the tail of the block is not held back.
        const soxr_error_t failure =
            soxr_oneshot(inputRate, outputRate, static_cast<unsigned>(channels), input.data(), inputFrames,
                         nullptr, output.data(), outputFrames, &produced, &io, &quality, nullptr);
        if (failure != nullptr) throw AudioResamplerError(std::string("Resampling failed: ") + failure);
    }
    // The converter counts frames while the span counts samples: 100 stereo frames produced put
    // the start of the silence at sample 200.
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(produced * static_cast<size_t>(channels)),
              output.end(), 0.0f);
}

} // namespace platform::audio
