// A decoding of a fixed number of steps for the benchmarks that run the speech pipeline on
// random-weight fixture models, which end no attempt with text and pass no quality check: the
// cost of a real model's decoding of five seconds of speech, without its fallbacks.

#pragma once

#include "speech/config/DecodingOptions.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace sorabeni::bench {

// Decoding of `tokens` steps, once: the end-of-text token, the timestamps and every fallback rule
// are turned off.
inline void decodeExactly(velonskrit::DecodingOptions& options, int64_t tokens) {
    options.sampleLength = tokens;
    options.temperatureFallbackCount = 0;
    options.withoutTimestamps = true;
    options.supressTokens = {sorabeni::tools::kEndOfTextToken};
    options.compressionRatioThreshold.reset();
    options.logProbThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    options.noSpeechThreshold.reset();
}

// SORABENI_DECODE_TOKENS, when set; a value below 1 is refused rather than run as something else.
inline std::optional<int64_t> decodeTokens() {
    const char* raw = std::getenv("SORABENI_DECODE_TOKENS");
    if (!raw) return std::nullopt;
    const int64_t tokens = std::atoll(raw);
    if (tokens < 1)
        throw std::runtime_error(std::string("SORABENI_DECODE_TOKENS must be 1 or more, not ") + raw);
    return tokens;
}

} // namespace sorabeni::bench
