#pragma once

// How a diarizer timeline turns frame probabilities into speech segments: thresholds with
// hysteresis, padding in frames, minimum run length, gap merging, how many finalized frames to
// keep, and the scale of a segment's activity value.
//
//   auto config = corvandeli::DiarizerTimelineConfig::sortformerDefault();
//   config.setMinDurationOn(0.24f);   // 3 frames of 80 ms

#include <cstdint>
#include <optional>

namespace corvandeli {

enum class DiarizerActivityType { sigmoids, logits };

// The activity of one frame on the chosen scale. `logits` clamps the probability to
// [1e-6, 0.999999] first; a probability that is not a number stays not a number.
[[nodiscard]] float transform(DiarizerActivityType type, float probability) noexcept;

struct DiarizerTimelineConfig {
    int64_t numSpeakers = 1;            // speaker slots per frame
    float frameDurationSeconds = 0.08f; // length of one frame, seconds
    float onsetThreshold = 0.5f;        // a silent slot starts in a frame strictly above this
    float offsetThreshold = 0.5f; // a speaking slot stops in the first frame strictly below this (or NaN)
    int64_t onsetPadFrames = 0;   // frames added before each onset
    int64_t offsetPadFrames = 0;  // frames added after each offset
    int64_t minFramesOn = 0;      // fewest active frames a run needs to count as speech
    int64_t minFramesOff = 0;     // largest padded gap bridged by merging two runs
    std::optional<int64_t> maxStoredFrames{}; // finalized frames kept; absent keeps all
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids; // scale of a segment's activity
    bool storeSegments = true; // false: segments are only returned in updates

    // Four slots of 80 ms, thresholds 0.5, no padding or minimums: what the live diarizer uses.
    [[nodiscard]] static const DiarizerTimelineConfig& sortformerDefault();
    [[nodiscard]] static DiarizerTimelineConfig default_(int64_t numSpeakers, float frameDurationSeconds);

    struct Seconds {
        std::optional<int64_t> numSpeakers{};
        std::optional<float> frameDurationSeconds{};
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        float onsetPadSeconds = 0;
        float offsetPadSeconds = 0;
        float minDurationOn = 0;
        float minDurationOff = 0;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<int64_t> maxStoredFrames{};
        bool storeSegments = true;
    };
    // Durations in seconds become frame counts, rounded to the nearest frame (halves away from
    // zero); an absent speaker count is 1 and an absent frame length 0.08 s.
    [[nodiscard]] static DiarizerTimelineConfig fromSeconds(const Seconds& seconds);

    // The four frame counts read and written in seconds.
    [[nodiscard]] float onsetPadSeconds() const noexcept;
    [[nodiscard]] float offsetPadSeconds() const noexcept;
    [[nodiscard]] float minDurationOn() const noexcept;
    [[nodiscard]] float minDurationOff() const noexcept;
    void setOnsetPadSeconds(float seconds) noexcept;
    void setOffsetPadSeconds(float seconds) noexcept;
    void setMinDurationOn(float seconds) noexcept;
    void setMinDurationOff(float seconds) noexcept;

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

} // namespace corvandeli
