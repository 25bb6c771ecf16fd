#pragma once

// The result and configuration vocabulary shared by the audio package's two diarizers: speaker
// segments, stage timings, the result record, the chunked diarizer's settings and two small
// records. All are plain values, safe to hand between threads.

#include "platform/system/Uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvandeli {

// Settings of the chunked diarizer. `DiarizerConfig{}` holds the defaults.
struct DiarizerConfig {
    float clusteringThreshold = 0.7f; // base cosine-distance threshold of speaker assignment
    // Seconds: shorter speech founds no new speaker, and shorter segments are dropped.
    float minSpeechDuration = 1.0f;
    // Seconds: handed to the speaker database, which keeps it but reads it nowhere.
    float minEmbeddingUpdateDuration = 2.0f;
    float minSilenceGap = 0.5f; // seconds; carried, not read by the chunked pipeline
    int64_t numClusters = -1;   // carried, not read by the chunked pipeline
    // Segmentation frames: a chunk's speaker active for fewer is not embedded, assigned or segmented.
    float minActiveFramesCount = 10.0f;
    bool debugMode = false;
    float chunkDuration = 10.0f; // seconds, rounded to whole seconds before use
    float chunkOverlap = 0.0f;   // seconds, rounded to whole seconds before use

    // The shared default instance; reading it yields a copy.
    [[nodiscard]] static DiarizerConfig defaults() { return {}; }
    bool operator==(const DiarizerConfig&) const = default;
};

// One stretch of speech of one speaker. Times are seconds from the start of the analysed audio;
// the end is exclusive.
struct TimedSpeakerSegment {
    // Draws a fresh random `id` (throws SecureRandomError when the random source fails).
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    [[nodiscard]] float durationSeconds() const noexcept { return endTimeSeconds - startTimeSeconds; }

    platform::system::Uuid id;
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds = 0.0f;
    float endTimeSeconds = 0.0f;
    float qualityScore = 0.0f;
};

// Wall-clock seconds spent in each stage.
class PipelineTimings {
public:
    PipelineTimings() : PipelineTimings(0, 0, 0, 0, 0, 0) {}
    // The two totals are derived: inference = segmentation + embedding + clustering; processing =
    // all six stages.
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds,
                    double postProcessingSeconds);

    [[nodiscard]] double modelCompilationSeconds() const noexcept { return values_[0]; }
    [[nodiscard]] double audioLoadingSeconds() const noexcept { return values_[1]; }
    [[nodiscard]] double segmentationSeconds() const noexcept { return values_[2]; }
    [[nodiscard]] double embeddingExtractionSeconds() const noexcept { return values_[3]; }
    [[nodiscard]] double speakerClusteringSeconds() const noexcept { return values_[4]; }
    [[nodiscard]] double postProcessingSeconds() const noexcept { return values_[5]; }
    [[nodiscard]] double totalInferenceSeconds() const noexcept { return values_[6]; }
    [[nodiscard]] double totalProcessingSeconds() const noexcept { return values_[7]; }

    // Stage name ("Model Compilation" ... "Post Processing") to its share of the total in
    // percent; empty when the total is not above zero.
    [[nodiscard]] std::map<std::string, double> stagePercentages() const;
    // The stage with the largest seconds; ties go to the earlier stage, NaN never wins.
    [[nodiscard]] std::string bottleneckStage() const;

    // Keyed archive under the eight field names, written in field order. Decoding keeps the stored totals and
    // throws platform::system::JsonDecodingError for a missing or mistyped key.
    [[nodiscard]] nlohmann::ordered_json toJson() const;
    [[nodiscard]] static PipelineTimings fromJson(const nlohmann::json& value);

    bool operator==(const PipelineTimings&) const = default;

private:
    double values_[8] = {};
};

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    // Speaker id to one embedding representing that speaker.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<PipelineTimings> timings;
};

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0.0f;
    std::vector<std::string> issues; // in the order found
};

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

} // namespace corvandeli
