#pragma once

// One speaker of a diarizer timeline: an identifier, an optional name, the slot it occupies and
// its finalized and tentative segments. Shared by pointer between the timeline and its readers;
// every operation takes the speaker's own mutex, so a reader on another thread always sees
// consistent values. A speaker never calls into its timeline.

#include "audio/diarization/streaming/DiarizerSegment.hpp"
#include "platform/system/Uuid.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvandeli {

class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name{};
        int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments{};
        std::vector<DiarizerSegment> tentativeSegments{};
    };

    DiarizerSpeaker(platform::system::Uuid id, int64_t index, std::optional<std::string> name = std::nullopt);
    // A fresh identifier with the snapshot's name, slot and segments.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    [[nodiscard]] const platform::system::Uuid& id() const noexcept { return id_; }
    [[nodiscard]] std::optional<std::string> name() const;
    void setName(std::optional<std::string> name);
    [[nodiscard]] int64_t index() const;
    void setIndex(int64_t index);

    [[nodiscard]] std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    [[nodiscard]] std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name, else "Speaker " and the slot.
    [[nodiscard]] std::string displayName() const;
    [[nodiscard]] bool hasSegments() const;
    [[nodiscard]] int64_t segmentCount() const;
    [[nodiscard]] int64_t finalizedSegmentCount() const;
    [[nodiscard]] int64_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    [[nodiscard]] std::optional<DiarizerSegment> lastSegment() const;
    [[nodiscard]] float speechDuration() const;
    [[nodiscard]] float finalizedSpeechDuration() const;
    [[nodiscard]] float tentativeSpeechDuration() const;
    [[nodiscard]] int64_t speechFrameCount() const;
    [[nodiscard]] int64_t finalizedSpeechFrameCount() const;
    [[nodiscard]] int64_t tentativeSpeechFrameCount() const;

    void rename(std::optional<std::string> name) { setName(std::move(name)); }
    void reassign(int64_t toSlot) { setIndex(toSlot); }
    // Moves the tentative segments, unchanged, behind the finalized ones.
    void finalize();
    void reset();
    void rollback(const Snapshot& snapshot, bool keepingName);
    [[nodiscard]] Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);

    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    // To the finalized list when the segment is finalized, else to the tentative list.
    void append(DiarizerSegment segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes lastSegment() when the predicate accepts it; an exception of the predicate
    // reaches the caller and nothing is removed.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    mutable std::mutex mutex_; // guards name_, index_ and both segment lists
    const platform::system::Uuid id_;
    std::optional<std::string> name_;
    int64_t index_;
    std::vector<DiarizerSegment> finalizedSegments_;
    std::vector<DiarizerSegment> tentativeSegments_;
};

} // namespace corvandeli
