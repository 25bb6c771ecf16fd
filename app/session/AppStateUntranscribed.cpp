// Audio left untranscribed: what a quit leaves of the stopped sessions' chunks, and its
// transcription from the recordings at a later start.

#include "app/session/AppState.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/MainThread.hpp"
#include "app/core/Tasks.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/session/AppStateSupport.hpp"
#include "app/session/TranscriptCoverage.hpp"
#include "app/transcripts/TextSupport.hpp"
#include "app/transcripts/TranscriptWriter.hpp"
#include "app/transcripts/UntranscribedFilling.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/DateFormatter.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Transforms.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {

namespace {

constexpr std::string_view kCategory = detail::kAppStateCategory;
using detail::languageCode;
// The chunks a stretch is cut into: those of a meeting.
constexpr int64_t kChunkFrames = 5 * kSpeechSampleRate;

// Thrown by a decoding's block handler past the stretch: the rest of the file is not needed.
struct StretchRead {};

// The samples of [`start`, `end`) seconds of the track at `path`; empty when the file is not there.
// Throws platform::system::CancellationError once `stop` is requested: an hour's stretch takes
// seconds.
std::vector<float> readStretch(const std::filesystem::path& path, double start, double end,
                               const std::stop_token& stop) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return {};
    const auto first = static_cast<int64_t>(std::floor(start * kSpeechSampleRate));
    const auto last = static_cast<int64_t>(std::ceil(end * kSpeechSampleRate));
    std::vector<float> samples;
    int64_t position = 0;
    try {
        platform::audio::decodeAudioFile(path, kSpeechSampleRate, [&](std::span<const float> block, int64_t) {
            platform::system::throwIfCancelled(stop);
            const int64_t blockEnd = position + std::ssize(block);
            const int64_t from = std::max(first, position);
            const int64_t to = std::min(last, blockEnd);
            if (from < to)
                samples.insert(samples.end(), block.begin() + (from - position),
                               block.begin() + (to - position));
            position = blockEnd;
            if (position >= last) throw StretchRead();
        });
    } catch (const StretchRead&) {
    }
    return samples;
}

// The folder's recording has its "meta.json" and no "session.json" of an unfinished one.
bool isFinishedRecording(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::exists(folder / "meta.json", error) &&
           !std::filesystem::exists(folder / "session.json", error);
}

// The text of the line that names [`start`, `end`) seconds of the track of `source`.
std::string stretchText(AudioSource source, double start, double end) {
    return catalogueFormat("transcript.untranscribed",
                           {QString::fromStdString(displayName(source)),
                            QString::fromStdString(stretchTimeText(start)),
                            QString::fromStdString(stretchTimeText(std::ceil(end)))})
        .toStdString();
}

// "[HH:mm:ss] (<label>) <text>", as the writer writes a line, without its line break.
std::string namingLineText(std::chrono::system_clock::time_point at, const std::string& text) {
    return "[" + platform::system::DateFormatter("HH:mm:ss").string(at) + "] (" +
           qtTrId("transcript.untranscribedLabel").toStdString() + ") " + text;
}

const char* trackFile(AudioSource source) {
    return source == AudioSource::system ? "system.m4a" : "mic.m4a";
}

// The seconds of the track at `path`. Throws the decoding's errors, and
// platform::system::CancellationError once `stop` is requested: an hour's track takes seconds.
double trackLength(const std::filesystem::path& path, const std::stop_token& stop) {
    int64_t frames = 0;
    platform::audio::decodeAudioFile(path, kSpeechSampleRate, [&](std::span<const float> block, int64_t) {
        platform::system::throwIfCancelled(stop);
        frames += std::ssize(block);
    });
    return static_cast<double>(frames) / kSpeechSampleRate;
}

// The line as the file holds it, without its line break.
std::string writtenLine(const TranscriptDocument::Line& line) {
    return "[" + line.timestamp + "] (" + line.label + ") " + line.text;
}

// How the session's lines stand in time, for putting lines among them; `meetingSeconds` from its
// start to its end.
LineOrder lineOrder(std::chrono::system_clock::time_point sessionStart, double meetingSeconds) {
    return {.sessionStart = sessionStart,
            .selfLabel = displayName(AudioSource::mic),
            .namingLabel = qtTrId("transcript.untranscribedLabel").toStdString(),
            .meetingLength = std::chrono::duration<double>(meetingSeconds)};
}

// The seconds from the start of the session in `folder` to its end: its "meta.json" says, and
// its record's stretches reach at least that far.
double meetingSeconds(const std::filesystem::path& folder, const UntranscribedAudio& audio) {
    double seconds = 0;
    for (const auto& stretch : audio.stretches)
        seconds = std::max(seconds, sessionSecondsOfTrack(audio.pauses, stretch.end));
    try {
        seconds =
            std::max(seconds, decodeRecordingMeta(platform::system::readFile(folder / "meta.json")).duration);
    } catch (const platform::system::FileError& error) {
        logError(kCategory, "録音の長さを読めません: " + folder.string(), error);
    } catch (const platform::system::JsonDecodingError& error) {
        logError(kCategory, "録音の長さを読めません: " + folder.string(), error);
    }
    return seconds;
}

// A kill inside the write of a line leaves part of it at the transcript's end: it is cut off, so
// that the line transcribed again for its seconds does not stand beside half of it. Returns the
// transcript's size then.
int64_t trimCutLine(const std::filesystem::path& transcript, const TranscribedAudio& record, int64_t size) {
    if (!record.writing || !record.writing->from) return size;
    const std::string text = platform::system::readFile(transcript);
    const int64_t keep = withoutCutLine(text, record);
    if (keep == std::ssize(text)) return std::ssize(text);
    std::filesystem::resize_file(transcript, static_cast<std::uintmax_t>(keep));
    logMessage(kCategory, "途中で切れた行を削除: " + transcript.string() + " (" +
                              std::to_string(std::ssize(text) - keep) + " バイト)");
    return keep;
}

// The user removed the transcript of a recording whose stretches were to be transcribed.
void logTranscriptRemoved(const std::filesystem::path& transcript) {
    logMessage(kCategory, "文字起こしファイルが削除されているため録音からの文字起こしを行いません: " +
                              transcript.string());
}

} // namespace

void AppState::finishSessionsNow() {
    quittingNow_ = true;
    // Converting a long meeting's recording would keep the program running unseen; the next
    // start converts what is left.
    recordingStorage().leaveFinishesToRecovery();
    // For good: nothing is recognised after this, so no later step may start under a fresh
    // source that the program's end would then wait for.
    recognitionStop_.request_stop();
    leaveUntranscribedAudioToNextStart();
    // A summary waits for the backend, which may take a minute.
    summaryStop_.request_stop();
    while (!finishingSessions_.empty()) {
        FinishingSession& stopped = finishingSessions_.front();
        const uint64_t number = stopped.number;
        leaveUntranscribed(stopped);
        stopped.pending.clear();
        closeFinishingSession(number, false);
    }
}

double AppState::NamingTarget::trackSeconds(std::chrono::system_clock::time_point at) const {
    return recordingTrackSeconds(pauses, std::chrono::duration<double>(at - startedAt).count());
}

std::chrono::system_clock::time_point AppState::NamingTarget::sessionTime(double trackSecond) const {
    const std::chrono::duration<double> since(sessionSecondsOfTrack(pauses, trackSecond));
    return startedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
}

AppState::NamingTarget AppState::namingTarget(uint64_t session) {
    NamingTarget target{.session = session};
    if (FinishingSession* stopped = finishingSession(session)) {
        target.file = stopped->file;
        target.filePath = stopped->filePath;
        target.pauses = stopped->pauses;
        target.coverage = stopped->coverage;
        target.startedAt = stopped->startedAt.value_or(stopped->stoppedAt);
        if (stopped->recording && stopped->recording->context.sessionId)
            target.folder = recordingStorage().rootDirectory() / *stopped->recording->context.sessionId;
    } else {
        target.file = activeFile_;
        target.filePath = transcriptWriter().filePath();
        std::copy_if(recordingPauses_.begin(), recordingPauses_.end(), std::back_inserter(target.pauses),
                     [](const RecordingPause& pause) { return pause.end >= 0; });
        target.coverage = activeCoverage_;
        target.startedAt = transcriptWriter().sessionStartedAt().value_or(std::chrono::system_clock::now());
        if (activeCoverage_) target.folder = activeCoverage_->folder();
    }
    // Named in the record only where a transcript names it too.
    if (!target.filePath) target.folder.reset();
    return target;
}

void AppState::nameStretch(const NamingTarget& target, AudioSource source, TrackSpan span,
                           std::vector<TranscriptCoverage::Chunk> chunks) {
    TranscriptWriter& writer = transcriptWriter();
    const std::string label = qtTrId("transcript.untranscribedLabel").toStdString();
    // The record holds the exact seconds, so that a later start reads no audio beside them and
    // nothing past the track's end; only the line reads them in whole seconds around them.
    const double start = std::max(0.0, span.start);
    const double end = std::max(start, span.end);
    TranscriptLine line{.id = platform::system::Uuid::random(),
                        .timestamp = target.sessionTime(std::floor(start)),
                        .text = {},
                        .source = source,
                        .speakerLabel = label};
    // The line holds its chunks' seconds in the coverage record, as a recognised line would.
    TranscriptWriter::SaveMark mark;
    if (const auto coverage = target.coverage) {
        mark = {
            .before = [coverage, chunks](int64_t from, int64_t to) { coverage->saving(chunks, from, to); },
            .after = [coverage, chunks] { coverage->saved(chunks); }};
    }
    if (!target.folder) {
        // Nothing to transcribe it from later: the line only says what was lost.
        line.text = catalogueFormat("transcript.untranscribedUnrecorded",
                                    {QString::fromStdString(stretchTimeText(start)),
                                     QString::fromStdString(stretchTimeText(std::ceil(end)))})
                        .toStdString();
        logMessage(kCategory, "未文字起こしの区間 (録音なし): " + stretchTimeText(start) + "–" +
                                  stretchTimeText(std::ceil(end)) + " " +
                                  (target.filePath ? target.filePath->string() : std::string()));
    } else {
        line.text = stretchText(source, start, end);
        logMessage(kCategory, "未文字起こしの区間: " + std::string(trackFile(source)) + " " +
                                  stretchTimeText(start) + "–" + stretchTimeText(std::ceil(end)) + " " +
                                  target.filePath->string());
        std::string written = writer.lineText(line);
        if (written.ends_with('\n')) written.pop_back();
        // Recorded as its line goes to the disk, so that a kill in between leaves a stretch whose
        // line is missing (its lines then go after the last), never a line that names nothing.
        UntranscribedAudio audio{
            .transcriptPath = target.filePath->string(),
            .startedAt = target.startedAt,
            .pauses = target.pauses,
            .stretches = {{.start = start, .end = end, .line = std::move(written), .source = source}}};
        mark.before = [folder = *target.folder, audio = std::move(audio),
                       held = std::move(mark.before)](int64_t from, int64_t to) {
            try {
                addUntranscribedAudio(folder, audio);
            } catch (const std::exception& error) {
                logError(kCategory, "未文字起こし区間の記録に失敗: " + folder.string(), error);
            }
            if (held) held(from, to);
        };
    }
    writer.append(target.file, line, std::move(mark));
    if (target.session == shownSession_) {
        transcriptLines_.push_back(line);
        Q_EMIT transcriptLinesChanged();
    } else if (FinishingSession* stopped = finishingSession(target.session)) {
        stopped->lines.push_back(line);
    }
}

void AppState::leaveUntranscribed(FinishingSession& stopped) {
    using std::chrono::system_clock;
    stopped.leftToRecording = true;
    if (stopped.pending.empty()) return;
    const NamingTarget target = namingTarget(stopped.number);
    const auto cutFrom = [](const ChunkPointer& chunk) {
        const std::chrono::duration<double> length(static_cast<double>(chunk->samples.size()) /
                                                   kSpeechSampleRate);
        return chunk->timestamp - std::chrono::duration_cast<system_clock::duration>(length);
    };
    if (!target.folder) {
        auto first = system_clock::time_point::max();
        auto last = system_clock::time_point::min();
        for (const auto& chunk : stopped.pending) {
            first = std::min(first, cutFrom(chunk));
            last = std::max(last, chunk->timestamp);
        }
        nameStretch(target, AudioSource::system,
                    {.start = target.trackSeconds(std::max(first, target.startedAt)),
                     .end = target.trackSeconds(last)},
                    {});
        return;
    }
    // Where the chunks cut so far and the tracks end: the store tells it behind the audio queued.
    recordingStorage().waitForQueuedWork();
    // Each track its own stretches: the next start reads each from its own track only.
    for (const auto source : {AudioSource::system, AudioSource::mic}) {
        auto waitingFrom = system_clock::time_point::max();
        for (const auto& chunk : stopped.pending)
            if (chunk->source == source) waitingFrom = std::min(waitingFrom, cutFrom(chunk));
        if (waitingFrom == system_clock::time_point::max()) continue;
        // Exactly the chunks that have no line (those after them may have theirs: requests run
        // side by side), and the rest of the track.
        auto spans = stopped.coverage ? stopped.coverage->unended(source) : std::nullopt;
        if (!spans || spans->empty()) {
            // Not told: by the clock, from the first waiting chunk's audio to the capture's stop.
            spans = std::vector<TrackSpan>{
                {.start = target.trackSeconds(waitingFrom), .end = target.trackSeconds(stopped.stoppedAt)}};
        }
        for (const auto& span : *spans) nameStretch(target, source, span, {});
    }
}

bool AppState::nameUntranscribedAudio(const std::filesystem::path& folder,
                                      const std::filesystem::path& notesFolder,
                                      const TranscriptRewrite& rewrite, const std::stop_token& stop) {
    // One whose recording could not be finished yet is named once a later start finishes it.
    if (!isFinishedRecording(folder)) return false;
    const auto recordFile = folder / kTranscribedAudioFile;
    try {
        const auto meta = decodeRecordingMeta(platform::system::readFile(folder / "meta.json"));
        const std::filesystem::path transcript = meta.transcriptPath
                                                     ? std::filesystem::path(*meta.transcriptPath)
                                                     : notesFolder / (meta.sessionId + "_transcript.md");
        std::error_code error;
        std::optional<TranscribedAudio> record;
        if (std::filesystem::exists(recordFile, error)) {
            try {
                record = decodeTranscribedAudio(platform::system::readFile(recordFile));
            } catch (const platform::system::JsonDecodingError& failure) {
                // Better a line twice than a stretch lost: all of it is named.
                logError(kCategory,
                         "文字起こしの進み具合を読めません (録音全体を未文字起こしとします): " +
                             recordFile.string(),
                         failure);
                record = TranscribedAudio{};
            }
        }
        const bool hasTranscript = std::filesystem::exists(transcript, error);
        if (hasTranscript && !record) return false; // its transcript closed, or an earlier version's
        std::optional<int64_t> transcriptBytes;
        if (const auto size = std::filesystem::file_size(transcript, error); hasTranscript && !error)
            transcriptBytes = static_cast<int64_t>(size);
        if (record && transcriptBytes) transcriptBytes = trimCutLine(transcript, *record, *transcriptBytes);
        if (!hasTranscript && record && record->wroteLines()) {
            // Its lines were on disk and the user removed the file: the recording stays unlisted,
            // as they left it. Chunks held as silence wrote nothing: a meeting killed in its quiet
            // start gets its transcript below.
            std::filesystem::remove(recordFile, error);
            logMessage(kCategory, "文字起こしファイルが削除されているため未文字起こし区間を記録しません: " +
                                      transcript.string());
            return false;
        }
        const auto pauses = !meta.pauses.empty() || !record ? meta.pauses : record->pauses;
        UntranscribedAudio named;
        if (std::filesystem::exists(folder / kUntranscribedAudioFile, error))
            named = decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile));
        const auto sessionTime = [&](double trackSecond) {
            const std::chrono::duration<double> since(sessionSecondsOfTrack(pauses, trackSecond));
            return meta.startedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
        };
        std::vector<UntranscribedStretch> stretches;
        for (const auto source : {AudioSource::system, AudioSource::mic}) {
            const std::string channel = source == AudioSource::system ? "system" : "mic";
            if (std::find(meta.channels.begin(), meta.channels.end(), channel) == meta.channels.end())
                continue;
            const double length = trackLength(folder / trackFile(source), stop);
            auto held = record ? record->held(source, transcriptBytes) : std::vector<TrackSpan>{};
            for (const auto& [start, end] : uncovered(length, std::move(held), named.stretches, source))
                stretches.push_back(
                    {.start = start,
                     .end = end,
                     .line = namingLineText(sessionTime(start), stretchText(source, start, end)),
                     .source = source});
        }
        if (!stretches.empty()) {
            // The record first: should this start be killed now, the next one names nothing twice.
            addUntranscribedAudio(folder, {.transcriptPath = transcript.string(),
                                           .startedAt = meta.startedAt,
                                           .pauses = pauses,
                                           .stretches = stretches});
            std::vector<PlacedLine> lines;
            for (const auto& stretch : stretches) {
                TranscriptDocument::Line line;
                if (parseTranscriptLine(stretch.line, line))
                    lines.push_back({.line = std::move(line), .source = *stretch.source});
            }
            // Each naming line in its time's place among the lines, as the lines that replace it go.
            const LineOrder order = lineOrder(meta.startedAt, meta.duration);
            if (!hasTranscript) {
                std::filesystem::create_directories(transcript.parent_path(), error);
                auto document = TranscriptDocument::parse(
                    transcriptHeader(platform::system::DateFormatter("yyyy-MM-dd").string(meta.startedAt)));
                placeLines(document, order, std::move(lines));
                platform::system::writeFileAtomically(transcript, document.serialize());
                logMessage(kCategory,
                           "文字起こしのない録音に文字起こしファイルを作成: " + transcript.string());
            } else {
                const auto outcome = rewrite(transcript, [&](TranscriptDocument& document) {
                    // Not those named by a start that was cut short.
                    auto missing = lines;
                    std::erase_if(missing, [&](const PlacedLine& line) {
                        return std::find(document.lines.begin(), document.lines.end(), line.line) !=
                               document.lines.end();
                    });
                    return placeLines(document, order, std::move(missing));
                });
                // The stretches are recorded: their lines take their places once transcribed.
                if (outcome == TranscriptFileQueues::RewriteOutcome::refused ||
                    outcome == TranscriptFileQueues::RewriteOutcome::unreadable)
                    logMessage(kCategory, "未文字起こし区間の行を書けません: " + transcript.string());
            }
            for (const auto& stretch : stretches)
                logMessage(kCategory, "未文字起こし区間: " + std::string(trackFile(*stretch.source)) + " " +
                                          stretchTimeText(stretch.start) + "–" +
                                          stretchTimeText(std::ceil(stretch.end)) + " " + folder.string());
        }
        std::filesystem::remove(recordFile, error);
        return !stretches.empty();
    } catch (const platform::system::CancellationError&) {
        logMessage(kCategory, "未文字起こし区間の記録は次回の起動に持ち越し: " + folder.string());
        return false;
    } catch (const std::exception& failure) {
        logError(kCategory, "未文字起こし区間を記録できません (次回の起動でやり直します): " + folder.string(),
                 failure);
        return false;
    }
}

void AppState::transcribeUntranscribedAudio() {
    if (!isModelLoaded_ || untranscribedStop_.stop_requested()) return;
    if (transcribingUntranscribed_) {
        untranscribedAskedAgain_ = true;
        return;
    }
    transcribingUntranscribed_ = true;
    untranscribedAskedAgain_ = false;
    runInBackground(
        this,
        [root = recordingStorage().rootDirectory()] {
            // A recording left unfinished (a quit that did not wait for its conversion, a kill) is
            // read once the start-up's recovery has finished it and named what no line holds,
            // which asks again then.
            auto folders = foldersWithUntranscribedAudio(root);
            std::erase_if(folders, [](const std::filesystem::path& folder) {
                std::error_code error;
                return !isFinishedRecording(folder) ||
                       std::filesystem::exists(folder / kTranscribedAudioFile, error);
            });
            return folders;
        },
        [this](std::vector<std::filesystem::path> folders) {
            untranscribedFolders_ = std::move(folders);
            std::reverse(untranscribedFolders_.begin(), untranscribedFolders_.end()); // taken from the back
            transcribeNextUntranscribedFolder();
        },
        [this](const std::exception_ptr& error) {
            detail::logAppStateFailure("untranscribed audio not listed", error);
            transcribingUntranscribed_ = false;
        });
}

void AppState::transcribeNextUntranscribedFolder() {
    if (untranscribedFolders_.empty() || untranscribedStop_.stop_requested()) {
        untranscribedJob_.reset();
        transcribingUntranscribed_ = false;
        showUntranscribedProgress();
        if (std::exchange(untranscribedAskedAgain_, false)) transcribeUntranscribedAudio();
        return;
    }
    const auto folder = std::move(untranscribedFolders_.back());
    untranscribedFolders_.pop_back();
    runInBackground(
        this, [folder, stop = untranscribedStop_.get_token()] { return readUntranscribedJob(folder, stop); },
        [this](UntranscribedJob job) {
            if (job.transcriptRemoved) {
                transcribeNextUntranscribedFolder();
                return;
            }
            untranscribedJob_ = std::move(job);
            showUntranscribedProgress();
            transcribeNextUntranscribedChunk();
        },
        [this, folder](const std::exception_ptr& error) {
            // Left for a later start: the audio is still in the recording. A quit is no failure.
            try {
                std::rethrow_exception(error);
            } catch (const platform::system::CancellationError&) {
            } catch (...) {
                detail::logAppStateFailure("untranscribed audio not read: " + folder.string(), error);
            }
            transcribeNextUntranscribedFolder();
        });
}

namespace {

// Settles a filling of `folder` that a kill cut short between the transcript's rewrite and its
// record (settleCutFilling). Returns whether anything changed; the caller keeps the record so
// settled (with no stretch left, the job's end removes it).
bool settleCutFillingOf(const std::filesystem::path& folder, UntranscribedAudio& audio) {
    if (std::none_of(audio.stretches.begin(), audio.stretches.end(),
                     [](const UntranscribedStretch& stretch) { return stretch.filled.has_value(); }))
        return false;
    // A transcript that cannot be read holds none of it: the filling runs again, and keeps its
    // record while the file stays unreadable.
    TranscriptDocument document;
    try {
        document = TranscriptDocument::parse(platform::system::readFile(audio.transcriptPath));
    } catch (const platform::system::FileError&) {
    }
    settleCutFilling(audio, document, lineOrder(audio.startedAt, meetingSeconds(folder, audio)));
    logMessage(kCategory, "中断された録音からの文字起こしを整理: " + folder.string());
    return true;
}

} // namespace

AppState::UntranscribedJob AppState::readUntranscribedJob(const std::filesystem::path& folder,
                                                          const std::stop_token& stop) {
    if (!isFinishedRecording(folder)) throw std::runtime_error("the recording is not finished yet");
    std::error_code error;
    if (!std::filesystem::exists(folder / "system.m4a", error) &&
        !std::filesystem::exists(folder / "mic.m4a", error))
        throw std::runtime_error("the recording has no track");
    UntranscribedJob job;
    job.folder = folder;
    job.audio = decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile));
    if (!std::filesystem::exists(job.audio.transcriptPath, error)) {
        // The user removed the transcript: nothing would take the lines, and its audio stays in
        // the recording alone.
        std::filesystem::remove(folder / kUntranscribedAudioFile, error);
        logTranscriptRemoved(job.audio.transcriptPath);
        job.transcriptRemoved = true;
        return job;
    }
    if (settleCutFillingOf(folder, job.audio) && !job.audio.stretches.empty())
        platform::system::writeFileAtomically(folder / kUntranscribedAudioFile,
                                              encodeUntranscribedAudio(job.audio));
    job.lines.resize(job.audio.stretches.size());
    struct Cut {
        ChunkPointer chunk;
        std::size_t stretch;
        TrackSpan span;
    };
    std::vector<Cut> cuts;
    for (std::size_t index = 0; index < job.audio.stretches.size(); ++index) {
        const auto& stretch = job.audio.stretches[index];
        for (const auto source : {AudioSource::system, AudioSource::mic}) {
            // A stretch of an earlier version is of both tracks.
            if (stretch.source && *stretch.source != source) continue;
            const auto track = folder / trackFile(source);
            const auto samples = readStretch(track, stretch.start, stretch.end, stop);
            for (int64_t at = 0; at < std::ssize(samples); at += kChunkFrames) {
                const int64_t length = std::min(kChunkFrames, std::ssize(samples) - at);
                const double start = stretch.start + static_cast<double>(at) / kSpeechSampleRate;
                const double end = start + static_cast<double>(length) / kSpeechSampleRate;
                // A chunk is five seconds, as a meeting's are, the last one filled up with silence;
                // its line's time is where its audio ends, not the silence, which may reach past a
                // pause or the track's end.
                std::vector<float> chunk(samples.begin() + at, samples.begin() + at + length);
                chunk.resize(static_cast<std::size_t>(kChunkFrames), 0.0F);
                const std::chrono::duration<double> since(sessionSecondsOfTrack(job.audio.pauses, end));
                cuts.push_back(
                    {std::make_shared<const Chunk>(Chunk{
                         .samples = std::move(chunk),
                         .source = source,
                         .timestamp = job.audio.startedAt +
                                      std::chrono::duration_cast<std::chrono::system_clock::duration>(since),
                         .session = 0}),
                     index,
                     {.start = start, .end = end}});
            }
        }
    }
    // In time order, others before oneself at one time, as a meeting's chunks arrive.
    std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) {
        if (a.stretch != b.stretch) return a.stretch < b.stretch;
        return a.span.end < b.span.end;
    });
    for (auto& cut : cuts) {
        job.chunks.push_back(std::move(cut.chunk));
        job.stretchOf.push_back(cut.stretch);
        job.spanOf.push_back(cut.span);
    }
    job.outcomes.assign(job.chunks.size(), UntranscribedJob::Outcome::waiting);
    return job;
}

void AppState::transcribeNextUntranscribedChunk() {
    // A result handled after a quit starts nothing more: the record stays for the next start.
    if (!untranscribedJob_ || untranscribedStop_.stop_requested()) return;
    UntranscribedJob& job = *untranscribedJob_;
    if (job.next >= job.chunks.size()) {
        UntranscribedJob done = std::move(job);
        untranscribedJob_.reset();
        finishUntranscribedJob(std::move(done));
        return;
    }
    static_cast<void>(transcriptionEngine()); // made on first use
    recognitionQueue_.async([target = QPointer<AppState>(this), engine = transcriptionEngine_,
                             chunk = job.chunks[job.next], language = languageCode(selectedLanguage_),
                             transcript = std::filesystem::path(job.audio.transcriptPath),
                             stop = untranscribedStop_.get_token()] {
        if (stop.stop_requested()) return;
        // A transcript the user removed takes no lines: no further chunk is recognised for it, on a
        // processor the user may be using. One that cannot be looked at (any error but its
        // absence) is taken for there.
        std::error_code error;
        if (!std::filesystem::exists(transcript, error) && !error) {
            postToMainThread(QCoreApplication::instance(), [target] {
                if (target) target->untranscribedTranscriptRemoved();
            });
            return;
        }
        auto result = engine->recognize(chunk->samples, language, stop);
        if (stop.stop_requested()) return;
        postToMainThread(QCoreApplication::instance(), [target, result = std::move(result)] {
            if (target) target->untranscribedChunkRecognised(result);
        });
    });
}

void AppState::untranscribedTranscriptRemoved() {
    if (!untranscribedJob_ || untranscribedStop_.stop_requested()) return;
    UntranscribedJob job = std::move(*untranscribedJob_);
    untranscribedJob_.reset();
    showUntranscribedProgress();
    // Left, not failed: should the file be back by the job's end, they stay named for a later start.
    for (std::size_t chunk = job.next; chunk < job.chunks.size(); ++chunk)
        job.outcomes[chunk] = UntranscribedJob::Outcome::left;
    job.next = job.chunks.size();
    // Its end finds the transcript gone: the record goes and the log says so.
    finishUntranscribedJob(std::move(job));
}

void AppState::untranscribedChunkRecognised(const TranscriptionEngine::Recognition& result) {
    if (!untranscribedJob_ || untranscribedStop_.stop_requested()) return;
    UntranscribedJob& job = *untranscribedJob_;
    const ChunkPointer& chunk = job.chunks[job.next];
    std::optional<std::string> text = result.text;
    if (result.failure) {
        // Not silence: named again in its place, for a later start.
        const TrackSpan& span = job.spanOf[job.next];
        logMessage(kCategory, "録音からの文字起こしに失敗 (" + *result.failure + "): " +
                                  std::string(trackFile(chunk->source)) + " " + stretchTimeText(span.start) +
                                  "–" + stretchTimeText(std::ceil(span.end)) + " " + job.folder.string());
        job.outcomes[job.next] = UntranscribedJob::Outcome::failed;
    } else {
        job.outcomes[job.next] = UntranscribedJob::Outcome::recognised;
    }
    if (!result.failure && text && !text->empty() && !isKnownHallucination(*text)) {
        for (const auto& [from, to] : environment_.userDictionary.replacementPairs())
            *text = platform::text::replacingOccurrencesIgnoringCase(*text, from, to);
        job.lines[job.stretchOf[job.next]].push_back({.id = platform::system::Uuid::random(),
                                                      .timestamp = chunk->timestamp,
                                                      .text = withLineBreaksAsSpaces(*text),
                                                      .source = chunk->source,
                                                      .speakerLabel = std::nullopt});
    }
    ++job.next;
    showUntranscribedProgress();
    transcribeNextUntranscribedChunk();
}

namespace {

// The recording's clock for relabelling a job's transcript: its tracks hold no paused time, and
// start with the session.
RecordingFinishedContext relabelContext(const std::filesystem::path& folder,
                                        const UntranscribedAudio& audio) {
    const SessionAudioTimeline clock = SessionAudioTimeline::ofRecording(audio.startedAt, audio.pauses);
    return {.sessionId = folder.filename().string(),
            .transcriptPath = std::filesystem::path(audio.transcriptPath),
            .sessionStartedAt = audio.startedAt,
            .defaultLabel = displayName(AudioSource::system),
            .audioTimeline = clock,
            .wroteLines = true,
            .transcribedFromRecording = true};
}

} // namespace

// Stretch by stretch.
struct AppState::FillingPlan {
    // Per stretch: its transcribed lines and the naming lines of what stays named.
    std::vector<std::vector<PlacedLine>> filled;
    // Per stretch, and all together: what stays named, in its exact seconds (the naming line reads
    // them in whole seconds around them).
    std::vector<std::vector<UntranscribedStretch>> leftOf;
    std::vector<UntranscribedStretch> left;
};

// What stays named: the chunks whose recognition failed or that the program's end left, joined per
// track; a stretch none of whose chunks was recognised stays as it stands.
AppState::FillingPlan AppState::planFilling(const UntranscribedJob& job) {
    const platform::system::DateFormatter timeFormatter("HH:mm:ss");
    const auto sessionTime = [&](double trackSecond) {
        const std::chrono::duration<double> since(sessionSecondsOfTrack(job.audio.pauses, trackSecond));
        return job.audio.startedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
    };
    FillingPlan plan;
    plan.leftOf.resize(job.audio.stretches.size());
    for (std::size_t index = 0; index < job.audio.stretches.size(); ++index) {
        auto& stretch = plan.filled.emplace_back();
        for (const auto& line : job.lines[index])
            stretch.push_back({.line = {.timestamp = timeFormatter.string(line.timestamp),
                                        .label = shownLabel(line),
                                        .text = line.text},
                               .source = line.source});
        bool anyChunk = false;
        bool anyRecognised = false;
        for (std::size_t chunk = 0; chunk < job.chunks.size(); ++chunk) {
            if (job.stretchOf[chunk] != index) continue;
            anyChunk = true;
            anyRecognised = anyRecognised || !job.namedAgain(chunk);
        }
        if (anyChunk && !anyRecognised) {
            const auto& whole = job.audio.stretches[index];
            TranscriptDocument::Line named;
            if (parseTranscriptLine(whole.line, named))
                stretch.push_back({.line = named, .source = whole.source.value_or(AudioSource::system)});
            UntranscribedStretch kept = whole;
            kept.filled.reset();
            plan.leftOf[index].push_back(kept);
            plan.left.push_back(std::move(kept));
            continue;
        }
        for (const auto source : {AudioSource::system, AudioSource::mic}) {
            std::vector<TrackSpan> spans;
            for (std::size_t chunk = 0; chunk < job.chunks.size(); ++chunk)
                if (job.stretchOf[chunk] == index && job.chunks[chunk]->source == source &&
                    job.namedAgain(chunk))
                    spans.push_back(job.spanOf[chunk]);
            for (const auto& span : joinedSpans(std::move(spans))) {
                UntranscribedStretch part{.start = span.start,
                                          .end = span.end,
                                          .line = namingLineText(sessionTime(std::floor(span.start)),
                                                                 stretchText(source, span.start, span.end)),
                                          .source = source};
                TranscriptDocument::Line named;
                if (parseTranscriptLine(part.line, named))
                    stretch.push_back({.line = named, .source = source});
                plan.leftOf[index].push_back(part);
                plan.left.push_back(std::move(part));
            }
        }
    }
    return plan;
}

// Puts the plan's lines into the job's transcript in one rewrite. Right before the rewrite lands,
// the record says what it puts in, so that a start after a kill between the two knows which it
// was. Sets `written` to the transcribed lines put in.
TranscriptFileQueues::RewriteOutcome
AppState::writeFilling(const TranscriptRewrite& rewrite, const UntranscribedJob& job, const FillingPlan& plan,
                       const std::function<void(std::string_view)>& tell, std::size_t& written) {
    const LineOrder order = lineOrder(job.audio.startedAt, meetingSeconds(job.folder, job.audio));
    return rewrite(job.audio.transcriptPath, [&](TranscriptDocument& document) {
        std::vector<bool> inPlace;
        const bool changed = fillStretches(document, order, job.audio.stretches, plan.filled, inPlace);
        written = 0;
        UntranscribedAudio marked = job.audio;
        for (std::size_t index = 0; index < marked.stretches.size(); ++index) {
            UntranscribedFill fill{.inPlace = inPlace[index], .lines = {}, .left = plan.leftOf[index]};
            for (const auto& line : plan.filled[index])
                if (line.line.label != order.namingLabel) fill.lines.push_back(writtenLine(line.line));
            written += fill.lines.size();
            marked.stretches[index].filled = std::move(fill);
        }
        platform::system::writeFileAtomically(job.folder / kUntranscribedAudioFile,
                                              encodeUntranscribedAudio(marked));
        tell("marked");
        return changed;
    });
}

// Once the rewrite landed, the record holds only what stays named, or goes.
void AppState::recordWhatIsLeft(const UntranscribedJob& job, FillingPlan plan) {
    const auto recordFile = job.folder / kUntranscribedAudioFile;
    if (plan.left.empty()) {
        std::error_code error;
        std::filesystem::remove(recordFile, error);
        return;
    }
    UntranscribedAudio rest = job.audio;
    rest.stretches = std::move(plan.left);
    platform::system::writeFileAtomically(recordFile, encodeUntranscribedAudio(rest));
    // Chunks the program's end left were never tried: the quit's own line counts them.
    if (const std::size_t failed = job.count(UntranscribedJob::Outcome::failed); failed > 0)
        logMessage(kCategory, "録音から文字起こしできなかった区間を次回の起動に持ち越し: " +
                                  std::to_string(failed) + " 件 " + job.folder.string());
}

// What a quit that cut the job short leaves, once its rewrite and record have landed: the log
// never says more reached the disk than did.
void AppState::logLeftAtQuit(const UntranscribedJob& job, std::optional<std::size_t> written) {
    const std::size_t recognised = job.count(UntranscribedJob::Outcome::recognised);
    std::string message = "録音からの文字起こしを次回の起動に持ち越し: 残り " +
                          std::to_string(job.chunks.size() - (written ? recognised : 0)) + " 件 ";
    if (written)
        message += "(認識した " + std::to_string(recognised) + " 件から " + std::to_string(*written) +
                   " 行を書き込み) ";
    logMessage(kCategory, message + job.folder.string());
}

std::size_t AppState::UntranscribedJob::count(Outcome outcome) const {
    return static_cast<std::size_t>(std::count(outcomes.begin(), outcomes.end(), outcome));
}

void AppState::finishUntranscribedJob(UntranscribedJob job, bool atQuit) {
    const RecordingFinishedContext relabel = relabelContext(job.folder, job.audio);
    runInBackground(
        this,
        [rewrite = services_.rewriteTranscript, step = services_.fillingStep, relabel, job = std::move(job),
         atQuit] {
            const auto tell = [&step](std::string_view name) {
                if (step) step(name);
            };
            std::error_code error;
            if (!std::filesystem::exists(job.audio.transcriptPath, error)) {
                // Removed while its chunks were recognised: its audio stays in the recording alone.
                std::filesystem::remove(job.folder / kUntranscribedAudioFile, error);
                logTranscriptRemoved(job.audio.transcriptPath);
                return false;
            }
            const bool relabelAfter = std::filesystem::exists(job.folder / "system.m4a", error);
            // Should the program end before the relabelling after this starts, the next start makes it.
            if (relabelAfter) keepRelabelForNextStart(job.folder, relabel);
            FillingPlan plan = planFilling(job);
            std::size_t written = 0;
            const auto outcome = writeFilling(rewrite, job, plan, tell, written);
            // A file that cannot be read, or that the disk refuses, keeps its record for a later
            // start, which finds the rewrite did not land.
            if (outcome == TranscriptFileQueues::RewriteOutcome::refused ||
                outcome == TranscriptFileQueues::RewriteOutcome::unreadable) {
                logMessage(kCategory, "録音からの文字起こしを書き込めません: " + job.audio.transcriptPath);
                if (atQuit) logLeftAtQuit(job, std::nullopt);
                return false;
            }
            tell("rewritten");
            recordWhatIsLeft(job, std::move(plan));
            tell("recorded");
            if (atQuit) {
                logLeftAtQuit(job, written);
            } else {
                logMessage(kCategory, "録音から文字起こし: " + job.folder.string());
            }
            return relabelAfter;
        },
        [this, relabel](bool relabelFromRecording) {
            eventBus().send(AppEvent::historyInvalidated());
            if (relabelFromRecording)
                scheduleOfflineRediarization(relabel, recordingStorage().rootDirectory() /
                                                          *relabel.sessionId / "system.m4a");
            transcribeNextUntranscribedFolder();
        },
        [this](const std::exception_ptr& error) {
            detail::logAppStateFailure("untranscribed audio not written", error);
            transcribeNextUntranscribedFolder();
        });
}

void AppState::leaveUntranscribedAudioToNextStart() {
    const bool running = transcribingUntranscribed_ && !untranscribedStop_.stop_requested();
    untranscribedStop_.request_stop();
    if (!running) return;
    if (!untranscribedJob_) {
        logMessage(kCategory, "録音からの文字起こしを次回の起動に持ち越し");
        return;
    }
    UntranscribedJob job = std::move(*untranscribedJob_);
    untranscribedJob_.reset();
    showUntranscribedProgress();
    // The chunk under way, cancelled, and those after it are named again with the failed ones:
    // the next start transcribes exactly these.
    for (std::size_t chunk = job.next; chunk < job.chunks.size(); ++chunk)
        job.outcomes[chunk] = UntranscribedJob::Outcome::left;
    const std::size_t recognised = job.count(UntranscribedJob::Outcome::recognised);
    job.next = job.chunks.size();
    // Nothing recognised yet: the record and the transcript stay as they are.
    if (recognised == 0) {
        logLeftAtQuit(job, std::nullopt);
        return;
    }
    // What was recognised goes in its place, in one rewrite, as a finished filling puts it: a
    // long recording cut by every quit still gets transcribed, piece by piece. It logs what is
    // left once that has landed.
    finishUntranscribedJob(std::move(job), true);
}

void AppState::showUntranscribedProgress() {
    QString text;
    if (untranscribedJob_) {
        const auto left = static_cast<qlonglong>(untranscribedJob_->chunks.size() - untranscribedJob_->next);
        text = catalogueFormat("status.transcribingUntranscribed", {QVariant(left)});
    }
    setStatusCondition(StatusCondition::untranscribed, text);
}

} // namespace sorabeni
