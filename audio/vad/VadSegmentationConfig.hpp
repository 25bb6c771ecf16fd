#pragma once

// How probabilities become speech segments (and streaming events): minimum speech, minimum
// silence, maximum speech with its forced cut, padding, and the negative threshold. Durations
// are in seconds; consumers turn them into sample counts at 16 kHz.
//
//   const VadSegmentationConfig config{.minSilenceDuration = 0.5, .speechPadding = 0.05};
//   config.validate();

#include <cstdint>
#include <optional>

namespace corvandeli {

struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;          // shortest region kept, >= 0
    double minSilenceDuration = 0.75;         // pause that ends a region, >= 0
    double maxSpeechDuration = 14.0;          // region length that forces a cut, > 0; infinity: no limit
    double speechPadding = 0.1;               // added before and after each region, >= 0
    float silenceThresholdForSplit = 0.3f;    // 0...1: a pause this quiet is the first choice for a cut
    std::optional<float> negativeThreshold{}; // 0...1: below it a chunk is silence inside a region
    float negativeThresholdOffset = 0.15f;    // >= 0: distance between speech and negative threshold
    double minSilenceAtMaxSpeech = 0.098;     // >= 0: a pause must be longer to become a cut candidate
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    [[nodiscard]] static const VadSegmentationConfig& default_();

    // `negativeThreshold` when set, else the larger of speechThreshold - negativeThresholdOffset
    // and 0.01.
    [[nodiscard]] float effectiveNegativeThreshold(float speechThreshold) const noexcept;

    // Throws VadError (invalidConfiguration) naming the first value out of its range. NaN and
    // infinities are refused everywhere but as maxSpeechDuration's "no limit", and so are
    // durations whose sample count a 64-bit count could not hold exactly, so that every
    // duration becomes a sound whole number of samples.
    void validate() const;

    bool operator==(const VadSegmentationConfig&) const = default;
};

// One speech region of a signal, in seconds from its start.
struct VadSegment {
    double startTime = 0.0;
    double endTime = 0.0;

    [[nodiscard]] double duration() const noexcept { return endTime - startTime; }
    // The integer part of sampleRate x the time.
    [[nodiscard]] int64_t startSample(int64_t sampleRate) const noexcept;
    [[nodiscard]] int64_t endSample(int64_t sampleRate) const noexcept;
    [[nodiscard]] int64_t sampleCount(int64_t sampleRate) const noexcept {
        return endSample(sampleRate) - startSample(sampleRate);
    }
    bool operator==(const VadSegment&) const = default;
};

} // namespace corvandeli
