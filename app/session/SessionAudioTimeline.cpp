/*
 * Relates the seconds of a recording, which leaves out the pauses, to the clock of the session,
 * which runs on through them. The timeline holds the moment the recording's zero falls on and the
 * paused spans; ofRecording builds one from pauses given in seconds, and normalised puts the spans
 * in order and joins those that meet. The mapping of segments walks the spans as they stand, so it
 * relies on that order.
 */
#include "app/session/SessionAudioTimeline.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

namespace sorabeni {

namespace {

double secondsOf(std::chrono::system_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

} // namespace

SessionAudioTimeline SessionAudioTimeline::ofRecording(TimePoint startedAt,
                                                       std::span<const RecordingPause> pauses) {
    SessionAudioTimeline timeline;
    // Without pauses the start stays unset too; the mapping then takes the session start as zero
    // and shifts nothing.
    if (pauses.empty()) return timeline;
    const auto at = [&](double seconds) {
        return startedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::duration<double>(seconds));
    };
    timeline.systemAudioStartedAt = startedAt;
    for (const auto& pause : pauses)
        timeline.pausedSpans.push_back({.pausedAt = at(pause.start), .resumedAt = at(pause.end)});
    return timeline;
}

SessionAudioTimeline SessionAudioTimeline::normalised() const {
    std::vector<PausedSpan> spans;
    // Drops spans that end before they begin; open ones and those of zero length stay.
    std::copy_if(pausedSpans.begin(), pausedSpans.end(), std::back_inserter(spans),
                 [](const PausedSpan& span) { return !span.resumedAt || *span.resumedAt >= span.pausedAt; });
    std::stable_sort(spans.begin(), spans.end(),
                     [](const PausedSpan& a, const PausedSpan& b) { return a.pausedAt < b.pausedAt; });
    std::vector<PausedSpan> merged;
    merged.reserve(spans.size());
    for (const auto& span : spans) {
        // Only a span that starts strictly after the last end stands alone: 10-20 s and 20-25 s
        // become 10-25 s. Once the last span is open, neither branch runs and later spans are
        // absorbed by it.
        if (merged.empty() || (merged.back().resumedAt && span.pausedAt > *merged.back().resumedAt)) {
            merged.push_back(span);
        } else if (merged.back().resumedAt) {
            // The larger end wins, so 12-15 s inside 10-30 s shortens nothing; an open span leaves
            // the joined one open.
            merged.back().resumedAt = span.resumedAt
                                          ? std::optional(std::max(*merged.back().resumedAt, *span.resumedAt))
                                          : std::nullopt;
        }
    }
    return {.systemAudioStartedAt = systemAudioStartedAt, .pausedSpans = std::move(merged)};
}

double SessionAudioTimeline::pausedSecondsBetween(TimePoint from, TimePoint to) const {
    double paused = 0;
    for (const auto& span : pausedSpans) {
        const TimePoint begin = std::max(span.pausedAt, from);
        // An open pause counts up to `to`, and one reaching past the range only for its part
        // inside: 50-70 s within 0-60 s adds 10.
        const TimePoint end = std::min(span.resumedAt.value_or(to), to);
        if (begin < end) paused += secondsOf(end - begin);
    }
    return paused;
}

std::vector<DiarizationSegment>
SessionAudioTimeline::recordingSegmentsInSessionTime(std::span<const DiarizationSegment> segments,
                                                     TimePoint sessionStart) const {
    // Where the recording's seconds continue after each pause: from `position` on, a recorded
    // second lies `offset` seconds from the session start.
    struct Stretch {
        double position;
        double offset;
    };
    // With no start of system audio the recording is taken to begin with the session, and the
    // pauses are not applied.
    const TimePoint zero = systemAudioStartedAt.value_or(sessionStart);
    std::vector<Stretch> stretches{{0.0, secondsOf(zero - sessionStart)}};
    if (systemAudioStartedAt) {
        double pausedSoFar = 0;
        for (const auto& span : pausedSpans) {
            // Nothing was recorded after a pause that no audio followed.
            if (!span.resumedAt) break;
            // Clock time since zero, less the pauses before it, is the recorded second where this
            // pause cut in. With zero 5 s into the session and pauses at 10-20 s and 30-40 s after
            // zero, the stretches are {0, 5}, {10, 15} and {20, 25}.
            const double position = std::max(secondsOf(span.pausedAt - zero) - pausedSoFar, 0.0);
            pausedSoFar += std::max(secondsOf(*span.resumedAt - span.pausedAt), 0.0);
            stretches.push_back({position, secondsOf(zero - sessionStart) + pausedSoFar});
        }
    }

    std::vector<DiarizationSegment> mapped;
    mapped.reserve(segments.size());
    for (const auto& segment : segments) {
        // A segment that runs across a pause is split, one piece for each stretch it touches: with
        // the stretches above, 8-12 s becomes 13-15 s and 25-27 s.
        for (size_t i = 0; i < stretches.size(); ++i) {
            const double stretchEnd = i + 1 < stretches.size() ? stretches[i + 1].position
                                                               : std::numeric_limits<double>::infinity();
            const double start = std::max(segment.start, stretches[i].position);
            const double end = std::min(segment.end, stretchEnd);
            // Leaves out stretches the segment does not reach, and segments of no length.
            if (start < end) {
                mapped.push_back({segment.speakerId, start + stretches[i].offset, end + stretches[i].offset});
            }
        }
    }
    return mapped;
}

} // namespace sorabeni
