/*
 * Turns mono samples into log mel energies, one column of bands per hop. The constructor prepares
 * the window, the filter bank and the range of useful bins per band; after that, a frame is
 * windowed into frame_, transformed to a power spectrum, summed into bands and passed through the
 * logarithm. computeFlatTransposed and computeFlat share computeFrames and differ in layout and
 * options, while compute has its own framing without padding or pre-emphasis. The frame and
 * spectrum buffers are members reused by every call, so one instance must not run two computations
 * at the same time.
 */
#include "audio/foundation/audio/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "platform/dsp/MelFilterBank.hpp"
#include "platform/dsp/Windows.hpp"

namespace corvandeli {

namespace {

// Needs a positive multiple and a value that is not negative: 101 with multiple 16 gives 116 / 16
// = 7, so 112, while 112 stays 112.
int64_t roundUpTo(int64_t value, int64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

} // namespace

// A real signal of nFFT samples has nFFT / 2 + 1 distinct bins, which sizes the spectrum buffers.
// padTo below 2 becomes 1, so rounding the frame count leaves it as it is and never divides by
// zero.
AudioMelSpectrogram::AudioMelSpectrogram(int64_t sampleRate, int64_t nMels, int64_t nFFT, int64_t hopLength,
                                         int64_t winLength, float preemph, int64_t padTo, float logFloor,
                                         LogFloorMode logFloorMode, bool windowPeriodic)
    : sampleRate_(sampleRate), nFFT_(nFFT), hopLength_(hopLength), winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5F), preemph_(preemph), logFloor_(logFloor),
      logFloorMode_(logFloorMode), nMels_(nMels), padTo_(padTo < 2 ? 1 : padTo),
      windowPeriodic_(windowPeriodic), fft_(nFFT), frame_(static_cast<std::size_t>(nFFT)),
      realOut_(static_cast<std::size_t>(nFFT / 2 + 1)), imagOut_(static_cast<std::size_t>(nFFT / 2 + 1)),
      powerSpectrum_(static_cast<std::size_t>(nFFT / 2 + 1)) {
    // Builds with NDEBUG drop this check, so callers must keep to it themselves. hopLength is a
    // divisor, and a window longer than nFFT would be written past the end of frame_.
    assert(sampleRate > 0 && nMels >= 0 && hopLength > 0 && winLength >= 0 && winLength <= nFFT);

    // The models were trained on features made with exactly these floats.
    hannWindow_ =
        platform::dsp::makeHannWindow(winLength, windowPeriodic ? platform::dsp::WindowSymmetry::periodic
                                                                : platform::dsp::WindowSymmetry::symmetric);
    melFilterbank_ =
        platform::dsp::makeMelFilterBank({.sampleRate = static_cast<float>(sampleRate),
                                          .nFFT = nFFT,
                                          .nMels = nMels,
                                          .fMin = fMin_,
                                          .fMax = fMax_,
                                          .scale = platform::dsp::MelScale::slaneyFloatKnee,
                                          .arithmetic = platform::dsp::MelTriangleArithmetic::scaleFirst});
    // Records for each band the half-open range of bins holding its nonzero weights, so
    // applyFilterbank can skip the rest. Weights in bins 3 to 5 give first 3 and end 6.
    const int64_t bins = nFFT / 2 + 1;
    bandFirstBin_.assign(static_cast<std::size_t>(nMels), 0);
    bandEndBin_.assign(static_cast<std::size_t>(nMels), 0);
    for (int64_t m = 0; m < nMels; ++m) {
        const float* row = melFilterbank_.data() + m * bins;
        int64_t first = bins;
        int64_t end = 0;
        for (int64_t k = 0; k < bins; ++k) {
            if (row[k] != 0.0F) {
                first = std::min(first, k);
                end = k + 1;
            }
        }
        // A band with no weight still has first at bins and end at 0; the minimum turns that into
        // the empty range 0 to 0, and its energy becomes 0.
        bandFirstBin_[static_cast<std::size_t>(m)] = std::min(first, end);
        bandEndBin_[static_cast<std::size_t>(m)] = end;
    }
}

AudioMelSpectrogram::Result
AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                           PaddingMode paddingMode,
                                           std::optional<int64_t> expectedFrameCount) {
    return computeFrames(audio, lastAudioSample, paddingMode, expectedFrameCount, Layout::frameMajor);
}

AudioMelSpectrogram::Result AudioMelSpectrogram::computeFlat(std::span<const float> audio,
                                                             float lastAudioSample) {
    return computeFrames(audio, lastAudioSample, PaddingMode::center, std::nullopt, Layout::bandMajor);
}

// Reads frame_, which the caller must have filled completely, and overwrites the previous
// spectrum.
void AudioMelSpectrogram::computePowerSpectrum() {
    fft_.forward(frame_, realOut_, imagOut_);
    for (std::size_t k = 0; k < powerSpectrum_.size(); ++k) {
        const float re = realOut_[k] * realOut_[k];
        const float im = imagOut_[k] * imagOut_[k];
        powerSpectrum_[k] = re + im;
    }
}

// Needs the spectrum of the current frame and room for nMels_ values. Bins are added in rising
// order; float sums depend on order, so another order could change the last bits of the features.
void AudioMelSpectrogram::applyFilterbank(std::span<float> energies) const {
    const int64_t bins = nFFT_ / 2 + 1;
    for (int64_t m = 0; m < nMels_; ++m) {
        const float* row = melFilterbank_.data() + m * bins;
        float sum = 0.0F;
        for (int64_t k = bandFirstBin_[static_cast<std::size_t>(m)];
             k < bandEndBin_[static_cast<std::size_t>(m)]; ++k) {
            sum += row[k] * powerSpectrum_[static_cast<std::size_t>(k)];
        }
        energies[static_cast<std::size_t>(m)] = sum;
    }
}

// A positive floor keeps silence from becoming minus infinity. The modes differ above the floor
// too: with energy 0.5 and floor 0.5, additive gives log(1) = 0, the other gives log(0.5), about
// -0.69.
float AudioMelSpectrogram::logOf(float energy) const noexcept {
    if (logFloorMode_ == LogFloorMode::additive) return std::log(energy + logFloor_);
    return std::log(std::max(energy, logFloor_));
}

AudioMelSpectrogram::Result AudioMelSpectrogram::computeFrames(std::span<const float> audio,
                                                               float lastAudioSample, PaddingMode paddingMode,
                                                               std::optional<int64_t> expectedFrameCount,
                                                               Layout layout) {
    const auto count = std::ssize(audio);
    // Centre mode puts nFFT_ / 2 zeros on both sides. For 16,000 samples, nFFT 512, window 400 and
    // hop 160 it yields 16,112 / 160 + 1 = 101 frames; without padding, 15,488 / 160 + 1 = 97.
    const int64_t pad = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    int64_t melLength = paddingMode == PaddingMode::center
                            ? (count + 2 * pad - winLength_) / hopLength_ + 1
                            : std::max<int64_t>(0, (count - nFFT_) / hopLength_ + 1);
    if (expectedFrameCount) melLength = *expectedFrameCount;
    // Padding alone can give a positive length, and so can the caller's count, so empty audio is
    // tested separately before audio[0] is read. The result is one frame of zeros with melLength
    // 0, meaning that no frame is valid.
    if (melLength <= 0 || count == 0) {
        return Result{.mel = std::vector<float>(static_cast<std::size_t>(nMels_), 0.0F),
                      .melLength = 0,
                      .numFrames = 1};
    }
    const int64_t numFrames = roundUpTo(melLength, padTo_);

    std::vector<float> padded(static_cast<std::size_t>(count + 2 * pad), 0.0F);
    float* signal = padded.data() + pad;
    if (preemph_ != 0.0F) {
        const float factor = -preemph_;
        // lastAudioSample stands in for the sample before this chunk, so the filter runs on across
        // chunk borders: with factor -0.97 and both samples 0.5, the result is 0.015. The loop
        // below reads audio, not signal, because the filter needs the unfiltered predecessor.
        signal[0] = audio[0] + lastAudioSample * factor;
        for (int64_t n = 1; n < count; ++n)
            signal[n] = audio[static_cast<std::size_t>(n)] + audio[static_cast<std::size_t>(n - 1)] * factor;
    } else {
        std::copy(audio.begin(), audio.end(), signal);
    }

    // Frames from melLength up to numFrames are never written and stay 0.0, which is not the
    // logarithm of the floor.
    Result result{.mel = std::vector<float>(static_cast<std::size_t>(nMels_ * numFrames), 0.0F),
                  .melLength = melLength,
                  .numFrames = numFrames};
    std::vector<float> energies(static_cast<std::size_t>(nMels_));
    // Centres a shorter window in the FFT frame: 512 and 400 give 56. The same shift applies to
    // the read position, so frame f still covers the nFFT_ samples from f * hopLength_.
    const int64_t offset = (nFFT_ - winLength_) / 2;
    const auto paddedLength = std::ssize(padded);
    for (int64_t f = 0; f < melLength; ++f) {
        std::fill(frame_.begin(), frame_.end(), 0.0F);
        const int64_t start = offset + f * hopLength_;
        // Turns negative when an expected frame count runs past the signal; the loop then copies
        // nothing and the frame is treated as silence.
        const int64_t length = std::min(winLength_, paddedLength - start);
        for (int64_t n = 0; n < length; ++n) {
            frame_[static_cast<std::size_t>(offset + n)] =
                padded[static_cast<std::size_t>(start + n)] * hannWindow_[static_cast<std::size_t>(n)];
        }
        computePowerSpectrum();
        applyFilterbank(energies);
        for (int64_t m = 0; m < nMels_; ++m) {
            const float value = logOf(energies[static_cast<std::size_t>(m)]);
            // Bands are spaced by numFrames, not melLength, so the padding frames have their
            // place: with 80 bands and 112 frames, band 5 of frame 2 is at 165 frame by frame and
            // at 562 band by band.
            const int64_t at = layout == Layout::frameMajor ? f * nMels_ + m : m * numFrames + f;
            result.mel[static_cast<std::size_t>(at)] = value;
        }
    }
    return result;
}

AudioMelSpectrogram::BatchResult AudioMelSpectrogram::compute(std::span<const float> audio) {
    const auto count = std::ssize(audio);
    // Division truncates toward zero, so with window 400 and hop 160, 300 samples still give one
    // frame, while 240 give -1 + 1 = 0 and an empty result.
    const int64_t frames = (count - winLength_) / hopLength_ + 1;
    if (frames <= 0) return {};
    BatchResult result;
    result.melLength = frames;
    result.mel.assign(1,
                      std::vector<std::vector<float>>(static_cast<std::size_t>(nMels_),
                                                      std::vector<float>(static_cast<std::size_t>(frames))));
    std::vector<float> energies(static_cast<std::size_t>(nMels_));
    for (int64_t f = 0; f < frames; ++f) {
        // frame_ still holds the previous frame, and the loop below may stop before the window is
        // full. The window starts at index 0 here, not centred; within the zero-filled frame that
        // shift changes only the phase, not the power.
        std::fill(frame_.begin(), frame_.end(), 0.0F);
        // The last window may reach past the audio; what it lacks stays silent.
        for (int64_t n = 0; n < winLength_ && f * hopLength_ + n < count; ++n) {
            frame_[static_cast<std::size_t>(n)] = audio[static_cast<std::size_t>(f * hopLength_ + n)] *
                                                  hannWindow_[static_cast<std::size_t>(n)];
        }
        computePowerSpectrum();
        applyFilterbank(energies);
        for (int64_t m = 0; m < nMels_; ++m) {
            result.mel[0][static_cast<std::size_t>(m)][static_cast<std::size_t>(f)] =
                logOf(energies[static_cast<std::size_t>(m)]);
        }
    }
    return result;
}

} // namespace corvandeli
