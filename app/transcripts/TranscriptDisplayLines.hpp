#pragma once

// A saved transcript as the inline player lists it: each line with its offset from the session
// start, so that it can be matched with the playback position.

#include "app/transcripts/TranscriptClock.hpp"
#include "platform/system/Uuid.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sorabeni {

struct TranscriptDisplayLine {
    platform::system::Uuid id;                 // new for every parsed line
    double offset = 0;                         // seconds from the session start, never negative
    std::optional<std::string> speakerLabel{}; // trimmed; absent when the line has none
    std::string text;                          // trimmed, never empty
    // It names seconds of the recording that were not transcribed: its time is where they begin,
    // while a spoken line's time is where its chunk ended.
    bool namesUntranscribed = false;
    bool operator==(const TranscriptDisplayLine&) const = default;
};

// The labels of the user's own voice in saved lines: "自分" and "Me".
[[nodiscard]] const std::set<std::string>& ownVoiceLabels();

// The lines of the transcript at `path` that begin with a bracketed "HH:mm:ss" time, in file
// order, their times read by `clock` (the recording's: TranscriptClock::ofRecording; without a
// recording, one started at 1970-01-01 00:00:00 UTC). Lines before the start (a note typed before
// the meeting began), without text or with an invalid time are left out; a missing path or an
// unreadable, non-UTF-8 file gives an empty list. Lines labelled `namingLabel` are those naming
// untranscribed seconds (the label the program writes them with). Touches no shared state:
// callable from any thread with a clock of its own.
[[nodiscard]] std::vector<TranscriptDisplayLine>
parseTranscriptDisplayLines(const std::optional<std::filesystem::path>& path, const TranscriptClock& clock,
                            const std::optional<std::string>& namingLabel = std::nullopt);

} // namespace sorabeni
