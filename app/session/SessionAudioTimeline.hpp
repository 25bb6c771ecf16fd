#pragma once

// When a session's system audio ran, in wall-clock time. The session's system recording and the
// live diarizer hold the captured audio without the pauses, so their seconds are mapped to the
// wall-clock times of the transcript lines through the paused spans.

#include "app/transcripts/RecordingMeta.hpp"
#include "app/transcripts/TranscriptDocument.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <vector>

namespace sorabeni {

// The recording's zero is `systemAudioStartedAt`, and each paused span's length comes in between.
struct SessionAudioTimeline {
    using TimePoint = std::chrono::system_clock::time_point;

    struct PausedSpan {
        TimePoint pausedAt;
        // When system audio arrived again; absent while paused, or when none came after.
        std::optional<TimePoint> resumedAt;
        bool operator==(const PausedSpan&) const = default;
    };

    // When the session's first block of system audio arrived; absent until one did.
    std::optional<TimePoint> systemAudioStartedAt;
    // The pauses after system audio started, in order.
    std::vector<PausedSpan> pausedSpans;
    bool operator==(const SessionAudioTimeline&) const = default;

    // The timeline of a finished recording whose tracks start with the session at `startedAt`
    // and leave out `pauses` (as its "meta.json" gives them: normalised, so its spans are too).
    [[nodiscard]] static SessionAudioTimeline ofRecording(TimePoint startedAt,
                                                          std::span<const RecordingPause> pauses);

    // The same timeline with its paused spans in order of their pauses, those that overlap or
    // touch merged into one (a span still open takes in every one after it), those resumed before
    // they paused dropped. A wall clock stepped back between two pauses, or a damaged record,
    // leaves them otherwise, and a turn would then map onto two places of the lines' clock: the
    // timeline of a session that ends, and one read from a record, is normalised so.
    [[nodiscard]] SessionAudioTimeline normalised() const;

    // The paused time between `from` and `to`, in seconds; a span still open counts up to `to`.
    // 0 when `to` is not after `from`.
    [[nodiscard]] double pausedSecondsBetween(TimePoint from, TimePoint to) const;

    // `segments` of the system recording (seconds from its start) as seconds from
    // `sessionStart` on the wall clock: every pause before a segment shifts it, and a segment
    // that runs over a pause is cut in two there. Without a start of system audio the recording
    // is taken to start with the session.
    [[nodiscard]] std::vector<DiarizationSegment>
    recordingSegmentsInSessionTime(std::span<const DiarizationSegment> segments,
                                   TimePoint sessionStart) const;
};

} // namespace sorabeni
