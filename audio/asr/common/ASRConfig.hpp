#pragma once

// The configuration every speech recognizer of the package shares: the batch recognizer's
// manager, its chunk processor and the transducer decoder read it.

#include <cstdint>

#include "audio/asr/common/TdtConfig.hpp"
#include "audio/foundation/common/ASRConstants.hpp"

namespace corvandeli {

class ASRConfig {
public:
    // The defaults: 16 kHz, the default TdtConfig, 1024, 4, true, 480000.
    ASRConfig() = default;
    // A concurrency below 2 is stored as 1 (at least one chunk at a time).
    ASRConfig(int64_t sampleRate, TdtConfig tdtConfig, int64_t encoderHiddenSize,
              int64_t parallelChunkConcurrency, bool streamingEnabled, int64_t streamingThreshold);

    [[nodiscard]] static const ASRConfig& defaultConfig();

    [[nodiscard]] int64_t sampleRate() const noexcept { return sampleRate_; }
    [[nodiscard]] const TdtConfig& tdtConfig() const noexcept { return tdtConfig_; }
    [[nodiscard]] int64_t encoderHiddenSize() const noexcept { return encoderHiddenSize_; }
    [[nodiscard]] int64_t parallelChunkConcurrency() const noexcept { return parallelChunkConcurrency_; }
    [[nodiscard]] bool streamingEnabled() const noexcept { return streamingEnabled_; }
    [[nodiscard]] int64_t streamingThreshold() const noexcept { return streamingThreshold_; }

    // This configuration with the decoder's blank id set to 1024 (the versions whose vocabulary
    // ends there); everything else as it is.
    [[nodiscard]] ASRConfig withBlankId1024() const;

    bool operator==(const ASRConfig&) const = default;

private:
    int64_t sampleRate_ = ASRConstants::sampleRate;
    TdtConfig tdtConfig_{};
    int64_t encoderHiddenSize_ = 1024;
    int64_t parallelChunkConcurrency_ = 4;
    bool streamingEnabled_ = true;
    int64_t streamingThreshold_ = 480000; // 30 s at 16 kHz
};

} // namespace corvandeli
