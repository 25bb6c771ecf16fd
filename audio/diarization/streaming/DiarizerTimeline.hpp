#pragma once

// The timeline of a streaming diarizer: it receives per-frame speaker probabilities, frame-major
// (slot s of frame f at f * numSpeakers + s), as finalized frames that never change and
// tentative frames that the next update replaces, and turns them into speakers and segments by
// hysteresis thresholding with padding, a minimum run length and merging of short gaps. The
// finalized segments do not depend on how the frames were split into updates.
//
//   auto timeline = std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::sortformerDefault());
//   timeline->addPredictions(confirmed, lookAhead);
//   for (const auto& [slot, speaker] : timeline->speakers()) use(speaker->finalizedSegments());
//
// Thread-safety: every operation takes the timeline's mutex, and inside it single speakers'
// mutexes, in that order; readers on other threads always see a whole update.

#include "audio/diarization/streaming/DiarizerSegment.hpp"
#include "audio/diarization/streaming/DiarizerSpeaker.hpp"
#include "audio/diarization/streaming/DiarizerTimelineConfig.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvandeli {

// What one diarizer step delivers to the timeline.
struct DiarizerChunkResult {
    DiarizerChunkResult() = default;
    DiarizerChunkResult(int64_t startFrame, std::vector<float> finalizedPredictions,
                        int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                        int64_t tentativeFrameCount);

    std::vector<float> finalizedPredictions{};
    int64_t finalizedFrameCount = 0;
    int64_t startFrame = 0; // timeline frame of the first finalized frame
    std::vector<float> tentativePredictions{};
    int64_t tentativeFrameCount = 0;

    [[nodiscard]] int64_t tentativeStartFrame() const noexcept { return startFrame + finalizedFrameCount; }
    // 0 outside the list; frames count from the first frame of each list.
    [[nodiscard]] float probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const noexcept;
    [[nodiscard]] float tentativeProbability(int64_t speaker, int64_t frame,
                                             int64_t numSpeakers) const noexcept;
};

// What an update returns: the segments it finalized, every tentative segment after it, and the
// chunk it consumed.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments{};
    std::vector<DiarizerSegment> tentativeSegments{};
    DiarizerChunkResult chunkResult{};
};

class DiarizerTimelineError : public std::runtime_error {
public:
    enum class Kind {
        misalignedFinalizedPredictions,
        misalignedTentativePredictions,
        invalidConfiguration,
        invalidSnapshot,
    };
    // The two misaligned kinds: "The number of finalized predictions (<count>) isn't a multiple
    // of the speaker count (<speakers>)." (or tentative).
    DiarizerTimelineError(Kind kind, int64_t predictionCount, int64_t speakerCount);
    // `text` as it stands; both counts 0.
    [[nodiscard]] static DiarizerTimelineError invalidConfiguration(std::string text);
    [[nodiscard]] static DiarizerTimelineError invalidSnapshot(std::string text);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] int64_t predictionCount() const noexcept { return predictionCount_; }
    [[nodiscard]] int64_t speakerCount() const noexcept { return speakerCount_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    DiarizerTimelineError(Kind kind, const std::string& text);

    Kind kind_;
    int64_t predictionCount_ = 0;
    int64_t speakerCount_ = 0;
};

class DiarizerTimeline {
public:
    // Segment detection state of one slot after the last finalized frame.
    struct SegmentScratch {
        static constexpr int64_t kNoFrame = std::numeric_limits<int64_t>::min();
        bool speaking = false;   // a run is open
        bool hasSegment = false; // a closed run (maybe merged) waits for a possible continuation
        int64_t startFrame = kNoFrame;
        int64_t endFrame = kNoFrame;
        float activitySum = 0; // of the segment being built, the open run excluded
        int64_t activeFrameCount = 0;
        int64_t unmergedStartFrame = kNoFrame; // the latest run alone
        float unmergedActivitySum = 0;
        int64_t unmergedActiveFrameCount = 0;
        bool operator==(const SegmentScratch&) const = default;
    };

    struct Snapshot {
        std::map<int64_t, DiarizerSpeaker::Snapshot> speakers{};
        std::vector<float> finalizedPredictions{};
        std::vector<float> tentativePredictions{};
        int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches{};
    };
    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // Which speakers survive a reset; the resets take a flag or a predicate instead.
    enum class KeptOnReset {
        nothing,
        namedSpeakers,
        allSpeakers,
        speakersWithoutSegments,
        speakersWithSegments
    };

    using SpeakerMap = std::map<int64_t, std::shared_ptr<DiarizerSpeaker>>;

    // Throws DiarizerTimelineError (invalidConfiguration) when the configuration has no speaker slot.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // Takes the snapshot's predictions, cursor and scratches; its speakers become new speaker
    // objects when the configuration stores segments. Throws DiarizerTimelineError (invalidSnapshot) when the
    // scratches do not match the speaker count.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot);
    // One pass over whole prediction lists, as rebuild() does. Throws DiarizerTimelineError.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    [[nodiscard]] const DiarizerTimelineConfig& config() const noexcept { return config_; }
    [[nodiscard]] int64_t numSpeakers() const noexcept { return config_.numSpeakers; }

    [[nodiscard]] std::vector<float> finalizedPredictions() const;
    [[nodiscard]] std::vector<float> tentativePredictions() const;
    [[nodiscard]] int64_t numFinalizedFrames() const;
    [[nodiscard]] int64_t numTentativeFrames() const;
    [[nodiscard]] int64_t numFrames() const;
    // The speaker objects are shared, not copied.
    [[nodiscard]] SpeakerMap speakers() const;
    [[nodiscard]] bool hasSegments() const;
    [[nodiscard]] float finalizedDuration() const;
    [[nodiscard]] float tentativeDuration() const;
    [[nodiscard]] float duration() const;

    // Appends finalized frames at the cursor and replaces the tentative frames. Throws
    // DiarizerTimelineError, before anything changes, when a list is not a whole number of frames.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    // As addPredictions; the chunk's finalizedFrameCount must match its finalized list.
    DiarizerTimelineUpdate addChunk(DiarizerChunkResult chunk);
    // Commits the tentative predictions and segments (segments keep isFinalized false) and ends
    // the open detection state, so a later update starts silent at the new cursor.
    void finalize();
    // Replaces everything by one pass over whole lists. Throws DiarizerTimelineError.
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions,
                                   std::vector<float> tentativePredictions, bool keepingSpeakers,
                                   bool isComplete);

    void reset(bool keepingSpeakers);
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    // Throws DiarizerTimelineError (invalidSnapshot), changing nothing, for a snapshot whose detection states
    // are not one per slot of this timeline.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);
    [[nodiscard]] Snapshot takeSnapshot() const;

    // Names the speaker of a slot, creating it when the slot is free; with no slot, the first
    // free one. Nothing when segments are not stored or the slot is out of range or taken up.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named,
                                                   std::optional<int64_t> atIndex = std::nullopt);
    // Places a speaker object under a slot, replacing the one there.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<int64_t> atIndex,
                                                   bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(int64_t atIndex, bool clearCurrentSegment);

    // A stored finalized (or the current tentative) probability; NaN outside what is stored.
    [[nodiscard]] float probability(int64_t speaker, int64_t frame) const;
    [[nodiscard]] float tentativeProbability(int64_t speaker, int64_t frame) const;

private:
    void validatePredictionCounts(std::span<const float> finalized, std::span<const float> tentative) const;
    void resetLocked(const std::function<bool(const DiarizerSpeaker&)>& keep);
    DiarizerTimelineUpdate addChunkLocked(DiarizerChunkResult chunk);
    void finalizeLocked();
    void detectSegments(std::span<const float> predictions, bool finalizedPass, bool flush,
                        std::vector<DiarizerSegment>& finalizedOut,
                        std::vector<DiarizerSegment>& tentativeOut);
    void emit(int64_t slot, int64_t start, int64_t end, float sum, int64_t count, bool finalized,
              std::vector<DiarizerSegment>& out);
    void trimFinalizedPredictions();
    [[nodiscard]] std::optional<int64_t> slotFor(std::optional<int64_t> atIndex) const;

    const DiarizerTimelineConfig config_;
    mutable std::mutex mutex_; // guards everything below
    SpeakerMap speakers_;
    std::vector<float> finalizedPredictions_; // the most recent finalized frames, ending at the cursor
    std::vector<float> tentativePredictions_;
    int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

} // namespace corvandeli
