#pragma once

// Every setting of the four-speaker streaming Sortformer diarizer: the fixed shape of the
// model's inputs, the chunking of the feature stream, the speaker cache and FIFO sizes, the
// cache compression's tuning and the front end. Sizes of chunks, contexts, FIFO and cache count
// encoder frames (8 mel frames, 80 ms); mel frames are 10 ms.
//
//   auto config = corvandeli::SortformerConfig::default_();   // 0.48 s per chunk, 0.56 s look-ahead
//   corvandeli::SortformerConfig custom({.chunkLen = 12, .fifoLen = 80});

#include "audio/foundation/hub/ModelNames.hpp"

#include "platform/audio/SampleRate.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvandeli {

struct SortformerConfig {
    // The changeable settings and their declared initial values; the constructor normalises them.
    struct Parameters {
        // The model file to load; without one, loading fails.
        std::optional<ModelNames::Sortformer::Variant> modelVariant{};
        int64_t chunkLen = 6;
        int64_t chunkLeftContext = 1;
        int64_t chunkRightContext = 7;
        int64_t fifoLen = 40;
        int64_t spkcacheLen = 188;
        int64_t spkcacheUpdatePeriod = 31;
        float silenceThreshold = 0.2f;
        int64_t spkcacheSilFramesPerSpk = 3;
        float predScoreThreshold = 0.25f;
        float scoresBoostLatest = 0.05f;
        float strongBoostRate = 0.75f;
        float weakBoostRate = 1.5f;
        float minPosScoresRate = 0.5f;
        bool debugMode = false;
    };

    // Fixed by the model family.
    static constexpr int64_t numSpeakers = 4;
    static constexpr int64_t preEncoderDims = 512; // floats per embedding frame
    static constexpr int64_t subsamplingFactor = 8;
    static constexpr int64_t sampleRate = platform::audio::kSpeechSampleRate;
    static constexpr int64_t melWindow = 400;
    static constexpr int64_t melStride = 160;
    static constexpr int64_t melFeatures = 128;
    static constexpr int64_t maxIndex = 99'999; // marks an empty slot during cache compression

    // chunkLen becomes at least 1; spkcacheLen room for every speaker's silence slots plus one
    // frame; spkcacheUpdatePeriod between chunkLen and fifoLen + chunkLen.
    SortformerConfig() : SortformerConfig(Parameters{}) {}
    explicit SortformerConfig(const Parameters& parameters);

    [[nodiscard]] const std::optional<ModelNames::Sortformer::Variant>& modelVariant() const noexcept {
        return modelVariant_;
    }

    int64_t chunkLen = 6;
    int64_t chunkLeftContext = 1;
    int64_t chunkRightContext = 7;
    int64_t fifoLen = 40;
    int64_t spkcacheLen = 188;
    int64_t spkcacheUpdatePeriod = 31;
    int64_t spkcacheSilFramesPerSpk = 3;
    bool debugMode = false; // a whole-recording run prints one diagnostic line
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f; // at most 1
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;

    // 0.08 s per encoder frame.
    [[nodiscard]] float frameDurationSeconds() const noexcept;
    // Mel frames of a chunk's core (48 by default).
    [[nodiscard]] int64_t chunkFrames() const noexcept { return chunkLen * subsamplingFactor; }
    // Mel frames of a whole chunk input (112 by default).
    [[nodiscard]] int64_t chunkFramesWithContext() const noexcept {
        return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    }
    // Whether the model input shapes agree.
    [[nodiscard]] bool isCompatible(const SortformerConfig& other) const noexcept;

    [[nodiscard]] static SortformerConfig default_();
    [[nodiscard]] static SortformerConfig fastV2();
    [[nodiscard]] static SortformerConfig fastV2_1();
    [[nodiscard]] static SortformerConfig balancedV2();
    [[nodiscard]] static SortformerConfig balancedV2_1();
    [[nodiscard]] static SortformerConfig highContextV2();
    [[nodiscard]] static SortformerConfig highContextV2_1();

    bool operator==(const SortformerConfig&) const = default;

private:
    std::optional<ModelNames::Sortformer::Variant> modelVariant_;
};

namespace ModelNames::Sortformer {
// The preset made for the variant.
[[nodiscard]] SortformerConfig config(Variant variant);
// Whether the variant's preset has the configuration's model input shapes.
[[nodiscard]] bool isCompatible(Variant variant, const SortformerConfig& config);
// The model file of the configuration's variant; nothing without one.
[[nodiscard]] std::optional<std::string> bundle(const SortformerConfig& config);
} // namespace ModelNames::Sortformer

} // namespace corvandeli
