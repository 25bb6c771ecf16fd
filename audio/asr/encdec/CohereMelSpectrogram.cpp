/*
 * Turns audio samples into log-mel features, one row per mel band and one column per frame,
 * normalized band by band. The constructor prepares the transform length, the window and the
 * filters, and compute() only reads them. The count of valid frames travels with the matrix,
 * because the matrix also has a zeroed tail. fitFrames() then cuts or extends such a result to the
 * frame count a caller needs.
 */
#include "audio/asr/encdec/CohereMelSpectrogram.hpp"

#include "audio/asr/encdec/CohereAsrConfig.hpp"

#include "platform/dsp/Fft.hpp"
#include "platform/dsp/MelFilterBank.hpp"
#include "platform/dsp/Windows.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace corvandeli {

// The transform length is doubled until it holds the window, so a window of 400 samples gives 512.
// The hop is checked first because later frame counts divide by it.
CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    if (config_.hopLength < 1)
        throw CohereAsrError(CohereAsrError::Kind::invalidInput,
                             "hop length must be above 0, got " + std::to_string(config_.hopLength));
    while (nFFT_ < config_.winLength) nFFT_ *= 2;
    // The real transform needs an even length; a window of 0 or 1 samples would give 1.
    if (nFFT_ < 2)
        throw CohereAsrError(CohereAsrError::Kind::invalidInput,
                             "FFT setup failed for n=" + std::to_string(nFFT_));

    auto window = platform::dsp::makeHannWindow(config_.winLength, platform::dsp::WindowSymmetry::symmetric,
                                                platform::dsp::kTwoPiNearest);
    // A shorter window is centred between zeros: 400 samples in 512 start at index 56. With an odd
    // difference the extra zero goes to the right.
    if (config_.winLength < nFFT_) {
        paddedWindow_.assign(static_cast<size_t>(nFFT_), 0.0f);
        std::copy(window.begin(), window.end(), paddedWindow_.begin() + (nFFT_ - config_.winLength) / 2);
    } else {
        paddedWindow_ = std::move(window);
    }
    // The weights are read as one row of nFFT_ / 2 + 1 values per mel band, which compute() relies
    // on when it steps from filter to filter.
    melFilter_ = makeMelFilterbank(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
}

std::vector<float> CohereMelSpectrogram::makeMelFilterbank(int64_t sampleRate, int64_t nFFT, int64_t nMels,
                                                           float fMin, float fMax) {
    return platform::dsp::makeMelFilterBank(
        {.sampleRate = static_cast<float>(sampleRate),
         .nFFT = nFFT,
         .nMels = nMels,
         .fMin = fMin,
         .fMax = fMax,
         .scale = platform::dsp::MelScale::slaney,
         .arithmetic = platform::dsp::MelTriangleArithmetic::slopesFirst});
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> samples) const {
    const auto n = std::ssize(samples);
    const int64_t hop = config_.hopLength;
    // Half a transform of zeros on both sides centres frame t on sample t * hop.
    const int64_t pad = nFFT_ / 2;
    const int64_t bins = nFFT_ / 2 + 1;

    std::vector<float> padded(static_cast<size_t>(n + 2 * pad), 0.0f);
    if (config_.preemph != 0.0f && n >= 2) {
        padded[static_cast<size_t>(pad)] = samples[0];
        // The difference uses the untouched input, not the value just written. With a factor of
        // 0.97, a constant 1 becomes 1, 0.03, 0.03 and so on.
        for (int64_t i = 1; i < n; ++i)
            padded[static_cast<size_t>(pad + i)] =
                samples[static_cast<size_t>(i)] - config_.preemph * samples[static_cast<size_t>(i - 1)];
    } else {
        std::copy(samples.begin(), samples.end(), padded.begin() + pad);
    }

    // The padding cancels the transform length, leaving n / hop + 1 frames: 1600 samples at a hop
    // of 160 give 11. Even empty input gives one frame, and the last frame ends within the padded
    // data.
    const int64_t frames = (std::ssize(padded) - nFFT_) / hop + 1;
    std::vector<std::vector<float>> mel(static_cast<size_t>(config_.nMels),
                                        std::vector<float>(static_cast<size_t>(frames), 0.0f));
    // One plan per computation keeps the instance free of shared scratch, so threads never wait.
    platform::dsp::RealFft fft(nFFT_);
    std::vector<float> frame(static_cast<size_t>(nFFT_)), real(static_cast<size_t>(bins)),
        imag(static_cast<size_t>(bins)), power(static_cast<size_t>(bins));
    // A power of 2 needs no root, so the squared magnitude is used directly.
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
            const float* filter = melFilter_.data() + m * bins;
            float sum = 0.0f;
            for (int64_t k = 0; k < bins; ++k) sum += filter[k] * power[static_cast<size_t>(k)];
            // The guard is added before the logarithm, so a positive one keeps silent bands
            // finite.
            mel[static_cast<size_t>(m)][static_cast<size_t>(t)] = std::log(config_.logZeroGuard + sum);
        }
    }

    const int64_t valid = std::min(validFrameCount(n), frames);
    // The deviation divides by valid - 1, so at least two frames are needed. A single valid frame
    // keeps its plain log values.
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
            // For values 1, 2, 3 the mean is 2 and the deviation 1, giving nearly -1, 0, 1. A
            // positive epsilon keeps the division defined when a band is constant.
            const double denominator = static_cast<double>(config_.cmvnEpsilon) + deviation;
            for (int64_t t = 0; t < valid; ++t)
                row[static_cast<size_t>(t)] =
                    static_cast<float>((row[static_cast<size_t>(t)] - mean) / denominator);
        }
    }
    // Frames past the valid ones took no part in the mean and are cleared, matching the zeros that
    // fitFrames() appends.
    for (auto& row : mel) std::fill(row.begin() + std::max<int64_t>(valid, 0), row.end(), 0.0f);
    return {std::move(mel), validFrameCount(n)};
}

// With 11 frames, 10 of them valid, a target of 3500 appends 3489 zeros per row and keeps 10
// valid; a target of 8 cuts the rows and the valid count to 8. The first row's length stands for
// all rows.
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

// Only whole hops count, so 1599 samples at a hop of 160 give 9. For the same input this is one
// less than the frames compute() produces.
int64_t CohereMelSpectrogram::validFrameCount(int64_t sampleCount) const noexcept {
    return std::max<int64_t>(0, sampleCount) / config_.hopLength;
}

} // namespace corvandeli
