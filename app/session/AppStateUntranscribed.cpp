// Audio left untranscribed: what a quit leaves of the stopped sessions' chunks, and its
// transcription from the recordings at a later start.

#include "app/session/AppState.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/MainThread.hpp"
#include "app/core/Tasks.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/session/AppStateSupport.hpp"
#include "app/transcripts/TextSupport.hpp"
#include "app/transcripts/TranscriptWriter.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/SampleRate.hpp"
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
std::vector<float> readStretch(const std::filesystem::path& path, double start, double end) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return {};
    const auto first = static_cast<int64_t>(std::floor(start * kSpeechSampleRate));
    const auto last = static_cast<int64_t>(std::ceil(end * kSpeechSampleRate));
    std::vector<float> samples;
    int64_t position = 0;
    try {
        platform::audio::decodeAudioFile(path, kSpeechSampleRate, [&](std::span<const float> block, int64_t) {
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

// The lines of a stretch in place of the line that named it (or after the last line when a user
// removed that one); its notes below it stay below the last of them.
bool replaceStretchLine(TranscriptDocument& document, const std::string& namingLine,
                        std::vector<TranscriptDocument::Line> lines) {
    TranscriptDocument::Line named;
    auto at = document.lines.end();
    if (parseTranscriptLine(namingLine, named)) {
        at = std::find_if(document.lines.begin(), document.lines.end(),
                          [&](const TranscriptDocument::Line& line) {
                              return line.timestamp == named.timestamp && line.label == named.label &&
                                     line.text == named.text;
                          });
    }
    if (at == document.lines.end()) {
        if (lines.empty()) return false;
        document.lines.insert(document.lines.end(), lines.begin(), lines.end());
        return true;
    }
    std::string following = std::move(at->following);
    const auto index = at - document.lines.begin();
    document.lines.erase(at);
    const auto count = std::ssize(lines);
    document.lines.insert(document.lines.begin() + index, lines.begin(), lines.end());
    if (count > 0) {
        document.lines[static_cast<std::size_t>(index + count - 1)].following += following;
    } else if (index > 0) {
        document.lines[static_cast<std::size_t>(index - 1)].following += following;
    } else {
        document.prelude += following;
    }
    return true;
}

} // namespace

void AppState::finishSessionsNow() {
    quittingNow_ = true;
    // Converting a long meeting's recording would keep the program running unseen; the next
    // start converts what is left.
    recordingStorage().leaveFinishesToRecovery();
    recognitionStop_.request_stop();
    recognitionStop_ = std::stop_source();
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

void AppState::leaveUntranscribed(FinishingSession& stopped) {
    using std::chrono::system_clock;
    if (stopped.pending.empty()) return;
    auto first = system_clock::time_point::max();
    auto last = system_clock::time_point::min();
    for (const auto& chunk : stopped.pending) {
        const std::chrono::duration<double> length(static_cast<double>(chunk->samples.size()) /
                                                   kSpeechSampleRate);
        first =
            std::min(first, chunk->timestamp - std::chrono::duration_cast<system_clock::duration>(length));
        last = std::max(last, chunk->timestamp);
    }
    const auto startedAt = stopped.startedAt.value_or(first);
    const auto trackSeconds = [&](system_clock::time_point at) {
        return recordingTrackSeconds(stopped.pauses, std::chrono::duration<double>(at - startedAt).count());
    };
    // In whole seconds around it: a chunk's time is that of its cut, moments after its audio.
    const double from = std::floor(trackSeconds(first));
    const double to = std::ceil(trackSeconds(last));
    const bool recorded = stopped.recording && stopped.recording->context.sessionId && stopped.filePath;
    const QString text = catalogueFormat(
        recorded ? "transcript.untranscribed" : "transcript.untranscribedUnrecorded",
        {QString::fromStdString(stretchTimeText(from)), QString::fromStdString(stretchTimeText(to))});
    const TranscriptLine line{.id = platform::system::Uuid::random(),
                              .timestamp = std::max(first, startedAt),
                              .text = text.toStdString(),
                              .source = AudioSource::system,
                              .speakerLabel = qtTrId("transcript.untranscribedLabel").toStdString()};
    TranscriptWriter& writer = transcriptWriter();
    writer.append(stopped.file, line);
    if (stopped.number == shownSession_) {
        transcriptLines_.push_back(line);
        Q_EMIT transcriptLinesChanged();
    } else {
        stopped.lines.push_back(line);
    }
    logMessage(kCategory, "文字起こしせずに終了: " + stretchTimeText(from) + "–" + stretchTimeText(to) + " " +
                              (stopped.filePath ? stopped.filePath->string() : std::string()));
    if (!recorded) return;
    std::string written = writer.lineText(line);
    if (written.ends_with('\n')) written.pop_back();
    const auto folder = recordingStorage().rootDirectory() / *stopped.recording->context.sessionId;
    try {
        addUntranscribedAudio(folder,
                              {.transcriptPath = stopped.filePath->string(),
                               .startedAt = startedAt,
                               .pauses = stopped.pauses,
                               .stretches = {{.start = from, .end = to, .line = std::move(written)}}});
    } catch (const std::exception& error) {
        logError(kCategory, "未文字起こし区間の記録に失敗: " + folder.string(), error);
    }
}

void AppState::writeUntranscribedTranscript(const RecordingStorage::FinishResult& result,
                                            const RecordingMeta& meta,
                                            const std::filesystem::path& transcript) {
    const double length = result.lengthFrames > 0
                              ? static_cast<double>(result.lengthFrames) / kSpeechSampleRate
                              : meta.duration;
    const double end = std::ceil(length);
    const std::string time = platform::system::DateFormatter("HH:mm:ss").string(meta.startedAt);
    const std::string line =
        "[" + time + "] (" + qtTrId("transcript.untranscribedLabel").toStdString() + ") " +
        catalogueFormat("transcript.untranscribed", {QString::fromStdString(stretchTimeText(0)),
                                                     QString::fromStdString(stretchTimeText(end))})
            .toStdString();
    try {
        std::error_code ignored;
        std::filesystem::create_directories(transcript.parent_path(), ignored);
        platform::system::writeFileAtomically(
            transcript,
            transcriptHeader(platform::system::DateFormatter("yyyy-MM-dd").string(meta.startedAt)) + line +
                "\n");
        addUntranscribedAudio(result.sessionDir, {.transcriptPath = transcript.string(),
                                                  .startedAt = meta.startedAt,
                                                  .pauses = meta.pauses,
                                                  .stretches = {{.start = 0, .end = end, .line = line}}});
        logMessage(kCategory, "文字起こしのない録音に文字起こしファイルを作成: " + transcript.string());
    } catch (const std::exception& error) {
        logError(kCategory, "文字起こしのない録音の文字起こしファイルを作れません: " + transcript.string(),
                 error);
    }
}

void AppState::transcribeUntranscribedAudio() {
    if (!isModelLoaded_ || quittingNow_) return;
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
            // read once the start-up's recovery has finished it, which asks again then.
            auto folders = foldersWithUntranscribedAudio(root);
            std::erase_if(folders,
                          [](const std::filesystem::path& folder) { return !isFinishedRecording(folder); });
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
    if (untranscribedFolders_.empty() || quittingNow_) {
        untranscribedJob_.reset();
        transcribingUntranscribed_ = false;
        showUntranscribedProgress();
        if (std::exchange(untranscribedAskedAgain_, false)) transcribeUntranscribedAudio();
        return;
    }
    const auto folder = std::move(untranscribedFolders_.back());
    untranscribedFolders_.pop_back();
    runInBackground(
        this, [folder] { return readUntranscribedJob(folder); },
        [this](UntranscribedJob job) {
            untranscribedJob_ = std::move(job);
            showUntranscribedProgress();
            transcribeNextUntranscribedChunk();
        },
        [this, folder](const std::exception_ptr& error) {
            // Left for a later start: the audio is still in the recording.
            detail::logAppStateFailure("untranscribed audio not read: " + folder.string(), error);
            transcribeNextUntranscribedFolder();
        });
}

AppState::UntranscribedJob AppState::readUntranscribedJob(const std::filesystem::path& folder) {
    if (!isFinishedRecording(folder)) throw std::runtime_error("the recording is not finished yet");
    std::error_code error;
    if (!std::filesystem::exists(folder / "system.m4a", error) &&
        !std::filesystem::exists(folder / "mic.m4a", error))
        throw std::runtime_error("the recording has no track");
    UntranscribedJob job;
    job.folder = folder;
    job.audio = decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile));
    job.lines.resize(job.audio.stretches.size());
    struct Cut {
        ChunkPointer chunk;
        std::size_t stretch;
        double end;
    };
    std::vector<Cut> cuts;
    for (std::size_t index = 0; index < job.audio.stretches.size(); ++index) {
        const auto& stretch = job.audio.stretches[index];
        for (const auto source : {AudioSource::system, AudioSource::mic}) {
            const auto track = folder / (source == AudioSource::system ? "system.m4a" : "mic.m4a");
            const auto samples = readStretch(track, stretch.start, stretch.end);
            for (int64_t at = 0; at < std::ssize(samples); at += kChunkFrames) {
                const int64_t length = std::min(kChunkFrames, std::ssize(samples) - at);
                const double end = stretch.start + static_cast<double>(at + length) / kSpeechSampleRate;
                const std::chrono::duration<double> since(sessionSecondsOfTrack(job.audio.pauses, end));
                auto chunk = std::make_shared<const Chunk>(
                    Chunk{.samples = std::vector<float>(samples.begin() + at, samples.begin() + at + length),
                          .source = source,
                          .timestamp = job.audio.startedAt +
                                       std::chrono::duration_cast<std::chrono::system_clock::duration>(since),
                          .session = 0});
                cuts.push_back({std::move(chunk), index, end});
            }
        }
    }
    // In time order, others before oneself at one time, as a meeting's chunks arrive.
    std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) {
        if (a.stretch != b.stretch) return a.stretch < b.stretch;
        return a.end < b.end;
    });
    for (auto& cut : cuts) {
        job.chunks.push_back(std::move(cut.chunk));
        job.stretchOf.push_back(cut.stretch);
    }
    return job;
}

void AppState::transcribeNextUntranscribedChunk() {
    if (!untranscribedJob_) return;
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
                             stop = recognitionStop_.get_token()] {
        if (stop.stop_requested()) return;
        auto text = engine->transcribe(chunk->samples, language, stop);
        if (stop.stop_requested()) return;
        postToMainThread(QCoreApplication::instance(), [target, text = std::move(text)] {
            if (target) target->untranscribedChunkRecognised(text);
        });
    });
}

void AppState::untranscribedChunkRecognised(std::optional<std::string> text) {
    if (!untranscribedJob_) return;
    UntranscribedJob& job = *untranscribedJob_;
    const ChunkPointer& chunk = job.chunks[job.next];
    if (text && !text->empty() && !isKnownHallucination(*text)) {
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

void AppState::finishUntranscribedJob(UntranscribedJob job) {
    const RecordingFinishedContext relabel{.sessionId = job.folder.filename().string(),
                                           .transcriptPath = std::filesystem::path(job.audio.transcriptPath),
                                           .sessionStartedAt = job.audio.startedAt,
                                           .defaultLabel = displayName(AudioSource::system),
                                           .audioTimeline = {},
                                           .wroteLines = true};
    runInBackground(
        this,
        [rewrite = services_.rewriteTranscript, job = std::move(job)] {
            const std::filesystem::path transcript = job.audio.transcriptPath;
            const platform::system::DateFormatter timeFormatter("HH:mm:ss");
            std::error_code error;
            if (!std::filesystem::exists(transcript, error)) {
                // The user removed the transcript: its audio stays in the recording alone.
                logMessage(kCategory,
                           "文字起こしファイルがないため録音からの文字起こしを破棄: " + transcript.string());
            } else {
                const auto outcome = rewrite(transcript, [&](TranscriptDocument& document) {
                    bool changed = false;
                    for (std::size_t index = 0; index < job.audio.stretches.size(); ++index) {
                        std::vector<TranscriptDocument::Line> lines;
                        for (const auto& line : job.lines[index])
                            lines.push_back({.timestamp = timeFormatter.string(line.timestamp),
                                             .label = shownLabel(line),
                                             .text = line.text});
                        changed |=
                            replaceStretchLine(document, job.audio.stretches[index].line, std::move(lines));
                    }
                    return changed;
                });
                // A file that cannot be read, or that the disk refuses, keeps its record for a later
                // start.
                if (outcome != TranscriptFileQueues::RewriteOutcome::written &&
                    std::any_of(job.lines.begin(), job.lines.end(),
                                [](const auto& lines) { return !lines.empty(); })) {
                    logMessage(kCategory, "録音からの文字起こしを書き込めません: " + transcript.string());
                    return false;
                }
            }
            std::filesystem::remove(job.folder / kUntranscribedAudioFile, error);
            logMessage(kCategory, "録音から文字起こし: " + job.folder.string());
            return std::filesystem::exists(job.folder / "system.m4a", error);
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

void AppState::showUntranscribedProgress() {
    QString text;
    if (untranscribedJob_) {
        const auto left = static_cast<qlonglong>(untranscribedJob_->chunks.size() - untranscribedJob_->next);
        text = catalogueFormat("status.transcribingUntranscribed", {QVariant(left)});
    }
    setStatusCondition(StatusCondition::untranscribed, text);
}

} // namespace sorabeni
