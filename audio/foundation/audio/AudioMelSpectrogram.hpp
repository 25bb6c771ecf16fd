#pragma once

// The diarizers' log-mel front end. Pre-emphasis carries its last sample from one call to the
// next, so a stream cut into blocks gives the frames of the whole; the mel scale is linear below
// 1 kHz and logarithmic above, with bands normalised by their width, as the models expect; the
// logarithm has a floor so that silence stays finite.
//
//   AudioMelSpectrogram mel;   // 16 kHz, 128 bands, nFFT 512, hop 160, window 400
//   const auto features = mel.computeFlatTransposed(samples, lastSample);
//
// Not safe for concurrent use: every call writes the instance's work buffers.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/audio/SampleRate.hpp"
#include "platform/dsp/Fft.hpp"

namespace corvandeli {

class AudioMelSpectrogram {
public:
    // Whether framing pads the signal itself (half a transform of silence at both ends) or the
    // caller's buffer already holds every sample a frame needs.
    enum class PaddingMode { center, prePadded };
    // Whether the floor is added to a band's energy before its logarithm or the energy is raised
    // to the floor.
    enum class LogFloorMode { additive, clamped };

    struct Result {
        std::vector<float> mel; // every band of every reported frame; frames past melLength stay 0
        int64_t melLength = 0;  // frames the audio gave
        int64_t numFrames = 0;  // frames reported: melLength made a whole number of padTo
    };

    // Sizes must be consistent: none negative, hopLength above 0, winLength at most nFFT (an
    // assertion, not an error: every user passes fixed or model-given values); padTo 0 or 1 both
    // leave the frame count as it is.
    explicit AudioMelSpectrogram(int64_t sampleRate = platform::audio::kSpeechSampleRate, int64_t nMels = 128,
                                 int64_t nFFT = 512, int64_t hopLength = 160, int64_t winLength = 400,
                                 float preemph = 0.97F, int64_t padTo = 1, float logFloor = 5.9604645e-8F,
                                 LogFloorMode logFloorMode = LogFloorMode::additive,
                                 bool windowPeriodic = false);

    // Frame-major: frame f, band m at f x nMels + m. `lastAudioSample` precedes audio[0] in the
    // stream, for the emphasis filter's first step; `expectedFrameCount`, when given, is the
    // number of frames to report instead of the computed one.
    [[nodiscard]] Result computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                               PaddingMode paddingMode = PaddingMode::center,
                                               std::optional<int64_t> expectedFrameCount = std::nullopt);
    // Band-major: band m, frame f at m x numFrames + f; centre padding.
    [[nodiscard]] Result computeFlat(std::span<const float> audio, float lastAudioSample);

    struct BatchResult {
        std::vector<std::vector<std::vector<float>>> mel; // one batch of nMels rows of frames values
        int64_t melLength = 0;
    };
    // No padding, no pre-emphasis, the window at the start of each frame: one frame for the first
    // window and one more per whole hop after it. Audio a little short of one window (by less than
    // a hop) still gets its frame, the samples it lacks read as silence; shorter audio gets none.
    [[nodiscard]] BatchResult compute(std::span<const float> audio);

    // nMels rows of nFFT / 2 + 1 weights, row-major.
    [[nodiscard]] const std::vector<float>& getFilterbank() const noexcept { return melFilterbank_; }
    [[nodiscard]] const std::vector<float>& getHannWindow() const noexcept { return hannWindow_; }
    [[nodiscard]] int64_t nFFT() const noexcept { return nFFT_; }
    [[nodiscard]] int64_t nMels() const noexcept { return nMels_; }

private:
    enum class Layout { frameMajor, bandMajor };
    Result computeFrames(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                         std::optional<int64_t> expectedFrameCount, Layout layout);
    // Power spectrum of frame_ into powerSpectrum_.
    void computePowerSpectrum();
    // Band energies of powerSpectrum_ into energies (nMels values).
    void applyFilterbank(std::span<float> energies) const;
    [[nodiscard]] float logOf(float energy) const noexcept;

    int64_t sampleRate_;
    int64_t nFFT_;
    int64_t hopLength_;
    int64_t winLength_;
    float fMin_ = 0.0F;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    int64_t nMels_;
    int64_t padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<float> melFilterbank_;
    // The non-zero bins of each band, [first, end): the product skips the zeros, which adds
    // nothing to a sum of finite non-negative terms.
    std::vector<int64_t> bandFirstBin_;
    std::vector<int64_t> bandEndBin_;
    platform::dsp::RealFft fft_;
    std::vector<float> frame_;
    std::vector<float> realOut_;
    std::vector<float> imagOut_;
    std::vector<float> powerSpectrum_;
};

} // namespace corvandeli
