#include "audio/asr/encdec/CohereMelSpectrogram.hpp"

#include "audio/asr/encdec/CohereAsrConfig.hpp"

#include "platform/dsp/Fft.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace corvandeli {
namespace {

float hzToMel(float hz) {
    if (hz < 1'000.0f) return hz / 66.666664f;
    return 15.0f + std::log(hz / 1'000.0f) / 0.068751775f;
}

float melToHz(float mel) {
    if (mel < 15.0f) return 66.666664f * mel;
    return 1'000.0f * std::exp((mel - 15.0f) * 0.068751775f);
}

} // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    if (config_.hopLength < 1)
        throw CohereAsrError(CohereAsrError::Kind::invalidInput,
                             "hop length must be above 0, got " + std::to_string(config_.hopLength));
    while (nFFT_ < config_.winLength) nFFT_ *= 2;
    // The real transform needs an even length; a window of 0 or 1 samples would give 1.
    if (nFFT_ < 2)
        throw CohereAsrError(CohereAsrError::Kind::invalidInput,
                             "FFT setup failed for n=" + std::to_string(nFFT_));

    std::vector<float> window(static_cast<size_t>(config_.winLength), 0.0f);
    const auto denominator = static_cast<float>(config_.winLength - 1);
    for (int64_t n = 0; n < config_.winLength; ++n)
        window[static_cast<size_t>(n)] =
            0.5f * (1.0f - std::cos(6.2831855f * static_cast<float>(n) / denominator));
    if (config_.winLength < nFFT_) {
        paddedWindow_.assign(static_cast<size_t>(nFFT_), 0.0f);
        std::copy(window.begin(), window.end(), paddedWindow_.begin() + (nFFT_ - config_.winLength) / 2);
    } else {
        paddedWindow_ = std::move(window);
    }
    melFilter_ = makeMelFilterbank(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
}

std::vector<std::vector<float>> CohereMelSpectrogram::makeMelFilterbank(int64_t sampleRate, int64_t nFFT,
                                                                        int64_t nMels, float fMin,
                                                                        float fMax) {
    const int64_t bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<size_t>(bins));
    for (int64_t k = 0; k < bins; ++k)
        binHz[static_cast<size_t>(k)] =
            static_cast<float>(k) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    const float melLow = hzToMel(fMin);
    const float melHigh = hzToMel(fMax);
    std::vector<float> points(static_cast<size_t>(nMels + 2));
    for (int64_t j = 0; j < nMels + 2; ++j)
        points[static_cast<size_t>(j)] =
            melToHz(melLow + static_cast<float>(j) * (melHigh - melLow) / static_cast<float>(nMels + 1));

    std::vector<std::vector<float>> filters(static_cast<size_t>(std::max<int64_t>(nMels, 0)),
                                            std::vector<float>(static_cast<size_t>(bins), 0.0f));
    for (int64_t m = 0; m < nMels; ++m) {
        const float l = points[static_cast<size_t>(m)];
        const float c = points[static_cast<size_t>(m + 1)];
        const float r = points[static_cast<size_t>(m + 2)];
        const float scale = (r - l) <= 1e-10f ? 2e10f : 2.0f / (r - l);
        auto& row = filters[static_cast<size_t>(m)];
        for (int64_t k = 0; k < bins; ++k) {
            const float f = binHz[static_cast<size_t>(k)];
            if (f < l || f > r) continue;
            const float weight =
                f <= c ? (f - l) / std::max(c - l, 1e-10f) : (r - f) / std::max(r - c, 1e-10f);
            row[static_cast<size_t>(k)] = weight * scale;
        }
    }
    return filters;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> samples) const {
    const auto n = std::ssize(samples);
    const int64_t hop = config_.hopLength;
    const int64_t pad = nFFT_ / 2;
    const int64_t bins = nFFT_ / 2 + 1;

    std::vector<float> padded(static_cast<size_t>(n + 2 * pad), 0.0f);
    if (config_.preemph != 0.0f && n >= 2) {
        padded[static_cast<size_t>(pad)] = samples[0];
        for (int64_t i = 1; i < n; ++i)
            padded[static_cast<size_t>(pad + i)] =
                samples[static_cast<size_t>(i)] - config_.preemph * samples[static_cast<size_t>(i - 1)];
    } else {
        std::copy(samples.begin(), samples.end(), padded.begin() + pad);
    }

    const int64_t frames = (std::ssize(padded) - nFFT_) / hop + 1;
    std::vector<std::vector<float>> mel(static_cast<size_t>(config_.nMels),
                                        std::vector<float>(static_cast<size_t>(frames), 0.0f));
    // One plan per computation keeps the instance free of shared scratch, so threads never wait.
    platform::dsp::RealFft fft(nFFT_);
    std::vector<float> frame(static_cast<size_t>(nFFT_)), real(static_cast<size_t>(bins)),
        imag(static_cast<size_t>(bins)), power(static_cast<size_t>(bins));
    const bool squared = config_.magPower == 2.0f;
    for (int64_t t = 0; t < frames; ++t) {
        const float* source = padded.data() + t * hop;
        for (int64_t i = 0; i < nFFT_; ++i)
            frame[static_cast<size_t>(i)] = source[i] * paddedWindow_[static_cast<size_t>(i)];
        fft.forward(frame, real, imag);
        for (int64_t k = 0; k < bins; ++k) {
            const float re = real[static_cast<size_t>(k)];
            const float im = imag[static_cast<size_t>(k)];
            const float squaredMagnitude = re * re + im * im;
            power[static_cast<size_t>(k)] =
                squared ? squaredMagnitude : std::pow(std::sqrt(squaredMagnitude), config_.magPower);
        }
        for (int64_t m = 0; m < config_.nMels; ++m) {
            const auto& filter = melFilter_[static_cast<size_t>(m)];
            float sum = 0.0f;
            for (int64_t k = 0; k < bins; ++k)
                sum += filter[static_cast<size_t>(k)] * power[static_cast<size_t>(k)];
            mel[static_cast<size_t>(m)][static_cast<size_t>(t)] = std::log(config_.logZeroGuard + sum);
        }
    }

    const int64_t valid = std::min(validFrameCount(n), frames);
    if (valid >= 2) {
        for (auto& row : mel) {
            double sum = 0.0;
            for (int64_t t = 0; t < valid; ++t) sum += row[static_cast<size_t>(t)];
            const double mean = sum / static_cast<double>(valid);
            double squares = 0.0;
            for (int64_t t = 0; t < valid; ++t) {
                const double d = row[static_cast<size_t>(t)] - mean;
                squares += d * d;
            }
            double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
            if (!std::isfinite(deviation)) deviation = 0.0;
            const double denominator = static_cast<double>(config_.cmvnEpsilon) + deviation;
            for (int64_t t = 0; t < valid; ++t)
                row[static_cast<size_t>(t)] =
                    static_cast<float>((row[static_cast<size_t>(t)] - mean) / denominator);
        }
    }
    for (auto& row : mel) std::fill(row.begin() + std::max<int64_t>(valid, 0), row.end(), 0.0f);
    return {std::move(mel), validFrameCount(n)};
}

CohereMelSpectrogram::Output CohereMelSpectrogram::fitFrames(Output output, int64_t targetFrames) {
    if (output.mel.empty()) {
        output.validFrames = 0;
        return output;
    }
    output.validFrames = std::min(targetFrames, output.validFrames);
    const auto have = std::ssize(output.mel.front());
    if (have == targetFrames) return output;
    for (auto& row : output.mel) {
        if (have > targetFrames)
            row.resize(static_cast<size_t>(targetFrames));
        else
            row.insert(row.end(), static_cast<size_t>(targetFrames - have), 0.0f);
    }
    return output;
}

int64_t CohereMelSpectrogram::validFrameCount(int64_t sampleCount) const noexcept {
    return std::max<int64_t>(0, sampleCount) / config_.hopLength;
}

} // namespace corvandeli
