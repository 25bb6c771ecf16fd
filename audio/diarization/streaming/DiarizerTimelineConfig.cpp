/*
 * Converts the timeline's settings between seconds and whole frame counts, and maps a probability
 * to the scale in which a segment's activity is expressed. Durations are stored as frames alone,
 * so a time written in seconds reads back as a multiple of the frame length: 0.5 s at 0.08 s per
 * frame becomes 6 frames and reads back as 0.48 s. The setters divide by the frame length current
 * at the call, so it has to be set first; changing it later leaves the counts alone and shifts the
 * times they stand for.
 */
#include "audio/diarization/streaming/DiarizerTimelineConfig.hpp"

#include <algorithm>
#include <cmath>

namespace corvandeli {

namespace {

// The quotient must be finite and fit the integer, since the cast is undefined otherwise; a frame
// length of zero breaks this.
int64_t framesOf(float seconds, float frameDurationSeconds) noexcept {
    return static_cast<int64_t>(std::round(seconds / frameDurationSeconds));
}

} // namespace

float transform(DiarizerActivityType type, float probability) noexcept {
    if (type == DiarizerActivityType::sigmoids || std::isnan(probability)) return probability;
    // The bounds keep both p and 1 - p above zero, so the logarithm stays finite; 0.75 gives ln 3,
    // about 1.10.
    const float p = std::clamp(probability, 1e-6f, 0.999999f);
    return std::log(p / (1.0f - p));
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    static const DiarizerTimelineConfig config = default_(4, 0.08f);
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::default_(int64_t numSpeakers, float frameDurationSeconds) {
    return DiarizerTimelineConfig{.numSpeakers = numSpeakers, .frameDurationSeconds = frameDurationSeconds};
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(const Seconds& seconds) {
    DiarizerTimelineConfig config{
        .numSpeakers = seconds.numSpeakers.value_or(1),
        .frameDurationSeconds = seconds.frameDurationSeconds.value_or(0.08f),
        .onsetThreshold = seconds.onsetThreshold,
        .offsetThreshold = seconds.offsetThreshold,
        .maxStoredFrames = seconds.maxStoredFrames,
        .activityType = seconds.activityType,
        .storeSegments = seconds.storeSegments,
    };
    // These run after the initializer because each one reads the frame length set there.
    config.setOnsetPadSeconds(seconds.onsetPadSeconds);
    config.setOffsetPadSeconds(seconds.offsetPadSeconds);
    config.setMinDurationOn(seconds.minDurationOn);
    config.setMinDurationOff(seconds.minDurationOff);
    return config;
}

float DiarizerTimelineConfig::onsetPadSeconds() const noexcept {
    return frameDurationSeconds * static_cast<float>(onsetPadFrames);
}
float DiarizerTimelineConfig::offsetPadSeconds() const noexcept {
    return frameDurationSeconds * static_cast<float>(offsetPadFrames);
}
float DiarizerTimelineConfig::minDurationOn() const noexcept {
    return frameDurationSeconds * static_cast<float>(minFramesOn);
}
float DiarizerTimelineConfig::minDurationOff() const noexcept {
    return frameDurationSeconds * static_cast<float>(minFramesOff);
}
void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) noexcept {
    onsetPadFrames = framesOf(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) noexcept {
    offsetPadFrames = framesOf(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOn(float seconds) noexcept {
    minFramesOn = framesOf(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOff(float seconds) noexcept {
    minFramesOff = framesOf(seconds, frameDurationSeconds);
}

} // namespace corvandeli
