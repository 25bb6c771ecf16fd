/*
 * Checks diarizer settings, turns the window settings into sample counts and builds the error
 * raised when a setting is out of range. validate() walks the settings in a fixed order and throws
 * at the first bad value, so later checks can rely on earlier ones. The sample counts go through
 * one saturating conversion, which keeps them defined even for values validate() refuses. The two
 * copy methods leave their source object alone and never leave an exact speaker count and speaker
 * bounds set together.
 */
#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"

#include "platform/system/NumberText.hpp"

#include <cmath>
#include <utility>

namespace corvandeli {

namespace {

using platform::system::swiftDescription;
using Kind = OfflineDiarizationError::Kind;

std::string describe(Kind kind, const std::string& detail) {
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // added later without a text. The empty return after the switch serves only a value outside
    // the enum.
    switch (kind) {
    case Kind::modelNotLoaded:
        return "Model not loaded: " + detail;
    case Kind::invalidConfiguration:
        return "Invalid configuration: " + detail;
    case Kind::invalidBatchSize:
        return "Invalid batch size: " + detail;
    case Kind::processingFailed:
        return "Processing failed: " + detail;
    case Kind::exportFailed:
        return "Failed to export data: " + detail;
    case Kind::noSpeechDetected:
        return "No speech detected in audio";
    }
    return {};
}

// Fixes the kind to invalidConfiguration; the batch-size checks throw directly because they need a
// different kind.
[[noreturn]] void invalid(std::string detail) {
    throw OfflineDiarizationError(Kind::invalidConfiguration, std::move(detail));
}

// 2^63 as a double: the first value that no longer fits a signed 64-bit count.
constexpr double kInt64Limit = 9223372036854775808.0;

// Truncates toward zero, so 0.8 gives 0. The negated comparison sends NaN to 0 along with zero and
// negative values.
int64_t saturatingCount(double value) noexcept {
    if (!(value > 0)) return 0;
    // This has to come before the cast, because converting a double outside the int64_t range is
    // undefined behaviour.
    if (value >= kInt64Limit) return INT64_MAX;
    return static_cast<int64_t>(value);
}

} // namespace

// The base class is initialised first, so describe() reads `detail` before the last initialiser
// moves it away.
OfflineDiarizationError::OfflineDiarizationError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

int64_t OfflineDiarizerConfig::Segmentation::chunkSize() const noexcept {
    return saturatingCount(windowDurationSeconds * static_cast<double>(sampleRate));
}

// Works from the already truncated window length: 0.2 of 160000 samples is 32000. A window that
// truncates to 0 samples would give a hop of 0, which never advances, hence the minimum of 1.
int64_t OfflineDiarizerConfig::Segmentation::stepSize() const noexcept {
    const int64_t step = saturatingCount(stepRatio * static_cast<double>(chunkSize()));
    return step < 1 ? 1 : step;
}

// Each condition is written as the negation of the accepted range. Every comparison with NaN is
// false, so the negation rejects it; turning `!(x > 0)` into `x <= 0` would let NaN through.
void OfflineDiarizerConfig::validate() const {
    const double threshold = clustering.threshold;
    // The upper bound is the double nearest to the square root of 2 and is itself accepted.
    if (!(threshold > 0 && threshold <= 1.4142135623730951))
        invalid("clustering.threshold must be within (0, sqrt(2)], got " + swiftDescription(threshold));
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0))
        invalid(
            "clustering warm-start Fa/Fb must be positive (Fa=" + swiftDescription(clustering.warmStartFa) +
            ", Fb=" + swiftDescription(clustering.warmStartFb) + ")");
    if (!(segmentation.windowDurationSeconds > 0))
        invalid("segmentation.windowDurationSeconds must be positive, got " +
                swiftDescription(segmentation.windowDurationSeconds));
    if (!(segmentation.sampleRate >= 1)) invalid("sampleRate must be positive");
    // A window whose length in samples is infinite or beyond a 64-bit count would otherwise reach
    // an integer conversion with no sound result.
    const double windowSamples =
        segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
    // Also catches an infinite window, which passes the check for a positive duration. A finite
    // example is 1e15 s at 16000 Hz: 1.6e19 samples, above the limit of about 9.22e18.
    if (!(windowSamples < kInt64Limit))
        invalid("segmentation.windowDurationSeconds is too large for the sample rate, got " +
                swiftDescription(segmentation.windowDurationSeconds));
    // A ratio of 1 places windows end to end; anything larger would leave audio between them
    // uncovered.
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1))
        invalid("segmentation.stepRatio must be within (0, 1], got " +
                swiftDescription(segmentation.stepRatio));
    if (!(embedding.batchSize >= 1))
        throw OfflineDiarizationError(Kind::invalidBatchSize, "embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32))
        throw OfflineDiarizationError(Kind::invalidBatchSize,
                                      "embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1))
        invalid("maxVBxIterations must be > 0, got " + swiftDescription(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0)) invalid("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0)) invalid("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) invalid("minGapDuration must be >= 0");
    if (!(segmentation.minDurationOn >= 0)) invalid("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0)) invalid("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    if (!(onset >= 0 && onset <= 1))
        invalid("speechOnsetThreshold must be within [0, 1], got " + swiftDescription(onset));
    const float offset = segmentation.speechOffsetThreshold;
    // Relies on the onset having been checked just above. Since both default to 0.5, lowering only
    // the onset to 0.3 fails here until the offset is lowered too.
    if (!(offset >= 0 && offset <= onset))
        invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                swiftDescription(offset));
}

// Both bounds are overwritten, so passing nullopt clears a bound set earlier. Nothing is validated
// here.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakerBounds(std::optional<int64_t> min,
                                                               std::optional<int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withNumSpeakers(int64_t count) const {
    OfflineDiarizerConfig copy = *this;
    // An exact count replaces any bounds, which are cleared so that the two forms cannot
    // contradict each other.
    copy.clustering.numSpeakers = count;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

} // namespace corvandeli
