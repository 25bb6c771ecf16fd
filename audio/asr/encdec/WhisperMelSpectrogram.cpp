#include "audio/asr/encdec/WhisperMelSpectrogram.hpp"

#include "platform/dsp/Fft.hpp"
#include "platform/dsp/Matrix.hpp"
#include "platform/dsp/Windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvandeli {

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(platform::dsp::makePeriodicHannWindow(nFFT_)),
      fft_(std::make_unique<platform::dsp::RealFft>(nFFT_)), windowedFrame_(static_cast<size_t>(nFFT_)),
      real_(static_cast<size_t>(nFFT_ / 2 + 1)), imaginary_(static_cast<size_t>(nFFT_ / 2 + 1)),
      power_(static_cast<size_t>(nFFT_ / 2 + 1)), melFrame_(static_cast<size_t>(nMels_)) {
    const auto rows = makeMelFilterbank(nFFT_, nMels_, sampleRate_, 0.0f, 8'000.0f);
    for (const auto& row : rows) melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
}

WhisperMelSpectrogram::~WhisperMelSpectrogram() = default;

std::vector<std::vector<float>> WhisperMelSpectrogram::makeMelFilterbank(int64_t nFFT, int64_t nMels,
                                                                         int64_t sampleRate, float fMin,
                                                                         float fMax) {
    const int64_t bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<size_t>(bins));
    for (int64_t k = 0; k < bins; ++k)
        binHz[static_cast<size_t>(k)] =
            static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    const float a = 2'595.0f * std::log10(1.0f + fMin / 700.0f);
    const float b = 2'595.0f * std::log10(1.0f + fMax / 700.0f);
    std::vector<float> points(static_cast<size_t>(nMels + 2));
    for (int64_t i = 0; i < nMels + 2; ++i) {
        const float mel = a + (b - a) * static_cast<float>(i) / static_cast<float>(nMels + 1);
        points[static_cast<size_t>(i)] = 700.0f * (std::pow(10.0f, mel / 2'595.0f) - 1.0f);
    }
    std::vector<std::vector<float>> filters(static_cast<size_t>(std::max<int64_t>(nMels, 0)),
                                            std::vector<float>(static_cast<size_t>(bins), 0.0f));
    for (int64_t m = 0; m < nMels; ++m) {
        const float lower = points[static_cast<size_t>(m)];
        const float centre = points[static_cast<size_t>(m + 1)];
        const float upper = points[static_cast<size_t>(m + 2)];
        const float rising = centre - lower;
        const float falling = upper - centre;
        const float area = 2.0f / (upper - lower);
        for (int64_t k = 0; k < bins; ++k) {
            const float f = binHz[static_cast<size_t>(k)];
            const float weight = std::max(0.0f, std::min((f - lower) / rising, (upper - f) / falling));
            filters[static_cast<size_t>(m)][static_cast<size_t>(k)] = weight * area;
        }
    }
    return filters;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> samples) {
    const auto n = std::ssize(samples);
    if (n < hopLength_) return {};
    const int64_t frames = n / hopLength_;
    const int64_t bins = nFFT_ / 2 + 1;
    std::vector<std::vector<float>> mel(static_cast<size_t>(nMels_),
                                        std::vector<float>(static_cast<size_t>(frames), 0.0f));
    float maximum = -std::numeric_limits<float>::infinity();
    for (int64_t t = 0; t < frames; ++t) {
        const int64_t start = t * hopLength_;
        const int64_t available = std::min(nFFT_, n - start);
        for (int64_t c = 0; c < available; ++c)
            windowedFrame_[static_cast<size_t>(c)] =
                samples[static_cast<size_t>(start + c)] * hannWindow_[static_cast<size_t>(c)];
        std::fill(windowedFrame_.begin() + available, windowedFrame_.end(), 0.0f);
        fft_->forward(windowedFrame_, real_, imaginary_);
        for (int64_t k = 0; k < bins; ++k) {
            const float re = real_[static_cast<size_t>(k)];
            const float im = imaginary_[static_cast<size_t>(k)];
            power_[static_cast<size_t>(k)] = re * re + im * im;
        }
        platform::dsp::multiplyMatrices(melFilterbankFlat_, power_, melFrame_, nMels_, bins, 1);
        for (int64_t m = 0; m < nMels_; ++m) {
            const float value = std::log10(std::max(melFrame_[static_cast<size_t>(m)], 1e-10f));
            mel[static_cast<size_t>(m)][static_cast<size_t>(t)] = value;
            maximum = std::max(maximum, value);
        }
    }
    const float floor = maximum - 8.0f;
    for (auto& row : mel)
        for (auto& value : row) value = (std::max(value, floor) + 4.0f) / 4.0f;
    return mel;
}

} // namespace corvandeli
