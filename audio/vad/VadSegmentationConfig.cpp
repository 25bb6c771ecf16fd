/*
 * Checks segmentation settings and turns segment times into sample positions. validate() passes
 * each field to a range check and throws at the first one out of range, so one error names one
 * field. The comparisons are written so that NaN fails them.
 */
#include "audio/vad/VadSegmentationConfig.hpp"

#include "audio/vad/VadError.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace corvandeli {

namespace {

using platform::system::swiftDescription;

// 2^53 samples: every count below it is exact in a double and leaves room to add paddings.
constexpr double kSampleCountLimit = 9007199254740992.0;

[[noreturn]] void refuse(const std::string& text) {
    throw VadError(VadError::Kind::invalidConfiguration, text);
}

// The limit applies to samples, not seconds. Infinity is refused by it, NaN by either comparison.
void checkDuration(const char* name, double seconds, bool zeroAllowed) {
    const double samples = seconds * static_cast<double>(platform::audio::kSpeechSampleRate);
    const bool inRange = zeroAllowed ? seconds >= 0.0 : seconds > 0.0;
    if (!inRange || !(samples < kSampleCountLimit)) {
        refuse(
            std::string(name) +
            (zeroAllowed ? " must be a finite duration >= 0, got " : " must be a finite duration > 0, got ") +
            swiftDescription(seconds));
    }
}

void checkProbability(const char* name, float value) {
    if (!(value >= 0.0f && value <= 1.0f))
        refuse(std::string(name) + " must be within 0...1, got " + swiftDescription(value));
}

} // namespace

const VadSegmentationConfig& VadSegmentationConfig::default_() {
    static const VadSegmentationConfig config;
    return config;
}

// An explicit threshold is returned as it is. Otherwise, with an offset of 0.15, 0.85 gives 0.70,
// while 0.10 would fall below zero and gives 0.01.
float VadSegmentationConfig::effectiveNegativeThreshold(float speechThreshold) const noexcept {
    if (negativeThreshold) return *negativeThreshold;
    return std::max(speechThreshold - negativeThresholdOffset, 0.01f);
}

void VadSegmentationConfig::validate() const {
    checkDuration("minSpeechDuration", minSpeechDuration, true);
    checkDuration("minSilenceDuration", minSilenceDuration, true);
    // Positive infinity means no length limit and skips the check, which would refuse it.
    if (!(std::isinf(maxSpeechDuration) && maxSpeechDuration > 0))
        checkDuration("maxSpeechDuration", maxSpeechDuration, false);
    checkDuration("speechPadding", speechPadding, true);
    checkProbability("silenceThresholdForSplit", silenceThresholdForSplit);
    if (negativeThreshold) checkProbability("negativeThreshold", *negativeThreshold);
    if (!(negativeThresholdOffset >= 0.0f && std::isfinite(negativeThresholdOffset))) {
        refuse("negativeThresholdOffset must be a finite number >= 0, got " +
               swiftDescription(negativeThresholdOffset));
    }
    checkDuration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech, true);
}

int64_t VadSegment::startSample(int64_t sampleRate) const noexcept {
    // The cast drops the fraction: 0.0001 s at 16000 Hz is 1.6 and gives sample 1.
    return static_cast<int64_t>(static_cast<double>(sampleRate) * startTime);
}

int64_t VadSegment::endSample(int64_t sampleRate) const noexcept {
    return static_cast<int64_t>(static_cast<double>(sampleRate) * endTime);
}

} // namespace corvandeli
