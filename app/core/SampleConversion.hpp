#pragma once

// Sample helpers: signal level and channel averaging, which the capture path and the settings
// window's level meter use, and linear resampling (of one block, or of a stream in blocks). Each
// takes float samples (nominally -1…1) and returns new ones; all but a LinearResampler's calls may
// run on any thread at once. Linear resampling filters nothing: whatever lies above the target's
// half rate folds back into its band, so audio that is recorded or recognised is converted
// through platform::audio::SpeechResampler instead.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace sorabeni {

// Rate conversion by linear interpolation, without filtering and without state between calls:
// every block starts at its own first sample and the fractional rest at its end is dropped.
// Rates closer than 1 Hz return the samples unchanged. For 48,000 → 16,000 Hz, output[i] is
// input[3i]. A rate that is not a positive finite number gives an empty result.
[[nodiscard]] std::vector<float> resampleLinear(std::span<const float> samples, double sourceRate,
                                                double targetRate);

// Rate conversion by linear interpolation, as resampleLinear does, of a stream that arrives in
// blocks: where the next output sample lies and the last input sample carry over from one block to
// the next, so the blocks join as if they were one. A stateless call drops the rest of each block
// (up to a whole step), and a stream cut into small blocks would come out measurably short of its
// own duration. For 48,000 → 16,000 Hz the output is every third input sample, counted over the
// whole stream. Rates closer than 1 Hz pass the samples through; a rate that is not a positive
// finite number gives nothing. One object per stream, used by one thread at a time.
class LinearResampler {
public:
    LinearResampler(double sourceRate, double targetRate);

    [[nodiscard]] double sourceRate() const noexcept { return sourceRate_; }
    // The output samples that the stream so far, ending with `samples`, completes.
    [[nodiscard]] std::vector<float> process(std::span<const float> samples);

private:
    double sourceRate_;
    double step_ = 0; // input samples per output sample; 0: nothing comes out
    bool passThrough_ = false;
    // Where the next output sample lies, in input samples from the start of the next block; below
    // 0 it lies between the last block's last sample and the next block's first.
    double next_ = 0;
    float last_ = 0;
};

// The square root of the mean of the squared samples, summed in index order in 32-bit float;
// 0 for no samples.
[[nodiscard]] float rootMeanSquare(std::span<const float> samples);

// The mean of the channels of each interleaved frame. A channel count below 2 returns the samples
// unchanged; a trailing incomplete frame is dropped.
[[nodiscard]] std::vector<float> downmixInterleavedToMono(std::span<const float> samples,
                                                          int64_t channelCount);

// Definitions.

inline std::vector<float> resampleLinear(std::span<const float> samples, double sourceRate,
                                         double targetRate) {
    if (std::abs(sourceRate - targetRate) < 1.0) return {samples.begin(), samples.end()};
    // Callers pass positive rates; anything else would make the output length meaningless.
    if (!std::isfinite(sourceRate) || !std::isfinite(targetRate) || sourceRate <= 0 || targetRate <= 0) {
        return {};
    }
    const double ratio = sourceRate / targetRate;
    const double outputLength = static_cast<double>(samples.size()) / ratio;
    if (!(outputLength >= 1.0)) return {};
    const auto count = static_cast<int64_t>(outputLength);

    std::vector<float> output(static_cast<size_t>(count));
    const int64_t last = std::ssize(samples) - 1;
    const auto lastPosition = static_cast<float>(last);
    const auto r = static_cast<float>(ratio);
    const float* s = samples.data();
    for (int64_t i = 0; i < count; ++i) {
        float position = r * static_cast<float>(i);
        if (position > lastPosition) position = lastPosition;
        const auto j = static_cast<int64_t>(position);
        const int64_t k = std::min(last, j + 1);
        output[static_cast<size_t>(i)] = s[j] + (position - static_cast<float>(j)) * (s[k] - s[j]);
    }
    return output;
}

inline LinearResampler::LinearResampler(double sourceRate, double targetRate) : sourceRate_(sourceRate) {
    if (std::abs(sourceRate - targetRate) < 1.0) {
        passThrough_ = true;
    } else if (std::isfinite(sourceRate) && std::isfinite(targetRate) && sourceRate > 0 && targetRate > 0) {
        step_ = sourceRate / targetRate;
    }
}

inline std::vector<float> LinearResampler::process(std::span<const float> samples) {
    if (passThrough_) return {samples.begin(), samples.end()};
    if (step_ <= 0 || samples.empty()) return {};
    const auto length = static_cast<double>(samples.size());
    std::vector<float> output;
    output.reserve(static_cast<size_t>((length - next_) / step_) + 1);
    const float* s = samples.data();
    int64_t count = 0;
    for (double position = next_; position <= length - 1;
         position = next_ + static_cast<double>(++count) * step_) {
        const double floor = std::floor(position);
        const auto j = static_cast<int64_t>(floor);
        const float left = j < 0 ? last_ : s[j];
        // At the block's last sample exactly, nothing of the next block is needed.
        const float right = j + 1 < std::ssize(samples) ? s[j + 1] : left;
        output.push_back(left + static_cast<float>(position - floor) * (right - left));
    }
    next_ += static_cast<double>(count) * step_ - length;
    last_ = samples.back();
    return output;
}

inline float rootMeanSquare(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (const float sample : samples) sum += sample * sample;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

inline std::vector<float> downmixInterleavedToMono(std::span<const float> samples, int64_t channelCount) {
    if (channelCount < 2) return {samples.begin(), samples.end()};
    if (std::ssize(samples) < channelCount) return {};
    const int64_t frames = std::ssize(samples) / channelCount;
    const auto channels = static_cast<float>(channelCount);
    std::vector<float> mono(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        const float* frame = samples.data() + i * channelCount;
        float sum = 0.0f;
        for (int64_t c = 0; c < channelCount; ++c) sum += frame[c];
        mono[static_cast<size_t>(i)] = sum / channels;
    }
    return mono;
}

} // namespace sorabeni
