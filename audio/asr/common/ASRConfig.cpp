/*
 * Builds configurations and derives variants by copying: an object has no setters, so a change of
 * blank id yields a new one.
 */
#include "audio/asr/common/ASRConfig.hpp"

#include <utility>

namespace corvandeli {

ASRConfig::ASRConfig(int64_t sampleRate, TdtConfig tdtConfig, int64_t encoderHiddenSize,
                     int64_t parallelChunkConcurrency, bool streamingEnabled, int64_t streamingThreshold)
    : sampleRate_(sampleRate), tdtConfig_(std::move(tdtConfig)), encoderHiddenSize_(encoderHiddenSize),
      parallelChunkConcurrency_(parallelChunkConcurrency < 2 ? 1 : parallelChunkConcurrency),
      streamingEnabled_(streamingEnabled), streamingThreshold_(streamingThreshold) {}

const ASRConfig& ASRConfig::defaultConfig() {
    // Built once on first use and kept until the program ends, so callers may hold the reference.
    static const ASRConfig instance{};
    return instance;
}

ASRConfig ASRConfig::withBlankId1024() const {
    if (tdtConfig_.blankId == 1024) return *this;
    TdtConfig tdt = tdtConfig_;
    tdt.blankId = 1024;
    // The stored concurrency is already at least 1, so passing it through the constructor's clamp
    // again leaves it unchanged.
    return {sampleRate_,       std::move(tdt),     encoderHiddenSize_, parallelChunkConcurrency_,
            streamingEnabled_, streamingThreshold_};
}

} // namespace corvandeli
