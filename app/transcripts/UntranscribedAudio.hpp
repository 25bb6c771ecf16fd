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
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

struct LineOrder;
struct TranscriptDocument;

// Seconds [start, end) of a recording's track.
struct TrackSpan {
    double start = 0;
    double end = 0;
    bool operator==(const TrackSpan&) const = default;
};

struct UntranscribedStretch;

// A filling of a stretch under way: what the rewrite of the transcript puts in its place. Kept in
// the record from right before the rewrite until the record is rewritten after it, so that a start
// after a kill in between knows whether the rewrite landed (see fillLanded).
struct UntranscribedFill {
    bool inPlace = false;             // it replaced the stretch's naming line (else went after the last)
    std::vector<std::string> lines{}; // the lines it put in, as written, without line breaks
    // The parts whose recognition failed, named again by lines among those it put in: what the
    // record holds in the stretch's place once the rewrite landed.
    std::vector<UntranscribedStretch> left; // no default initializer: the type is not complete here
    bool operator==(const UntranscribedFill&) const;
};

struct UntranscribedStretch {
    double start = 0; // seconds of the recording's tracks
    double end = 0;
    // The transcript line that stands in its place, as written, without its line break.
    std::string line;
    // The track it is of; none in the files of earlier versions, whose stretches are of both.
    std::optional<AudioSource> source = std::nullopt;
    std::optional<UntranscribedFill> filled = std::nullopt;
    bool operator==(const UntranscribedStretch&) const = default;
};

inline bool UntranscribedFill::operator==(const UntranscribedFill& other) const {
    return inPlace == other.inPlace && lines == other.lines && left == other.left;
}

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
// stretch's "source" ("mic" or "system") and "filled" only when it has them.
[[nodiscard]] std::string encodeUntranscribedAudio(const UntranscribedAudio& audio);
// Every key but a stretch's "source" and "filled" is required. Throws
// platform::system::JsonDecodingError.
[[nodiscard]] UntranscribedAudio decodeUntranscribedAudio(std::string_view json);

// Adds the stretches of `audio` to the folder's file, writing it with the rest of `audio` when it
// has none yet; a stretch that is there already is not added again. Throws the errors of reading,
// decoding and writing it.
void addUntranscribedAudio(const std::filesystem::path& folder, const UntranscribedAudio& audio);

// Whether the filling recorded in `fill` of `stretch` landed in `document`, which a user may have
// edited since. Where it replaced the stretch's naming line, it landed once that line is gone:
// whatever the user kept of what it put in, a line they removed stays removed. Else it landed once
// any of what it put in is there: a part's naming line, or a line of a filled line's track at that
// line's time, whatever its label (a relabelling) or text (a correction); a line of the other track
// (the tracks told apart by `order`'s labels, as placeLines tells them) or a naming line never
// stands in for it; one that put in nothing landed, as there is nothing to put in again.
[[nodiscard]] bool fillLanded(const UntranscribedStretch& stretch, const UntranscribedFill& fill,
                              const TranscriptDocument& document, const LineOrder& order);

// The session folders under `root` that hold the file, in name order; none when it cannot be
// listed.
[[nodiscard]] std::vector<std::filesystem::path>
foldersWithUntranscribedAudio(const std::filesystem::path& root);

// What the transcript on disk holds of each track of a session while it runs: the seconds from the
// track's start that its lines cover without a gap (a chunk recognised as nothing counts as
// covered, and so does one whose seconds a line names as untranscribed), the spans beyond them
// that later chunks' lines hold while one before them is not on disk yet, and the session's pauses
// that ended so far, which the tracks do not hold.
struct TranscribedAudio {
    double system = 0;
    double mic = 0;
    std::vector<TrackSpan> systemAlso{};
    std::vector<TrackSpan> micAlso{};
    std::vector<RecordingPause> pauses{};
    // A write of lines that was under way: once the transcript is `bytes` long it has landed, and
    // the tracks are held as its fields say. It began where the transcript was `from` bytes long
    // (none in the records of earlier versions): a transcript between the two was cut inside it.
    struct Write {
        int64_t bytes = 0;
        std::optional<int64_t> from = std::nullopt;
        double system = 0;
        double mic = 0;
        std::vector<TrackSpan> systemAlso{};
        std::vector<TrackSpan> micAlso{};
        bool operator==(const Write&) const = default;
    };
    std::optional<Write> writing = std::nullopt;
    // Whether a write of the transcript has landed: the file was made. None in the records of
    // earlier versions. Chunks held as silence write nothing.
    std::optional<bool> linesOnDisk = std::nullopt;

    // The spans of the track of `source` that a transcript of `transcriptBytes` bytes holds, in
    // order, apart.
    [[nodiscard]] std::vector<TrackSpan> held(AudioSource source,
                                              std::optional<int64_t> transcriptBytes) const;
    // Whether it says that the transcript was written: a write landed, or one began on a file that
    // held something. A record of an earlier version says so when it holds anything of either track.
    [[nodiscard]] bool wroteLines() const;
    bool operator==(const TranscribedAudio&) const = default;
};

inline constexpr std::string_view kTranscribedAudioFile = "transcribed.json";

// Pretty-printed JSON, keys in ascending order; "writing", "systemAlso", "micAlso", "from" and
// "lines" (linesOnDisk) only when there are.
[[nodiscard]] std::string encodeTranscribedAudio(const TranscribedAudio& audio);
// Every key but those is required. Throws platform::system::JsonDecodingError.
[[nodiscard]] TranscribedAudio decodeTranscribedAudio(std::string_view json);

// The session folders under `root` that hold "transcribed.json", in name order; none when it
// cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path>
foldersWithTranscribedAudio(const std::filesystem::path& root);

// Removes from the recording folder `folder` the temporary files that atomic writes of its JSON
// records left when the program was killed before their rename (".<name>.json.tmp-<16 hex
// digits>"). For folders no write of this program runs in. Returns how many it removed.
int64_t removeStaleRecordTemporaries(const std::filesystem::path& folder);

// `spans` in order, those that touch or overlap joined into one.
[[nodiscard]] std::vector<TrackSpan> joinedSpans(std::vector<TrackSpan> spans);

// "mm:ss" of whole seconds (minutes past 59 go on counting: "75:03"); negative seconds are 0.
[[nodiscard]] std::string stretchTimeText(double seconds);

} // namespace sorabeni
