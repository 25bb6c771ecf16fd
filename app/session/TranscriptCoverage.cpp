/*
 * Keeps, for each audio source, the set of chunk numbers in each state and the frame where each
 * chunk ends, and turns them into one record of held seconds that is written whole. A call that
 * can move the record on changes the state under mutex_, takes a numbered snapshot with
 * takeRecordLocked, lets the lock go and hands the snapshot to writeRecord, which does the disk
 * work under fileMutex_. Where both locks are held, fileMutex_ is taken first, so mutex_ must be
 * released before writeRecord, remove or abandon locks the file.
 */
#include "app/session/TranscriptCoverage.hpp"

#include "app/core/AppLog.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Files.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

namespace sorabeni {

namespace {

constexpr std::string_view kCategory = "TranscriptCoverage";

// The cast makes the division a floating-point one whatever type the rate has, so part of a second
// is kept.
double seconds(int64_t frames) {
    return static_cast<double>(frames) / platform::audio::kSpeechSampleRate;
}

} // namespace

TranscriptCoverage::TranscriptCoverage(std::filesystem::path folder) : folder_(std::move(folder)) {}

int64_t TranscriptCoverage::cut(AudioSource source) {
    // fetch_add returns the count before the increment, so the first chunk gets 0. The index must
    // match the one in of(), or numbers and state would belong to different sources.
    return cut_[source == AudioSource::system ? 0 : 1].fetch_add(1);
}

// An end that places neither a saved chunk nor one being written is only stored; a later snapshot
// picks it up.
void TranscriptCoverage::ends(AudioSource source, int64_t number, int64_t frames) {
    std::optional<std::pair<uint64_t, TranscribedAudio>> record;
    {
        const std::scoped_lock lock(mutex_);
        Source& state = of(source);
        state.ends[number] = frames;
        // It places itself and the chunk after it.
        if (state.saved.contains(number) || state.saved.contains(number + 1) ||
            state.writing.contains(number) || state.writing.contains(number + 1))
            record = takeRecordLocked();
    }
    // Outside the lock: the other callers need not wait for the disk, and a failed write locks
    // mutex_ itself.
    writeRecord(record);
}

// Used by unended alone, so no record is taken here.
void TranscriptCoverage::trackEnds(AudioSource source, int64_t frames) {
    const std::scoped_lock lock(mutex_);
    of(source).trackEnd = frames;
}

void TranscriptCoverage::ended(Chunk chunk) {
    const std::scoped_lock lock(mutex_);
    of(chunk.source).ended.insert(chunk.number);
}

void TranscriptCoverage::saving(const std::vector<Chunk>& chunks, int64_t fromBytes, int64_t toBytes) {
    std::optional<std::pair<uint64_t, TranscribedAudio>> record;
    {
        const std::scoped_lock lock(mutex_);
        // A write the disk refused is tried again with the file's size then: the last one counts.
        // Those before it whose lines wait for the disk's flush stay under way with it.
        writingBytes_ = std::pair{fromBytes, toBytes};
        for (const Chunk& chunk : chunks)
            if (!of(chunk.source).saved.contains(chunk.number)) of(chunk.source).writing.insert(chunk.number);
        record = takeRecordLocked();
    }
    writeRecord(record);
}

void TranscriptCoverage::saved(const std::vector<Chunk>& chunks) {
    std::optional<std::pair<uint64_t, TranscribedAudio>> record;
    {
        const std::scoped_lock lock(mutex_);
        // The end of a write begun by saving: the transcript was made. A chunk of no line that
        // needed no write says nothing of it.
        if (writingBytes_) linesOnDisk_ = true;
        for (const Chunk& chunk : chunks) {
            Source& state = of(chunk.source);
            state.writing.erase(chunk.number);
            state.saved.insert(chunk.number);
        }
        // Lines of several writes can be under way at once, so the byte range stays until neither
        // source has a chunk left in writing. With system 3 and mic 2 being written, saving system
        // 3 alone keeps it. linesOnDisk_ is set above because this reset removes the sign that a
        // write had begun.
        if (std::all_of(sources_.begin(), sources_.end(),
                        [](const Source& each) { return each.writing.empty(); }))
            writingBytes_.reset();
        record = takeRecordLocked();
    }
    writeRecord(record);
}

// Call with mutex_ held. Chunk 0 has no predecessor to take its start from, so it starts at 0.
std::optional<TrackSpan> TranscriptCoverage::spanLocked(const Source& source, int64_t number) {
    const auto end = source.ends.find(number);
    if (end == source.ends.end()) return std::nullopt;
    if (number == 0) return TrackSpan{.start = 0, .end = seconds(end->second)};
    const auto start = source.ends.find(number - 1);
    if (start == source.ends.end()) return std::nullopt;
    return TrackSpan{.start = seconds(start->second), .end = seconds(end->second)};
}

std::optional<TrackSpan> TranscriptCoverage::spanOf(AudioSource source, int64_t number) const {
    const std::scoped_lock lock(mutex_);
    return spanLocked(of(source), number);
}

// The count is read once, before the lock, so a chunk cut during the call is left out. With three
// chunks ending at 2, 5 and 9 s, only chunk 0 ended and the track ending at 10 s, the spans to
// join are 2–5, 5–9 and 9–10.
std::optional<std::vector<TrackSpan>> TranscriptCoverage::unended(AudioSource source) const {
    const int64_t cut = cut_[source == AudioSource::system ? 0 : 1].load();
    const std::scoped_lock lock(mutex_);
    const Source& state = of(source);
    std::vector<TrackSpan> spans;
    for (int64_t number = 0; number < cut; ++number) {
        if (state.ended.contains(number)) continue;
        const auto span = spanLocked(state, number);
        if (!span) return std::nullopt;
        spans.push_back(*span);
    }
    // Returns before the track's end is needed: with every chunk ended, the uncut rest is not
    // named either.
    if (spans.empty()) return spans;
    if (!state.trackEnd) return std::nullopt;
    double last = 0;
    if (cut > 0) {
        const auto end = state.ends.find(cut - 1);
        if (end == state.ends.end()) return std::nullopt;
        last = seconds(end->second);
    }
    spans.push_back({.start = last, .end = seconds(*state.trackEnd)});
    return joinedSpans(std::move(spans));
}

void TranscriptCoverage::setPauses(std::vector<RecordingPause> pauses) {
    const std::scoped_lock lock(mutex_);
    pauses_ = std::move(pauses);
}

// Touches the disk only when the record differs from the last one taken.
void TranscriptCoverage::write() {
    std::optional<std::pair<uint64_t, TranscribedAudio>> record;
    {
        const std::scoped_lock lock(mutex_);
        record = takeRecordLocked();
    }
    writeRecord(record);
}

void TranscriptCoverage::remove() {
    {
        const std::scoped_lock lock(mutex_);
        done_ = true;
    }
    const std::scoped_lock file(fileMutex_);
    // No snapshot number exceeds this, so a record taken before done_ was set is dropped in
    // writeRecord instead of bringing the file back.
    writtenNumber_ = std::numeric_limits<uint64_t>::max();
    std::error_code error;
    std::filesystem::remove(folder_ / kTranscribedAudioFile, error);
    if (error) logMessage(kCategory, "記録を削除できません: " + folder_.string() + " — " + error.message());
}

void TranscriptCoverage::abandon() {
    {
        const std::scoped_lock lock(mutex_);
        done_ = true;
    }
    // A record taken before is being written, or about to be: its write would land in a folder
    // being removed. Once this returns, nothing writes into the folder.
    const std::scoped_lock file(fileMutex_);
    writtenNumber_ = std::numeric_limits<uint64_t>::max();
}

// With chunks 0, 1 and 3 held and ends at 2, 5, 6 and 9 s, the run covers two chunks and the
// result is 5 s plus the span 6–9.
std::pair<double, std::vector<TrackSpan>> TranscriptCoverage::heldSpans(const Source& source,
                                                                        const std::set<int64_t>& held) {
    // The run from the first chunk, as far as the store has placed it; the chunks after a gap by
    // their own spans. A chunk not placed yet claims nothing.
    int64_t run = 0;
    while (held.contains(run)) ++run;
    double from = 0;
    for (auto end = source.ends.begin(); end != source.ends.end() && end->first < run; ++end) {
        // Stops at the first missing end, so the run never claims seconds across a chunk whose
        // place is unknown.
        if (end->first != 0 && !source.ends.contains(end->first - 1)) break;
        from = seconds(end->second);
    }
    std::vector<TrackSpan> beyond;
    // Chunk `run` itself is not held, so this starts at the first held chunk after the gap.
    for (auto number = held.lower_bound(run); number != held.end(); ++number)
        if (const auto span = spanLocked(source, *number)) beyond.push_back(*span);
    beyond = joinedSpans(std::move(beyond));
    // A span that reaches the run is part of it.
    while (!beyond.empty() && beyond.front().start <= from) {
        from = std::max(from, beyond.front().end);
        beyond.erase(beyond.begin());
    }
    return {from, std::move(beyond)};
}

// Call with mutex_ held. Returns none once done_ is set or when nothing changed, for example after
// a chunk was saved whose end is not told yet.
std::optional<std::pair<uint64_t, TranscribedAudio>> TranscriptCoverage::takeRecordLocked() {
    if (done_) return std::nullopt;
    const Source& system = of(AudioSource::system);
    const Source& mic = of(AudioSource::mic);
    auto [systemHeld, systemAlso] = heldSpans(system, system.saved);
    auto [micHeld, micAlso] = heldSpans(mic, mic.saved);
    TranscribedAudio record{.system = systemHeld,
                            .mic = micHeld,
                            .systemAlso = std::move(systemAlso),
                            .micAlso = std::move(micAlso),
                            .pauses = pauses_,
                            .linesOnDisk = linesOnDisk_};
    // The second set of figures is what will be held if the write lands: saved and writing chunks
    // together. With chunk 0 saved up to 2 s and chunk 1 being written up to 5 s, the record says
    // 2 and its write says 5.
    if (writingBytes_) {
        const auto landed = [](const Source& source) {
            std::set<int64_t> held = source.saved;
            held.insert(source.writing.begin(), source.writing.end());
            return heldSpans(source, held);
        };
        auto [systemLanded, systemLandedAlso] = landed(system);
        auto [micLanded, micLandedAlso] = landed(mic);
        record.writing = TranscribedAudio::Write{.bytes = writingBytes_->second,
                                                 .from = writingBytes_->first,
                                                 .system = systemLanded,
                                                 .mic = micLanded,
                                                 .systemAlso = std::move(systemLandedAlso),
                                                 .micAlso = std::move(micLandedAlso)};
    }
    if (taken_ == record) return std::nullopt;
    // Remembered before it is on disk, so writeRecord has to clear it when the write fails.
    taken_ = record;
    // Numbers start at 1, above the initial writtenNumber_ of 0, so the first record passes the
    // check in writeRecord.
    return std::pair{++takenNumber_, std::move(record)};
}

void TranscriptCoverage::writeRecord(const std::optional<std::pair<uint64_t, TranscribedAudio>>& record) {
    if (!record) return;
    const std::scoped_lock file(fileMutex_);
    // Threads can arrive here in another order than they took their snapshots: if 8 is written
    // first, 7 is dropped.
    if (record->first <= writtenNumber_) return;
    try {
        platform::system::writeFileAtomically(folder_ / kTranscribedAudioFile,
                                              encodeTranscribedAudio(record->second));
        writtenNumber_ = record->first;
    } catch (const std::exception& error) {
        // The next write tries again; until then a start after a kill names a little more.
        logError(kCategory, "記録を書けません: " + folder_.string(), error);
        const std::scoped_lock lock(mutex_);
        // Forgetting the failed record lets an unchanged state be taken again; otherwise it would
        // compare equal and not be retried. A newer record taken meanwhile is left alone, as its
        // own write is still to come.
        if (taken_ == record->second) taken_.reset();
    }
}

} // namespace sorabeni
