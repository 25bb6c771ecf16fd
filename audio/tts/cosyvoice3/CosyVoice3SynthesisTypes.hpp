#pragma once

// The options and result of a CosyVoice3 synthesis. No defaults beyond zero: callers give every
// field.

#include <cstdint>
#include <optional>
#include <vector>

namespace corvandeli {

struct CosyVoice3SynthesisResult {
    std::vector<float> samples; // the new speech only, 24 kHz mono
    int64_t sampleRate = 24'000;
    int64_t generatedTokenCount = 0;    // the count of decodedTokens
    std::vector<int32_t> decodedTokens; // stop token excluded
    bool finishedOnEos = false;         // false when the token budget ended generation
};

// The manager's text synthesis options.
struct CosyVoice3SynthesisOptions {
    std::optional<int64_t> maxNewTokens{}; // per chunk; absent or below 1: only the Flow cap
    std::uint64_t seed = 0;                // 0 selects the fixed seed 0xdeadbeef
    bool disableAutoChunking = false;
};

// The options of one synthesizer run.
struct CosyVoice3ParityOptions {
    std::optional<int64_t> maxNewTokens{};
    std::uint64_t seed = 0;
    bool replayDecodedTokens = false; // the fixture's decoded tokens come first
};

} // namespace corvandeli
