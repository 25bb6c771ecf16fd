#pragma once

// "untranscribed.json" of a recording session folder: the stretches of its recording that no
// line of its transcript covers, because the program quit before their chunks were recognised or
// was killed before the session had a transcript. The transcript holds one line for each,
// saying which stretch it was; the next start transcribes the stretch from the recording in
// that line's place and removes the file.

#include "app/transcripts/RecordingMeta.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

struct UntranscribedStretch {
    double start = 0; // seconds of the recording's tracks
    double end = 0;
    // The transcript line that stands in its place, as written, without its line break.
    std::string line;
    bool operator==(const UntranscribedStretch&) const = default;
};

struct UntranscribedAudio {
    std::string transcriptPath;
    std::chrono::system_clock::time_point startedAt{}; // the session's start
    // The session's pauses, which the tracks do not hold: they put the recognised lines at their
    // times.
    std::vector<RecordingPause> pauses{};
    std::vector<UntranscribedStretch> stretches{};
    bool operator==(const UntranscribedAudio&) const = default;
};

inline constexpr std::string_view kUntranscribedAudioFile = "untranscribed.json";

// Pretty-printed JSON, keys in ascending order, the date as an internet date-time in UTC.
[[nodiscard]] std::string encodeUntranscribedAudio(const UntranscribedAudio& audio);
// Every key is required. Throws platform::system::JsonDecodingError.
[[nodiscard]] UntranscribedAudio decodeUntranscribedAudio(std::string_view json);

// Adds the stretches of `audio` to the folder's file, writing it with the rest of `audio` when it
// has none yet. Throws the errors of reading, decoding and writing it.
void addUntranscribedAudio(const std::filesystem::path& folder, const UntranscribedAudio& audio);

// The session folders under `root` that hold the file, in name order; none when it cannot be
// listed.
[[nodiscard]] std::vector<std::filesystem::path>
foldersWithUntranscribedAudio(const std::filesystem::path& root);

// "mm:ss" of whole seconds (minutes past 59 go on counting: "75:03"); negative seconds are 0.
[[nodiscard]] std::string stretchTimeText(double seconds);

} // namespace sorabeni
