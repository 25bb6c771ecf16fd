#include "audio/asr/streaming/SlidingWindowAsrConfig.hpp"

#include "audio/asr/streaming/SlidingWindowAsrError.hpp"

#include <cmath>

namespace corvandeli {

namespace {

int64_t samplesOf(double seconds, const char* name) {
    // 2^63 as a double: the first product that no longer fits.
    constexpr double limit = 9223372036854775808.0;
    const double product = seconds * 16000.0;
    if (!std::isfinite(seconds) || seconds < 0.0 || !(product < limit))
        throw SlidingWindowAsrError(SlidingWindowAsrError::Kind::invalidConfiguration,
                                    std::string(name) +
                                        " must be finite, not negative and fit 64-bit samples");
    return static_cast<int64_t>(product);
}

} // namespace

SlidingWindowSamples SlidingWindowAsrConfig::windowSamples() const {
    SlidingWindowSamples samples;
    samples.chunk = samplesOf(chunkSeconds, "chunkSeconds");
    samples.requestedLeft = samplesOf(leftContextSeconds, "leftContextSeconds");
    samples.right = samplesOf(rightContextSeconds, "rightContextSeconds");
    if (samples.chunk <= 0)
        throw SlidingWindowAsrError(SlidingWindowAsrError::Kind::invalidConfiguration,
                                    "chunkSeconds must give at least one sample");
    // Each of the three is below 2^63, so the sum of two cannot wrap in unsigned arithmetic.
    const auto centreAndRight = static_cast<uint64_t>(samples.chunk) + static_cast<uint64_t>(samples.right);
    const uint64_t room = centreAndRight >= maxWindowSamples ? 0 : maxWindowSamples - centreAndRight;
    samples.left = std::min<int64_t>(samples.requestedLeft, static_cast<int64_t>(room));
    if (centreAndRight > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(samples.left))
        throw SlidingWindowAsrError(SlidingWindowAsrError::Kind::invalidConfiguration,
                                    "chunkSeconds and rightContextSeconds together exceed 64-bit samples");
    return samples;
}

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> out;
    out.reserve(tokenTimings.size());
    for (const auto& timing : tokenTimings) out.push_back(timing.token);
    return out;
}

} // namespace corvandeli
