#pragma once

// How far the transcript of a recorded session holds each of its tracks, kept in the recording
// folder while the meeting runs (TranscribedAudio, "transcribed.json"), so that the start after a
// kill, a crash or a quit at once knows which recorded seconds no line holds, and names them.
//
// The chunks of a source are numbered as they are cut; the recording store tells where each ends
// in its track; the session tells when each has ended its way (a line queued, or none for a chunk
// recognised as nothing) and, from the transcript's write queue, when the lines of the first
// chunks are on disk. Each source's chunks follow one another in its track, so the record says
// where the last of the source's first chunks that are all on disk ends. The samples a pause or
// a stop leaves uncut belong to no chunk: the next chunk's end passes over them.
//
//   auto coverage = std::make_shared<TranscriptCoverage>(folder);   // at the recording's start
//   coverage->write();                                              // on the transcript's queue
//   const int64_t number = coverage->cut(source);                   // capture thread
//   coverage->ends(source, number, frames);                         // the store's queue
//   if (const auto count = coverage->ended(source, number))         // main thread
//       ... coverage->saved(source, *count) once the lines before are on disk ...
//   coverage->remove();                                             // the transcript's end
//
// Every operation may be called from any thread. A record that cannot be written is logged; the
// next write tries again.

#include "app/core/SessionTypes.hpp"
#include "app/transcripts/UntranscribedAudio.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace sorabeni {

class TranscriptCoverage {
public:
    // The recording folder the record goes into; nothing is written yet.
    explicit TranscriptCoverage(std::filesystem::path folder);
    TranscriptCoverage(const TranscriptCoverage&) = delete;
    TranscriptCoverage& operator=(const TranscriptCoverage&) = delete;

    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

    // The number of the next chunk of `source`, from 0: taken as the chunk is cut.
    [[nodiscard]] int64_t cut(AudioSource source);
    // Chunk `number` of `source` ends `frames` into its track. Writes the record when that chunk's
    // line was on disk already.
    void ends(AudioSource source, int64_t number, int64_t frames);
    // Chunk `number` of `source` has ended its way. Returns how many of the source's chunks from
    // the first have all ended, when this made that count grow: once the lines queued so far are
    // on disk, they are `saved`.
    [[nodiscard]] std::optional<int64_t> ended(AudioSource source, int64_t number);
    // The lines of the first `count` chunks of `source` are being written; the transcript is
    // `transcriptBytes` long once that write has landed. The record says so before the write, so
    // that a kill in between neither loses those lines nor names them again.
    void saving(AudioSource source, int64_t count, int64_t transcriptBytes);
    // The first `count` chunks of `source` are held by the transcript on disk: writes the record
    // when that moves it on.
    void saved(AudioSource source, int64_t count);
    // Where the chunks of `source` that have ended, from the first on, reach in its track, in
    // seconds: 0 before any; none while the recording store has not told the last one's end yet.
    [[nodiscard]] std::optional<double> endedThrough(AudioSource source) const;
    // The session's pauses that ended, in seconds from its start; the record's next write holds them.
    void setPauses(std::vector<RecordingPause> pauses);
    // Writes the record as it stands.
    void write();
    // The transcript holds every chunk: the record is removed, and nothing writes it again.
    void remove();
    // Nothing writes the record again: its folder is about to go. Waits for a write under way.
    void abandon();

private:
    struct Source {
        // Where chunks end (frames), from the last saved one on; the others are of no more use.
        std::map<int64_t, int64_t> ends;
        // The ended chunks beyond the first `ended`.
        std::set<int64_t> endedAfter;
        int64_t ended = 0;
        int64_t saved = 0;
        int64_t saving = 0; // of the write under way
        double written = 0; // the seconds the record holds
    };

    [[nodiscard]] Source& of(AudioSource source) { return sources_[source == AudioSource::system ? 0 : 1]; }
    [[nodiscard]] const Source& of(AudioSource source) const {
        return sources_[source == AudioSource::system ? 0 : 1];
    }
    // The seconds that the first `count` chunks of `source` hold, where known; else `known`.
    [[nodiscard]] static double secondsOf(const Source& source, int64_t count, double known);
    // The record as it stands, numbered, when it differs from the last one taken; with mutex_ held.
    [[nodiscard]] std::optional<std::pair<uint64_t, TranscribedAudio>> takeRecordLocked();
    // Writes a record taken, unless a later one was written already.
    void writeRecord(const std::optional<std::pair<uint64_t, TranscribedAudio>>& record);

    const std::filesystem::path folder_;
    // Counted without a lock: the capture thread never waits.
    std::array<std::atomic<int64_t>, 2> cut_{};
    mutable std::mutex mutex_; // guards everything below but the file
    std::array<Source, 2> sources_{};
    std::vector<RecordingPause> pauses_;
    std::optional<int64_t> writingBytes_;   // the size of the transcript once the write under way lands
    std::optional<TranscribedAudio> taken_; // the last record taken for writing
    uint64_t takenNumber_ = 0;
    bool done_ = false; // removed or abandoned
    // Held while the file is written or removed, so that an older record never lands last.
    std::mutex fileMutex_;
    uint64_t writtenNumber_ = 0; // guarded by fileMutex_
};

} // namespace sorabeni
