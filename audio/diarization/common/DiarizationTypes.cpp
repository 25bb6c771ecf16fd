/*
 * Constructs speaker segments and implements the arithmetic and archive form of the stage timings.
 * The eight figures sit in one array, six stages followed by two totals summed at construction,
 * and both name tables follow its index order. Shares and bottleneck look only at the stage slots
 * and the overall total, while the archive writes and reads all eight slots, so decoding can put
 * stored totals in place of the derived ones.
 */
#include "audio/diarization/common/DiarizationTypes.hpp"

#include "platform/system/Json.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace corvandeli {

namespace {

// Entry i names values_[i]. Reordering would pair keys with the wrong figures and change the
// archive's key order.
constexpr const char* kFieldNames[8] = {
    "modelCompilationSeconds",    "audioLoadingSeconds",      "segmentationSeconds",
    "embeddingExtractionSeconds", "speakerClusteringSeconds", "postProcessingSeconds",
    "totalInferenceSeconds",      "totalProcessingSeconds",
};

// Matches values_[0] to values_[5]; the totals in slots 6 and 7 have no stage name.
constexpr const char* kStageNames[6] = {
    "Model Compilation",    "Audio Loading",      "Segmentation",
    "Embedding Extraction", "Speaker Clustering", "Post Processing",
};

} // namespace

// A fresh id is drawn only here; copying a segment keeps the id it has.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding,
                                         float startTimeSeconds, float endTimeSeconds, float qualityScore)
    : id(platform::system::Uuid::random()), speakerId(std::move(speakerId)), embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds), endTimeSeconds(endTimeSeconds), qualityScore(qualityScore) {}

PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : values_{modelCompilationSeconds,
              audioLoadingSeconds,
              segmentationSeconds,
              embeddingExtractionSeconds,
              speakerClusteringSeconds,
              postProcessingSeconds,
              segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds,
              modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                  embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds} {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> shares;
    const double total = totalProcessingSeconds();
    // Written as a negation so that a NaN total also returns the empty map.
    if (!(total > 0)) return shares;
    for (int stage = 0; stage < 6; ++stage) shares[kStageNames[stage]] = values_[stage] / total * 100.0;
    return shares;
}

std::string PipelineTimings::bottleneckStage() const {
    int best = 0;
    for (int stage = 1; stage < 6; ++stage) {
        // Strictly greater, so a tie leaves the earlier stage in place.
        if (values_[stage] > values_[best]) best = stage;
    }
    return kStageNames[best];
}

nlohmann::ordered_json PipelineTimings::toJson() const {
    nlohmann::ordered_json ordered;
    // ordered_json keeps insertion order, so this loop fixes the order of the keys in the text.
    for (int field = 0; field < 8; ++field) ordered[kFieldNames[field]] = values_[field];
    return ordered;
}

PipelineTimings PipelineTimings::fromJson(const nlohmann::json& value) {
    PipelineTimings timings;
    // Replaces the zeros of the default object, totals included, and recomputes nothing. A throw
    // part-way discards the local object, so no half-filled timings reach the caller.
    for (int field = 0; field < 8; ++field)
        timings.values_[field] = platform::system::decodeKey<double>(value, kFieldNames[field]);
    return timings;
}

} // namespace corvandeli
