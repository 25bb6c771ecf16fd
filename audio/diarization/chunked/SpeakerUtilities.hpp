#pragma once

// Stateless operations on speaker embeddings and records: the cosine distance of every speaker
// comparison, the quality check an embedding must pass, the assignment decision, and building
// blocks for callers that keep speaker records themselves. None throws; failures are return
// values and log lines under the category "SpeakerUtilities".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/diarization/chunked/SpeakerRecords.hpp"

namespace corvandeli {

struct AssignmentConfig {
    float maxDistanceForAssignment = 0.65f;
    float maxDistanceForUpdate = 0.45f;
    float minSpeakerDuration = 4.0f; // seconds, to create or update a speaker
    float minSegmentDuration = 1.0f; // seconds, to assign at all

    [[nodiscard]] static constexpr AssignmentConfig defaults() noexcept { return {}; }
    [[nodiscard]] static constexpr AssignmentConfig strict() noexcept { return {0.55f, 0.45f, 4.0f, 1.0f}; }
};

struct AssignmentDecision {
    bool shouldAssign = false;
    bool shouldUpdate = false;
    float confidence = 0.0f;
    std::string reason;
};

struct SpeakerCreationParams {
    // Without a name, "Speaker <id>".
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                          std::vector<float> embedding, SpeakerTime createdAt, SpeakerTime updatedAt);

    std::string id;
    std::string name;
    float duration = 0.0f;
    std::vector<float> embedding;
    SpeakerTime createdAt{};
    SpeakerTime updatedAt{};
};

// Either the parameters of a speaker that may be created or the reason it may not.
struct SpeakerCreationResult {
    std::optional<SpeakerCreationParams> success;
    std::string failureReason; // set when `success` is empty
};

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration = 0.0f;
    bool shouldRecalculate = false;
};

struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> list;
    std::optional<RawEmbedding> removed;
    bool hasRemaining = false;
};

struct RawEmbeddingMerge {
    std::vector<RawEmbedding> list;
    std::optional<std::vector<float>> mainEmbedding;
    float duration = 0.0f;
};

namespace SpeakerUtilities {

inline constexpr float kMinEmbeddingMagnitude = 0.1f;

// In [0, 2]; +infinity for vectors of different or zero length or of zero magnitude.
[[nodiscard]] float cosineDistance(std::span<const float> a, std::span<const float> b);
// Non-empty, norm above `minMagnitude`, all finite.
[[nodiscard]] bool validateEmbedding(std::span<const float> embedding, float minMagnitude);
// The first speaker at the smallest distance, or none and +infinity.
[[nodiscard]] std::pair<std::optional<Speaker>, float> findClosestSpeaker(std::span<const float> embedding,
                                                                          std::span<const Speaker> speakers);
[[nodiscard]] AssignmentDecision makeAssignmentDecision(float distance, float segmentDuration,
                                                        const AssignmentConfig& config);
[[nodiscard]] SpeakerCreationResult prepareSpeakerCreation(const std::string& id,
                                                           const std::optional<std::string>& name,
                                                           float duration, std::span<const float> embedding,
                                                           const AssignmentConfig& config);
[[nodiscard]] std::optional<Speaker> createSpeaker(const std::string& id,
                                                   const std::optional<std::string>& name, float duration,
                                                   std::span<const float> embedding,
                                                   const AssignmentConfig& config);
// The list with the normalised observation appended (the oldest dropped at `maxCount`, which
// must be at least 1), and whether it now holds three or more entries.
[[nodiscard]] std::optional<std::pair<std::vector<RawEmbedding>, bool>>
appendRawEmbedding(std::vector<RawEmbedding> list, const platform::system::Uuid& segmentId,
                   std::span<const float> embedding, SpeakerTime timestamp, int64_t maxCount);
[[nodiscard]] RawEmbeddingRemoval removeRawEmbedding(std::vector<RawEmbedding> list,
                                                     const platform::system::Uuid& segmentId);
[[nodiscard]] std::optional<SpeakerUpdateResult>
updateSpeakerEmbedding(std::span<const float> currentEmbedding, std::vector<RawEmbedding> list,
                       std::span<const float> newEmbedding, const platform::system::Uuid& segmentId,
                       float currentDuration, float segmentDuration, float alpha, float minDuration);
[[nodiscard]] RawEmbeddingMerge mergeRawEmbeddings(std::span<const RawEmbedding> a,
                                                   std::span<const RawEmbedding> b, int64_t maxCount,
                                                   float durationA, float durationB);
// normalise(normalise(current) * alpha + normalise(new) * (1 - alpha)).
[[nodiscard]] std::optional<std::vector<float>>
blendEmbeddings(std::span<const float> current, std::span<const float> newEmbedding, float alpha);
[[nodiscard]] std::optional<std::vector<float>>
calculateMainEmbedding(const std::vector<std::vector<float>>& vectors);

} // namespace SpeakerUtilities

} // namespace corvandeli
