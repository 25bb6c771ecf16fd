#include "audio/diarization/streaming/SortformerConfig.hpp"

#include <algorithm>

namespace corvandeli {

namespace {

SortformerConfig preset(int64_t chunkLen, int64_t rightContext, int64_t fifoLen, int64_t updatePeriod) {
    return SortformerConfig({.chunkLen = chunkLen,
                             .chunkLeftContext = 1,
                             .chunkRightContext = rightContext,
                             .fifoLen = fifoLen,
                             .spkcacheLen = 188,
                             .spkcacheUpdatePeriod = updatePeriod});
}

} // namespace

SortformerConfig::SortformerConfig(const Parameters& p)
    : chunkLen(std::max<int64_t>(p.chunkLen, 1)), chunkLeftContext(p.chunkLeftContext),
      chunkRightContext(p.chunkRightContext), fifoLen(p.fifoLen),
      spkcacheLen(std::max(p.spkcacheLen, (p.spkcacheSilFramesPerSpk + 1) * numSpeakers)),
      spkcacheUpdatePeriod(std::max(chunkLen, std::min(p.spkcacheUpdatePeriod, p.fifoLen + chunkLen))),
      spkcacheSilFramesPerSpk(p.spkcacheSilFramesPerSpk), debugMode(p.debugMode),
      silenceThreshold(p.silenceThreshold), predScoreThreshold(p.predScoreThreshold),
      scoresBoostLatest(p.scoresBoostLatest), strongBoostRate(p.strongBoostRate),
      weakBoostRate(p.weakBoostRate), minPosScoresRate(p.minPosScoresRate) {}

float SortformerConfig::frameDurationSeconds() const noexcept {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) /
           static_cast<float>(sampleRate);
}

bool SortformerConfig::isCompatible(const SortformerConfig& other) const noexcept {
    return chunkFramesWithContext() == other.chunkFramesWithContext() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
}

SortformerConfig SortformerConfig::default_() {
    return fastV2_1();
}
SortformerConfig SortformerConfig::fastV2() {
    return preset(6, 7, 40, 31);
}
SortformerConfig SortformerConfig::fastV2_1() {
    return preset(6, 7, 40, 31);
}
SortformerConfig SortformerConfig::balancedV2() {
    return preset(6, 7, 188, 144);
}
SortformerConfig SortformerConfig::balancedV2_1() {
    return preset(6, 7, 188, 144);
}
SortformerConfig SortformerConfig::highContextV2() {
    return preset(340, 40, 40, 340);
}
SortformerConfig SortformerConfig::highContextV2_1() {
    return preset(340, 40, 40, 340);
}

} // namespace corvandeli
