#pragma once

// Tuning constants of the token-and-duration transducer's greedy decoding loop.

#include <cstdint>
#include <vector>

namespace corvandeli {

struct TdtConfig {
    bool includeTokenDuration = true;                 // carried; the decoding loop does not read it
    int64_t maxSymbolsPerStep = 10;                   // emissions at one frame before time is forced on
    std::vector<int64_t> durationBins{0, 1, 2, 3, 4}; // duration index -> encoder frames
    int64_t blankId = 8192;
    int64_t boundarySearchFrames = 20; // start positions the overlap trim tries
    int64_t maxTokensPerChunk = 150;   // emissions of one decoding call's main loop
    int64_t consecutiveBlankLimit = 5; // blanks that end a last chunk's final flush
    bool operator==(const TdtConfig&) const = default;

    [[nodiscard]] static const TdtConfig& defaultConfig();
};

} // namespace corvandeli
