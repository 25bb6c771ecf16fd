/*
 * Turns audio samples into log-mel frames and trims such frames to a token count. The constructor
 * prepares the window, filterbank and DFT once; compute() then pads the audio and takes each frame
 * through window, DFT, magnitude, filterbank and logarithm. The scratch members are overwritten by
 * every frame and carry nothing from one call to the next. alignToTokens() needs no instance and
 * works on finished frames.
 */
#include "audio/tts/cosyvoice3/CosyVoice3PromptMel.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "platform/dsp/DspError.hpp"
#include "platform/dsp/MelFilterBank.hpp"
#include "platform/dsp/Windows.hpp"

namespace corvandeli {
namespace {

constexpr int64_t kFft = 1920;
constexpr int64_t kHop = 480;
// Equals (kFft - kHop) / 2, which makes the frame count n / kHop rounded down for any accepted
// length n.
constexpr int64_t kPad = 720;
// The spectrum of real input is mirrored, so bins 0 to 960 hold all of it.
constexpr int64_t kBins = kFft / 2 + 1;
constexpr int64_t kMels = 80;

} // namespace

std::vector<float> CosyVoice3PromptMel::makeMelBasis(float sampleRate, int64_t nFFT, int64_t nMels,
                                                     float fMin, float fMax) {
    return platform::dsp::makeMelFilterBank({.sampleRate = sampleRate,
                                             .nFFT = nFFT,
                                             .nMels = nMels,
                                             .fMin = fMin,
                                             .fMax = fMax,
                                             .scale = platform::dsp::MelScale::slaneyFloatKnee,
                                             .arithmetic = platform::dsp::MelTriangleArithmetic::scaleFirst});
}

// Bins are 24000 / 1920 = 12.5 Hz apart, so the upper limit of 12000 Hz falls on the last one, bin
// 960.
CosyVoice3PromptMel::CosyVoice3PromptMel()
    : hannWindow_(platform::dsp::makeHannWindow(kFft)),
      melBasis_(makeMelBasis(24'000.0f, kFft, kMels, 0.0f, 12'000.0f)), frameBuf_(kFft), realIn_(kFft),
      imagIn_(kFft), realOut_(kFft), imagOut_(kFft), magnitude_(kBins), imagSq_(kBins) {
    try {
        fftSetup_.emplace(kFft, platform::dsp::DftDirection::forward);
    } catch (const platform::dsp::DspError&) {
        // Reported by compute(), which cannot run without it.
    }
}

CosyVoice3PromptMel::Result CosyVoice3PromptMel::compute(std::span<const float> audio) {
    // Tested before the length, so without a DFT even empty audio throws.
    if (!fftSetup_) throw CosyVoice3Error::invalidShape("vDSP_DFT setup failed");
    const auto n = std::ssize(audio);
    if (n == 0) return {};
    // Reflection mirrors 720 samples past each edge, so it needs at least 721.
    if (n <= kPad)
        throw CosyVoice3Error::invalidShape("prompt audio of " + std::to_string(n) +
                                            " samples is too short to reflect-pad by 720");
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * kPad));
    // The edge sample is not repeated: padded[0] takes audio[720], padded[719] takes audio[1], and
    // audio[0] itself follows at padded[720].
    for (int64_t i = 0; i < kPad; ++i) padded[i] = audio[kPad - i];
    std::copy(audio.begin(), audio.end(), padded.begin() + kPad);
    // Starts at audio[n - 2] for the same reason and ends at audio[n - 721], which is index 0 for
    // the shortest accepted input.
    for (int64_t i = 0; i < kPad; ++i) padded[kPad + n + i] = audio[n - 2 - i];

    // 2400 samples pad to 3840, giving (3840 - 1920) / 480 + 1 = 5 frames. The division drops a
    // tail shorter than one hop.
    const int64_t frames = (std::ssize(padded) - kFft) / kHop + 1;
    Result result{std::vector<float>(static_cast<std::size_t>(frames * kMels)), frames};
    for (int64_t t = 0; t < frames; ++t) {
        const float* frame = padded.data() + t * kHop;
        for (int64_t j = 0; j < kFft; ++j) frameBuf_[j] = frame[j] * hannWindow_[j];
        std::copy(frameBuf_.begin(), frameBuf_.end(), realIn_.begin());
        // The DFT is complex, so a real frame needs a zero imaginary part.
        std::fill(imagIn_.begin(), imagIn_.end(), 0.0f);
        fftSetup_->execute(realIn_, imagIn_, realOut_, imagOut_);
        for (int64_t k = 0; k < kBins; ++k) {
            magnitude_[k] = realOut_[k] * realOut_[k];
            imagSq_[k] = imagOut_[k] * imagOut_[k];
            // The 1e-9 sits inside the root, so a silent bin comes out near 3.2e-5 rather than 0.
            magnitude_[k] = std::sqrt(magnitude_[k] + imagSq_[k] + 1e-9f);
        }
        for (int64_t m = 0; m < kMels; ++m) {
            const float* row = melBasis_.data() + m * kBins;
            float sum = 0.0f;
            for (int64_t k = 0; k < kBins; ++k) sum += row[k] * magnitude_[k];
            // The floor keeps the logarithm finite; the lowest possible value is about -11.51.
            result.mel[t * kMels + m] = std::log(std::max(sum, 1e-5f));
        }
    }
    return result;
}

CosyVoice3PromptMel::Result CosyVoice3PromptMel::alignToTokens(std::span<const float> mel, int64_t frames,
                                                               int64_t tokenCount) {
    // For 5 tokens, 11 frames are cut to 10, which is 800 values.
    const int64_t required = 2 * tokenCount;
    if (frames < required)
        throw CosyVoice3Error::invalidShape("prompt mel has " + std::to_string(frames) +
                                            " frames but tokenCount=" + std::to_string(tokenCount) +
                                            " requires " + std::to_string(required));
    // `frames` is given separately from the data, so the copy is also bounded by what the span
    // holds.
    const auto count = static_cast<std::size_t>(std::min<int64_t>(required * kMels, std::ssize(mel)));
    return {std::vector<float>(mel.begin(), mel.begin() + static_cast<std::ptrdiff_t>(count)), required};
}

} // namespace corvandeli
