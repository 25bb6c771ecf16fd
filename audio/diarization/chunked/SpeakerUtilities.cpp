/*
 * Compares embeddings, decides whether a segment belongs to a known speaker, and builds or updates
 * the records that follow from that decision. A distance from cosineDistance, usually by way of
 * findClosestSpeaker, feeds makeAssignmentDecision; the caller then creates a speaker or updates
 * one. validateEmbedding guards creation, appending, updating and blending, and runs before
 * normalisation, because scaling would hide a weak vector. History limits and means come from
 * speaker_history, so they follow the same rules as the Speaker class. Lists are taken by value or
 * as views and handed back in results; the only thing shared between calls is the logger.
 */
#include "audio/diarization/chunked/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/diarization/common/OfflineDiarizerRecords.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "platform/dsp/Vector.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, SpeakerTime createdAt,
                                             SpeakerTime updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt),
      updatedAt(updatedAt) {
    // The plain id is the constructor parameter, already moved from by the initialiser list, so
    // the default name has to read the member: id "7" gives "Speaker 7".
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

namespace SpeakerUtilities {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Below this distance a segment is assigned whatever its length and whatever the configured
// limits.
constexpr float kVeryHighConfidenceDistance = 0.2f;
// Applied to the sum of squares, not the length, so it admits lengths within about 0.0005 of 1.
constexpr float kUnitTolerance = 0.001f;

const AppLogger& logger() {
    // Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
    // globals are initialised.
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

std::string text(float value) {
    return platform::system::swiftDescription(value);
}

} // namespace

// One minus the cosine of the angle: equal directions give 0, (1, 0) against (0, 1) gives 1,
// opposite directions give 2. Infinity marks a pair that cannot be compared and loses to every
// real distance.
float cosineDistance(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return kInfinity;
    }
    const float dot = platform::dsp::dotProduct(a, b);
    const float sa = platform::dsp::sumOfSquares(a);
    const float sb = platform::dsp::sumOfSquares(b);
    // Written as a negated comparison so that a NaN sum is caught as well as zero.
    if (!(sa > 0.0f) || !(sb > 0.0f)) {
        logger().warning("Zero magnitude embedding detected");
        return kInfinity;
    }
    float similarity = 0.0f;
    // For two unit vectors the dot product already is the cosine, which saves the square roots and
    // the division.
    if (std::fabs(sa - 1.0f) <= kUnitTolerance && std::fabs(sb - 1.0f) <= kUnitTolerance) {
        similarity = dot;
    } else {
        const float na = std::sqrt(sa);
        const float nb = std::sqrt(sb);
        if (!(na > 0.0f) || !(nb > 0.0f)) {
            logger().warning("Zero magnitude after normalization guard");
            return kInfinity;
        }
        similarity = dot / (na * nb);
    }
    // Rounding can push the cosine slightly past -1 or 1; both ends are clamped, so -1.0002 gives
    // exactly 2.
    if (similarity <= -1.0f) return 2.0f;
    // Infinite elements can lead to infinity divided by infinity. The NaN is passed on explicitly,
    // since what std::min makes of it depends on the order of its arguments.
    if (std::isnan(similarity)) return similarity;
    return 1.0f - std::min(similarity, 1.0f);
}

bool validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float norm = std::sqrt(platform::dsp::sumOfSquares(embedding));
    // The norm must be strictly above the minimum: with 0.1, (0.05, 0.05) has norm 0.071 and is
    // refused. A NaN norm fails here too, but an infinite one passes, so the elements still need
    // their own check.
    if (!(norm > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + text(norm));
        return false;
    }
    if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

std::pair<std::optional<Speaker>, float> findClosestSpeaker(std::span<const float> embedding,
                                                            std::span<const Speaker> speakers) {
    const Speaker* best = nullptr;
    float bestDistance = kInfinity;
    for (const auto& speaker : speakers) {
        const float distance = cosineDistance(embedding, speaker.currentEmbedding);
        // Strictly less, so the first of several equal speakers wins, and a distance of infinity
        // or NaN never does. If no speaker is comparable, the result is the same as for an empty
        // list.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &speaker;
        }
    }
    if (best == nullptr) return {std::nullopt, kInfinity};
    // Returns a copy, history included; changing it does not change the caller's speaker.
    return {*best, bestDistance};
}

AssignmentDecision makeAssignmentDecision(float distance, float segmentDuration,
                                          const AssignmentConfig& config) {
    AssignmentDecision decision;
    // Not limited to 0 to 1: a distance of 0.3 gives 0.7, 2 gives -1, and infinity gives negative
    // infinity.
    decision.confidence = 1.0f - distance;
    if (distance < kVeryHighConfidenceDistance) {
        decision.shouldAssign = true;
        decision.shouldUpdate = segmentDuration >= config.minSpeakerDuration;
        decision.reason = "Very high confidence match";
    } else if (distance < config.maxDistanceForAssignment && segmentDuration >= config.minSegmentDuration) {
        decision.shouldAssign = true;
        // Updating asks for more than assigning, so that short or doubtful segments do not shift
        // the embedding. With the defaults, 0.3 at 2 s is assigned without an update, and so is
        // 0.5 at 5 s; 0.3 at 5 s does both.
        decision.shouldUpdate =
            segmentDuration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
        decision.reason = "Sufficient confidence and duration";
    } else {
        // A NaN distance lands here too and, not being "far", reads as a duration failure.
        decision.reason =
            distance >= config.maxDistanceForAssignment ? "Distance too far" : "Duration too short";
    }
    return decision;
}

SpeakerCreationResult prepareSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                             float duration, std::span<const float> embedding,
                                             const AssignmentConfig& config) {
    // The negated form also refuses a NaN duration.
    if (!(duration >= config.minSpeakerDuration)) {
        return {std::nullopt, "Duration " + text(duration) + " < minimum " + text(config.minSpeakerDuration)};
    }
    if (!validateEmbedding(embedding, kMinEmbeddingMagnitude)) {
        return {std::nullopt, "Invalid embedding: failed quality checks"};
    }
    const auto createdAt = SpeakerClock::now();
    const auto updatedAt = SpeakerClock::now();
    return {SpeakerCreationParams(id, name, duration, normalizeEmbedding(embedding), createdAt, updatedAt),
            {}};
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                     float duration, std::span<const float> embedding,
                                     const AssignmentConfig& config) {
    auto result = prepareSpeakerCreation(id, name, duration, embedding, config);
    if (!result.success) {
        logger().error("Failed to create speaker: " + result.failureReason);
        return std::nullopt;
    }
    const auto& params = *result.success;
    // The new speaker is not permanent, and its history starts empty: the embedding given here
    // becomes the main embedding but is not recorded as an observation.
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt,
                   params.updatedAt, false);
}

std::optional<std::pair<std::vector<RawEmbedding>, bool>>
appendRawEmbedding(std::vector<RawEmbedding> list, const platform::system::Uuid& segmentId,
                   std::span<const float> embedding, SpeakerTime timestamp, int64_t maxCount) {
    if (!validateEmbedding(embedding, kMinEmbeddingMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    // With maxCount 3 and three entries held, the first is dropped and the size stays 3. A
    // maxCount below 3 keeps a list that starts within it from ever reaching the three entries
    // tested next.
    speaker_history::append(list, RawEmbedding(segmentId, embedding, timestamp), maxCount);
    const bool enough = list.size() >= 3;
    return std::pair{std::move(list), enough};
}

RawEmbeddingRemoval removeRawEmbedding(std::vector<RawEmbedding> list,
                                       const platform::system::Uuid& segmentId) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    if (found == list.end()) return {std::move(list), std::nullopt, false};
    // Copied before the erase, which moves later entries over this position and invalidates the
    // iterator.
    RawEmbedding removed = *found;
    list.erase(found);
    // Read before the return, whose first initialiser moves the list away.
    const bool hasRemaining = !list.empty();
    return {std::move(list), std::move(removed), hasRemaining};
}

// Applies one segment to loose record fields. Unlike Speaker::updateMainEmbedding, it blends into
// the current embedding instead of a mean rebuilt from the history; shouldRecalculate tells the
// caller when three or more entries are there to average.
std::optional<SpeakerUpdateResult>
updateSpeakerEmbedding(std::span<const float> currentEmbedding, std::vector<RawEmbedding> list,
                       std::span<const float> newEmbedding, const platform::system::Uuid& segmentId,
                       float currentDuration, float segmentDuration, float alpha, float minDuration) {
    if (!(segmentDuration >= minDuration)) return std::nullopt;
    if (!validateEmbedding(newEmbedding, kMinEmbeddingMagnitude)) return std::nullopt;
    const auto n = normalizeEmbedding(newEmbedding);
    const auto now = SpeakerClock::now();
    // Checks the scaled vector too, since that is the one stored and blended. Finite values such
    // as 1e20 have squares beyond the float range, so the first check alone does not prove that
    // scaling went well.
    if (!validateEmbedding(n, kMinEmbeddingMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    speaker_history::append(list, RawEmbedding(segmentId, n, now), kSpeakerHistoryLimit);
    SpeakerUpdateResult result;
    // Stays empty when the current embedding is empty or of another length, while the history and
    // duration are still updated, so callers must test it separately.
    result.updatedMainEmbedding = blendEmbeddings(currentEmbedding, n, alpha);
    // The size has to be taken before the list is moved into the result.
    result.shouldRecalculate = list.size() >= 3;
    result.updatedRawEmbeddings = std::move(list);
    result.updatedDuration = currentDuration + segmentDuration;
    return result;
}

RawEmbeddingMerge mergeRawEmbeddings(std::span<const RawEmbedding> a, std::span<const RawEmbedding> b,
                                     int64_t maxCount, float durationA, float durationB) {
    RawEmbeddingMerge result;
    result.list = speaker_history::merge(a, b, maxCount);
    std::vector<std::span<const float>> vectors;
    vectors.reserve(result.list.size());
    // These are views into result.list, which must not change until the mean has been taken.
    for (const auto& raw : result.list) vectors.emplace_back(raw.embedding());
    // The first entry sets the length that counts: after a cut that is the newest entry, otherwise
    // the first of a. Two empty lists give no embedding, but the durations still add up.
    result.mainEmbedding = speaker_history::normalizedMean(vectors);
    result.duration = durationA + durationB;
    return result;
}

std::optional<std::vector<float>> blendEmbeddings(std::span<const float> current,
                                                  std::span<const float> newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, kMinEmbeddingMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    // Both sides are brought to unit length so that alpha weighs directions, not magnitudes. With
    // alpha 0.9, (1, 0) and (0, 2) blend to (0.9, 0.1), normalised to about (0.994, 0.110).
    const auto c = normalizeEmbedding(current);
    const auto n = normalizeEmbedding(newEmbedding);
    std::vector<float> blended(n.size());
    platform::dsp::scale(n, 1.0f - alpha, blended);
    // Adds the weighted current embedding onto the scaled new one in place, so the scale step has
    // to come first.
    platform::dsp::multiplyScalarAdd(c, alpha, blended, blended);
    return normalizeEmbedding(blended);
}

std::optional<std::vector<float>> calculateMainEmbedding(const std::vector<std::vector<float>>& vectors) {
    // Views only, without copying the vectors. Those of another length than the first are left
    // out: (1, 0), (0, 1) and (1, 1, 1) average to about (0.707, 0.707).
    std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
    return speaker_history::normalizedMean(views);
}

} // namespace SpeakerUtilities

} // namespace corvandeli
