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

double seconds(int64_t frames) {
    return static_cast<double>(frames) / platform::audio::kSpeechSampleRate;
}

} // namespace

TranscriptCoverage::TranscriptCoverage(std::filesystem::path folder) : folder_(std::move(folder)) {}

int64_t TranscriptCoverage::cut(AudioSource source) {
    return cut_[source == AudioSource::system ? 0 : 1].fetch_add(1);
}

void TranscriptCoverage::ends(AudioSource source, int64_t number, int64_t frames) {
    std::optional<std::pair<uint64_t, TranscribedAudio>> record;
    {
        const std::scoped_lock lock(mutex_);
        Source& state = of(source);
        // Those before the last saved chunk no longer say anything.
        if (number < state.saved - 1) return;
        state.ends[number] = frames;
        if (number == state.saved - 1 || number == state.saving - 1) record = takeRecordLocked();
    }
    writeRecord(record);
}

std::optional<int64_t> TranscriptCoverage::ended(AudioSource source, int64_t number) {
    const std::scoped_lock lock(mutex_);
    Source& state = of(source);
    if (number < state.ended) return std::nullopt;
    state.endedAfter.insert(number);
    const int64_t before = state.ended;
    while (!state.endedAfter.empty() && *state.endedAfter.begin() == state.ended) {
        state.endedAfter.erase(state.endedAfter.begin());
        ++state.ended;
    }
    if (state.ended == before) return std::nullopt;
    return state.ended;
}

void TranscriptCoverage::saving(AudioSource source, int64_t count, int64_t transcriptBytes) {
    std::optional<std::pair<uint64_t, TranscribedAudio>> record;
    {
        const std::scoped_lock lock(mutex_);
        Source& state = of(source);
        if (count <= state.saved) return;
        // Another try of a write the disk refused: the file has another size now.
        if (writingBytes_ != transcriptBytes)
            for (Source& each : sources_) each.saving = 0;
        writingBytes_ = transcriptBytes;
        state.saving = std::max(state.saving, count);
        record = takeRecordLocked();
    }
    writeRecord(record);
}

void TranscriptCoverage::saved(AudioSource source, int64_t count) {
    std::optional<std::pair<uint64_t, TranscribedAudio>> record;
    {
        const std::scoped_lock lock(mutex_);
        Source& state = of(source);
        if (count <= state.saved) return;
        state.saved = count;
        if (state.saving <= count) state.saving = 0;
        if (std::all_of(sources_.begin(), sources_.end(),
                        [](const Source& each) { return each.saving == 0; }))
            writingBytes_.reset();
        state.ends.erase(state.ends.begin(), state.ends.lower_bound(count - 1));
        record = takeRecordLocked();
    }
    writeRecord(record);
}

std::optional<double> TranscriptCoverage::endedThrough(AudioSource source) const {
    const std::scoped_lock lock(mutex_);
    const Source& state = of(source);
    if (state.ended == 0) return 0.0;
    const auto end = state.ends.find(state.ended - 1);
    if (end == state.ends.end()) return std::nullopt;
    return seconds(end->second);
}

void TranscriptCoverage::setPauses(std::vector<RecordingPause> pauses) {
    const std::scoped_lock lock(mutex_);
    pauses_ = std::move(pauses);
}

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

double TranscriptCoverage::secondsOf(const Source& source, int64_t count, double known) {
    if (count == 0) return known;
    const auto end = source.ends.find(count - 1);
    // Not told yet (the store is behind): the record stays where it was until it is.
    if (end == source.ends.end()) return known;
    return std::max(known, seconds(end->second));
}

std::optional<std::pair<uint64_t, TranscribedAudio>> TranscriptCoverage::takeRecordLocked() {
    if (done_) return std::nullopt;
    for (Source& source : sources_) source.written = secondsOf(source, source.saved, source.written);
    const Source& system = of(AudioSource::system);
    const Source& mic = of(AudioSource::mic);
    TranscribedAudio record{.system = system.written, .mic = mic.written, .pauses = pauses_};
    if (writingBytes_)
        record.writing = TranscribedAudio::Write{.bytes = *writingBytes_,
                                                 .system = secondsOf(system, system.saving, system.written),
                                                 .mic = secondsOf(mic, mic.saving, mic.written)};
    if (taken_ == record) return std::nullopt;
    taken_ = record;
    return std::pair{++takenNumber_, std::move(record)};
}

void TranscriptCoverage::writeRecord(const std::optional<std::pair<uint64_t, TranscribedAudio>>& record) {
    if (!record) return;
    const std::scoped_lock file(fileMutex_);
    if (record->first <= writtenNumber_) return;
    try {
        platform::system::writeFileAtomically(folder_ / kTranscribedAudioFile,
                                              encodeTranscribedAudio(record->second));
        writtenNumber_ = record->first;
    } catch (const std::exception& error) {
        // The next write tries again; until then a start after a kill names a little more.
        logError(kCategory, "記録を書けません: " + folder_.string(), error);
        const std::scoped_lock lock(mutex_);
        if (taken_ == record->second) taken_.reset();
    }
}

} // namespace sorabeni
