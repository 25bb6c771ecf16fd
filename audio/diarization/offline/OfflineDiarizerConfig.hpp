#pragma once

// Settings of the offline diarizer in six groups, the check that runs before every processing
// call, and the offline diarizer's error. `OfflineDiarizerConfig{}` holds the defaults the
// product runs with.

#include "platform/audio/SampleRate.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvandeli {

class OfflineDiarizationError : public std::runtime_error {
public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected
    };
    // `detail` is ignored for noSpeechDetected.
    OfflineDiarizationError(Kind kind, std::string detail = {});

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] std::string errorDescription() const { return what(); }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string detail_;
};

struct OfflineDiarizerConfig {
    // Lets embedding extraction reuse an embedding when a local speaker's mask barely changed.
    struct EmbeddingSkipStrategy {
        enum class Kind { maskSimilarity, none };
        Kind kind = Kind::none;
        float threshold = 0.0f; // maskSimilarity only

        [[nodiscard]] static EmbeddingSkipStrategy maskSimilarity(float threshold) {
            return {Kind::maskSimilarity, threshold};
        }
        [[nodiscard]] static EmbeddingSkipStrategy none() { return {}; }
        bool operator==(const EmbeddingSkipStrategy&) const = default;
    };

    struct Segmentation {
        double windowDurationSeconds = 10.0;                     // length of one analysis window, seconds
        int64_t sampleRate = platform::audio::kSpeechSampleRate; // of the audio worked on, Hz
        double minDurationOn = 0.0;         // shortest output segment, seconds (with the embedding's minimum)
        double minDurationOff = 0.0;        // same-speaker gaps up to this are closed, seconds
        double stepRatio = 0.2;             // hop between windows as a fraction of the window
        float speechOnsetThreshold = 0.5f;  // speech probability counted as speech in the logged counts
        float speechOffsetThreshold = 0.5f; // second speech threshold, never above the onset one

        // Window length and hop in samples (the hop at least 1). Both assume a validated
        // configuration; out of range they saturate rather than overflow.
        [[nodiscard]] int64_t chunkSize() const noexcept;
        [[nodiscard]] int64_t stepSize() const noexcept;
        [[nodiscard]] static Segmentation defaults() { return {}; }
        bool operator==(const Segmentation&) const = default;
    };

    struct Embedding {
        int64_t batchSize = 32;     // windows per filter-bank call and embeddings per PLDA call, 1 ... 32
        bool excludeOverlap = true; // overlapped speech is left out of the embeddings' masks
        double minSegmentDurationSeconds = 1.0; // overlap-free speech a mask needs, shortest segment, seconds
        EmbeddingSkipStrategy skipStrategy{};   // reuse an embedding when a speaker's mask barely changed
        [[nodiscard]] static Embedding defaults() { return {}; }
        bool operator==(const Embedding&) const = default;
    };

    struct Clustering {
        double threshold = 0.6;               // agglomerative clustering distance threshold, (0, sqrt(2)]
        double warmStartFa = 0.07;            // VBx parameter Fa, above 0
        double warmStartFb = 0.8;             // VBx parameter Fb, above 0
        std::optional<int64_t> minSpeakers{}; // fewest speakers the result may have
        std::optional<int64_t> maxSpeakers{}; // most speakers the result may have
        std::optional<int64_t> numSpeakers{}; // exact number of speakers
        [[nodiscard]] static Clustering defaults() { return {}; }
        bool operator==(const Clustering&) const = default;
    };

    struct VBx {
        int64_t maxIterations = 20;           // most VBx iterations, at least 1
        double convergenceTolerance = 0.0001; // VBx convergence tolerance, above 0
        [[nodiscard]] static VBx defaults() { return {}; }
        bool operator==(const VBx&) const = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1; // same-speaker gaps up to this are closed, seconds
        bool exclusiveSegments = true;      // overlapping segments are trimmed to one speaker at a time
        [[nodiscard]] static PostProcessing defaults() { return {}; }
        bool operator==(const PostProcessing&) const = default;
    };

    struct Export {
        std::optional<std::string>
            embeddingsPath{}; // where the embeddings are written as JSON; none by default
        [[nodiscard]] static Export defaults() { return {}; }
        bool operator==(const Export&) const = default;
    };

    Segmentation segmentation{};
    Embedding embedding{};
    Clustering clustering{};
    VBx vbx{};
    PostProcessing postProcessing{};
    Export export_{}; // `export` is a keyword

    // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize) naming the first
    // violation; NaN values always fail.
    void validate() const;

    // Copies with the speaker-count settings replaced.
    [[nodiscard]] OfflineDiarizerConfig withSpeakerBounds(std::optional<int64_t> min,
                                                          std::optional<int64_t> max) const;
    [[nodiscard]] OfflineDiarizerConfig withNumSpeakers(int64_t count) const;

    // Shortcuts to single nested settings.
    [[nodiscard]] double& clusteringThreshold() noexcept { return clustering.threshold; }
    [[nodiscard]] const double& clusteringThreshold() const noexcept { return clustering.threshold; }
    [[nodiscard]] double& warmStartFa() noexcept { return clustering.warmStartFa; }
    [[nodiscard]] const double& warmStartFa() const noexcept { return clustering.warmStartFa; }
    [[nodiscard]] double& warmStartFb() noexcept { return clustering.warmStartFb; }
    [[nodiscard]] const double& warmStartFb() const noexcept { return clustering.warmStartFb; }
    [[nodiscard]] int64_t& embeddingBatchSize() noexcept { return embedding.batchSize; }
    [[nodiscard]] const int64_t& embeddingBatchSize() const noexcept { return embedding.batchSize; }
    [[nodiscard]] bool& excludeOverlap() noexcept { return embedding.excludeOverlap; }
    [[nodiscard]] const bool& excludeOverlap() const noexcept { return embedding.excludeOverlap; }
    [[nodiscard]] double& minSegmentDuration() noexcept { return embedding.minSegmentDurationSeconds; }
    [[nodiscard]] const double& minSegmentDuration() const noexcept {
        return embedding.minSegmentDurationSeconds;
    }
    [[nodiscard]] EmbeddingSkipStrategy& skipStrategy() noexcept { return embedding.skipStrategy; }
    [[nodiscard]] const EmbeddingSkipStrategy& skipStrategy() const noexcept {
        return embedding.skipStrategy;
    }
    [[nodiscard]] int64_t& maxVBxIterations() noexcept { return vbx.maxIterations; }
    [[nodiscard]] const int64_t& maxVBxIterations() const noexcept { return vbx.maxIterations; }
    [[nodiscard]] double& convergenceTolerance() noexcept { return vbx.convergenceTolerance; }
    [[nodiscard]] const double& convergenceTolerance() const noexcept { return vbx.convergenceTolerance; }
    [[nodiscard]] double& minGapDuration() noexcept { return postProcessing.minGapDurationSeconds; }
    [[nodiscard]] const double& minGapDuration() const noexcept {
        return postProcessing.minGapDurationSeconds;
    }
    [[nodiscard]] bool& exclusiveSegments() noexcept { return postProcessing.exclusiveSegments; }
    [[nodiscard]] const bool& exclusiveSegments() const noexcept { return postProcessing.exclusiveSegments; }
    [[nodiscard]] std::optional<std::string>& embeddingsPath() noexcept { return export_.embeddingsPath; }
    [[nodiscard]] const std::optional<std::string>& embeddingsPath() const noexcept {
        return export_.embeddingsPath;
    }

    bool operator==(const OfflineDiarizerConfig&) const = default;
};

} // namespace corvandeli
