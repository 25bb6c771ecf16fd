#pragma once

// The 128-band log-mel spectrogram the Qwen3 audio encoder reads: periodic Hann window of 400
// samples, hop 160, frames not centred (the last frames run past the end and read zeros), the
// squared magnitude of each bin, an HTK-formula mel filterbank from 0 to 8 kHz, base-10 log
// floored at 1e-10, then every value raised to at least (maximum - 8) and mapped by (v + 4) / 4.
// Each frame goes through platform/dsp's real FFT of length 400: the DFT's values, with no
// precomputed tables to hold.
//
// An instance keeps per-frame scratch buffers, so it serves one computation at a time; give each
// thread its own.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/foundation/common/ASRConstants.hpp"

namespace platform::dsp {
class RealFft;
}

namespace corvandeli {

// The front end's window, shared by other front ends: w[i] = (1 - cos(i x 6.283185 / n)) x 0.5 in
// single precision for i < n, the periodic Hann window; empty for n = 0.
[[nodiscard]] std::vector<float> makePeriodicHannWindow(int64_t n);

class WhisperMelSpectrogram {
public:
    WhisperMelSpectrogram();
    ~WhisperMelSpectrogram();
    WhisperMelSpectrogram(const WhisperMelSpectrogram&) = delete;
    WhisperMelSpectrogram& operator=(const WhisperMelSpectrogram&) = delete;

    [[nodiscard]] int64_t nFFT() const noexcept { return nFFT_; }
    [[nodiscard]] int64_t hopLength() const noexcept { return hopLength_; }
    [[nodiscard]] int64_t nMels() const noexcept { return nMels_; }
    [[nodiscard]] int64_t sampleRate() const noexcept { return sampleRate_; }
    [[nodiscard]] const std::vector<float>& hannWindow() const noexcept { return hannWindow_; }
    // Row m (band m) at m x 201 + k (bin k).
    [[nodiscard]] const std::vector<float>& melFilterbankFlat() const noexcept { return melFilterbankFlat_; }

    // 128 rows of samples.size() / 160 values each; no rows for fewer than 160 samples.
    [[nodiscard]] std::vector<std::vector<float>> compute(std::span<const float> samples);

    // The front end's HTK bank, nMels rows of nFFT / 2 + 1 weights, row-major.
    [[nodiscard]] static std::vector<float> makeMelFilterbank(int64_t nFFT, int64_t nMels, int64_t sampleRate,
                                                              float fMin, float fMax);

private:
    int64_t nFFT_ = 400;
    int64_t hopLength_ = 160;
    int64_t nMels_ = 128;
    int64_t sampleRate_ = ASRConstants::sampleRate;
    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;
    std::unique_ptr<platform::dsp::RealFft> fft_;
    std::vector<float> windowedFrame_;
    std::vector<float> real_;
    std::vector<float> imaginary_;
    std::vector<float> power_;
    std::vector<float> melFrame_;
};

} // namespace corvandeli
