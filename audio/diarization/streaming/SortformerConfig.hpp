#pragma once

// Every setting of the four-speaker streaming Sortformer diarizer: the fixed shape of the
// model's inputs, the chunking of the feature stream, the speaker cache and FIFO sizes, the
// cache compression's tuning and the front end. Sizes of chunks, contexts, FIFO and cache count
// encoder frames (8 mel frames, 80 ms); mel frames are 10 ms.
//
//   auto config = corvandeli::SortformerConfig::default_();   // 0.48 s per chunk, 0.56 s look-ahead
//   corvandeli::SortformerConfig custom({.chunkLen = 12, .fifoLen = 80}); // SortformerSettings

#include "audio/foundation/hub/ModelNames.hpp"

#include "platform/audio/SampleRate.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvandeli {

// The changeable settings of the Sortformer diarizer, each declared once here, in the order of
// its initialiser; a SortformerConfig holds them normalised. Frame counts are encoder frames.
struct SortformerSettings {
    // Which model file is loaded; without one, loading fails (modelLoadFailed).
    std::optional<ModelNames::Sortformer::Variant> modelVariant{};
    int64_t chunkLen = 6;                // encoder frames of new (core) content per chunk; at least 1
    int64_t chunkLeftContext = 1;        // encoder frames of already-seen content before the core
    int64_t chunkRightContext = 7;       // encoder frames of look-ahead after the core
    int64_t fifoLen = 40;                // FIFO capacity, encoder frames
    int64_t spkcacheLen = 188;           // speaker-cache capacity, encoder frames
    int64_t spkcacheUpdatePeriod = 31;   // least encoder frames moved from the FIFO to the cache at a time
    float silenceThreshold = 0.2f;       // a frame whose speaker probabilities sum below this is silence
    int64_t spkcacheSilFramesPerSpk = 3; // silence slots per speaker offered to a compressed cache
    float predScoreThreshold = 0.25f;    // floor of the probabilities in the cache scores; at most 1
    float scoresBoostLatest = 0.05f;     // score bonus of cache frames beyond spkcacheLen (the newest)
    float strongBoostRate = 0.75f;       // fraction of a speaker's cache share given the strong boost
    float weakBoostRate = 1.5f;          // fraction of a speaker's cache share given the weak boost
    float minPosScoresRate = 0.5f;       // fraction of a share of positive scores above which a speaker's
                                         // non-positive scores are dropped
    bool debugMode = false;              // a whole-recording run prints one diagnostic line

    bool operator==(const SortformerSettings&) const = default;
};

struct SortformerConfig : SortformerSettings {
    // Fixed by the model family.
    static constexpr int64_t numSpeakers = 4;
    static constexpr int64_t preEncoderDims = 512; // floats per embedding frame
    static constexpr int64_t subsamplingFactor = 8;
    static constexpr int64_t sampleRate = platform::audio::kSpeechSampleRate;
    static constexpr int64_t melWindow = 400;
    static constexpr int64_t melStride = 160;
    static constexpr int64_t melFeatures = 128;
    static constexpr int64_t maxIndex = 99'999; // marks an empty slot during cache compression

    // The settings with three normalised: chunkLen becomes at least 1; spkcacheLen room for every
    // speaker's silence slots plus one frame; spkcacheUpdatePeriod between chunkLen and
    // fifoLen + chunkLen.
    SortformerConfig() : SortformerConfig(SortformerSettings{}) {}
    explicit SortformerConfig(const SortformerSettings& settings);

    // 0.08 s per encoder frame.
    [[nodiscard]] float frameDurationSeconds() const noexcept;
    // Mel frames of a chunk's core (48 by default).
    [[nodiscard]] int64_t chunkFrames() const noexcept { return chunkLen * subsamplingFactor; }
    // Mel frames of a whole chunk input (112 by default).
    [[nodiscard]] int64_t chunkFramesWithContext() const noexcept {
        return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    }
    // Refuses, with configurationError, the sizes no model input or streaming state can be made
    // of: negative context, FIFO or silence-slot counts. Called where the sizes are first used
    // (model loading, the streaming state and so the diarizer), since the initialiser itself
    // reports nothing.
    void validate() const;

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
