// Session control: start, pause, resume and stop, and what follows the end of a recording.

#include "app/session/AppState.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/ContextEntry.hpp"
#include "app/core/MainThread.hpp"
#include "app/core/Tasks.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/session/AppStateSupport.hpp"
#include "app/session/ModelLoadError.hpp"
#include "app/session/PendingRelabel.hpp"
#include "app/session/TranscriptCoverage.hpp"
#include "app/transcripts/TranscriptWriter.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/ExceptionText.hpp"
#include "platform/system/Files.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <utility>

namespace sorabeni {

namespace {

constexpr std::string_view kCategory = detail::kAppStateCategory;
constexpr std::string_view kTranscriptSuffix = "_transcript.md";

// The session identifier of a transcript path: its file name less "_transcript.md"; none when
// the name does not end so.
std::optional<std::string> sessionIdOf(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    const std::string name = path->filename().string();
    if (name.size() < kTranscriptSuffix.size() || !name.ends_with(kTranscriptSuffix)) return std::nullopt;
    return name.substr(0, name.size() - kTranscriptSuffix.size());
}

const char* flag(bool value) {
    return value ? "true" : "false";
}

// The pauses of a session that ended (an open one's end is negative), as the recording and the
// stopped session take them: normalised, since a wall clock stepped back between two pauses
// leaves them out of order.
std::vector<RecordingPause> endedPauses(const std::vector<RecordingPause>& recordingPauses) {
    std::vector<RecordingPause> pauses;
    std::copy_if(recordingPauses.begin(), recordingPauses.end(), std::back_inserter(pauses),
                 [](const RecordingPause& pause) { return pause.end >= 0; });
    return normalisedRecordingPauses(std::move(pauses));
}

// What the relabelling of the finished session in `folder`, whose PendingRelabel record is there,
// needs; none where it has nothing to relabel (no transcript, no system audio) or its files
// cannot be read (logged).
std::optional<RecordingFinishedContext> pendingRelabelContext(const std::filesystem::path& folder,
                                                              const std::string& defaultLabel) {
    try {
        const auto meta = decodeRecordingMeta(platform::system::readFile(folder / "meta.json"));
        std::error_code error;
        if (!meta.transcriptPath || !std::filesystem::exists(folder / "system.m4a", error))
            return std::nullopt;
        const PendingRelabel record = readPendingRelabel(folder);
        return RecordingFinishedContext{.sessionId = meta.sessionId,
                                        .transcriptPath = std::filesystem::path(*meta.transcriptPath),
                                        .sessionStartedAt = meta.startedAt,
                                        .defaultLabel = defaultLabel,
                                        .audioTimeline = record.audioTimeline,
                                        .wroteLines = true,
                                        .transcribedFromRecording = record.transcribedFromRecording};
    } catch (const std::exception& error) {
        logError(kCategory, "再ラベル付けをやり直せません: " + folder.string(), error);
        return std::nullopt;
    }
}

// How long the finished session in `sessionFolder` lasted, as its "meta.json" says; none when it
// cannot be read (logged).
std::optional<std::chrono::duration<double>> recordedLength(const std::filesystem::path& sessionFolder) {
    try {
        return std::chrono::duration<double>(
            decodeRecordingMeta(platform::system::readFile(sessionFolder / "meta.json")).duration);
    } catch (const platform::system::FileError& error) {
        logError(kCategory, "録音の長さを読めません: " + sessionFolder.string(), error);
    } catch (const platform::system::JsonDecodingError& error) {
        logError(kCategory, "録音の長さを読めません: " + sessionFolder.string(), error);
    }
    return std::nullopt;
}

// The clock of the session in `sessionFolder`: the context's, or for a session whose end was left
// to this start (recovered, or transcribed from its recording) the one its record holds.
SessionAudioTimeline sessionClock(const RecordingFinishedContext& context,
                                  const std::filesystem::path& sessionFolder) {
    if (context.audioTimeline != SessionAudioTimeline{}) return context.audioTimeline;
    if (const auto record = pendingRelabel(sessionFolder)) return record->audioTimeline;
    return context.audioTimeline;
}

// The record of the relabelling of `context`'s session, on `clock`.
PendingRelabel relabelRecord(const RecordingFinishedContext& context, const SessionAudioTimeline& clock) {
    return {.audioTimeline = clock, .transcribedFromRecording = context.transcribedFromRecording};
}

} // namespace

void AppState::keepRelabelForNextStart(const std::filesystem::path& sessionFolder,
                                       const RecordingFinishedContext& context) {
    try {
        writePendingRelabel(sessionFolder, relabelRecord(context, sessionClock(context, sessionFolder)));
        logMessage(kCategory,
                   "offline rediarize left to the next start: " + sessionFolder.filename().string());
    } catch (const std::exception& error) {
        logError(kCategory, "再ラベル付けの記録を書けません (次回の起動でやり直せません)", error);
    }
}

void AppState::startCapture(std::function<void()> finished) {
    // A second press of start before capture runs would open a second session over the first.
    if (!isModelLoaded_ || isStartingCapture()) {
        if (finished) finished();
        return;
    }
    // A stopped session still finishing keeps its lines and its file for the chunks it still
    // has; the new one starts now beside it, with the live diarizer to itself.
    if (finishingSession(sessionNumber_) != nullptr) stopLiveDiarizer();
    for (auto& stopped : finishingSessions_) {
        if (stopped.number == shownSession_) stopped.lines = transcriptLines_;
        if (stopped.file && stopped.file == transcriptWriter().sessionFile())
            transcriptWriter().setSessionAside();
    }
    setTranscriptLines({});
    pendingChunks_.clear();
    recordingPauses_.clear();
    // The write conditions belonged to the last session.
    setStatusCondition(StatusCondition::transcriptWrite, {});
    setStatusCondition(StatusCondition::transcriptSaved, {});
    setStatusCondition(StatusCondition::recordingWrite, {});
    setStatusCondition(StatusCondition::recordingLost, {});
    setStatusCondition(StatusCondition::capture, {});
    // The word on a model choice not in use was news of the start or the switch.
    setStatusCondition(StatusCondition::modelChoice, {});
    finishedTranscriptPath_.reset();
    setIsPaused(false);
    audioCapturer().setMicEnabled(settings().micEnabled());
    audioCapturer().setSelectedMicDeviceUID(settings().selectedMicDeviceUID().toStdString());

    // A start whose capture failed leaves its recording open; the store takes one recording at a
    // time, so it is finished here or this and every later session would go unrecorded.
    if (activeCoverage_) std::exchange(activeCoverage_, nullptr)->abandon();
    endRecording(finishRecordingSession(), false);

    const auto startedAt = now();
    activeSession_ = ++sessionNumber_;
    shownSession_ = *activeSession_;
    Q_EMIT isShownMeetingOpenChanged();
    sessionAudioTimeline_ = {};
    transcriptWriter().startSession(startedAt);
    activeFile_ = transcriptWriter().sessionFile();
    showRecognitionProgress();
    startRecordingSession(startedAt);
    startSpeakerLabelSession();
    startAudioCapture(std::move(finished));
}

void AppState::resumeCapture(std::function<void()> finished) {
    // isPaused stays true until the capture runs: a second press of resume would restart the
    // streams just opened, dropping what they had buffered.
    if (!isModelLoaded_ || !isPaused_ || isStartingCapture()) {
        if (finished) finished();
        return;
    }
    setStatusMessage(qtTrId("status.startingCapture"));
    audioCapturer().setMicEnabled(settings().micEnabled());
    audioCapturer().setSelectedMicDeviceUID(settings().selectedMicDeviceUID().toStdString());
    // The paused capture hands out nothing, so every block of the last run is queued before this.
    if (recordingSessionActive_) recordingStorage().beginCaptureRun();
    startAudioCapture(std::move(finished));
}

void AppState::pauseCapture() {
    const auto pausedAt = stopAudioCapture(true);
    if (const auto startedAt = transcriptWriter().sessionStartedAt();
        activeSession_ && startedAt && (recordingPauses_.empty() || recordingPauses_.back().end >= 0)) {
        const std::chrono::duration<double> since = pausedAt - *startedAt;
        recordingPauses_.push_back({.start = since.count(), .end = -1});
        notePausesToRecording();
    }
    if (activeSession_) {
        auto& spans = sessionAudioTimeline_.pausedSpans;
        if (spans.empty() || spans.back().resumedAt) {
            spans.push_back({.pausedAt = pausedAt, .resumedAt = std::nullopt});
        }
    }
    setIsCapturing(false);
    setIsPaused(true);
    setStatusMessage(qtTrId("status.paused"));
}

void AppState::stopCapture(const std::vector<ContextEntry>& contextNotes) {
    const auto stoppedAt = stopAudioCapture();
    setIsCapturing(false);
    setIsPaused(false);
    if (!activeSession_) {
        // A second stop: the notes gathered since belong to the stopped meeting still shown.
        if (auto* shown = finishingSession(shownSession_))
            shown->contextNotes.insert(shown->contextNotes.end(), contextNotes.begin(), contextNotes.end());
        if (!isFinishingSession()) setStatusMessage(qtTrId("status.stopped"));
        return;
    }
    // Nothing more is taken; what was taken is still recognised and written before the
    // transcript closes. The recording holds everything already: it ends now, so that the next
    // session records while this one's last chunks are recognised.
    // A meeting ended while paused keeps that pause, ended with it, as one killed while paused
    // does: the tracks hold none of it, and the meeting's length counts it.
    if (const auto startedAt = transcriptWriter().sessionStartedAt();
        startedAt && !recordingPauses_.empty() && recordingPauses_.back().end < 0) {
        recordingPauses_.back().end = std::max(recordingPauses_.back().start,
                                               std::chrono::duration<double>(stoppedAt - *startedAt).count());
    }
    std::vector<RecordingPause> pauses = endedPauses(recordingPauses_);
    // Where each track ends: what a quit at once names runs to there, not to the clock's stop.
    if (const auto& coverage = activeCoverage_) {
        for (const auto source : {AudioSource::system, AudioSource::mic})
            recordingStorage().tellTrackEnd(
                coverage->folder().filename().string(), source,
                [coverage, source](int64_t frames) { coverage->trackEnds(source, frames); });
    }
    FinishingSession stopped{.number = *std::exchange(activeSession_, std::nullopt),
                             .pending = std::exchange(pendingChunks_, {}),
                             .contextNotes = contextNotes,
                             .file = std::exchange(activeFile_, nullptr),
                             .filePath = transcriptWriter().filePath(),
                             .startedAt = transcriptWriter().sessionStartedAt(),
                             .pauses = std::move(pauses),
                             .lines = {},
                             .recording = nullptr,
                             .coverage = std::exchange(activeCoverage_, nullptr),
                             .stoppedAt = stoppedAt,
                             .leftToRecording = false};
    stopped.recording = finishRecordingSession();
    // The lines stay on screen, and a rename of them still belongs in their file.
    finishedTranscriptPath_ = stopped.filePath;
    const uint64_t number = stopped.number;
    const bool pending = !stopped.pending.empty();
    finishingSessions_.push_back(std::move(stopped));
    // The meeting a quit at once ends: what it still waits for is left to its recording too.
    if (quittingNow_) {
        finishSessionsNow();
        return;
    }
    if (pending) {
        setStatusMessage({});
        showRecognitionProgress();
        return;
    }
    closeFinishingSession(number);
}

void AppState::closeFinishingSession(uint64_t session, bool summarise) {
    const auto found = std::find_if(finishingSessions_.begin(), finishingSessions_.end(),
                                    [session](const FinishingSession& s) { return s.number == session; });
    if (found == finishingSessions_.end()) return;
    FinishingSession stopped = std::move(*found);
    finishingSessions_.erase(found);
    const std::vector<TranscriptLine>& lines = session == shownSession_ ? transcriptLines_ : stopped.lines;

    TranscriptWriter& writer = transcriptWriter();
    writer.appendContextNotes(stopped.file, stopped.contextNotes);
    const bool wroteLines = !lines.empty() || !stopped.contextNotes.empty();
    if (const auto& coverage = stopped.coverage) {
        if (!wroteLines) {
            coverage->abandon(); // its folder goes
        } else if (!stopped.leftToRecording) {
            // Every chunk has its line: once they are on disk, nothing is left to name.
            writer.whenSaved(stopped.file, {.before = {}, .after = [coverage] { coverage->remove(); }});
        }
    }
    endRecording(stopped.recording, wroteLines);
    writer.endSession(stopped.file);
    if (summarise) requestSummary(stopped.filePath, lines);
    showRecognitionProgress();

    // A session started since has the live diarizer and the window's state now.
    if (session != sessionNumber_) return;
    if (session == shownSession_) Q_EMIT isShownMeetingOpenChanged();
    stopLiveDiarizer();
    const bool modelsCached = speakerDiarizationService_->hasCachedModels();
    setDiarizationStatus(settings().speakerDiarizationEnabled() && modelsCached ? DiarizationStatus::ready()
                                                                                : DiarizationStatus::off());
    setStatusMessage(qtTrId("status.stopped"));
}

void AppState::stopLiveDiarizer() {
    // The next session's diarizer is prepared unless the program ends.
    runOnQueue(
        diarizationQueue_,
        [service = speakerDiarizationService_, stop = preloadStop_.get_token()] { service->stop(stop); }, {},
        [](const std::exception_ptr& error) {
            detail::logAppStateFailure("live diarization stop failed", error);
        });
}

std::shared_ptr<AppState::RecordingEnd> AppState::finishRecordingSession() {
    if (!recordingSessionActive_) return nullptr;
    recordingSessionActive_ = false;
    const TranscriptWriter& writer = transcriptWriter();
    auto end = std::make_shared<RecordingEnd>();
    end->appState = this;
    end->context = {.sessionId = sessionIdOf(writer.filePath()),
                    .transcriptPath = writer.filePath(),
                    .sessionStartedAt = writer.sessionStartedAt(),
                    .defaultLabel = displayName(AudioSource::system),
                    .audioTimeline = sessionAudioTimeline_.normalised(),
                    .wroteLines = false};
    // A stop has ended a pause under way; a start after a failed capture start has none.
    std::vector<RecordingPause> pauses = endedPauses(std::exchange(recordingPauses_, {}));
    recordingStorage().finishSession(
        [end](const RecordingStorage::FinishResult& result) {
            std::optional<bool> wroteLines;
            {
                const std::scoped_lock lock(end->mutex);
                end->result = result;
                wroteLines = end->wroteLines;
            }
            if (!wroteLines) return; // the transcript's end decides
            RecordingFinishedContext context = end->context;
            context.wroteLines = *wroteLines;
            recordingFinished(result, context, end->appState);
        },
        std::move(pauses));
    return end;
}

void AppState::endRecording(const std::shared_ptr<RecordingEnd>& end, bool wroteLines) {
    if (!end) return;
    std::optional<RecordingStorage::FinishResult> result;
    {
        const std::scoped_lock lock(end->mutex);
        end->wroteLines = wroteLines;
        result = end->result;
    }
    if (!result) return; // the store's finish decides
    RecordingFinishedContext context = end->context;
    context.wroteLines = wroteLines;
    // Off the main thread, as the store's completion runs: it may remove a whole folder.
    launchDetachedTask([result = std::move(*result), context = std::move(context), appState = end->appState] {
        recordingFinished(result, context, appState);
    });
}

void AppState::startRecordingSession(std::chrono::system_clock::time_point startedAt) {
    recordingSessionActive_ = false;
    if (!settings().recordAudio()) return;
    const auto filePath = transcriptWriter().filePath();
    const auto sessionId = sessionIdOf(filePath);
    if (!sessionId) return;
    {
        // Before its folder is made: the start-up's naming of what a kill left never takes it.
        const std::scoped_lock lock(ownRecordings_->mutex);
        ownRecordings_->ids.insert(*sessionId);
    }
    try {
        recordingStorage().startSession(*sessionId, startedAt, filePath->string());
        recordingSessionActive_ = true;
    } catch (const std::exception& error) {
        logError(kCategory, "録音保存の開始に失敗", error);
        return;
    }
    // From now on the folder says how far the transcript holds each track, should the program
    // be killed.
    activeCoverage_ = std::make_shared<TranscriptCoverage>(recordingStorage().rootDirectory() / *sessionId);
    transcriptWriter().whenSaved(
        activeFile_, {.before = {}, .after = [coverage = activeCoverage_] { coverage->write(); }});
}

std::chrono::system_clock::time_point AppState::now() const {
    return services_.clock ? services_.clock() : std::chrono::system_clock::now();
}

void AppState::notePausesToRecording() {
    if (!recordingSessionActive_) return;
    std::vector<RecordingPause> ended;
    std::optional<double> pausedSince;
    for (const auto& pause : recordingPauses_) {
        if (pause.end >= 0) {
            ended.push_back(pause);
        } else {
            pausedSince = pause.start;
        }
    }
    recordingStorage().notePauses(std::move(ended), pausedSince);
}

void AppState::startAudioCapture(std::function<void()> finished) {
    // Without a session (a pause that no start preceded) no session takes the chunks: 0 is
    // never a session's number.
    const uint64_t session = activeSession_.value_or(0);
    const uint64_t captureRun = ++captureRun_;
    startingCaptureRun_ = captureRun;
    endedWhileStarting_ = nullptr;
    auto chunkHandler = makeChunkHandler(session);
    auto rawHandler = makeRawHandler(session);
    AudioCaptureManager::EndHandler endHandler = [appState = QPointer<AppState>(this),
                                                  captureRun](std::exception_ptr error) {
        postToMainThread(QCoreApplication::instance(), [appState, captureRun, error] {
            if (appState) appState->captureEnded(captureRun, error);
        });
    };
    // Taken by the start queued below: the capture queue runs it before any later stop or start.
    audioCapturer().setSourceHandler(makeSourceHandler(captureRun));
    auto startedAt = std::make_shared<std::chrono::system_clock::time_point>();
    runOnQueue(
        captureQueue_,
        [capturer = audioCapturer_, chunkHandler = std::move(chunkHandler),
         rawHandler = std::move(rawHandler), endHandler = std::move(endHandler), clock = services_.clock,
         startedAt] {
            capturer->start(chunkHandler, rawHandler, endHandler);
            // Not when the main thread hears of it: the resumed tracks go on from here.
            *startedAt = clock ? clock() : std::chrono::system_clock::now();
        },
        [this, captureRun, finished, startedAt] {
            applyCaptureStarted(captureRun, *startedAt);
            if (finished) finished();
        },
        [this, captureRun, finished](const std::exception_ptr& error) {
            if (startingCaptureRun_ == captureRun) {
                startingCaptureRun_.reset();
                endedWhileStarting_ = nullptr; // the failed start says it all
            }
            detail::logAppStateFailure("capture start failed", error);
            // The capture's own description says what went wrong, in place of the session's state.
            setStatusMessage({});
            setStatusCondition(StatusCondition::capture,
                               QString::fromStdString(platform::system::exceptionText(error)));
            if (finished) finished();
        });
}

AudioCaptureManager::SourceHandler AppState::makeSourceHandler(uint64_t captureRun) {
    return
        [storage = recordingStorage_, diarization = speakerDiarizationService_,
         appState = QPointer<AppState>(this), captureRun](const AudioCaptureManager::SourceChange& change) {
            if (!change.lost) {
                // Before the source's first block again: both tracks and the diarizer keep the
                // meeting's clock across the time it was gone.
                storage->resumeSource(change.source,
                                      static_cast<int64_t>(std::llround(change.missingSeconds *
                                                                        platform::audio::kSpeechSampleRate)));
                if (change.source == AudioSource::system) diarization->skipAudio(change.missingSeconds);
            }
            postToMainThread(QCoreApplication::instance(), [appState, captureRun, change] {
                if (appState) appState->captureSourceChanged(captureRun, change);
            });
        };
}

void AppState::captureSourceChanged(uint64_t captureRun, const AudioCaptureManager::SourceChange& change) {
    // A pause, stop or new start since then has cleared it.
    if (captureRun != captureRun_) return;
    const bool microphone = change.source == AudioSource::mic;
    const char* id = microphone ? "status.microphoneLost" : "status.systemAudioLost";
    setStatusCondition(microphone ? StatusCondition::microphone : StatusCondition::systemAudio,
                       change.lost ? qtTrId(id) : QString());
}

std::chrono::system_clock::time_point AppState::stopAudioCapture(bool pausing) {
    // A source lost by the capture that ends is no longer waited for.
    setStatusCondition(StatusCondition::microphone, {});
    setStatusCondition(StatusCondition::systemAudio, {});
    ++captureRun_;
    static_cast<void>(audioCapturer()); // made on first use
    std::chrono::system_clock::time_point stoppedAt;
    // Behind a capture start still queued or running, so that the stop always comes last.
    try {
        captureQueue_.sync([&, capturer = audioCapturer_] {
            try {
                if (pausing) {
                    capturer->pause();
                } else {
                    capturer->stop();
                }
            } catch (...) {
                stoppedAt = now(); // it has stopped all the same
                throw;
            }
            stoppedAt = now();
        });
    } catch (const std::exception& error) {
        logError(kCategory, pausing ? "capture pause failed" : "capture stop failed", error);
    }
    return stoppedAt;
}

void AppState::captureEnded(uint64_t captureRun, const std::exception_ptr& error) {
    // A pause, stop or new start since then has stopped that capture already.
    if (captureRun != captureRun_) return;
    // A stream can end before its start has returned: the start's outcome decides first.
    if (startingCaptureRun_ == captureRun) {
        endedWhileStarting_ = error;
        return;
    }
    detail::logAppStateFailure("capture ended", error);
    // Nothing more arrives: the session pauses, so the window stops showing a capture that is not
    // there and a resume starts it again.
    pauseCapture();
    setStatusMessage({});
    setStatusCondition(StatusCondition::capture,
                       QString::fromStdString(platform::system::exceptionText(error)));
}

void AppState::applyCaptureStarted(uint64_t captureRun, std::chrono::system_clock::time_point startedAt) {
    // A pause or stop ran while the capture started: it has stopped the capture again.
    if (captureRun != captureRun_) return;
    startingCaptureRun_.reset();
    setIsCapturing(true);
    setIsPaused(false);
    if (const auto sessionStartedAt = transcriptWriter().sessionStartedAt();
        sessionStartedAt && !recordingPauses_.empty() && recordingPauses_.back().end < 0) {
        const std::chrono::duration<double> since = startedAt - *sessionStartedAt;
        recordingPauses_.back().end = since.count();
        notePausesToRecording();
        // A start after a kill places the lines it transcribes by them.
        if (activeCoverage_) {
            activeCoverage_->setPauses(recordingPauses_);
            transcriptWriter().whenSaved(
                activeFile_, {.before = {}, .after = [coverage = activeCoverage_] { coverage->write(); }});
        }
    }
    // Capturing needs no words; an earlier failure or "starting" no longer holds.
    setStatusMessage({});
    environment_.analytics.track(Analytics::Event::captureStarted);
    if (auto ended = std::exchange(endedWhileStarting_, nullptr)) captureEnded(captureRun, ended);
}

void AppState::noteSystemAudioArrived(uint64_t session, std::chrono::system_clock::time_point arrivedAt) {
    if (activeSession_ != session) return;
    auto& timeline = sessionAudioTimeline_;
    if (!timeline.systemAudioStartedAt) {
        timeline.systemAudioStartedAt = arrivedAt;
        // Pauses before any system audio do not shift the recording.
        std::erase_if(timeline.pausedSpans, [&](const auto& span) { return span.pausedAt <= arrivedAt; });
        return;
    }
    auto& spans = timeline.pausedSpans;
    if (!spans.empty() && !spans.back().resumedAt && spans.back().pausedAt < arrivedAt) {
        spans.back().resumedAt = arrivedAt;
    }
}

void AppState::recordingFinished(const RecordingStorage::FinishResult& result,
                                 const RecordingFinishedContext& context, QPointer<AppState> appState) {
    // The program ended before the conversion: the next start finishes the folder, as after a kill.
    const bool left =
        result.error && result.error->kind() == RecordingStorage::StorageError::Kind::leftForRecovery;
    // The window listed the transcript when the meeting ended, before its tracks were converted.
    if (!left && context.wroteLines) {
        postToMainThread(QCoreApplication::instance(), [appState] {
            if (appState) Q_EMIT appState->recordingSaved();
        });
    }
    if (result.error && !left) {
        logError(kCategory, "録音保存エラー", *result.error);
        // Audio the disk refused is missing from the tracks, the rest is saved: the user hears how
        // much was lost, and the recording is used as it is.
        if (result.error->kind() != RecordingStorage::StorageError::Kind::writeFailed) return;
        const double lostSeconds =
            static_cast<double>(std::max(result.lostMicFrames, result.lostSystemFrames)) /
            platform::audio::kSpeechSampleRate;
        postToMainThread(QCoreApplication::instance(), [appState, lostSeconds] {
            if (!appState) return;
            // In place of the session's "stopped".
            appState->setStatusMessage({});
            appState->setStatusCondition(
                StatusCondition::recordingLost,
                formatCatalogueText(qtTrId("status.recordingLost"), {QString::number(lostSeconds, 'f', 1)}));
        });
    }
    if (!context.wroteLines) {
        // Nothing lists a recording by itself: without a transcript it would only take space.
        std::error_code error;
        std::filesystem::remove_all(result.sessionDir, error);
        logMessage(kCategory, "録音を削除 (文字起こしの行なし): " + result.sessionDir.string() +
                                  (error ? " — " + error.message() : std::string()));
        return;
    }
    if (left) {
        // The next start converts it and relabels it; only this record keeps the session's clock.
        if (context.sessionId && context.transcriptPath && context.sessionStartedAt)
            keepRelabelForNextStart(result.sessionDir, context);
        return;
    }
    logMessage(kCategory, "録音保存完了: " + result.sessionDir.string());
    const auto systemAudio = result.sessionDir / "system.m4a";
    std::error_code ignored;
    const bool audioExists = std::filesystem::exists(systemAudio, ignored);
    if (audioExists && context.sessionStartedAt && context.sessionId && context.transcriptPath) {
        // Before the relabelling is handed to the main thread, whose event loop may have ended: the
        // next start makes it then (and one not wanted, the setting being off, removes the record).
        try {
            writePendingRelabel(result.sessionDir, relabelRecord(context, context.audioTimeline));
        } catch (const std::exception& error) {
            logError(kCategory, "再ラベル付けの記録を書けません (中断されると次回の起動でやり直せません)",
                     error);
        }
        postToMainThread(QCoreApplication::instance(), [appState, context, systemAudio] {
            if (appState) appState->scheduleOfflineRediarization(context, systemAudio);
        });
        return;
    }
    logMessage(kCategory, std::string("rediarize skipped: audioExists=") + flag(audioExists) +
                              " startedAt=" + flag(context.sessionStartedAt.has_value()) +
                              " sessionId=" + flag(context.sessionId.has_value()) +
                              " mdPath=" + flag(context.transcriptPath.has_value()));
}

void AppState::scheduleOfflineRediarization(const RecordingFinishedContext& context,
                                            const std::filesystem::path& systemAudio) {
    // Lines transcribed from the recording carry the bare default label: with speaker labels on
    // they get their speakers, as live lines do, whatever the relabelling setting.
    const OfflineRelabelling relabelling{.automaticLabels = settings().offlineRediarizationEnabled(),
                                         .unlabelledLines = context.transcribedFromRecording &&
                                                            settings().speakerDiarizationEnabled()};
    if (!relabelling.automaticLabels && !relabelling.unlabelledLines) {
        logMessage(kCategory, "offline rediarize skipped (setting OFF)");
        // Nor at a later start.
        removePendingRelabel(systemAudio.parent_path());
        return;
    }
    // The program ends: a pass over a whole recording would keep it running unseen.
    if (quittingNow_ || relabelStop_.stop_requested()) {
        keepRelabelForNextStart(systemAudio.parent_path(), context);
        return;
    }
    const std::string sessionId = *context.sessionId;
    auto ids = rediarizingSessionIds_;
    ids.insert(sessionId);
    setRediarizingSessionIds(std::move(ids));

    launchDetachedTask([appState = QPointer<AppState>(this), service = offlineDiarizationService_,
                        rewrite = services_.rewriteTranscript, bus = QPointer<EventBus>(&eventBus()), context,
                        systemAudio, relabelling, stop = relabelStop_.get_token()] {
        runOfflineRediarization(appState, *service, rewrite, bus, context, systemAudio, relabelling, stop);
    });
}

void AppState::leaveRecordingWorkToNextStart() {
    relabelStop_.request_stop();
    recordingStorage().leaveFinishesToRecovery();
}

void AppState::runOfflineRediarization(const QPointer<AppState>& appState, OfflineDiarizationService& service,
                                       const TranscriptRewrite& rewrite, const QPointer<EventBus>& bus,
                                       const RecordingFinishedContext& context,
                                       const std::filesystem::path& systemAudio,
                                       OfflineRelabelling relabelling, const std::stop_token& stop) {
    const std::string& id = *context.sessionId;
    const auto leave = [&] {
        postToMainThread(QCoreApplication::instance(), [appState, id] {
            if (appState) appState->removeRediarizingSession(id);
        });
    };
    const auto sessionFolder = systemAudio.parent_path();
    // Queued when the program ended: its record is all it leaves.
    if (stop.stop_requested()) {
        keepRelabelForNextStart(sessionFolder, context);
        leave();
        return;
    }
    logMessage(kCategory, std::string(relabelling.automaticLabels
                                          ? "offline rediarize start: "
                                          : "offline rediarize start, lines without a speaker only: ") +
                              id);
    const SessionAudioTimeline timeline = sessionClock(context, sessionFolder);
    try {
        writePendingRelabel(sessionFolder, relabelRecord(context, timeline));
    } catch (const std::exception& error) {
        logError(kCategory, "再ラベル付けの記録を書けません (中断されると次回の起動でやり直せません)", error);
    }
    std::vector<DiarizationSegment> segments;
    try {
        segments = service.diarize(systemAudio, stop);
    } catch (const platform::system::CancellationError&) {
        // The program ends; its record stays for the next start.
        logMessage(kCategory, "offline rediarize stopped, again at the next start: " + id);
        leave();
        return;
    } catch (...) {
        logMessage(kCategory,
                   "offline rediarize failed: " + platform::system::exceptionText(std::current_exception()));
        removePendingRelabel(sessionFolder);
        leave();
        return;
    }
    if (segments.empty()) {
        logMessage(kCategory, "offline rediarize: no segments");
        removePendingRelabel(sessionFolder);
        leave();
        return;
    }
    // The recording holds no paused time: its seconds move to the lines' clock first. That clock
    // knows the meeting's length, as the preview's does: a note typed before the start stays there.
    const TranscriptClock clock(*context.sessionStartedAt, recordedLength(sessionFolder));
    const auto outcome = applyOfflineSegmentsToTranscript(
        rewrite, *context.transcriptPath, clock, context.defaultLabel,
        timeline.recordingSegmentsInSessionTime(segments, *context.sessionStartedAt), relabelling);
    if (outcome == TranscriptFileQueues::RewriteOutcome::refused) {
        // The disk refused the labels, or the file kept changing: the record stays for the next start.
        logMessage(kCategory, "offline rediarize not written, again at the next start: " + id);
        leave();
        return;
    }
    removePendingRelabel(sessionFolder);
    logMessage(kCategory, "offline rediarize done: " + id);
    postToMainThread(QCoreApplication::instance(), [bus] {
        if (bus) bus->send(AppEvent::historyInvalidated());
    });
    leave();
}

TranscriptFileQueues::RewriteOutcome AppState::applyOfflineSegmentsToTranscript(
    const TranscriptRewrite& rewrite, const std::filesystem::path& transcriptPath,
    const TranscriptClock& clock, const std::string& defaultLabel,
    const std::vector<DiarizationSegment>& segments, OfflineRelabelling relabelling) {
    // Through the transcript's write queue, so the summary and renames of the same file are
    // neither lost nor undone.
    return rewrite(transcriptPath, [&](TranscriptDocument& document) {
        int64_t changed = 0;
        if (relabelling.automaticLabels)
            changed += document.applyDiarizationSegments(clock, defaultLabel, segments);
        // After the relabelling, so that the letters it gave are the ones followed.
        if (relabelling.unlabelledLines) {
            const int64_t labelled = document.labelUnlabelledLines(clock, defaultLabel, segments);
            if (labelled > 0)
                logMessage(kCategory, "offline rediarize: lines without a speaker labelled: " +
                                          std::to_string(labelled));
            changed += labelled;
        }
        if (changed < 1) logMessage(kCategory, "offline rediarize: no lines updated");
        return changed >= 1;
    });
}

void AppState::recoverUnfinishedRecordings() {
    const auto notesFolder =
        std::filesystem::path(settings().transcriptPath(std::chrono::system_clock::now())).parent_path();
    launchDetachedTask([storage = recordingStorage_, bus = QPointer<EventBus>(&eventBus()),
                        appState = QPointer<AppState>(this), defaultLabel = displayName(AudioSource::system),
                        notesFolder, rewrite = services_.rewriteTranscript, own = ownRecordings_,
                        stop = relabelStop_.get_token()] {
        // Copies that rewrites cut by a kill left beside the transcripts, and beside the records of
        // the recordings of earlier runs.
        removeStaleTranscriptTemporaries(notesFolder);
        std::error_code listing;
        for (const auto& entry : std::filesystem::directory_iterator(storage->rootDirectory(), listing)) {
            {
                const std::scoped_lock lock(own->mutex);
                if (own->ids.contains(entry.path().filename().string())) continue;
            }
            if (const auto removed = removeStaleRecordTemporaries(entry.path()); removed > 0)
                logMessage(kCategory, "中断された書き込みの一時ファイルを削除: " + entry.path().string());
        }
        const auto results = storage->recoverUnfinishedSessions();
        std::vector<std::pair<RecordingFinishedContext, std::filesystem::path>> relabel;
        // The sessions whose transcript may not hold all of their recording.
        std::vector<std::filesystem::path> cutShort;
        for (const auto& result : results) {
            if (result.error) {
                logError(kCategory, "録音の復元エラー: " + result.sessionDir.string(), *result.error);
                continue;
            }
            logMessage(kCategory, "録音を復元: " + result.sessionDir.string());
            try {
                const auto meta =
                    decodeRecordingMeta(platform::system::readFile(result.sessionDir / "meta.json"));
                const std::filesystem::path transcript =
                    meta.transcriptPath ? std::filesystem::path(*meta.transcriptPath)
                                        : notesFolder / (meta.sessionId + "_transcript.md");
                std::error_code error;
                if (!meta.channels.empty() && !std::filesystem::exists(transcript, error)) {
                    // Killed before its first line was written: without a transcript nothing would
                    // list its recording. It is relabelled once it is transcribed.
                    cutShort.push_back(result.sessionDir);
                    continue;
                }
                // A recovered session gets the offline relabelling a finished one gets: its lines
                // that stayed unlabelled live are labelled from the recording.
                const auto systemAudio = result.sessionDir / "system.m4a";
                if (!meta.transcriptPath || !std::filesystem::exists(systemAudio, error)) continue;
                RecordingFinishedContext context;
                context.sessionId = meta.sessionId;
                context.transcriptPath = transcript;
                context.sessionStartedAt = meta.startedAt;
                context.defaultLabel = defaultLabel;
                // Its track holds no paused time: the pauses put the speakers' turns at the lines'.
                context.audioTimeline = SessionAudioTimeline::ofRecording(meta.startedAt, meta.pauses);
                relabel.emplace_back(std::move(context), systemAudio);
            } catch (const std::exception& error) {
                logError(kCategory, "復元した録音の情報を読めません: " + result.sessionDir.string(), error);
            }
        }
        // Sessions that a kill, a crash or a quit at once cut short while their chunks were
        // recognised, finished or not: each still holds the record kept while it ran. Not this
        // program's own, which are still running or finishing.
        for (auto& folder : foldersWithTranscribedAudio(storage->rootDirectory())) {
            {
                const std::scoped_lock lock(own->mutex);
                if (own->ids.contains(folder.filename().string())) continue;
            }
            if (std::find(cutShort.begin(), cutShort.end(), folder) == cutShort.end())
                cutShort.push_back(std::move(folder));
        }
        bool named = false;
        for (const auto& folder : cutShort)
            named |= nameUntranscribedAudio(folder, notesFolder, rewrite, stop);
        // Finished sessions whose relabelling a kill cut short, or whose labels the transcript
        // could not take, are relabelled again.
        for (const auto& folder : foldersWithPendingRelabel(storage->rootDirectory())) {
            const auto systemAudio = folder / "system.m4a";
            if (std::any_of(relabel.begin(), relabel.end(),
                            [&](const auto& entry) { return entry.second == systemAudio; }))
                continue;
            if (auto context = pendingRelabelContext(folder, defaultLabel)) {
                relabel.emplace_back(std::move(*context), systemAudio);
            } else {
                removePendingRelabel(folder);
            }
        }
        if (results.empty() && relabel.empty() && !named) return;
        postToMainThread(QCoreApplication::instance(), [bus, appState, relabel = std::move(relabel)] {
            if (bus) bus->send(AppEvent::historyInvalidated());
            if (!appState) return;
            for (const auto& [context, systemAudio] : relabel)
                appState->scheduleOfflineRediarization(context, systemAudio);
            // Their untranscribed stretches can be read now.
            appState->transcribeUntranscribedAudio();
        });
    });
}

void AppState::removeRediarizingSession(const std::string& sessionId) {
    auto ids = rediarizingSessionIds_;
    ids.erase(sessionId);
    setRediarizingSessionIds(std::move(ids));
}

void AppState::startSpeakerLabelSession() {
    if (!settings().speakerDiarizationEnabled()) {
        setDiarizationStatus(DiarizationStatus::off());
        return;
    }
    if (diarizationStatus_ != DiarizationStatus::ready()) setDiarizationStatus(DiarizationStatus::loading());
    runOnQueue(
        diarizationQueue_,
        [service = speakerDiarizationService_, prefix = displayName(AudioSource::system),
         stop = preloadStop_.get_token()] { service->start(prefix, stop); },
        [this] { setDiarizationStatus(DiarizationStatus::ready()); },
        [this](const std::exception_ptr& error) {
            if (preloadStop_.stop_requested() && isCancellation(error)) {
                // The program ends: its models were still loading, which is no failure.
                logMessage(detail::kAppStateCategory, "live diarization start stopped: the program ends");
                return;
            }
            detail::logAppStateFailure("話者識別の開始に失敗", error);
            setDiarizationStatus(DiarizationStatus::failed(platform::system::exceptionText(error)));
        });
}

void AppState::runOnQueue(platform::system::SerialQueue& queue, std::function<void()> work,
                          std::function<void()> done, std::function<void(std::exception_ptr)> failed) {
    queue.async([target = QPointer<AppState>(this), work = std::move(work), done = std::move(done),
                 failed = std::move(failed)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception(); // handed to `failed` on the main thread
        }
        postToMainThread(QCoreApplication::instance(), [target, done, failed, error] {
            if (!target) return;
            if (error) {
                if (failed) failed(error);
            } else if (done) {
                done();
            }
        });
    });
}

} // namespace sorabeni
