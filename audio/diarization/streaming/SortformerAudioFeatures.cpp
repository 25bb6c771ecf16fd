/*
 * Turns a stream of audio samples into mel frames. append collects samples, and extract computes
 * frames once there are enough for the request, then drops the samples it has used. The remaining
 * samples and the last dropped one carry over to the next call until reset.
 */
#include "audio/diarization/streaming/SortformerAudioFeatures.hpp"

namespace corvandeli {

namespace {

constexpr int64_t kFFT = 512;
constexpr int64_t kHop = SortformerConfig::melStride;

} // namespace

AudioMelSpectrogram makeSortformerMelSpectrogram() {
    return AudioMelSpectrogram(SortformerConfig::sampleRate, SortformerConfig::melFeatures, kFFT, kHop,
                               SortformerConfig::melWindow, 0.97f, 1, 5.9604645e-8f,
                               AudioMelSpectrogram::LogFloorMode::additive, false);
}

SortformerAudioFeatures::SortformerAudioFeatures() : mel_(makeSortformerMelSpectrogram()) {}

void SortformerAudioFeatures::append(std::span<const float> samples) {
    if (samples.empty()) return;
    // The centred grid of a whole computation begins nFFT / 2 samples before the first sample.
    if (audio_.empty()) audio_.assign(kFFT / 2, 0.0f);
    audio_.insert(audio_.end(), samples.begin(), samples.end());
}

void SortformerAudioFeatures::extract(int64_t framesWanted, std::vector<float>& featureBuffer) {
    const int64_t have = std::ssize(featureBuffer) / SortformerConfig::melFeatures;
    const int64_t need = framesWanted - have;
    // The first frame needs kFFT samples and each further one kHop more: three missing frames need
    // 512 + 2 * kHop. With less, the audio stays buffered.
    if (need < 1 || std::ssize(audio_) < kFFT + (need - 1) * kHop) return;
    // Only whole FFT frames: nothing is computed from padding that later audio would replace.
    const auto result =
        mel_.computeFlatTransposed(audio_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded);
    const int64_t frames = result.melLength;
    if (frames < 1) return;
    featureBuffer.insert(featureBuffer.end(), result.mel.begin(),
                         result.mel.begin() + frames * SortformerConfig::melFeatures);
    const int64_t consumed = frames * kHop;
    // Read before the erase discards it; the next extract passes it on as the sample preceding the
    // buffer.
    lastAudioSample_ = audio_[static_cast<size_t>(consumed - 1)];
    audio_.erase(audio_.begin(), audio_.begin() + consumed);
}

// With the buffer empty, the next append adds the leading zeros again.
void SortformerAudioFeatures::reset() {
    audio_.clear();
    lastAudioSample_ = 0;
}

} // namespace corvandeli
