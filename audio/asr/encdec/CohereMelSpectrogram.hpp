#pragma once

// The Cohere recognizer's audio front end: pre-emphasis, a centred symmetric Hann window in a
// power-of-two frame, a real FFT, a Slaney-scale filterbank with area normalisation, a natural
// log with a floor, and per-band mean and variance normalisation over the frames of real audio.
// Output rows are mel bands, columns frames. Immutable after construction: one instance may serve
// any number of threads at once.

#include <cstdint>
#include <span>
#include <vector>

namespace corvandeli {

class CohereMelSpectrogram {
public:
    struct Config {
        int64_t sampleRate = 0;
        int64_t winLength = 0;
        int64_t hopLength = 0; // above 0
        int64_t nMels = 0;
        float fMin = 0.0f;
        float fMax = 0.0f;
        float preemph = 0.0f; // 0 switches pre-emphasis off
        float magPower = 0.0f;
        float logZeroGuard = 0.0f;
        float cmvnEpsilon = 0.0f;
        bool operator==(const Config&) const = default;
    };

    struct Output {
        std::vector<std::vector<float>> mel; // nMels rows of frames
        int64_t validFrames = 0;
        bool operator==(const Output&) const = default;
    };

    // Throws CohereAsrError (invalidInput) for a hop length below 1, or a window shorter than two
    // samples (its power-of-two FFT length would be 1, which no real FFT has).
    explicit CohereMelSpectrogram(Config config);

    [[nodiscard]] const Config& config() const noexcept { return config_; }
    [[nodiscard]] int64_t nFFT() const noexcept { return nFFT_; }
    [[nodiscard]] const std::vector<float>& paddedWindow() const noexcept { return paddedWindow_; }
    // nMels rows of nFFT() / 2 + 1 weights, row-major.
    [[nodiscard]] const std::vector<float>& melFilter() const noexcept { return melFilter_; }

    [[nodiscard]] Output compute(std::span<const float> samples) const;
    // Rows cut to, or padded with zeros to, `targetFrames`; validFrames at most that.
    [[nodiscard]] static Output fitFrames(Output output, int64_t targetFrames);
    // max(0, sampleCount) / hopLength.
    [[nodiscard]] int64_t validFrameCount(int64_t sampleCount) const noexcept;

    // The front end's Slaney bank (knee at mel 15, slopes before scaling), nMels rows of
    // nFFT / 2 + 1 weights, row-major.
    [[nodiscard]] static std::vector<float> makeMelFilterbank(int64_t sampleRate, int64_t nFFT, int64_t nMels,
                                                              float fMin, float fMax);

private:
    Config config_;
    int64_t nFFT_ = 1;
    std::vector<float> paddedWindow_;
    std::vector<float> melFilter_;
};

} // namespace corvandeli
