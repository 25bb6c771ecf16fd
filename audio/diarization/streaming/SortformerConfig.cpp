/*
 * Builds the diarizer's settings and tells whether two of them have the same model input shapes.
 * The constructor normalises raw settings, and the presets pass through it, so they come out in
 * range. Negative counts that it lets through are caught by validate(), a separate step that
 * throws. The functions in ModelNames::Sortformer map a variant to its preset and a configuration
 * back to a model file name.
 */
#include "audio/diarization/streaming/SortformerConfig.hpp"

#include "audio/diarization/streaming/SortformerError.hpp"

#include <algorithm>
#include <string>

namespace corvandeli {

namespace {

using Variant = ModelNames::Sortformer::Variant;

SortformerConfig preset(Variant variant, int64_t chunkLen, int64_t rightContext, int64_t fifoLen,
                        int64_t updatePeriod) {
    return SortformerConfig({.modelVariant = variant,
                             .chunkLen = chunkLen,
                             .chunkLeftContext = 1,
                             .chunkRightContext = rightContext,
                             .fifoLen = fifoLen,
                             .spkcacheLen = 188,
                             .spkcacheUpdatePeriod = updatePeriod});
}

} // namespace

SortformerConfig::SortformerConfig(const SortformerSettings& settings) : SortformerSettings(settings) {
    // chunkLen is raised first because both bounds of the period depend on it. The defaults stay
    // as given: spkcacheLen is max(188, (3 + 1) * 4 = 16), and the period is max(6, min(31, 40 +
    // 6)) = 31. A period of 100 would be cut to 46. Fields assigned after construction are not
    // normalised again.
    chunkLen = std::max<int64_t>(chunkLen, 1);
    spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers);
    spkcacheUpdatePeriod = std::max(chunkLen, std::min(spkcacheUpdatePeriod, fifoLen + chunkLen));
}

// Throws for the first negative value in the order of the list. Zero passes, so a configuration
// without context or FIFO is accepted here.
void SortformerConfig::validate() const {
    const std::pair<const char*, int64_t> counts[] = {{"chunkLeftContext", chunkLeftContext},
                                                      {"chunkRightContext", chunkRightContext},
                                                      {"fifoLen", fifoLen},
                                                      {"spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk}};
    for (const auto& [name, value] : counts) {
        if (value < 0) {
            throw SortformerError(SortformerError::Kind::configurationError,
                                  std::string(name) + " must not be negative, got " + std::to_string(value));
        }
    }
}

float SortformerConfig::frameDurationSeconds() const noexcept {
    // Converted to float before dividing: in integers, 8 * 160 / 16000 would be 0 instead of 0.08.
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) /
           static_cast<float>(sampleRate);
}

bool SortformerConfig::isCompatible(const SortformerConfig& other) const noexcept {
    // The core and its contexts count as one sum, so 6 + 1 + 7 and 5 + 2 + 7 encoder frames both
    // give 112 mel frames and agree. Variant, thresholds and update period play no part.
    return chunkFramesWithContext() == other.chunkFramesWithContext() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
}

SortformerConfig SortformerConfig::default_() {
    return fastV2_1();
}
SortformerConfig SortformerConfig::fastV2() {
    return preset(Variant::fastV2, 6, 7, 40, 31);
}
SortformerConfig SortformerConfig::fastV2_1() {
    return preset(Variant::fastV2_1, 6, 7, 40, 31);
}
SortformerConfig SortformerConfig::balancedV2() {
    return preset(Variant::balancedV2, 6, 7, 188, 144);
}
SortformerConfig SortformerConfig::balancedV2_1() {
    return preset(Variant::balancedV2_1, 6, 7, 188, 144);
}
SortformerConfig SortformerConfig::highContextV2() {
    return preset(Variant::highContextV2, 340, 40, 40, 340);
}
SortformerConfig SortformerConfig::highContextV2_1() {
    return preset(Variant::highContextV2_1, 340, 40, 40, 340);
}

namespace ModelNames::Sortformer {

SortformerConfig config(Variant variant) {
    switch (variant) {
    case Variant::fastV2:
        return SortformerConfig::fastV2();
    case Variant::fastV2_1:
        return SortformerConfig::fastV2_1();
    case Variant::balancedV2:
        return SortformerConfig::balancedV2();
    case Variant::balancedV2_1:
        return SortformerConfig::balancedV2_1();
    case Variant::highContextV2:
        return SortformerConfig::highContextV2();
    case Variant::highContextV2_1:
        return SortformerConfig::highContextV2_1();
    }
    return SortformerConfig::default_();
}

bool isCompatible(Variant variant, const SortformerConfig& other) {
    return config(variant).isCompatible(other);
}

std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant);
}

} // namespace ModelNames::Sortformer

} // namespace corvandeli
