#pragma once

// What the transcript of a recorded session holds of each of its tracks, kept in the recording
// folder while the meeting runs (TranscribedAudio, "transcribed.json"), so that the start after a
// kill, a crash or a quit at once knows which recorded seconds no line holds, and names them.
//
// The chunks of a source are numbered as they are cut; the recording store tells where each ends
// in its track, so chunk n holds the seconds from the end of chunk n - 1 to its own (the samples a
// pause or a stop leaves uncut belong to no chunk: the next chunk's end passes over them). The
// session tells when each chunk has ended its way (a line queued, none for a chunk recognised as
// nothing, or a line naming its seconds as untranscribed) and, from the transcript's write queue,
// when its line is being written and once it is on disk. Lines may land in any order (requests
// run side by side): the record says exactly which chunks are held.
//
//   auto coverage = std::make_shared<TranscriptCoverage>(folder);   // at the recording's start
//   coverage->write();                                              // on the transcript's queue
//   const int64_t number = coverage->cut(source);                   // capture thread
//   coverage->ends(source, number, frames);                         // the store's queue
//   coverage->ended({source, number});                              // main thread
//   coverage->saving({{source, number}}, from, to);                 // the transcript's queue,
//   coverage->saved({{source, number}});                            // around the line's write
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
    struct Chunk {
        AudioSource source = AudioSource::mic;
        int64_t number = 0;
        bool operator==(const Chunk&) const = default;
        auto operator<=>(const Chunk&) const = default;
    };

    // The recording folder the record goes into; nothing is written yet.
    explicit TranscriptCoverage(std::filesystem::path folder);
    TranscriptCoverage(const TranscriptCoverage&) = delete;
    TranscriptCoverage& operator=(const TranscriptCoverage&) = delete;

    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

    // The number of the next chunk of `source`, from 0: taken as the chunk is cut.
    [[nodiscard]] int64_t cut(AudioSource source);
    // Chunk `number` of `source` ends `frames` into its track. Writes the record when that places a
    // chunk whose line is on disk.
    void ends(AudioSource source, int64_t number, int64_t frames);
    // Capture stopped: the track of `source` ends `frames` in.
    void trackEnds(AudioSource source, int64_t frames);
    // `chunk` has ended its way: its line is queued, it needs none, or its seconds are named.
    void ended(Chunk chunk);
    // A write of the transcript begins that puts the lines of `chunks` (none for a line that holds
    // no chunk) on disk: the transcript is `fromBytes` long before it and `toBytes` once it has
    // landed. The record says so before the write, so that a kill in between neither loses those
    // lines nor names them again, and a start after a kill inside it knows the cut line.
    void saving(const std::vector<Chunk>& chunks, int64_t fromBytes, int64_t toBytes);
    // The lines of `chunks` are on disk (for a chunk recognised as nothing: it needs none). Writes
    // the record when that moves it on.
    void saved(const std::vector<Chunk>& chunks);
    // The seconds of the track of `source` that chunk `number` holds; none until the store has
    // told where it and the one before it end.
    [[nodiscard]] std::optional<TrackSpan> spanOf(AudioSource source, int64_t number) const;
    // What a quit at once names of the track of `source`: the spans of the chunks cut that have not
    // ended their way, and the rest of the track after the last chunk, in order, apart; empty when
    // every chunk cut has ended. None while the store has not told an end they need (the track's
    // own included).
    [[nodiscard]] std::optional<std::vector<TrackSpan>> unended(AudioSource source) const;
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
        // Where chunks end (frames). Told in order, so the known ones are those from the first.
        std::map<int64_t, int64_t> ends;
        std::optional<int64_t> trackEnd;
        std::set<int64_t> ended;
        std::set<int64_t> saved;
        std::set<int64_t> writing; // of the write under way
    };

    [[nodiscard]] Source& of(AudioSource source) { return sources_[source == AudioSource::system ? 0 : 1]; }
    [[nodiscard]] const Source& of(AudioSource source) const {
        return sources_[source == AudioSource::system ? 0 : 1];
    }
    // The span of chunk `number` of `source`, when its end and the one before it are told.
    [[nodiscard]] static std::optional<TrackSpan> spanLocked(const Source& source, int64_t number);
    // The seconds held from the start without a gap and the spans beyond, by the chunks of `held`.
    [[nodiscard]] static std::pair<double, std::vector<TrackSpan>> heldSpans(const Source& source,
                                                                             const std::set<int64_t>& held);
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
    // The write under way: the transcript's size before it and once it has landed.
    std::optional<std::pair<int64_t, int64_t>> writingBytes_;
    bool linesOnDisk_ = false;              // a write of the transcript has landed
    std::optional<TranscribedAudio> taken_; // the last record taken for writing
    uint64_t takenNumber_ = 0;
    bool done_ = false; // removed or abandoned
    // Held while the file is written or removed, so that an older record never lands last.
    std::mutex fileMutex_;
    uint64_t writtenNumber_ = 0; // guarded by fileMutex_
};

} // namespace sorabeni
