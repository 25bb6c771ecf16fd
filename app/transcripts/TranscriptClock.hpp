#pragma once

// Places the "HH:mm:ss" times of a transcript on the session's timeline: on the calendar day of
// the session start in the current time zone, or on the next day when the time of day lies
// before the start (a session running past midnight). A time the clocks read twice (they went
// back) is its first occurrence unless that lies before the start. Given how long the meeting
// lasted, a time of day before the start is the next day's only where the meeting reaches that
// far, or nearly (the reading nearer the meeting wins); else it lies before the start (a line a
// user typed before the meeting began). The start counts in whole seconds, as the lines' times do:
// a line written in the start's own second reads as 0, not as a moment before the start.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/system/DateFormatter.hpp"
#include "platform/system/Dates.hpp"

namespace sorabeni {

struct RecordingMeta;

class TranscriptClock {
public:
    // `meetingLength`: from the start to the meeting's end, pauses included.
    explicit TranscriptClock(std::chrono::system_clock::time_point sessionStart,
                             std::optional<std::chrono::duration<double>> meetingLength = std::nullopt);
    // The clock of a recorded session: its start and its length as its "meta.json" gives them.
    [[nodiscard]] static TranscriptClock ofRecording(const RecordingMeta& meta);

    // Seconds from the start to the time of day `hhmmss` (negative before the start); nullopt when
    // it does not parse as "HH:mm:ss" or names no valid time on that day.
    [[nodiscard]] std::optional<double> secondsSinceStart(std::string_view hhmmss) const;

private:
    std::chrono::system_clock::time_point start_;
    std::optional<std::chrono::duration<double>> meetingLength_;
    platform::system::Calendar calendar_;
    platform::system::DateComponents day_;
    platform::system::DateFormatter parser_;
};

} // namespace sorabeni
