#pragma once

// "untranscribed.json" of a recording session folder: the stretches of its recording that no
// line of its transcript covers, because the program quit before their chunks were recognised or
// was killed before they were. The transcript holds one line for each, saying which stretch it
// was; the next start transcribes the stretch from the recording in that line's place and
// removes the file.
//
// "transcribed.json" beside it (TranscribedAudio) is kept while the meeting runs: how far each
// track is held by the transcript on disk. A folder that still holds it at a start was cut short,
// and the start names the rest of each track in "untranscribed.json".

#include "app/core/SessionTypes.hpp"
#include "app/transcripts/RecordingMeta.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

struct UntranscribedStretch {
    double start = 0; // seconds of the recording's tracks
    double end = 0;
    // The transcript line that stands in its place, as written, without its line break.
    std::string line;
    // The track it is of; none in the files of earlier versions, whose stretches are of both.
    std::optional<AudioSource> source = std::nullopt;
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

// Pretty-printed JSON, keys in ascending order, the date as an internet date-time in UTC; a
// stretch's "source" ("mic" or "system") only when it has one.
[[nodiscard]] std::string encodeUntranscribedAudio(const UntranscribedAudio& audio);
// Every key but a stretch's "source" is required. Throws platform::system::JsonDecodingError.
[[nodiscard]] UntranscribedAudio decodeUntranscribedAudio(std::string_view json);

// Adds the stretches of `audio` to the folder's file, writing it with the rest of `audio` when it
// has none yet; a stretch that is there already is not added again. Throws the errors of reading,
// decoding and writing it.
void addUntranscribedAudio(const std::filesystem::path& folder, const UntranscribedAudio& audio);

// The session folders under `root` that hold the file, in name order; none when it cannot be
// listed.
[[nodiscard]] std::vector<std::filesystem::path>
foldersWithUntranscribedAudio(const std::filesystem::path& root);

// What the transcript on disk holds of each track of a session while it runs: the seconds from the
// track's start that its lines cover (a chunk recognised as nothing counts as covered), and the
// session's pauses that ended so far, which the tracks do not hold.
struct TranscribedAudio {
    double system = 0;
    double mic = 0;
    std::vector<RecordingPause> pauses{};
    // A write of lines that was under way: once the transcript is `bytes` long it has landed, and
    // the tracks are held as far as its `system` and `mic` say.
    struct Write {
        int64_t bytes = 0;
        double system = 0;
        double mic = 0;
        bool operator==(const Write&) const = default;
    };
    std::optional<Write> writing = std::nullopt;

    // How far the track of `source` is held by a transcript of `transcriptBytes` bytes.
    [[nodiscard]] double of(AudioSource source, std::optional<int64_t> transcriptBytes) const;
    bool operator==(const TranscribedAudio&) const = default;
};

inline constexpr std::string_view kTranscribedAudioFile = "transcribed.json";

// Pretty-printed JSON, keys in ascending order; "writing" only when there is one.
[[nodiscard]] std::string encodeTranscribedAudio(const TranscribedAudio& audio);
// Every key but "writing" is required. Throws platform::system::JsonDecodingError.
[[nodiscard]] TranscribedAudio decodeTranscribedAudio(std::string_view json);

// The session folders under `root` that hold "transcribed.json", in name order; none when it
// cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path>
foldersWithTranscribedAudio(const std::filesystem::path& root);

// Removes from the recording folder `folder` the temporary files that atomic writes of its JSON
// records left when the program was killed before their rename (".<name>.json.tmp-<16 hex
// digits>"). For folders no write of this program runs in. Returns how many it removed.
int64_t removeStaleRecordTemporaries(const std::filesystem::path& folder);

// "mm:ss" of whole seconds (minutes past 59 go on counting: "75:03"); negative seconds are 0.
[[nodiscard]] std::string stretchTimeText(double seconds);

} // namespace sorabeni
