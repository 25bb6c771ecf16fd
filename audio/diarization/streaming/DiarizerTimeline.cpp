/*
 * Turns per-frame speaker probabilities into speech segments, slot by slot, and keeps both on one
 * timeline. Finalized predictions advance the cursor and the per-slot detection state for good;
 * tentative ones are run on a copy of that state and replaced by the next update. detectSegments
 * finds the segments, and emit puts them into the update and, if configured, into the slot's
 * speaker. Predictions are flat arrays with one row of numSpeakers values per frame. Helpers such
 * as addChunkLocked and detectSegments expect mutex_ to be held once the timeline is shared;
 * speaker mutexes are taken inside it.
 */
#include "audio/diarization/streaming/DiarizerTimeline.hpp"

#include <cmath>
#include <utility>

namespace corvandeli {

namespace {

// NaN tells a frame without a stored value apart from a real probability of 0.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string misalignedText(DiarizerTimelineError::Kind kind, int64_t count, int64_t speakers) {
    return std::string(kind == DiarizerTimelineError::Kind::misalignedFinalizedPredictions
                           ? "The number of finalized predictions ("
                           : "The number of tentative predictions (") +
           std::to_string(count) + ") isn't a multiple of the speaker count (" + std::to_string(speakers) +
           ").";
}

// Zero needs its own case because a remainder by zero is undefined; only an empty array is then
// aligned.
bool isMultiple(int64_t count, int64_t of) noexcept {
    return of == 0 ? count == 0 : count % of == 0;
}

} // namespace

DiarizerChunkResult::DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions,
                                         int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                                         int64_t tentativeFrameCount)
    : finalizedPredictions(std::move(finalizedPredictions)), finalizedFrameCount(finalizedFrameCount),
      startFrame(startFrame), tentativePredictions(std::move(tentativePredictions)),
      tentativeFrameCount(tentativeFrameCount) {}

float DiarizerChunkResult::probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const noexcept {
    if (frame >= finalizedFrameCount || speaker >= numSpeakers || frame < 0 || speaker < 0) return 0;
    const int64_t i = frame * numSpeakers + speaker;
    // Frames count from the start of the chunk's finalized part: frame 2, speaker 1 with 4 slots
    // is value 9. The size check is needed because finalizedFrameCount is given separately and may
    // claim more frames than the vector holds.
    return i < std::ssize(finalizedPredictions) ? finalizedPredictions[i] : 0.0f;
}

float DiarizerChunkResult::tentativeProbability(int64_t speaker, int64_t frame,
                                                int64_t numSpeakers) const noexcept {
    if (frame >= tentativeFrameCount || speaker >= numSpeakers || frame < 0 || speaker < 0) return 0;
    const int64_t i = frame * numSpeakers + speaker;
    return i < std::ssize(tentativePredictions) ? tentativePredictions[i] : 0.0f;
}

DiarizerTimelineError::DiarizerTimelineError(Kind kind, int64_t predictionCount, int64_t speakerCount)
    : std::runtime_error(misalignedText(kind, predictionCount, speakerCount)), kind_(kind),
      predictionCount_(predictionCount), speakerCount_(speakerCount) {}

DiarizerTimelineError::DiarizerTimelineError(Kind kind, const std::string& text)
    : std::runtime_error(text), kind_(kind) {}

DiarizerTimelineError DiarizerTimelineError::invalidConfiguration(std::string text) {
    return {Kind::invalidConfiguration, text};
}

DiarizerTimelineError DiarizerTimelineError::invalidSnapshot(std::string text) {
    return {Kind::invalidSnapshot, text};
}

// The slot count is clamped because this initializer runs before the check in the body: a negative
// number turned into a vector size would fail there first, with a different error.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(config), scratches_(config.numSpeakers > 0 ? config.numSpeakers : 0) {
    if (config_.numSpeakers < 1)
        throw DiarizerTimelineError::invalidConfiguration(
            "A diarizer timeline needs at least one speaker slot");
    // Trimming to a negative number of frames would cut past the start of the stored ones.
    if (config_.maxStoredFrames && *config_.maxStoredFrames < 0)
        throw DiarizerTimelineError::invalidConfiguration(
            "A diarizer timeline cannot keep a negative number of frames");
}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(config) {
    // detectSegments indexes scratches_ by slot, so a shorter list would be read past its end. The
    // delegated constructor has already checked the configuration.
    if (std::ssize(snapshot.scratches) != config_.numSpeakers) {
        throw DiarizerTimelineError::invalidSnapshot(
            "A timeline snapshot needs one detection state per speaker slot");
    }
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    if (config_.storeSegments) {
        // These are new speakers with new identifiers, whereas rollback() restores the existing
        // objects.
        for (const auto& [slot, speaker] : snapshot.speakers)
            speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
    }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& snapshot)
    : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions,
                                   std::vector<float> tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(config) {
    rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, config, isComplete) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::scoped_lock lock(mutex_);
    return finalizedPredictions_;
}
std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::scoped_lock lock(mutex_);
    return tentativePredictions_;
}
int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::scoped_lock lock(mutex_);
    // The cursor counts the finalized frames already trimmed from storage too, so it can exceed
    // the number of rows in finalizedPredictions().
    return finalizedCursorFrame_;
}
int64_t DiarizerTimeline::numTentativeFrames() const {
    std::scoped_lock lock(mutex_);
    return std::ssize(tentativePredictions_) / config_.numSpeakers;
}
int64_t DiarizerTimeline::numFrames() const {
    std::scoped_lock lock(mutex_);
    // Both parts are read under one lock; a finalize() between two separate calls would move
    // frames from one to the other and falsify the sum.
    return finalizedCursorFrame_ + std::ssize(tentativePredictions_) / config_.numSpeakers;
}
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    std::scoped_lock lock(mutex_);
    // The map is copied but the speakers are shared: new segments show through the pointers,
    // speakers added later don't.
    return speakers_;
}
bool DiarizerTimeline::hasSegments() const {
    std::scoped_lock lock(mutex_);
    for (const auto& [slot, speaker] : speakers_) {
        if (speaker->hasSegments()) return true;
    }
    return false;
}
float DiarizerTimeline::finalizedDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}
float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}
float DiarizerTimeline::duration() const {
    return config_.frameDurationSeconds * static_cast<float>(numFrames());
}

void DiarizerTimeline::validatePredictionCounts(std::span<const float> finalized,
                                                std::span<const float> tentative) const {
    if (!isMultiple(std::ssize(finalized), config_.numSpeakers)) {
        throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
                                    std::ssize(finalized), config_.numSpeakers);
    }
    if (!isMultiple(std::ssize(tentative), config_.numSpeakers)) {
        throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedTentativePredictions,
                                    std::ssize(tentative), config_.numSpeakers);
    }
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    std::scoped_lock lock(mutex_);
    validatePredictionCounts(finalizedPredictions, tentativePredictions);
    const int64_t finalizedFrames = std::ssize(finalizedPredictions) / config_.numSpeakers;
    const int64_t tentativeFrames = std::ssize(tentativePredictions) / config_.numSpeakers;
    return addChunkLocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions),
                                              finalizedFrames, std::move(tentativePredictions),
                                              tentativeFrames));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(DiarizerChunkResult chunk) {
    std::scoped_lock lock(mutex_);
    return addChunkLocked(std::move(chunk));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkLocked(DiarizerChunkResult chunk) {
    // Checked before anything changes, so a misaligned chunk leaves the timeline as it was.
    validatePredictionCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
    // An absent maxStoredFrames compares unequal to 0, so an unlimited timeline stores the values;
    // an explicit 0 skips the copy altogether.
    if (config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimFinalizedPredictions();
    }
    tentativePredictions_.assign(chunk.tentativePredictions.begin(), chunk.tentativePredictions.end());
    // The previous tentative segments go first, since the passes below produce their replacements.
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

    DiarizerTimelineUpdate update;
    // The order matters: the finalized pass numbers its frames from the old cursor and saves its
    // state, and the tentative pass continues from both. With the cursor at 100, 6 finalized and 4
    // tentative frames are numbered 100..105 and 106..109.
    detectSegments(chunk.finalizedPredictions, true, false, update.finalizedSegments,
                   update.tentativeSegments);
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    detectSegments(chunk.tentativePredictions, false, true, update.finalizedSegments,
                   update.tentativeSegments);
    update.chunkResult = std::move(chunk);
    return update;
}

// Runs a small state machine per slot: a run opens above onsetThreshold and lasts while values
// stay at or above offsetThreshold. A closed run that is long enough stays pending (hasSegment,
// startFrame, endFrame) instead of being emitted at once, since the next run may be joined to it.
// The unmerged fields describe the open run; its activity enters the segment's sums only once the
// run has proved long enough. Opening a run clears hasSegment, so a slot is either speaking or has
// a pending segment.
void DiarizerTimeline::detectSegments(std::span<const float> predictions, bool finalizedPass, bool flush,
                                      std::vector<DiarizerSegment>& finalizedOut,
                                      std::vector<DiarizerSegment>& tentativeOut) {
    // An empty tentative pass must still run: the tentative segment of a pending or open run was
    // just cleared from its speaker and has to be produced again.
    if (predictions.empty() && !flush) return;
    const int64_t slots = config_.numSpeakers;
    const int64_t frames = std::ssize(predictions) / slots;
    const int64_t cursor = finalizedCursorFrame_;
    const int64_t chunkEnd = cursor + frames;
    const int64_t padding = config_.onsetPadFrames + config_.offsetPadFrames;
    // Stored bounds include padding, so the minimum does too, and the test comes down to the
    // unpadded run. With onset padding 2, offset padding 1 and minFramesOn 3 it is 6; speech in
    // frames 10 to 13 becomes 8..15, 7 long, and is kept.
    const int64_t minLength = padding + config_.minFramesOn;
    // A pending segment that ends before this frame can't be joined by speech in a later chunk.
    // With those paddings and minFramesOff 4, a chunkEnd of 23 gives 16: a segment ending at 15 is
    // settled, as the next run has a padded start of 21 or later, beyond 15 + 4.
    const int64_t horizon = chunkEnd - config_.minFramesOff - padding;
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;
    const auto activityType = config_.activityType;

    for (int64_t s = 0; s < slots; ++s) {
        SegmentScratch sc = scratches_[s];
        for (int64_t f = 0; f < frames; ++f) {
            const int64_t t = cursor + f;
            const float p = predictions[f * slots + s];
            if (sc.speaking) {
                if (p >= offset) {
                    ++sc.unmergedActiveFrameCount;
                    sc.unmergedActivitySum += transform(activityType, p);
                    continue;
                }
                // Below the offset, or not a number: the run ends in this frame.
                sc.speaking = false;
                const int64_t paddedEnd = t + config_.offsetPadFrames;
                // A run that fails this test leaves endFrame and the sums untouched, so the
                // segment it continued comes back exactly as it was.
                if (paddedEnd >= sc.unmergedStartFrame + minLength) {
                    sc.hasSegment = true;
                    sc.endFrame = paddedEnd;
                    sc.activitySum += sc.unmergedActivitySum;
                    sc.activeFrameCount += sc.unmergedActiveFrameCount;
                } else {
                    // Too short: gives back the pending segment it continued, if any.
                    sc.hasSegment = sc.endFrame >= sc.startFrame + minLength;
                }
            } else if (p > onset) {
                const int64_t paddedStart = t - config_.onsetPadFrames;
                sc.unmergedStartFrame = paddedStart;
                sc.unmergedActivitySum = transform(activityType, p);
                sc.unmergedActiveFrameCount = 1;
                sc.speaking = true;
                // A segment ending at 15 with minFramesOff 4 takes in a run whose padded start is
                // at most 19. Joining only clears the flag: startFrame, endFrame and the sums stay
                // for the run to build on, and the frames of the gap add nothing to the mean
                // activity.
                if (sc.hasSegment && sc.endFrame + config_.minFramesOff >= paddedStart) {
                    sc.hasSegment = false; // continues the pending segment
                } else {
                    if (sc.hasSegment) {
                        // The new run is too far away to join, so the pending segment is complete.
                        // Its sums are zeroed afterwards, or they would leak into the mean of the
                        // next segment.
                        emit(s, sc.startFrame, sc.endFrame, sc.activitySum, sc.activeFrameCount,
                             finalizedPass, finalizedPass ? finalizedOut : tentativeOut);
                        sc.activitySum = 0;
                        sc.activeFrameCount = 0;
                    }
                    sc.startFrame = paddedStart;
                    sc.hasSegment = false;
                }
            }
        }
        if (finalizedPass) {
            // The comparison is strict: a segment ending exactly at the horizon waits for another
            // chunk. An open run has no pending flag and is carried over in the saved state.
            if (sc.hasSegment && sc.endFrame < horizon) {
                emit(s, sc.startFrame, sc.endFrame, sc.activitySum, sc.activeFrameCount, true, finalizedOut);
                sc.hasSegment = false;
                sc.activitySum = 0;
                sc.activeFrameCount = 0;
            }
            scratches_[s] = sc;
            continue;
        }
        // The tentative pass never stores its state: the next update starts from the finalized one.
        if (!sc.speaking && sc.hasSegment) {
            // Shown as tentative because later speech may still extend it. The saved state keeps
            // it pending, so a later finalized pass can still emit it in its final form.
            emit(s, sc.startFrame, sc.endFrame, sc.activitySum, sc.activeFrameCount, false, tentativeOut);
        } else if (sc.speaking && flush) {
            // The open run is treated as if speech stopped at the end of the chunk.
            const int64_t tailEnd = chunkEnd + config_.offsetPadFrames;
            if (tailEnd >= sc.startFrame + minLength) {
                float sum = sc.activitySum;
                int64_t count = sc.activeFrameCount;
                int64_t end = sc.endFrame;
                // startFrame may belong to an earlier segment that this run continues. If the run
                // itself is still too short, only that earlier segment is shown, with its old end
                // and sums.
                if (tailEnd >= sc.unmergedStartFrame + minLength) {
                    sum += sc.unmergedActivitySum;
                    count += sc.unmergedActiveFrameCount;
                    end = tailEnd;
                }
                emit(s, sc.startFrame, end, sum, count, false, tentativeOut);
            }
        }
    }
}

void DiarizerTimeline::emit(int64_t slot, int64_t start, int64_t end, float sum, int64_t count,
                            bool finalized, std::vector<DiarizerSegment>& out) {
    DiarizerSegment segment(slot, start, end, finalized, config_.frameDurationSeconds,
                            count >= 1 ? sum / static_cast<float>(count) : 0.0f);
    if (config_.storeSegments) {
        // operator[] leaves an empty pointer for a new slot, filled at once below, so a slot
        // without a speaker gets one with its first segment.
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(platform::system::Uuid::random(), slot);
        // The speaker gets a copy: it and the update hold the same segment under the same id, but
        // changing one doesn't change the other.
        speaker->append(segment);
    }
    out.push_back(std::move(segment));
}

void DiarizerTimeline::trimFinalizedPredictions() {
    if (!config_.maxStoredFrames) return;
    // Compared in frames: a bound meant as "no limit" must not overflow when turned into values.
    const int64_t storedFrames = std::ssize(finalizedPredictions_) / config_.numSpeakers;
    if (storedFrames <= *config_.maxStoredFrames) return;
    // Whole frames go, oldest first: 120 stored frames with a bound of 100 and 4 slots lose 80
    // values. The cursor stays, and probability() works out from it which frames remain.
    const int64_t excess = (storedFrames - *config_.maxStoredFrames) * config_.numSpeakers;
    finalizedPredictions_.erase(finalizedPredictions_.begin(), finalizedPredictions_.begin() + excess);
}

void DiarizerTimeline::finalize() {
    std::scoped_lock lock(mutex_);
    finalizeLocked();
}

void DiarizerTimeline::finalizeLocked() {
    // The tentative values are copied and counted before they are cleared; the cursor has to
    // advance by exactly the frames appended here.
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    finalizedCursorFrame_ += std::ssize(tentativePredictions_) / config_.numSpeakers;
    tentativePredictions_.clear();
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    trimFinalizedPredictions();
    // What was pending or open has just been committed through its tentative segments; keeping
    // that state would emit it a second time on a later update.
    scratches_.assign(static_cast<size_t>(config_.numSpeakers), SegmentScratch{});
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions,
                                                 bool keepingSpeakers, bool isComplete) {
    std::scoped_lock lock(mutex_);
    validatePredictionCounts(finalizedPredictions, tentativePredictions);
    // Comes after validation, so bad input loses nothing, and before detection, which needs the
    // cursor at 0 and fresh states.
    resetLocked([keepingSpeakers](const DiarizerSpeaker&) { return keepingSpeakers; });
    // Copied rather than moved: the arguments still feed both passes and the returned chunk, while
    // the stored values may be trimmed.
    finalizedPredictions_ = finalizedPredictions;
    tentativePredictions_ = tentativePredictions;

    DiarizerTimelineUpdate update;
    detectSegments(finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
    const int64_t finalizedFrames = std::ssize(finalizedPredictions) / config_.numSpeakers;
    finalizedCursorFrame_ = finalizedFrames;
    detectSegments(tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
    // Finalizing has to wait for both passes, because it commits the tentative segments they left
    // with the speakers. Trimming happens on either path.
    if (isComplete) {
        finalizeLocked();
    } else {
        trimFinalizedPredictions();
    }
    const int64_t tentativeFrames = std::ssize(tentativePredictions) / config_.numSpeakers;
    update.chunkResult = DiarizerChunkResult(0, std::move(finalizedPredictions), finalizedFrames,
                                             std::move(tentativePredictions), tentativeFrames);
    return update;
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::scoped_lock lock(mutex_);
    resetLocked([keepingSpeakers](const DiarizerSpeaker&) { return keepingSpeakers; });
}

void DiarizerTimeline::resetKeepingSpeakersWhere(
    const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    std::scoped_lock lock(mutex_);
    resetLocked(predicate);
}

// keep runs under the timeline's mutex but outside the speaker's, so it can query the speaker it
// is given. A kept speaker stays the same object without segments; an erased one isn't emptied,
// and readers still holding it see its old segments.
void DiarizerTimeline::resetLocked(const std::function<bool(const DiarizerSpeaker&)>& keep) {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(static_cast<size_t>(config_.numSpeakers), SegmentScratch{});
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (keep(*it->second)) {
            it->second->reset();
            ++it;
        } else {
            it = speakers_.erase(it);
        }
    }
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::scoped_lock lock(mutex_);
    // As for a timeline made from a snapshot: every slot needs its detection state.
    if (std::ssize(snapshot.scratches) != config_.numSpeakers) {
        throw DiarizerTimelineError::invalidSnapshot(
            "A timeline snapshot needs one detection state per speaker slot");
    }
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // Speakers are restored in place, so pointers held by readers show the old state again.
    // keepingSpeakers preserves their current names here and, below, spares speakers whose slot
    // isn't in the snapshot.
    for (const auto& [slot, saved] : snapshot.speakers) {
        if (const auto it = speakers_.find(slot); it != speakers_.end())
            it->second->rollback(saved, keepingSpeakers);
    }
    if (!keepingSpeakers) {
        std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
    }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::scoped_lock lock(mutex_);
    Snapshot snapshot;
    // The timeline's lock is held throughout, so predictions, cursor and detection states belong
    // to the same moment and detection can resume from them after a rollback.
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

// The caller holds mutex_. Without an index the lowest slot without a speaker is taken: with 0 and
// 2 in use, 1. A given index is only checked for range, so its slot may be occupied.
std::optional<int64_t> DiarizerTimeline::slotFor(std::optional<int64_t> atIndex) const {
    if (!atIndex) {
        for (int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
            if (!speakers_.contains(slot)) return slot;
        }
        return std::nullopt;
    }
    if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
    return atIndex;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<int64_t> atIndex) {
    std::scoped_lock lock(mutex_);
    if (!config_.storeSegments) return nullptr;
    const auto slot = slotFor(atIndex);
    if (!slot) return nullptr;
    auto& speaker = speakers_[*slot];
    if (speaker) {
        // The speaker keeps its identifier and segments; passing no name removes the one it had.
        speaker->setName(std::move(named));
    } else {
        speaker =
            std::make_shared<DiarizerSpeaker>(platform::system::Uuid::random(), *slot, std::move(named));
    }
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    std::scoped_lock lock(mutex_);
    if (!config_.storeSegments || !speaker) return nullptr;
    const auto slot = slotFor(atIndex);
    if (!slot) return nullptr;
    auto& scratch = scratches_[*slot];
    const auto old = speakers_.find(*slot);
    if (!transferCurrentSegment) {
        // Dropping the state discards any open or pending segment. Otherwise the new speaker's
        // next segment could reach back to speech from before the change.
        scratch = SegmentScratch{};
    } else if (scratch.speaking && old != speakers_.end() && old->second != speaker) {
        // The run under way continues for the new speaker, together with what it has produced so far.
        const int64_t runStart = scratch.startFrame;
        // The tentative segment of the open run starts no earlier than the run does, while
        // completed older ones start before it and stay with the old speaker. popLastIf has
        // released the old speaker's mutex before append takes the new one's.
        if (auto moved = old->second->popLastIf(
                [runStart](const DiarizerSegment& s) { return s.startFrame >= runStart; })) {
            speaker->append(std::move(*moved));
        }
    }
    speaker->setIndex(*slot);
    speakers_[*slot] = speaker;
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int64_t atIndex, bool clearCurrentSegment) {
    std::scoped_lock lock(mutex_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // Happens even when the slot has no speaker. If the state is kept, detection goes on and the
    // next stored segment makes a new speaker in emit().
    if (clearCurrentSegment) scratches_[atIndex] = SegmentScratch{};
    const auto it = speakers_.find(atIndex);
    if (it == speakers_.end()) return nullptr;
    auto removed = std::move(it->second);
    speakers_.erase(it);
    return removed;
}

float DiarizerTimeline::probability(int64_t speaker, int64_t frame) const {
    std::scoped_lock lock(mutex_);
    // The frame is checked against the stored range before any arithmetic: a frame far outside it
    // would overflow the index.
    const int64_t storedFrames = std::ssize(finalizedPredictions_) / config_.numSpeakers;
    if (frame >= finalizedCursorFrame_ || frame < finalizedCursorFrame_ - storedFrames || speaker < 0 ||
        speaker >= config_.numSpeakers) {
        return kNaN;
    }
    // The row is counted back from the cursor because the front may have been trimmed. With the
    // cursor at 100, 40 stored frames and 4 slots, frames 60 to 99 can be read; frame 75, speaker
    // 2 is value (40 - 25) * 4 + 2 = 62.
    const int64_t base = (storedFrames - (finalizedCursorFrame_ - frame)) * config_.numSpeakers;
    return finalizedPredictions_[base + speaker];
}

float DiarizerTimeline::tentativeProbability(int64_t speaker, int64_t frame) const {
    std::scoped_lock lock(mutex_);
    const int64_t tentativeFrames = std::ssize(tentativePredictions_) / config_.numSpeakers;
    // The frame is a timeline position, not an offset into the tentative part. Testing the lower
    // bound first keeps the subtraction from overflowing. With the cursor at 100 and 4 slots,
    // frame 103, speaker 1 is value 13.
    if (frame < finalizedCursorFrame_ || frame - finalizedCursorFrame_ >= tentativeFrames || speaker < 0 ||
        speaker >= config_.numSpeakers) {
        return kNaN;
    }
    return tentativePredictions_[(frame - finalizedCursorFrame_) * config_.numSpeakers + speaker];
}

} // namespace corvandeli
