#pragma once

// One speech segment of one speaker slot on a diarizer timeline, in frames: it covers
// startFrame <= frame < endFrame, padding included. Equality and order look only at the
// frames and the slot.

#include "platform/system/Uuid.hpp"

#include <cstdint>
#include <string>

namespace corvandeli {

struct DiarizerSegment {
    DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity);
    // Times in seconds become frames, rounded to the nearest frame (halves away from zero).
    [[nodiscard]] static DiarizerSegment fromTimes(int64_t speakerIndex, float startTime, float endTime,
                                                   bool finalized, float frameDurationSeconds,
                                                   float activity);

    platform::system::Uuid id; // random; identifies the segment, never compared
    int64_t speakerIndex = 0;
    int64_t startFrame = 0; // may be negative near the start of a session (onset padding)
    int64_t endFrame = 0;
    bool isFinalized = false;
    float frameDurationSeconds = 0; // fixed at construction
    float activity = 0;             // mean per-frame activity over the active frames

    [[nodiscard]] float startTime() const noexcept;
    [[nodiscard]] float endTime() const noexcept;
    [[nodiscard]] float duration() const noexcept;
    [[nodiscard]] int64_t frameCount() const noexcept { return endFrame - startFrame; }
    // "Speaker " and the slot, without offset.
    [[nodiscard]] std::string speakerLabel() const;

    // Touching segments overlap.
    [[nodiscard]] bool overlaps(const DiarizerSegment& other) const noexcept;
    // Widens to cover `other` and averages the activities weighted by frame counts.
    void absorb(const DiarizerSegment& other) noexcept;
    void extendEnd(int64_t toFrame) noexcept;
    void extendStart(int64_t toFrame) noexcept;

    friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
    }
    friend bool operator<(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
        if (a.startFrame != b.startFrame) return a.startFrame < b.startFrame;
        if (a.endFrame != b.endFrame) return a.endFrame < b.endFrame;
        return a.speakerIndex < b.speakerIndex;
    }
};

} // namespace corvandeli
