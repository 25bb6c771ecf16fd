/*
 * Moves a stream forward by one chunk and reports a speech start or end if that chunk caused one.
 * The step validates its input, derives both thresholds, copies the incoming state and changes
 * only the copy. Nothing is remembered between calls, so chunks must be passed in order, each with
 * the state returned for the one before.
 */
#include "audio/vad/VadStreaming.hpp"

#include "audio/vad/VadError.hpp"
#include "platform/audio/SampleRate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace corvandeli {

namespace {

constexpr double kSampleRate = static_cast<double>(platform::audio::kSpeechSampleRate);

std::optional<double> eventTime(int64_t sampleIndex, bool returnSeconds, int64_t timeResolution) {
    if (!returnSeconds) return std::nullopt;
    const double seconds = static_cast<double>(sampleIndex) / kSampleRate;
    // An extreme `timeResolution` makes this infinite or zero, which the check below catches
    // before the division.
    const double scale = std::pow(10.0, static_cast<double>(timeResolution));
    const double scaled = seconds * scale;
    // More places than a double holds leave nothing to round.
    if (!std::isfinite(scaled) || scale == 0.0) return seconds;
    return std::round(scaled) / scale;
}

} // namespace

VadThresholds streamThresholds(const VadSegmentationConfig& config, float defaultThreshold) noexcept {
    if (!config.negativeThreshold) {
        return {.speech = defaultThreshold,
                .negative = std::max(defaultThreshold - config.negativeThresholdOffset, 0.01f)};
    }
    const float negative = *config.negativeThreshold;
    return {.speech = std::min(negative + config.negativeThresholdOffset, 1.0f), .negative = negative};
}

VadStreamResult advanceVadStream(const VadStreamState& state, const VadResult& chunkResult,
                                 int64_t chunkLength, float defaultThreshold,
                                 const VadSegmentationConfig& config, bool returnSeconds,
                                 int64_t timeResolution) {
    // Must precede the casts below: converting NaN or an out-of-range double to an integer is
    // undefined.
    config.validate();
    if (chunkLength < 1) {
        throw VadError(VadError::Kind::modelProcessingFailed,
                       "Chunk length must be at least 1 sample, got " + std::to_string(chunkLength));
    }
    const auto [speech, negative] = streamThresholds(config, defaultThreshold);
    const auto padding = static_cast<int64_t>(config.speechPadding * kSampleRate);
    const auto minSilence = static_cast<int64_t>(config.minSilenceDuration * kSampleRate);
    const int64_t end = state.processedSamples + chunkLength;
    const float p = chunkResult.probability;

    VadStreamResult result;
    result.state = state;
    result.state.modelState = chunkResult.outputState;
    result.state.processedSamples = end;
    result.probability = p;
    auto& next = result.state;
    const auto emit = [&](VadStreamEvent::Kind kind, int64_t sampleIndex) {
        result.event = VadStreamEvent{.kind = kind,
                                      .sampleIndex = sampleIndex,
                                      .time = eventTime(sampleIndex, returnSeconds, timeResolution)};
    };
    // A probability between the two thresholds enters neither branch, so a silence being timed
    // keeps its start.
    if (p >= speech) {
        if (!next.triggered) {
            // The chunk's start, padded back.
            emit(VadStreamEvent::Kind::speechStart, std::max<int64_t>(0, end - padding - chunkLength));
            next.triggered = true;
        }
        next.tempEndSample.reset();
    } else if (p < negative && next.triggered) {
        // The first quiet chunk sets the start to its own end. With 4096-sample chunks and 12000
        // samples of minimum silence, later chunks measure 4096, 8192 and 12288, so the fourth one
        // ends the speech.
        const int64_t silenceStart = next.tempEndSample.value_or(end);
        if (end - silenceStart < minSilence) {
            next.tempEndSample = silenceStart;
        } else {
            // Subtracting the chunk length moves from the quiet chunk's end to its start: 61440 +
            // 1600 - 4096 = 58944.
            emit(VadStreamEvent::Kind::speechEnd, std::max<int64_t>(0, silenceStart + padding - chunkLength));
            next.triggered = false;
            next.tempEndSample.reset();
        }
    }
    return result;
}

} // namespace corvandeli
