#pragma once

// The 80-band log-mel spectrogram of a 24 kHz voice-prompt recording, as the Flow model takes its
// prompt features: a periodic Hann window of 1920 samples every 480 (reflect-padded by 720 on each
// side), the magnitude of a 1920-point DFT, a Slaney mel filterbank from 0 to 12 kHz, and the
// natural logarithm clamped at 1e-5. Frames are frame-major: band m of frame t is at t x 80 + m.
// Nothing resamples: the caller gives 24 kHz audio.
//
// An instance owns its scratch buffers: one call at a time per object.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/dsp/Fft.hpp"

namespace corvandeli {

class CosyVoice3PromptMel {
public:
    struct Result {
        std::vector<float> mel; // frames x 80
        int64_t frames = 0;
    };

    CosyVoice3PromptMel();

    // Empty audio gives no frames; 1...720 samples cannot be reflect-padded and are refused
    // (CosyVoice3Error, invalidShape).
    [[nodiscard]] Result compute(std::span<const float> audio);
    // Exactly 2 x tokenCount frames: the first ones; CosyVoice3Error (invalidShape) when there are
    // fewer.
    [[nodiscard]] static Result alignToTokens(std::span<const float> mel, int64_t frames, int64_t tokenCount);

    // 80 x 961 weights, row-major, for the given parameters (Slaney scale, float arithmetic).
    [[nodiscard]] static std::vector<float> makeMelBasis(float sampleRate, int64_t nFFT, int64_t nMels,
                                                         float fMin, float fMax);

private:
    std::vector<float> hannWindow_;
    std::vector<float> melBasis_;
    int64_t numFreqBins_ = 961;
    std::optional<platform::dsp::ComplexDft> fftSetup_;
    std::vector<float> frameBuf_, realIn_, imagIn_, realOut_, imagOut_;
    std::vector<float> magnitude_, imagSq_;
};

} // namespace corvandeli
