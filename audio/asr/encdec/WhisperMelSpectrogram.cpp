/*
 * Turns samples into log-mel rows. The constructor builds the window, the filterbank and the FFT
 * once; compute then takes each frame through window, FFT, power and filterbank, reusing the
 * member buffers. The final scaling depends on the largest value of all frames, so it runs as a
 * second pass.
 */
#include "audio/asr/encdec/WhisperMelSpectrogram.hpp"

#include "platform/dsp/Fft.hpp"
#include "platform/dsp/Matrix.hpp"
#include "platform/dsp/MelFilterBank.hpp"
#include "platform/dsp/Windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvandeli {

std::vector<float> makePeriodicHannWindow(int64_t n) {
    return platform::dsp::makeHannWindow(n, platform::dsp::WindowSymmetry::periodic,
                                         platform::dsp::kTwoPiBelow);
}

// Members are initialised in the order of their declaration. The sizes used here have default
// values and are declared first; placed after the vectors, they would be read before they are set.
WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(makePeriodicHannWindow(nFFT_)),
      melFilterbankFlat_(makeMelFilterbank(nFFT_, nMels_, sampleRate_, 0.0f, 8'000.0f)),
      fft_(std::make_unique<platform::dsp::RealFft>(nFFT_)), windowedFrame_(static_cast<size_t>(nFFT_)),
      real_(static_cast<size_t>(nFFT_ / 2 + 1)), imaginary_(static_cast<size_t>(nFFT_ / 2 + 1)),
      power_(static_cast<size_t>(nFFT_ / 2 + 1)), melFrame_(static_cast<size_t>(nMels_)) {}

// Defined here because the header only declares RealFft, and unique_ptr needs the complete type to
// delete it.
WhisperMelSpectrogram::~WhisperMelSpectrogram() = default;

std::vector<float> WhisperMelSpectrogram::makeMelFilterbank(int64_t nFFT, int64_t nMels, int64_t sampleRate,
                                                            float fMin, float fMax) {
    return platform::dsp::makeMelFilterBank(
        {.sampleRate = static_cast<float>(sampleRate),
         .nFFT = nFFT,
         .nMels = nMels,
         .fMin = fMin,
         .fMax = fMax,
         .scale = platform::dsp::MelScale::htk,
         .arithmetic = platform::dsp::MelTriangleArithmetic::slopesFirst});
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> samples) {
    const auto n = std::ssize(samples);
    if (n < hopLength_) return {};
    // Only whole hops count: 319 samples give one frame, 320 give two.
    const int64_t frames = n / hopLength_;
    const int64_t bins = nFFT_ / 2 + 1;
    std::vector<std::vector<float>> mel(static_cast<size_t>(nMels_),
                                        std::vector<float>(static_cast<size_t>(frames), 0.0f));
    float maximum = -std::numeric_limits<float>::infinity();
    for (int64_t t = 0; t < frames; ++t) {
        const int64_t start = t * hopLength_;
        // At least one hop is left for the last frame. For 16,000 samples, frame 99 starts at
        // 15,840 and has 160 samples.
        const int64_t available = std::min(nFFT_, n - start);
        for (int64_t c = 0; c < available; ++c)
            windowedFrame_[static_cast<size_t>(c)] =
                samples[static_cast<size_t>(start + c)] * hannWindow_[static_cast<size_t>(c)];
        // The buffer still holds the previous frame, so the unused tail must be cleared.
        std::fill(windowedFrame_.begin() + available, windowedFrame_.end(), 0.0f);
        fft_->forward(windowedFrame_, real_, imaginary_);
        for (int64_t k = 0; k < bins; ++k) {
            const float re = real_[static_cast<size_t>(k)];
            const float im = imaginary_[static_cast<size_t>(k)];
            power_[static_cast<size_t>(k)] = re * re + im * im;
        }
        // 128 x 201 weights times a column of 201 powers give one value per band.
        platform::dsp::multiplyMatrices(melFilterbankFlat_, power_, melFrame_, nMels_, bins, 1);
        for (int64_t m = 0; m < nMels_; ++m) {
            // The lower limit keeps the logarithm finite when a band has no energy.
            const float value = std::log10(std::max(melFrame_[static_cast<size_t>(m)], 1e-10f));
            mel[static_cast<size_t>(m)][static_cast<size_t>(t)] = value;
            maximum = std::max(maximum, value);
        }
    }
    const float floor = maximum - 8.0f;
    // With a maximum of 2, values below -6 are raised to -6, and the results run from -0.5 to 1.5.
    for (auto& row : mel)
        for (auto& value : row) value = (std::max(value, floor) + 4.0f) / 4.0f;
    return mel;
}

} // namespace corvandeli
