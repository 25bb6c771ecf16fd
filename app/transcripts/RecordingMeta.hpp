#pragma once

// "meta.json" of a recording session folder.

#include "platform/audio/SampleRate.hpp"
#include "platform/system/Json.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

// A pause of the session: capture stopped `start` seconds after the session began and ran again
// at `end`. The tracks hold no audio of it.
struct RecordingPause {
    double start = 0;
    double end = 0;
    bool operator==(const RecordingPause&) const = default;
};

struct RecordingMeta {
    std::string sessionId;
    std::chrono::system_clock::time_point startedAt{};
    double duration = 0;               // seconds from startedAt to the writing of the file
    std::vector<std::string> channels; // "mic" and/or "system": the ".m4a" files present
    int64_t sampleRate = platform::audio::kSpeechSampleRate;
    std::optional<std::string> transcriptPath;
    // As normalisedRecordingPauses gives them; none in a file without the key.
    std::vector<RecordingPause> pauses{};
    bool operator==(const RecordingMeta&) const = default;
};

// "session.json" of a session that records: what its "meta.json" will say as far as its start and
// its pauses so far tell (no duration, no channels), and since when capture is paused, while it is.
// A folder that still holds it at a start was cut short: a kill, a crash, a power cut.
struct RecordingStart {
    RecordingMeta meta;
    std::optional<double> pausedSince{}; // seconds from the session's start; absent while capturing
    bool operator==(const RecordingStart&) const = default;
};

// `pauses` as the recording's files are read: in order of their starts, those that overlap or touch
// merged into one, those that end before they begin (or are not finite) dropped. A damaged record,
// or a wall clock stepped back between two pauses, leaves them otherwise, and a turn or a line
// would then map onto two places of the tracks. An empty pause (one an ending met at its start)
// stays, as it shifts nothing.
[[nodiscard]] std::vector<RecordingPause> normalisedRecordingPauses(std::vector<RecordingPause> pauses);

// Where a moment `sessionSeconds` after the session's start lies in its tracks, which hold no
// paused time: every pause before it is taken out, and a moment inside a pause is where the
// tracks go on after it.
[[nodiscard]] double recordingTrackSeconds(const std::vector<RecordingPause>& pauses, double sessionSeconds);
// The inverse: the moment of the session (seconds from its start) that lies `trackSeconds` into
// its tracks. A moment where a pause begins is the one before the pause.
[[nodiscard]] double sessionSecondsOfTrack(const std::vector<RecordingPause>& pauses, double trackSeconds);

// Pretty-printed JSON, keys in ascending order, dates as internet date-times in UTC without
// fractions, "/" escaped; "transcriptPath" left out when absent, "pauses" (a list of
// {"start", "end"} in seconds) when empty. Throws platform::system::JsonEncodingError for a
// duration that is not finite.
[[nodiscard]] std::string encodeRecordingMeta(const RecordingMeta& meta);
// Every key but "transcriptPath" and "pauses" is required. Throws
// platform::system::JsonDecodingError.
[[nodiscard]] RecordingMeta decodeRecordingMeta(std::string_view json);

// The meta's JSON, with "pausedSince" while paused. Throws as encodeRecordingMeta, and for a
// pausedSince that is not finite.
[[nodiscard]] std::string encodeRecordingStart(const RecordingStart& start);
// A meta's JSON with an optional "pausedSince" (none in the files of earlier versions). Throws
// platform::system::JsonDecodingError.
[[nodiscard]] RecordingStart decodeRecordingStart(std::string_view json);

// The pieces the recording folder's files share. Pauses as a list of {"start", "end"} in
// seconds. Decoding normalises them (normalisedRecordingPauses), so every reader of "session.json",
// "meta.json" and the coverage and untranscribed records takes them so; it throws
// platform::system::JsonDecodingError for anything else at `path`.
[[nodiscard]] nlohmann::json encodeRecordingPauses(const std::vector<RecordingPause>& pauses);
[[nodiscard]] std::vector<RecordingPause> decodeRecordingPauses(const nlohmann::json& value,
                                                                const platform::system::JsonPath& path);
// The required `key` of `object`, an internet date-time; JsonDecodingError when missing or not one.
[[nodiscard]] std::chrono::system_clock::time_point
decodeRecordingDate(const nlohmann::json& object, std::string_view key,
                    const platform::system::JsonPath& path);

// Adds `pauses` to the "meta.json" of the finished session in `folder`, rewriting it whole.
// Throws the errors of reading, decoding and writing it.
void writeRecordingPauses(const std::filesystem::path& folder, const std::vector<RecordingPause>& pauses);

} // namespace sorabeni
