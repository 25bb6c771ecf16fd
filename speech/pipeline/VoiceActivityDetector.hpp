#pragma once

// Frame-wise voice-activity detection over 16,000 Hz mono samples. The base class holds the
// frame arithmetic and the chunk and silence finding; a detector implements voiceActivity().
// EnergyVAD calls a frame voiced when the root mean square of its window exceeds a threshold.
//
//   EnergyVAD vad;                                   // 0.1 s frames, threshold 0.02
//   for (const auto& chunk : vad.calculateActiveChunks(samples)) { ... }
//
// Detectors hold only constants after construction, so one may serve several threads.

#include "platform/audio/SampleRate.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velonskrit {

// A half-open range: sample indices for active chunks, frame indices for silences.
struct VoiceActivityRange {
    int64_t startIndex = 0;
    int64_t endIndex = 0;
    bool operator==(const VoiceActivityRange&) const = default;
};

class VoiceActivityDetector {
public:
    // frameLengthSamples must be at least 1 and sampleRate above 0.
    VoiceActivityDetector(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples);
    virtual ~VoiceActivityDetector() = default;
    VoiceActivityDetector(const VoiceActivityDetector&) = default;
    VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;
    VoiceActivityDetector(VoiceActivityDetector&&) = default;
    VoiceActivityDetector& operator=(VoiceActivityDetector&&) = delete;

    [[nodiscard]] int64_t sampleRate() const noexcept { return sampleRate_; }
    [[nodiscard]] int64_t frameLengthSamples() const noexcept { return frameLengthSamples_; }
    [[nodiscard]] int64_t frameOverlapSamples() const noexcept { return frameOverlapSamples_; }

    // One entry per frame, true for voice.
    [[nodiscard]] virtual std::vector<bool> voiceActivity(std::span<const float> samples) const = 0;
    // The same as voiceActivity(); for callers that run detection off their own thread.
    [[nodiscard]] virtual std::vector<bool> voiceActivityAsync(std::span<const float> samples) const;
    // Runs of voiced frames as sample ranges; a run ends at its last frame's end (overlap excluded).
    [[nodiscard]] virtual std::vector<VoiceActivityRange>
    calculateActiveChunks(std::span<const float> samples) const;
    [[nodiscard]] virtual int64_t voiceActivityIndexToAudioSampleIndex(int64_t index) const;
    [[nodiscard]] virtual float voiceActivityIndexToSeconds(int64_t index) const;
    // The longest run of silent frames (the first of equal runs), or none when every frame is voiced.
    [[nodiscard]] virtual std::optional<VoiceActivityRange>
    findLongestSilence(const std::vector<bool>& vadResult) const;

private:
    int64_t sampleRate_;
    int64_t frameLengthSamples_;
    int64_t frameOverlapSamples_;
};

class EnergyVAD : public VoiceActivityDetector {
public:
    EnergyVAD(int64_t sampleRate = platform::audio::kSpeechSampleRate, int64_t frameLengthSamples = 1'600,
              int64_t frameOverlapSamples = 0, float energyThreshold = 0.02f);
    // Frame length and overlap in seconds, converted to samples in single precision, truncated.
    [[nodiscard]] static EnergyVAD fromSeconds(int64_t sampleRate, float frameLength, float frameOverlap,
                                               float energyThreshold);

    [[nodiscard]] float energyThreshold() const noexcept { return energyThreshold_; }
    // Frame i covers i × length up to (i + 1) × length + overlap, cut at the sample count; it is
    // voiced when that window's root mean square is greater than the threshold.
    [[nodiscard]] std::vector<bool> voiceActivity(std::span<const float> samples) const override;

private:
    float energyThreshold_;
};

} // namespace velonskrit
