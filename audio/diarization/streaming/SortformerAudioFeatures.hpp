#pragma once

// The Sortformer diarizer's streaming front end: audio arriving in blocks of any size becomes
// log-mel frames on one continuous grid, frame k centred on sample 160 k of the session, exactly
// the frames one centred computation over the whole audio gives (as far as the audio reaches).
// The session's audio is padded once at its start; each computation keeps the samples the next
// frame needs, so frames never overlap or drift against the audio.

#include "audio/diarization/streaming/SortformerConfig.hpp"
#include "audio/foundation/audio/AudioMelSpectrogram.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace corvandeli {

// 16 kHz, 128 bands, nFFT 512, hop 160, window 400 (symmetric), pre-emphasis 0.97, log floor 2^-24.
[[nodiscard]] AudioMelSpectrogram makeSortformerMelSpectrogram();

class SortformerAudioFeatures {
public:
    SortformerAudioFeatures();

    void append(std::span<const float> samples);
    // Computes frames when `framesWanted` is more than `featureBuffer` holds and the audio has
    // them; every complete frame is appended, even beyond the number wanted.
    void extract(int64_t framesWanted, std::vector<float>& featureBuffer);
    // Forgets the audio: the next block starts a new session grid.
    void reset();

    // No audio since the last reset.
    [[nodiscard]] bool isEmpty() const noexcept { return audio_.empty(); }
    [[nodiscard]] int64_t bufferedSamples() const noexcept { return std::ssize(audio_); }

private:
    AudioMelSpectrogram mel_;
    std::vector<float> audio_;  // from the first sample of the next frame's FFT window on
    float lastAudioSample_ = 0; // the sample before audio_[0], for pre-emphasis
};

} // namespace corvandeli
