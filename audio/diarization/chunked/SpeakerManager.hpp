#pragma once

// The chunked diarizer's memory of who has spoken: one Speaker record per known speaker, keyed by
// its id. For each new embedding it decides whether a stored speaker matches (and whether that
// speaker's main embedding learns from it) or a new speaker is founded with the next free number.
// Around that: loading known speakers, lookups, permanence (protection from merging, overwriting
// and removal), merging, removal, insert-or-update and reset, plus maintenance for callers that
// correct the database afterwards.
//
// Every operation runs under the manager's lock, one at a time; records and lists are handed out
// as copies. Predicates run inside the lock and must not call back into the manager. Nothing
// throws: failures are logged under the category "SpeakerManager" and leave the database as it
// was.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/diarization/chunked/SpeakerRecords.hpp"
#include "audio/foundation/common/AppLogger.hpp"

namespace corvandeli {

// The four numbers of SpeakerManager::globalStatistics.
struct SpeakerStatistics {
    int64_t speakerCount = 0;
    float totalDuration = 0.0f;     // seconds
    float averageConfidence = 0.0f; // capped at 1
    int64_t speakersWithHistory = 0;
    bool operator==(const SpeakerStatistics&) const = default;
};

class SpeakerManager {
public:
    // The chunked embeddings hold this many values; loading and assignment insist on it.
    static constexpr int64_t kEmbeddingSize = 256;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    [[nodiscard]] float speakerThreshold() const;
    [[nodiscard]] float embeddingThreshold() const;
    [[nodiscard]] float minSpeechDuration() const;
    [[nodiscard]] float minEmbeddingUpdateDuration() const; // stored only; nothing reads it
    void setSpeakerThreshold(float value);
    void setEmbeddingThreshold(float value);
    void setMinSpeechDuration(float value);
    void setMinEmbeddingUpdateDuration(float value);

    // Speakers whose main embedding does not hold 256 values are skipped; history entries of
    // another size are dropped.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preservePermanent);

    // The matched (and maybe updated) or newly created speaker; none for an embedding of another
    // size than 256, or a speech too short to found a speaker. Matching is strict (distance
    // below the threshold); without a threshold, speakerThreshold.
    std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration,
                                         std::optional<float> threshold = std::nullopt);
    // The nearest speaker when its distance is at most the threshold (inclusive).
    [[nodiscard]] std::pair<std::optional<std::string>, float>
    findSpeaker(std::span<const float> embedding, std::optional<float> threshold = std::nullopt) const;
    // Every speaker within the threshold (inclusive), nearest first.
    [[nodiscard]] std::vector<std::pair<std::string, float>>
    findMatchingSpeakers(std::span<const float> embedding,
                         std::optional<float> threshold = std::nullopt) const;
    [[nodiscard]] std::vector<std::string>
    findSpeakersWhere(const std::function<bool(const Speaker&)>& predicate) const;

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);

    // Folds the source into the destination and drops the source. Nothing happens for equal or
    // unknown ids, or a permanent source when stopIfPermanent.
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      std::optional<std::string> newName = std::nullopt, bool stopIfPermanent = true);
    // Pairs closer than the threshold (strict), as (id to merge away, id to keep).
    [[nodiscard]] std::vector<std::pair<std::string, std::string>>
    findMergeablePairs(std::optional<float> threshold = std::nullopt,
                       bool excludeIfBothPermanent = true) const;

    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    // Removes the speakers whose updatedAt is strictly before the cutoff.
    void removeSpeakersInactiveSince(SpeakerTime cutoff, bool keepIfPermanent = true);
    // Removes the speakers not updated for more than `inactivityThreshold` seconds; NaN, or an
    // age longer than the clock reaches back (infinity), removes nobody.
    void removeInactiveSpeakers(double inactivityThreshold, bool keepIfPermanent = true);
    void removeSpeakersWhere(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent);
    void removeSpeakersWhere(const std::function<bool(const Speaker&)>& predicate);

    [[nodiscard]] bool hasSpeaker(const std::string& id) const;
    // The first speaker at the smallest distance, or none and +infinity.
    [[nodiscard]] std::pair<std::optional<std::string>, float>
    findNearestSpeaker(std::span<const float> embedding) const;
    // Below embeddingThreshold the speaker's main embedding learns from the embedding; otherwise
    // only its duration grows.
    void updateSpeaker(const std::string& id, std::span<const float> embedding, float duration,
                       float distance);
    // The new speaker's id: the next free number in decimal.
    std::string createNewSpeaker(std::span<const float> embedding,
                                 std::optional<std::string> name = std::nullopt, bool isPermanent = false,
                                 float duration = 0.0f, float distanceToClosest = 0.0f);

    [[nodiscard]] int64_t speakerCount() const;
    // Sorted by plain string comparison ("10" before "2").
    [[nodiscard]] std::vector<std::string> speakerIds() const;
    [[nodiscard]] std::vector<std::string> permanentSpeakerIds() const;
    [[nodiscard]] std::map<std::string, Speaker> getAllSpeakers() const;
    [[nodiscard]] std::vector<Speaker> getSpeakerList() const;
    [[nodiscard]] std::optional<Speaker> getSpeaker(const std::string& id) const;

    void upsertSpeaker(const Speaker& speaker);
    // Updating a stored id keeps its creation time and never clears its permanence; the
    // embedding is stored as given. Inserting normalises the embedding.
    void upsertSpeaker(const std::string& id, std::optional<std::string> name,
                       std::span<const float> currentEmbedding, float duration,
                       std::vector<RawEmbedding> rawEmbeddings, int64_t updateCount,
                       std::optional<SpeakerTime> createdAt = std::nullopt,
                       std::optional<SpeakerTime> updatedAt = std::nullopt, bool isPermanent = false);

    void resetDatabase(bool keepPermanent = false);
    void revokeAllPermanence();

    // Moves one recorded observation from one speaker's history to the end of another's; main
    // embeddings, durations and counts stay. False (with a warning) when a speaker or the
    // segment is missing. Moving to the speaker that has it already changes nothing.
    bool reassignSegment(const platform::system::Uuid& segmentId, const std::string& from,
                         const std::string& to);
    [[nodiscard]] std::vector<std::string> sortedSpeakerIds() const;
    // Logs one summary line unless the database is empty.
    SpeakerStatistics globalStatistics() const;

    // The counters: the number the next created speaker receives, and the highest number they
    // account for.
    [[nodiscard]] int64_t nextSpeakerId() const;
    [[nodiscard]] int64_t highestSpeakerId() const;

private:
    [[nodiscard]] std::pair<std::optional<std::string>, float>
    nearestLocked(std::span<const float> embedding) const;
    void updateLocked(const std::string& id, std::span<const float> embedding, float duration,
                      float distance);
    std::string createLocked(std::span<const float> embedding, std::optional<std::string> name,
                             bool isPermanent, float duration, float distanceToClosest);
    void resetLocked(bool keepPermanent);
    // The first number from `start` on whose decimal text is no stored id; none past the range.
    [[nodiscard]] std::optional<int64_t> freeNumberFrom(int64_t start) const;
    void removeMatchingLocked(const std::function<bool(const Speaker&)>& test, bool keepIfPermanent,
                              const std::string& reason);

    mutable std::mutex mutex_;
    AppLogger logger_{"SpeakerManager"};
    std::map<std::string, Speaker> speakerDatabase_;
    int64_t nextSpeakerId_ = 1;
    int64_t highestSpeakerId_ = 0;
    float speakerThreshold_;
    float embeddingThreshold_;
    float minSpeechDuration_;
    float minEmbeddingUpdateDuration_;
};

} // namespace corvandeli
