#pragma once

// The offline relabelling of a finished session that has begun and not ended: "relabel.json" in
// the session's recording folder, written before the diarization runs and removed once the
// transcript has its labels (or none to change, or cannot take any). One left behind, by a kill
// or a rewrite the disk refused or that gave up on a file changed again and again, is found at
// the next start, which relabels that session again.
//
//   writePendingRelabel(folder, {.audioTimeline = context.audioTimeline});   // before the diarization
//   ...                                                                     // the relabelling
//   removePendingRelabel(folder);                                           // done
//   for (const auto& folder : foldersWithPendingRelabel(root)) readPendingRelabel(folder) ...

#include "app/session/SessionAudioTimeline.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace sorabeni {

struct PendingRelabel {
    // Maps the recording's seconds to the transcript's.
    SessionAudioTimeline audioTimeline;
    // Lines were transcribed from the recording after the meeting: with speaker labels on, those
    // still without a speaker get one, whatever the relabelling setting.
    bool transcribedFromRecording = false;
    bool operator==(const PendingRelabel&) const = default;
};

// Writes the record. Throws platform::system::FileError.
void writePendingRelabel(const std::filesystem::path& sessionFolder, const PendingRelabel& record);
// The record, its timeline normalised; one of an earlier version, without the mark, holds no
// lines transcribed from the recording. Throws platform::system::FileError and
// platform::system::JsonDecodingError.
[[nodiscard]] PendingRelabel readPendingRelabel(const std::filesystem::path& sessionFolder);
// The record, if the folder holds one; none also when it cannot be read (logged).
[[nodiscard]] std::optional<PendingRelabel> pendingRelabel(const std::filesystem::path& sessionFolder);
// Removes the record, if any; a failure is logged.
void removePendingRelabel(const std::filesystem::path& sessionFolder);
// The session folders under `recordingsRoot` whose record is there, each with its "meta.json"
// (a folder without one is finished first, and relabelled as such).
[[nodiscard]] std::vector<std::filesystem::path>
foldersWithPendingRelabel(const std::filesystem::path& recordingsRoot);

} // namespace sorabeni
