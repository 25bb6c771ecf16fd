#pragma once

// Streaming detection's values and its hysteresis: a stream turns "triggered" on a chunk at or
// above the speech threshold (a speech start, padded back) and, once a silence that began with a
// chunk below the negative threshold has lasted the minimum silence, emits a speech end. All
// state is in VadStreamState, which the caller keeps and hands back with the next chunk, so one
// detector serves any number of streams.

#include "audio/vad/SpeechSegmentation.hpp"
#include "audio/vad/VadSegmentationConfig.hpp"
#include "audio/vad/VadTypes.hpp"

#include <cstdint>
#include <optional>

namespace corvandeli {

struct VadStreamState {
    VadState modelState = VadState::initial();
    bool triggered = false;               // inside speech
    std::optional<int64_t> tempEndSample; // where the silence being timed began
    int64_t processedSamples = 0;         // samples fed so far

    [[nodiscard]] static VadStreamState initial() { return {}; }
    bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };
    Kind kind = Kind::speechStart;
    int64_t sampleIndex = 0;    // from the start of the stream, at 16 kHz
    std::optional<double> time; // seconds, only when asked for
    bool operator==(const VadStreamEvent&) const = default;
};

struct VadStreamResult {
    VadStreamState state;                // hand it back with the next chunk
    std::optional<VadStreamEvent> event; // at most one per chunk
    float probability = 0.0f;
};

// Streaming's thresholds: without a negative threshold T = `defaultThreshold` and N = the larger
// of T - negativeThresholdOffset and 0.01; with one, N = negativeThreshold and T = the smaller
// of N + negativeThresholdOffset and 1.
[[nodiscard]] VadThresholds streamThresholds(const VadSegmentationConfig& config,
                                             float defaultThreshold) noexcept;

// One step of a stream: `chunkResult` is the detector's result for the `chunkLength` samples fed
// after `state`. With `returnSeconds`, an event's time is its sample index in seconds rounded to
// `timeResolution` decimal places (halves away from zero). Throws VadError: invalidConfiguration
// for a configuration that does not validate, modelProcessingFailed for a chunk length below 1.
[[nodiscard]] VadStreamResult advanceVadStream(const VadStreamState& state, const VadResult& chunkResult,
                                               int64_t chunkLength, float defaultThreshold,
                                               const VadSegmentationConfig& config, bool returnSeconds,
                                               int64_t timeResolution);

} // namespace corvandeli
