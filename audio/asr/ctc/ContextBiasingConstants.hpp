#pragma once

// The fixed numbers that tune vocabulary boosting, shared by the keyword spotter, the custom
// vocabulary and the rescorer. Every float is the single-precision value nearest to the decimal
// written, and comparisons against them are made in single precision.

#include <cstdint>

namespace corvandeli {

struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    static constexpr int64_t wildcardTokenId = -1; // matches any one frame at no cost
    static constexpr int64_t defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0F;
    static constexpr float defaultMinVocabCtcScore = -12.0F;
    static constexpr float ctcTemperature = 1.0F;
    static constexpr float blankBias = 0.0F;
    static constexpr float minSimilarityFloor = 0.5F;
    static constexpr float defaultMinSimilarity = 0.52F;
    static constexpr float defaultMinCombinedConfidence = 0.54F;
    static constexpr float lengthRatioThreshold = 0.75F;
    static constexpr float shortWordSimilarity = 0.8F;
    static constexpr float stopwordSpanSimilarity = 0.85F;
    static constexpr float defaultCbw = 3.0F;
    static constexpr float defaultAlpha = 0.5F;
    static constexpr double defaultMarginSeconds = 0.5;
    static constexpr int64_t largeVocabThreshold = 10;
    static constexpr int64_t baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0F;
    static constexpr int64_t defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr int64_t shortWordMaxLength = 4;
    static constexpr bool useBkTree = false;
    static constexpr int64_t bkTreeMaxDistance = 3;

    struct VocabSizeConfig {
        float minSimilarity = 0.5F;
        float cbw = 3.0F; // context-biasing weight handed to the rescorer
        bool operator==(const VocabSizeConfig&) const = default;
    };

    // Larger vocabularies demand more similarity and get a smaller boost.
    [[nodiscard]] static constexpr VocabSizeConfig rescorerConfig(int64_t vocabSize) noexcept {
        if (vocabSize > largeVocabThreshold) return {.minSimilarity = 0.6F, .cbw = 2.5F};
        return {.minSimilarity = 0.5F, .cbw = 3.0F};
    }
};

} // namespace corvandeli
