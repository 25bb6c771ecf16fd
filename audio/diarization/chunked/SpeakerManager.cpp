/*
 * Keeps a map of speakers, keyed by text ids, and matches voice embeddings against it by cosine
 * distance. An embedding handed in for assignment is normalised and compared with every stored
 * main embedding; the nearest speaker under the limit is updated, otherwise long enough speech
 * founds a new numbered speaker. The map, the two id counters and the thresholds share one
 * non-recursive mutex. Public methods take it, while the Locked helpers and freeNumberFrom expect
 * it to be held already, so code under the lock must call the helpers and not the public methods.
 * Loading, inserting and resetting also move the counters, so that new numbers stay clear of
 * stored ids.
 */
#include "audio/diarization/chunked/SpeakerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "audio/diarization/chunked/SpeakerUtilities.hpp"
#include "audio/diarization/common/OfflineDiarizerRecords.hpp"
#include "platform/dsp/Vector.hpp"
#include "platform/system/NumberText.hpp"

namespace corvandeli {

namespace {

// Stands for the distance when there is no speaker to report, so any real distance is smaller.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr int64_t kMaxId = std::numeric_limits<int64_t>::max();
// The weight the old main embedding keeps when a matched speaker learns.
constexpr float kUpdateAlpha = 0.9f;

std::string text(float value) {
    return platform::system::swiftDescription(value);
}

// Counters stop at the top of the range instead of overflowing.
int64_t successor(int64_t value) noexcept {
    return value == kMaxId ? kMaxId : value + 1;
}

} // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold_(speakerThreshold), embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration), minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

// Even a plain read of a threshold takes the lock, because a setter may be writing the same float
// on another thread.
float SpeakerManager::speakerThreshold() const {
    std::lock_guard lock(mutex_);
    return speakerThreshold_;
}
float SpeakerManager::embeddingThreshold() const {
    std::lock_guard lock(mutex_);
    return embeddingThreshold_;
}
float SpeakerManager::minSpeechDuration() const {
    std::lock_guard lock(mutex_);
    return minSpeechDuration_;
}
float SpeakerManager::minEmbeddingUpdateDuration() const {
    std::lock_guard lock(mutex_);
    return minEmbeddingUpdateDuration_;
}
// A new value waits for any running operation to finish, so one assignment or search sees the same
// threshold from start to end. Speakers already stored are not matched again.
void SpeakerManager::setSpeakerThreshold(float value) {
    std::lock_guard lock(mutex_);
    speakerThreshold_ = value;
}
void SpeakerManager::setEmbeddingThreshold(float value) {
    std::lock_guard lock(mutex_);
    embeddingThreshold_ = value;
}
void SpeakerManager::setMinSpeechDuration(float value) {
    std::lock_guard lock(mutex_);
    minSpeechDuration_ = value;
}
void SpeakerManager::setMinEmbeddingUpdateDuration(float value) {
    std::lock_guard lock(mutex_);
    minEmbeddingUpdateDuration_ = value;
}

// Counts upwards and tests each number's decimal text against the map: with "1", "2" and "4"
// stored, a start of 1 gives 3. The caller holds the lock, and the result is only free for as long
// as it keeps it.
std::optional<int64_t> SpeakerManager::freeNumberFrom(int64_t start) const {
    int64_t candidate = start;
    while (speakerDatabase_.contains(std::to_string(candidate))) {
        // Tested before the increment, which would overflow at the top of the range.
        if (candidate == kMaxId) return std::nullopt;
        ++candidate;
    }
    return candidate;
}

// Takes the speakers in list order under one lock, so an id that occurs twice in the list meets
// its own earlier entry as the stored speaker and goes through the mode's duplicate handling.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                             SpeakerInitializationMode mode, bool preservePermanent) {
    std::lock_guard lock(mutex_);
    // The reset comes first, so that afterwards only permanent speakers that were to be kept can
    // clash with the list, apart from duplicates within it.
    if (mode == SpeakerInitializationMode::reset) resetLocked(preservePermanent);
    // Covers only speakers accepted in this call. Each skipped one leaves the loop body early
    // through continue and does not count here.
    int64_t highest = 0;
    for (const auto& given : speakers) {
        const auto& id = given.id();
        if (std::ssize(given.currentEmbedding) != kEmbeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(given.currentEmbedding.size()));
            continue;
        }
        // The main embedding is rebuilt from the history as long as its first entry: an entry of
        // another size would change the main embedding's length, and the speaker would match no
        // one after its first update.
        Speaker incoming = given;
        // Works on the copy, so the caller's speaker keeps its full history. This has to precede
        // the lookup, since inserting, overwriting and merging all take the filtered copy.
        const auto dropped = std::erase_if(incoming.rawEmbeddings, [](const RawEmbedding& raw) {
            return std::ssize(raw.embedding()) != kEmbeddingSize;
        });
        if (dropped > 0)
            logger_.warning("Dropping " + std::to_string(dropped) + " raw embeddings of speaker " + id +
                            " with invalid size");
        // An unknown id is inserted whatever the mode; the mode only decides what happens to an id
        // that is already stored.
        const auto stored = speakerDatabase_.find(id);
        if (stored == speakerDatabase_.end()) {
            speakerDatabase_.emplace(id, incoming);
        } else {
            Speaker& existing = stored->second;
            switch (mode) {
            case SpeakerInitializationMode::skip:
                logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                // Inside the switch, continue goes on to the next speaker of the list, whereas
                // break leads to the id count and the log line below.
                continue;
            case SpeakerInitializationMode::reset:
            // Reset shares this branch because a kept permanent speaker or a duplicate in the list
            // can still be found after the database was cleared.
            case SpeakerInitializationMode::overwrite:
                if (existing.isPermanent && preservePermanent) {
                    logger_.warning("Failed to overwrite Speaker " + id +
                                    " because it is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                existing = incoming;
                break;
            case SpeakerInitializationMode::merge:
                if (existing.isPermanent && preservePermanent) {
                    logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing.id() +
                                    " because the existing speaker is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                // The incoming name is handed over along with the record, and the stored entry
                // keeps its place in the map under the same id.
                existing.mergeWith(incoming, incoming.name);
                break;
            }
        }
        if (const auto number = speakerIdNumber(id)) highest = std::max(highest, *number);
        logger_.info("Initialized known speaker: " + id + " with " +
                     std::to_string(incoming.rawEmbeddings.size()) + " raw embeddings");
    }
    // Example: in skip mode with "1" and "2" stored, loading "1" accepts nobody, so highest is 0.
    // The search then starts at 1, passes both stored ids and makes 3 the next number.
    highestSpeakerId_ = highest;
    // Speakers kept from before may already hold the next number; creation must never reuse it.
    nextSpeakerId_ = freeNumberFrom(successor(highest)).value_or(kMaxId);
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// Does the search, the update or creation and the final copy under one lock. Two threads bringing
// the same new voice therefore cannot both miss it: the second one searches a map that already
// holds the first one's speaker.
std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     std::optional<float> threshold) {
    std::lock_guard lock(mutex_);
    // Checked before anything is compared or stored, so an embedding of the wrong size leaves the
    // map and counters untouched.
    if (std::ssize(embedding) != kEmbeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const auto n = normalizeEmbedding(embedding);
    const float limit = threshold.value_or(speakerThreshold_);
    const auto [nearest, distance] = nearestLocked(n);
    // A distance equal to the limit is no match here, although findSpeaker would accept it. With a
    // limit of 0.7, a distance of 0.7 goes on to the creation step.
    if (nearest && distance < limit) {
        // The speech length is not tested for a match, so short speech still counts towards a
        // known speaker. Matching and learning have separate limits: with 0.7 for speakers and
        // 0.45 for embeddings, a distance of 0.5 matches but only adds duration.
        updateLocked(*nearest, n, speechDuration, distance);
        return speakerDatabase_.at(*nearest);
    }
    // Reached only without a match. Speech of exactly the minimum length is enough to found a
    // speaker.
    if (speechDuration >= minSpeechDuration_) {
        const auto id = createLocked(n, std::nullopt, false, speechDuration, distance);
        return speakerDatabase_.at(id);
    }
    logger_.debug("Audio segment too short (" + text(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

// Compares the embedding as given, without the size check and normalising that assignSpeaker does,
// and changes nothing in the database.
std::pair<std::optional<std::string>, float>
SpeakerManager::findSpeaker(std::span<const float> embedding, std::optional<float> threshold) const {
    std::lock_guard lock(mutex_);
    const auto [nearest, distance] = nearestLocked(embedding);
    if (nearest && distance <= threshold.value_or(speakerThreshold_)) return {nearest, distance};
    // A nearest speaker beyond the threshold is reported as if there were none, and its distance
    // is dropped. Callers who need that distance use findNearestSpeaker.
    return {std::nullopt, kInfinity};
}

std::vector<std::pair<std::string, float>>
SpeakerManager::findMatchingSpeakers(std::span<const float> embedding, std::optional<float> threshold) const {
    std::lock_guard lock(mutex_);
    const float limit = threshold.value_or(speakerThreshold_);
    std::vector<std::pair<std::string, float>> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // A NaN distance fails this comparison and stays out of the list, which matters because
        // the sort below needs values that can be ordered.
        if (distance <= limit) matches.emplace_back(id, distance);
    }
    // Being stable, the sort leaves speakers at equal distance in the map's id order, so the
    // result is repeatable.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    return matches;
}

// The predicate sees the stored record itself, not a copy. A reference kept after the call would
// no longer be protected by the lock.
std::vector<std::string>
SpeakerManager::findSpeakersWhere(const std::function<bool(const Speaker&)>& predicate) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (predicate(speaker)) ids.push_back(id);
    }
    return ids;
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    // The flag enforces nothing by itself: loading, merging, removal and reset each weigh it
    // against their own argument. Learning ignores it, so a permanent speaker's embedding and
    // duration still change.
    found->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    found->second.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  std::optional<std::string> newName, bool stopIfPermanent) {
    std::lock_guard lock(mutex_);
    // Without this test, merging a speaker into itself would end by erasing it.
    if (sourceId == destinationId) return;
    const auto source = speakerDatabase_.find(sourceId);
    const auto destination = speakerDatabase_.find(destinationId);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) return;
    // Only the source is tested, since the destination survives the merge whether it is permanent
    // or not.
    if (stopIfPermanent && source->second.isPermanent) return;
    // The merge reads the source record, so the erase has to come after it. Erasing leaves the
    // counters alone, and the freed number is not handed out again just because its speaker is
    // gone.
    destination->second.mergeWith(source->second, std::move(newName));
    speakerDatabase_.erase(source);
}

// Only proposes merges and carries out none. Pairs may overlap: if "1", "2" and "3" are all close
// and not permanent, the result is (2, 1), (3, 1), (3, 2). Merged in that order, the last pair
// names ids that are gone, and mergeSpeaker ignores it.
std::vector<std::pair<std::string, std::string>>
SpeakerManager::findMergeablePairs(std::optional<float> threshold, bool excludeIfBothPermanent) const {
    std::lock_guard lock(mutex_);
    const float limit = threshold.value_or(speakerThreshold_);
    // Pointers avoid copying the records. They stay valid because the lock is held to the end and
    // the map is not changed meanwhile.
    std::vector<const Speaker*> speakers;
    for (const auto& [id, speaker] : speakerDatabase_) speakers.push_back(&speaker);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < speakers.size(); ++i) {
        // Starting at i + 1 visits each pair once and never compares a speaker with itself. The
        // work grows with the square of the speaker count: 100 speakers need 4950 comparisons.
        for (size_t j = i + 1; j < speakers.size(); ++j) {
            const Speaker& first = *speakers[i];
            const Speaker& second = *speakers[j];
            if (excludeIfBothPermanent && first.isPermanent && second.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + first.id() + " and " + second.id() +
                             " as both are permanent");
                continue;
            }
            const float distance =
                SpeakerUtilities::cosineDistance(first.currentEmbedding, second.currentEmbedding);
            if (distance < limit) {
                // The id to keep comes second. A permanent second speaker is kept; otherwise the
                // first one is, which also protects it when it alone is permanent. If both are
                // permanent and not excluded, the second is kept.
                if (second.isPermanent) {
                    pairs.emplace_back(first.id(), second.id());
                } else {
                    pairs.emplace_back(second.id(), first.id());
                }
            }
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    std::lock_guard lock(mutex_);
    const auto found = speakerDatabase_.find(id);
    if (keepIfPermanent && found != speakerDatabase_.end() && found->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase_.erase(found);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeMatchingLocked(const std::function<bool(const Speaker&)>& test,
                                          bool keepIfPermanent, const std::string& reason) {
    for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
        // The test runs on permanent speakers too, before their flag is looked at, so a predicate
        // with side effects sees every record.
        if (test(it->second) && (!keepIfPermanent || !it->second.isPermanent)) {
            logger_.info("Removing speaker " + it->first + reason);
            // Erasing invalidates the iterator, so the loop goes on from the one that erase
            // returns and advances by itself only when nothing was removed.
            it = speakerDatabase_.erase(it);
        } else {
            ++it;
        }
    }
}

void SpeakerManager::removeSpeakersInactiveSince(SpeakerTime cutoff, bool keepIfPermanent) {
    std::lock_guard lock(mutex_);
    removeMatchingLocked([cutoff](const Speaker& speaker) { return speaker.updatedAt < cutoff; },
                         keepIfPermanent, " due to inactivity");
}

// Turns an age in seconds into a point in time and leaves the removal to
// removeSpeakersInactiveSince. That method takes the lock, so this one must not hold it.
void SpeakerManager::removeInactiveSpeakers(double inactivityThreshold, bool keepIfPermanent) {
    using Rep = SpeakerClock::rep;
    const auto now = SpeakerClock::now();
    // Counted in floating point, so fractions of a second survive: on a clock with nanosecond
    // ticks, 1.5 seconds become 1.5e9 ticks.
    const double ticks = std::chrono::duration<double, SpeakerClock::period>(
                             std::chrono::duration<double>(inactivityThreshold))
                             .count();
    // NaN fails every comparison below, so without this exit the cutoff would stay at the latest
    // possible time and nearly everybody would be removed.
    if (std::isnan(ticks)) return;
    // An age the clock cannot count back from now ("never" as infinity among them) lies before
    // every update, or, when negative, after every one; converted and subtracted it would overflow.
    constexpr double kTickLimit = 9223372036854775808.0; // 2^63
    SpeakerTime cutoff = ticks > 0 ? SpeakerTime::min() : SpeakerTime::max();
    Rep since = 0;
    // The range test must come before the cast, because converting a double that does not fit the
    // integer is undefined. If the subtraction overflows, the builtin returns true and the extreme
    // cutoff chosen above stays in force.
    if (std::fabs(ticks) < kTickLimit &&
        !__builtin_sub_overflow(now.time_since_epoch().count(), static_cast<Rep>(ticks), &since))
        cutoff = SpeakerTime(SpeakerClock::duration(since));
    removeSpeakersInactiveSince(cutoff, keepIfPermanent);
}

void SpeakerManager::removeSpeakersWhere(const std::function<bool(const Speaker&)>& predicate,
                                         bool keepIfPermanent) {
    std::lock_guard lock(mutex_);
    removeMatchingLocked(predicate, keepIfPermanent, " based on predicate");
}

void SpeakerManager::removeSpeakersWhere(const std::function<bool(const Speaker&)>& predicate) {
    removeSpeakersWhere(predicate, true);
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return speakerDatabase_.contains(id);
}

std::pair<std::optional<std::string>, float>
SpeakerManager::findNearestSpeaker(std::span<const float> embedding) const {
    std::lock_guard lock(mutex_);
    return nearestLocked(embedding);
}

// The strict comparison lets the first of several equally near speakers win, in the map's text
// order: "10" wins over "2" at the same distance. Distances of NaN or infinity never win, so the
// result can be empty although speakers are stored.
std::pair<std::optional<std::string>, float>
SpeakerManager::nearestLocked(std::span<const float> embedding) const {
    std::optional<std::string> best;
    float bestDistance = kInfinity;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = id;
        }
    }
    return {best, bestDistance};
}

// Trusts the caller's distance to choose between learning and merely adding duration; it is not
// measured again. The embedding is passed on as given, without being normalised here.
void SpeakerManager::updateSpeaker(const std::string& id, std::span<const float> embedding, float duration,
                                   float distance) {
    std::lock_guard lock(mutex_);
    updateLocked(id, embedding, duration, distance);
}

void SpeakerManager::updateLocked(const std::string& id, std::span<const float> embedding, float duration,
                                  float distance) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    Speaker& speaker = found->second;
    if (distance < embeddingThreshold_) {
        // An embedding with almost no energy teaches nothing, and in that case duration and update
        // time stay unchanged as well. Writing the test as a negated "greater than" also turns
        // away a NaN sum.
        if (!(platform::dsp::sumOfSquares(embedding) > kMinObservationSumOfSquares)) return;
        // Each learning step gets a fresh random id, under which the observation can be told apart
        // later.
        speaker.updateMainEmbedding(embedding, platform::system::Uuid::random(), duration, kUpdateAlpha);
    } else {
        speaker.duration += duration;
        // Refreshing the time keeps a speaker who is heard but not learned from out of the
        // inactivity removal.
        speaker.updatedAt = SpeakerClock::now();
    }
}

std::string SpeakerManager::createNewSpeaker(std::span<const float> embedding,
                                             std::optional<std::string> name, bool isPermanent,
                                             float duration, float distanceToClosest) {
    std::lock_guard lock(mutex_);
    return createLocked(embedding, std::move(name), isPermanent, duration, distanceToClosest);
}

// Expects the lock to be held. The distance is used only for the log line, where the first speaker
// of an empty database shows infinity when it comes from assignSpeaker.
std::string SpeakerManager::createLocked(std::span<const float> embedding, std::optional<std::string> name,
                                         bool isPermanent, float duration, float distanceToClosest) {
    const auto n = normalizeEmbedding(embedding);
    std::string id;
    // The counter is only a starting point: any stored id in its way is passed over, so an
    // existing speaker is not replaced.
    if (const auto number = freeNumberFrom(nextSpeakerId_)) {
        id = std::to_string(*number);
        // At the top of the range the counter stays where it is. The next search finds that number
        // taken and falls through to the UUID branch.
        nextSpeakerId_ = successor(*number);
        highestSpeakerId_ = std::max(highestSpeakerId_, *number);
    } else {
        // Every number up to the top of the range is taken: a UUID text keeps the new speaker
        // apart from all stored ones.
        id = platform::system::Uuid::random().uuidString();
    }
    Speaker speaker(id, name ? std::move(*name) : "Speaker " + id, n, duration, std::nullopt, std::nullopt,
                    isPermanent);
    // The founding embedding also becomes the first history entry, so the history covers the main
    // embedding from the start.
    speaker.addRawEmbedding(RawEmbedding(platform::system::Uuid::random(), n, SpeakerClock::now()));
    speakerDatabase_.insert_or_assign(id, std::move(speaker));
    logger_.info("Created new speaker " + id + " (distance to closest: " + text(distanceToClosest) + ")");
    return id;
}

int64_t SpeakerManager::speakerCount() const {
    std::lock_guard lock(mutex_);
    return std::ssize(speakerDatabase_);
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) ids.push_back(id);
    return ids; // the map orders its keys by plain string comparison
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (speaker.isPermanent) ids.push_back(id);
    }
    return ids;
}

// The copy is complete before the lock is released, so the caller gets one consistent state and
// may read it freely while the database moves on.
std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const {
    std::lock_guard lock(mutex_);
    return speakerDatabase_;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::lock_guard lock(mutex_);
    std::vector<Speaker> list;
    for (const auto& [id, speaker] : speakerDatabase_) list.push_back(speaker);
    return list;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) return std::nullopt;
    return found->second;
}

// Takes the record apart for the overload below, which does the locking. Its name is always
// present, so an existing name is replaced.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration,
                  speaker.rawEmbeddings, speaker.updateCount, speaker.createdAt, speaker.updatedAt,
                  speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, std::optional<std::string> name,
                                   std::span<const float> currentEmbedding, float duration,
                                   std::vector<RawEmbedding> rawEmbeddings, int64_t updateCount,
                                   std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt,
                                   bool isPermanent) {
    std::lock_guard lock(mutex_);
    const auto now = SpeakerClock::now();
    const auto found = speakerDatabase_.find(id);
    if (found != speakerDatabase_.end()) {
        Speaker& speaker = found->second;
        speaker.currentEmbedding.assign(currentEmbedding.begin(), currentEmbedding.end());
        speaker.duration = duration;
        // The given history replaces the stored one instead of being appended to it, and the
        // update count is likewise set, not added.
        speaker.rawEmbeddings = std::move(rawEmbeddings);
        speaker.updateCount = updateCount;
        speaker.updatedAt = updatedAt.value_or(now);
        // Without a name the stored one stays, while a new speaker below falls back to its bare
        // id, not to the "Speaker 3" form used on creation.
        if (name) speaker.name = std::move(*name);
        if (isPermanent) speaker.isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    Speaker speaker(id, name ? std::move(*name) : id, currentEmbedding, duration, createdAt.value_or(now),
                    updatedAt.value_or(now), isPermanent);
    // History and update count are not constructor arguments, so they are filled in before the
    // record goes into the map.
    speaker.rawEmbeddings = std::move(rawEmbeddings);
    speaker.updateCount = updateCount;
    speakerDatabase_.emplace(id, std::move(speaker));
    if (const auto number = speakerIdNumber(id)) {
        // The counters only move up here. With 4 as the next number, inserting "9" makes the
        // highest 9 and the next 10, while inserting "2" changes neither.
        highestSpeakerId_ = std::max(highestSpeakerId_, *number);
        nextSpeakerId_ = std::max(nextSpeakerId_, successor(*number));
    }
    logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::resetDatabase(bool keepPermanent) {
    std::lock_guard lock(mutex_);
    resetLocked(keepPermanent);
}

// Shared by resetDatabase and the reset mode of initializeKnownSpeakers, which both hold the lock
// already.
void SpeakerManager::resetLocked(bool keepPermanent) {
    if (keepPermanent) {
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
        int64_t highest = 0;
        for (const auto& [id, speaker] : speakerDatabase_) {
            if (const auto number = speakerIdNumber(id)) highest = std::max(highest, *number);
        }
        // Recomputed from the survivors, so the counters can go down: if "3" and "7" are kept, the
        // highest becomes 7 and the next 8, even if numbers up to 20 had been given out.
        highestSpeakerId_ = highest;
        nextSpeakerId_ = freeNumberFrom(successor(highest)).value_or(kMaxId);
    } else {
        speakerDatabase_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    }
    logger_.info("Speaker database reset");
}

// Removes nobody, but from here on a reset or removal that spares permanent speakers no longer
// spares these.
void SpeakerManager::revokeAllPermanence() {
    std::lock_guard lock(mutex_);
    for (auto& [id, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

bool SpeakerManager::reassignSegment(const platform::system::Uuid& segmentId, const std::string& from,
                                     const std::string& to) {
    std::lock_guard lock(mutex_);
    const auto source = speakerDatabase_.find(from);
    const auto destination = speakerDatabase_.find(to);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    auto& history = source->second.rawEmbeddings;
    const auto entry = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    // Comes before the test for equal ids, so moving an unknown segment from a speaker to itself
    // still reports failure.
    if (entry == history.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
        return false;
    }
    // The segment already belongs to the speaker asked for; moving it onto itself would list it
    // twice.
    if (from == to) return true;
    // The copy must be taken before the erase, which invalidates the iterator it is read through.
    RawEmbedding moved = *entry;
    history.erase(entry);
    destination->second.rawEmbeddings.push_back(std::move(moved));
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
    return true;
}

std::vector<std::string> SpeakerManager::sortedSpeakerIds() const {
    // Needs no sorting because the map already iterates in key order. Taking the lock here as well
    // would deadlock, since speakerIds takes it.
    return speakerIds();
}

SpeakerStatistics SpeakerManager::globalStatistics() const {
    std::lock_guard lock(mutex_);
    // Leaves before the average, which would otherwise divide by zero speakers.
    if (speakerDatabase_.empty()) return {};
    SpeakerStatistics statistics;
    int64_t totalUpdates = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        ++statistics.speakerCount;
        statistics.totalDuration += speaker.duration;
        // Stored counts come from callers and archives: saturate rather than overflow.
        if (__builtin_add_overflow(totalUpdates, speaker.updateCount, &totalUpdates)) {
            // On overflow the builtin has already stored a wrapped sum, so it is replaced by the
            // limit on the side of the count just added.
            totalUpdates = speaker.updateCount > 0 ? std::numeric_limits<int64_t>::max()
                                                   : std::numeric_limits<int64_t>::min();
        }
        if (!speaker.rawEmbeddings.empty()) ++statistics.speakersWithHistory;
    }
    // Ten updates per speaker on average count as full confidence: two speakers with 3 and 5
    // updates give 8 / 2 / 10 = 0.4.
    const float average =
        static_cast<float>(totalUpdates) / static_cast<float>(statistics.speakerCount) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(statistics.speakerCount) +
                 ", Duration: " + platform::system::fixed(statistics.totalDuration, 1) +
                 "s, Avg confidence: " + platform::system::fixed(average, 2) +
                 ", With history: " + std::to_string(statistics.speakersWithHistory));
    // Capped only after logging, so an average of 25 updates is logged as 2.50 but returned as 1.
    statistics.averageConfidence = std::min(average, 1.0f);
    return statistics;
}

// Reading the number reserves nothing: another thread may create a speaker before the caller acts
// on it.
int64_t SpeakerManager::nextSpeakerId() const {
    std::lock_guard lock(mutex_);
    return nextSpeakerId_;
}

// Does not fall when the speaker with that number is removed or merged away; only a reset or a
// load sets it afresh.
int64_t SpeakerManager::highestSpeakerId() const {
    std::lock_guard lock(mutex_);
    return highestSpeakerId_;
}

} // namespace corvandeli
