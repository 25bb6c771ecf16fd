/*
 * Turns the configured seconds into the sample counts of a window and cuts them to what the front
 * end takes. Each duration is checked and converted first, so a bad value throws before any size
 * is cut.
 */
#include "audio/asr/streaming/SlidingWindowAsrConfig.hpp"

#include "audio/asr/streaming/SlidingWindowAsrError.hpp"
#include "audio/foundation/common/ASRConstants.hpp"

#include <algorithm>
#include <cmath>

namespace corvandeli {

namespace {

int64_t samplesOf(double seconds, const char* name) {
    // 2^63 as a double: the first product that no longer fits.
    constexpr double limit = 9223372036854775808.0;
    const double product = seconds * static_cast<double>(ASRConstants::sampleRate);
    // Must come before the cast, because converting a double outside the range of int64_t is
    // undefined behaviour.
    if (!std::isfinite(seconds) || seconds < 0.0 || !(product < limit))
        throw SlidingWindowAsrError(SlidingWindowAsrError::Kind::invalidConfiguration,
                                    std::string(name) +
                                        " must be finite, not negative and fit 64-bit samples");
    return static_cast<int64_t>(product);
}

} // namespace

SlidingWindowSamples SlidingWindowAsrConfig::windowSamples() const {
    SlidingWindowSamples samples;
    samples.requestedChunk = samplesOf(chunkSeconds, "chunkSeconds");
    samples.requestedLeft = samplesOf(leftContextSeconds, "leftContextSeconds");
    samples.requestedRight = samplesOf(rightContextSeconds, "rightContextSeconds");
    // Catches positive durations too: 0.00005 seconds is 0.8 samples, which truncates to 0.
    if (samples.requestedChunk <= 0)
        throw SlidingWindowAsrError(SlidingWindowAsrError::Kind::invalidConfiguration,
                                    "chunkSeconds must give at least one sample");
    // The order sets the priority. The default 15 s centre takes all 240,000 samples and leaves
    // both contexts at 0, while streaming() fits exactly: 176,000 + 32,000 + 32,000. No
    // subtraction goes below zero, as each size is capped by what remains.
    samples.chunk = std::min(samples.requestedChunk, maxWindowSamples);
    samples.right = std::min(samples.requestedRight, maxWindowSamples - samples.chunk);
    samples.left = std::min(samples.requestedLeft, maxWindowSamples - samples.chunk - samples.right);
    return samples;
}

// Gives one string per timing, in the same order; tokenIds is not consulted.
std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> out;
    out.reserve(tokenTimings.size());
    for (const auto& timing : tokenTimings) out.push_back(timing.token);
    return out;
}

} // namespace corvandeli
