/*
 * Converts one segment between frames and seconds and merges it with another. Frame numbers are
 * what is stored; times are computed from them on each call, so moving a bound through absorb,
 * extendEnd or extendStart moves the times too.
 */
#include "audio/diarization/streaming/DiarizerSegment.hpp"

#include <algorithm>
#include <cmath>

namespace corvandeli {

DiarizerSegment::DiarizerSegment(int64_t speakerIndex, int64_t startFrame, int64_t endFrame, bool finalized,
                                 float frameDurationSeconds, float activity)
    : id(platform::system::Uuid::random()), speakerIndex(speakerIndex), startFrame(startFrame),
      endFrame(endFrame), isFinalized(finalized), frameDurationSeconds(frameDurationSeconds),
      activity(activity) {}

DiarizerSegment DiarizerSegment::fromTimes(int64_t speakerIndex, float startTime, float endTime,
                                           bool finalized, float frameDurationSeconds, float activity) {
    // frameDurationSeconds must not be zero. With 0.08, a start of 1.3 s is 16.25 frames and
    // becomes 16, so startTime() then gives about 1.28.
    return DiarizerSegment(speakerIndex, static_cast<int64_t>(std::round(startTime / frameDurationSeconds)),
                           static_cast<int64_t>(std::round(endTime / frameDurationSeconds)), finalized,
                           frameDurationSeconds, activity);
}

float DiarizerSegment::startTime() const noexcept {
    return frameDurationSeconds * static_cast<float>(startFrame);
}
float DiarizerSegment::endTime() const noexcept {
    return frameDurationSeconds * static_cast<float>(endFrame);
}
float DiarizerSegment::duration() const noexcept {
    // Subtracting whole frames first avoids the rounding loss of two large float times.
    return frameDurationSeconds * static_cast<float>(endFrame - startFrame);
}

std::string DiarizerSegment::speakerLabel() const {
    return "Speaker " + std::to_string(speakerIndex);
}

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const noexcept {
    // The slot isn't compared. 10..20 and 20..30 overlap, 10..20 and 21..30 don't.
    return other.endFrame >= startFrame && endFrame >= other.startFrame;
}

void DiarizerSegment::absorb(const DiarizerSegment& other) noexcept {
    // Both counts are read before the bounds move, as frameCount() depends on them. 10 frames at
    // 0.6 and 30 at 0.8 give 0.75; a gap between the two adds no weight.
    const auto ownCount = static_cast<float>(frameCount());
    const auto otherCount = static_cast<float>(other.frameCount());
    const float total = ownCount + otherCount;
    activity = total > 0 ? (activity * ownCount + other.activity * otherCount) / total : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

void DiarizerSegment::extendEnd(int64_t toFrame) noexcept {
    endFrame = std::max(endFrame, toFrame);
}
void DiarizerSegment::extendStart(int64_t toFrame) noexcept {
    startFrame = std::min(startFrame, toFrame);
}

} // namespace corvandeli
