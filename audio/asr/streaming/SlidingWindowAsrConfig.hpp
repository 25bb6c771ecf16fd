#pragma once

// What the sliding-window recognizer cuts the stream into: windows of a centre of new audio
// with already decoded audio before it (left context) and later audio after it (right context).

#include "audio/foundation/common/ASRTypes.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvandeli {

// The sample counts of a window at 16 kHz.
struct SlidingWindowSamples {
    int64_t chunk = 0;
    int64_t left = 0;
    int64_t right = 0;
    // The sizes as configured, before they were cut so that a window fits the front end.
    int64_t requestedLeft = 0;
    int64_t requestedChunk = 0;
    int64_t requestedRight = 0;
    bool operator==(const SlidingWindowSamples&) const = default;
};

struct SlidingWindowAsrConfig {
    double chunkSeconds = 15.0;
    double hypothesisChunkSeconds = 2.0; // carried along; the window arithmetic does not read it
    double leftContextSeconds = 10.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0; // seconds received before any window is confirmed
    double confirmationThreshold = 0.85;     // lowest window confidence that confirms
    bool operator==(const SlidingWindowAsrConfig&) const = default;

    // The longest window the batch front end takes.
    static constexpr int64_t maxWindowSamples = 240'000;

    static SlidingWindowAsrConfig defaultConfig() { return {}; }
    static SlidingWindowAsrConfig streaming() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8}; }
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold) {
        return {chunkDuration, std::min(chunkDuration * 0.5, 1.0), 10.0, 2.0, 10.0, confirmationThreshold};
    }

    // Seconds times 16,000, truncated. Throws SlidingWindowAsrError (invalidConfiguration) for
    // seconds that are not finite, negative, or beyond 64 bits of samples, and for a chunk of no
    // samples (the window would never advance). A window must fit maxWindowSamples, since the
    // batch front end takes no more and a longer window would fail every time: the centre is cut
    // to it first, then the right context to what the centre leaves, then the left context to
    // what both leave. The `requested` sizes keep the configured ones for the warnings.
    [[nodiscard]] SlidingWindowSamples windowSamples() const;
};

struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0.0F; // 0.1 to 1.0
    std::chrono::system_clock::time_point timestamp{};
    std::vector<int64_t> tokenIds{};
    std::vector<TokenTiming> tokenTimings{}; // on the stream's time base

    [[nodiscard]] std::vector<std::string> tokens() const;
};

} // namespace corvandeli
