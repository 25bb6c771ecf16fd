#pragma once

// The one session object: every piece of session state the windows observe, and the services of
// a recording session. It belongs to the main thread: fields are read and written there only,
// and background work comes back to it before it changes anything. The session operations live
// in their own source files, one per concern.

#include "app/core/SessionTypes.hpp"
#include "app/services/Analytics.hpp"
#include "app/services/AuthManager.hpp"
#include "app/services/UserDictionary.hpp"
#include "app/session/EventBus.hpp"
#include "app/session/SessionAudioTimeline.hpp"
#include "app/session/SessionServices.hpp"
#include "app/session/SessionStatus.hpp"
#include "app/session/TranscriptCoverage.hpp"
#include "app/settings/TranscriberSettings.hpp"
#include "app/transcripts/RecordingMeta.hpp"
#include "app/transcripts/TranscriptClock.hpp"
#include "app/transcripts/UntranscribedAudio.hpp"
#include "platform/system/SerialQueue.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

// After Qt's headers: moc cannot read <compare> (through Uuid.hpp) when it meets it before them.
#include "app/core/ContextEntry.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

class QTimer;

namespace sorabeni {

// How long the status line says which model a reload put in use.
inline constexpr std::chrono::milliseconds kModelInUseShown{5000};

// The application-wide objects that AppState reads; each must outlive it.
struct AppStateEnvironment {
    TranscriberSettings& settings;
    EventBus& eventBus;
    AuthManager& authManager;
    UserDictionary& userDictionary;
    Analytics& analytics;
};

// What stop hands to the recording store's completion, taken at stop time.
struct RecordingFinishedContext {
    std::optional<std::string> sessionId;
    std::optional<std::filesystem::path> transcriptPath;
    std::optional<std::chrono::system_clock::time_point> sessionStartedAt;
    std::string defaultLabel; // the text of "source.others"
    // Maps the system recording's seconds to the transcript's times.
    SessionAudioTimeline audioTimeline;
    // The session wrote a line or a context note to its transcript.
    bool wroteLines = false;
    // Lines were transcribed from the recording after the meeting, in place of the lines naming
    // what it left untranscribed: with speaker labels on, those without a speaker get one.
    bool transcribedFromRecording = false;
};

// What an offline relabelling changes in a transcript.
struct OfflineRelabelling {
    // Every automatic label, from the speakers of the whole recording (the relabelling setting).
    bool automaticLabels = false;
    // Each line with the bare default label gets its speaker's letter, in line with the letters
    // the other lines carry (lines transcribed from the recording, with speaker labels on).
    bool unlabelledLines = false;
};

class AppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application")
    Q_PROPERTY(bool isCapturing READ isCapturing NOTIFY isCapturingChanged)
    Q_PROPERTY(bool isPaused READ isPaused NOTIFY isPausedChanged)
    Q_PROPERTY(bool isModelLoaded READ isModelLoaded WRITE setIsModelLoaded NOTIFY isModelLoadedChanged)
    Q_PROPERTY(bool isLoadingModel READ isLoadingModel NOTIFY isLoadingModelChanged)
    Q_PROPERTY(double modelLoadProgress READ modelLoadProgress NOTIFY modelLoadProgressChanged)
    Q_PROPERTY(QString modelLoadStage READ modelLoadStage NOTIFY modelLoadStageChanged)
    Q_PROPERTY(bool modelLoadFailed READ modelLoadFailed NOTIFY modelLoadFailedChanged)
    Q_PROPERTY(
        QString modelLoadFailureMessage READ modelLoadFailureMessage NOTIFY modelLoadFailureMessageChanged)
    Q_PROPERTY(std::vector<sorabeni::TranscriptLine> transcriptLines READ transcriptLines NOTIFY
                   transcriptLinesChanged)
    Q_PROPERTY(sorabeni::Language selectedLanguage READ selectedLanguage WRITE setSelectedLanguage NOTIFY
                   selectedLanguageChanged)
    Q_PROPERTY(
        sorabeni::DiarizationStatus diarizationStatus READ diarizationStatus NOTIFY diarizationStatusChanged)
    Q_PROPERTY(std::set<std::string> rediarizingSessionIds READ rediarizingSessionIds NOTIFY
                   rediarizingSessionIdsChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)

public:
    // Makes the services at construction in field order (cloud client, text corrector, writer,
    // recording store, summary client, live and offline diarization); the capture manager and
    // the recognition engine wait for their first use. Nothing else happens: no handler is
    // wired, no file touched, no model loaded. The objects of `environment` must outlive it.
    AppState(AppStateServices services, AppStateEnvironment environment, QObject* parent = nullptr);
    // Waits for the local recognitions and diarizer commands already queued.
    ~AppState() override;

    [[nodiscard]] bool isCapturing() const { return isCapturing_; }
    [[nodiscard]] bool isPaused() const { return isPaused_; }
    [[nodiscard]] bool isModelLoaded() const { return isModelLoaded_; }
    [[nodiscard]] bool isLoadingModel() const { return isLoadingModel_; }
    // From 0 to 1.
    [[nodiscard]] double modelLoadProgress() const { return modelLoadProgress_; }
    [[nodiscard]] QString modelLoadStage() const { return modelLoadStage_; }
    [[nodiscard]] bool modelLoadFailed() const { return modelLoadFailed_; }
    [[nodiscard]] QString modelLoadFailureMessage() const { return modelLoadFailureMessage_; }
    // The loads that failed in a row (0 after a success), and when the last one failed: a retry
    // that fails at once with the same message must still show that it ran.
    [[nodiscard]] int64_t modelLoadFailures() const { return modelLoadFailures_; }
    [[nodiscard]] std::chrono::system_clock::time_point modelLoadFailedAt() const {
        return modelLoadFailedAt_;
    }
    // The live session's lines in the order they were added.
    [[nodiscard]] const std::vector<TranscriptLine>& transcriptLines() const { return transcriptLines_; }
    [[nodiscard]] Language selectedLanguage() const { return selectedLanguage_; }
    [[nodiscard]] DiarizationStatus diarizationStatus() const { return diarizationStatus_; }
    // Session identifiers whose offline re-diarization runs now.
    [[nodiscard]] const std::set<std::string>& rediarizingSessionIds() const {
        return rediarizingSessionIds_;
    }
    // What the status line says: the texts of the conditions that hold (SessionStatus), each a
    // catalogue text or an error's description; empty until an operation sets one.
    [[nodiscard]] QString statusMessage() const { return statusMessage_; }
    // The conditions behind statusMessage, which changes with them.
    [[nodiscard]] const SessionStatus& sessionStatus() const { return status_; }
    // Chunks taken from capture whose recognition has not ended yet: of the active session and
    // of the stopped ones still finishing.
    [[nodiscard]] int64_t pendingChunks() const;
    // Those of the stopped sessions only: what stands between the last stop and its transcript's
    // end.
    [[nodiscard]] int64_t finishingChunks() const;
    // A session is open: from its start, also while its capture starts, until its stop.
    [[nodiscard]] bool hasActiveSession() const { return activeSession_.has_value(); }
    // A stopped session waits for its pending chunks before it closes its transcript. A new
    // session may start meanwhile; the stopped one's lines still go to its own transcript.
    [[nodiscard]] bool isFinishingSession() const { return !finishingSessions_.empty(); }
    // The meeting whose lines transcriptLines holds still takes lines: it is open, or stopped
    // with chunks still recognised. Only meanwhile may live labelling give its lines their
    // speakers; once it has closed, a line without one keeps the label its file shows.
    [[nodiscard]] bool isShownMeetingOpen() const { return acceptsChunkOf(shownSession_); }
    // A finished meeting's summary is being asked for; it ends in its transcript or in the log.
    [[nodiscard]] bool isSummaryPending() const { return pendingSummaries_ > 0; }
    // The recording store holds an open session. Not observed.
    [[nodiscard]] bool recordingSessionActive() const { return recordingSessionActive_; }
    // When the current (or last) session's system audio ran. Not observed.
    [[nodiscard]] const SessionAudioTimeline& sessionAudioTimeline() const { return sessionAudioTimeline_; }

    // Each setter signals only a change.
    void setIsCapturing(bool value);
    void setIsPaused(bool value);
    void setIsModelLoaded(bool value);
    void setIsLoadingModel(bool value);
    void setModelLoadProgress(double value);
    void setModelLoadStage(const QString& value);
    void setModelLoadFailed(bool value);
    void setModelLoadFailureMessage(const QString& value);
    void setTranscriptLines(std::vector<TranscriptLine> value);
    void setSelectedLanguage(Language value);
    void setDiarizationStatus(const DiarizationStatus& value);
    void setRediarizingSessionIds(std::set<std::string> value);
    // The session's state in the status line (StatusCondition::session).
    void setStatusMessage(const QString& value);
    // Sets or (with an empty text) clears one condition of the status line.
    void setStatusCondition(StatusCondition condition, const QString& text);
    // Clears the conditions the user may close (statusClosable): the status line's close button.
    void closeStatusNews();
    void setRecordingSessionActive(bool value) { recordingSessionActive_ = value; }

    // Made on first use, then kept.
    [[nodiscard]] AudioCaptureManager& audioCapturer();
    [[nodiscard]] TranscriptionEngine& transcriptionEngine();
    [[nodiscard]] CloudTranscriptionEngine& cloudEngine() { return *cloudEngine_; }
    [[nodiscard]] TextCorrector& textCorrector() { return *textCorrector_; }
    [[nodiscard]] TranscriptWriter& transcriptWriter() { return *transcriptWriter_; }
    [[nodiscard]] RecordingStorage& recordingStorage() { return *recordingStorage_; }
    [[nodiscard]] SummaryService& summaryService() { return *summaryService_; }
    [[nodiscard]] SpeakerDiarizationService& speakerDiarizationService() {
        return *speakerDiarizationService_;
    }
    [[nodiscard]] OfflineDiarizationService& offlineDiarizationService() {
        return *offlineDiarizationService_;
    }

    [[nodiscard]] TranscriberSettings& settings() { return environment_.settings; }
    [[nodiscard]] AuthManager& authManager() { return environment_.authManager; }
    [[nodiscard]] EventBus& eventBus() { return environment_.eventBus; }

    // Session control. All run on the main thread. Start and resume need a loaded model; their
    // capture start runs in the background, and `finished` (may be empty) runs on the main
    // thread once it has succeeded or failed (or at once when nothing was started). A start or
    // resume while an earlier one's capture is still starting does nothing. A failed capture
    // start leaves isCapturing and isPaused as they were. Pause never waits for background work.
    // Stop ends capture and the recording at once; the chunks already taken are still recognised
    // and written to the stopped session's transcript (the status line counts them down), also
    // while a session started meanwhile captures, and then that transcript gets `contextNotes`
    // unchanged and is closed: at once when none is pending.
    void startCapture(std::function<void()> finished = {});
    void resumeCapture(std::function<void()> finished = {});
    void pauseCapture();
    void stopCapture(const std::vector<ContextEntry>& contextNotes);

    // Quitting at once: the stopped sessions' chunks still waiting are not recognised, and the
    // recognitions (on the device and in the cloud) and corrections under way are cancelled.
    // Each such session's transcript gets a line for each track saying which stretch of it was
    // left, up to the end of what was recorded (its file is made for it when it has none), and
    // its recording folder a record of the stretches (UntranscribedAudio), from which a later
    // start transcribes them; then it closes as after a stop, without a summary. From then on the
    // program ends: a meeting stopped afterwards is left the same way, nothing is recognised any
    // more, the summaries under way are called off and none is asked for, and no offline
    // relabelling starts.
    void finishSessionsNow();
    // The program ends, whichever way it was asked to: nothing of the finished recordings runs on
    // unseen. The offline relabellings under way stop at their next checkpoint and those queued
    // do not start, their PendingRelabel records left for the next start; the finished
    // recordings still converting are left to the next start, as a kill leaves them, and so is the
    // start-up's naming of what a kill left untranscribed.
    void leaveRecordingWorkToNextStart();
    // The program ends, whichever way it was asked to: the transcription of untranscribed audio
    // from the recordings (transcribeUntranscribedAudio) stops. Its chunk under way is cancelled,
    // a result that comes back starts nothing, and no further chunk or folder is taken up. The
    // lines of the folder's chunks recognised so far go into its transcript in their places, in
    // the background (main's finishBackgroundTasks waits for that one rewrite), and its record
    // then names only the rest, for the next start; with none recognised, and for every other
    // folder, record and transcript stay as they are. Quitting now (finishSessionsNow) stops it
    // too.
    void leaveUntranscribedAudioToNextStart();

    // Finishes, in the background, the recordings that a crash or a kill left unfinished, so
    // that the player opens them; the history is told when any was finished. Then every session
    // that a kill, a crash or a quit at once cut short (its folder still holds the
    // TranscribedAudio record kept while it ran) gets, for each track, a line naming the
    // stretch from where its transcript ends to the end of the track, with the record
    // (UntranscribedAudio) from which transcribeUntranscribedAudio transcribes it; one that had no
    // transcript yet gets one, naming its whole recording so. Finished sessions whose offline
    // relabelling did not end (a PendingRelabel record is in their folder) are relabelled again, as
    // the recovered ones are. Called once at start-up.
    void recoverUnfinishedRecordings();

    // Transcribes the stretches of recordings that a quit or a kill left untranscribed
    // (UntranscribedAudio records), one folder after another and one chunk at a time on the
    // recognition queue, so that a meeting's chunks wait for one chunk at most; the status line
    // counts them down. Each stretch is read from its own track (both, for a stretch of an
    // earlier version). A folder's lines take the place of the lines that named its stretches,
    // in time order where those lines stood together; then its record goes, the history is told,
    // and the session is relabelled offline as a finished one is. Waits for a loaded model: runs
    // when a load succeeds, and again when asked while it runs; leaves a folder whose naming the
    // start-up has not done yet.
    void transcribeUntranscribedAudio();

    // Model loading. Returns at once; the load runs in the background and reports into the
    // model-load fields. A request made while a load runs is remembered (once) and runs after
    // it, when the model the settings name is no longer the one that load was for. A model
    // already loaded stays in use until the new one has loaded; when that load fails, it stays
    // for good, the settings name it again (a choice becomes the saved one only once it has
    // loaded), and the status line says, as a failure, why the chosen one is not in use. When
    // no model is in use and the chosen one fails, another model whose complete copy is on disk
    // is loaded in its place (the default model first), the status line saying which and why;
    // once it runs, the settings name it, so the next start loads it. Only when there is none (or
    // it fails too) does the chosen one's failure stop the start. The word on a choice not in use
    // lasts until a meeting starts, the user closes it (closeStatusNews) or the next load. A load
    // that put another model in place of the one in use says for a few seconds which model is
    // now in use (StatusCondition::modelInUse). Nothing is loaded once stopPreloads ran.
    void loadModel();
    // One progress report of the running load; callable from any thread. Reports are applied on
    // the main thread in the order they were made.
    void reportModelLoadProgress(const std::string& stage, double progress);
    // The model folder (the setting's raw value) of the running load, or of the last one.
    [[nodiscard]] const std::string& modelLoadTarget() const { return modelLoadTarget_; }
    // The model folder in use: the last load that succeeded; empty before.
    [[nodiscard]] const std::string& loadedModelFolder() const { return loadedModelFolder_; }

    // Loads the live diarizer's models ahead of a session while the setting is on: the status
    // goes to `loading`, then `ready` or `failed`. Off sets `off`; an already ready status stays.
    void preloadSpeakerDiarization();
    // Prepares the offline diarizer's models in a detached task, whatever the relabelling
    // setting, so that they are usually ready when a meeting ends. A failed load is logged; the
    // first relabelling that needs them tries again.
    void preloadOfflineDiarization();
    // The program ends: the model load and the preloads under way stop (a download too), so do
    // the live diarizer's model loads at a session's start and the preload after its end, and
    // none starts any more. Every quit calls it, so that none waits for them.
    void stopPreloads();

    // The live speaker labelling of a new session: `off` while the setting is off; otherwise the
    // service starts in the background and the status follows it.
    void startSpeakerLabelSession();

    // The summary text of `lines`: one "[HH:mm:ss] (<shown label>) <text>" line each, joined
    // with line feeds.
    [[nodiscard]] static std::string summaryText(const std::vector<TranscriptLine>& lines);
    // The first sentence of `text`, trimmed, cut to at most `limit` characters (user-perceived)
    // with a trailing "…" when longer. Leading sentence ends are skipped; a text of sentence ends
    // only is kept whole.
    [[nodiscard]] static std::string makeShortSummary(std::string_view text, int64_t limit);
    // A recognised text that is dropped: exactly one of the known spurious phrases of silence.
    [[nodiscard]] static bool isKnownHallucination(std::string_view text);

    // Gives the speaker the user saw as `currentLabel` the name `newName` (trimmed of white
    // space and line breaks) on the lines of `scope`. Changes nothing for an empty or unchanged
    // name, for a name holding ")" or a line break (either would break the transcript's line
    // format), for an unknown line, or for a line that no longer shows `currentLabel`.
    // `allWithSameLabel` also renames the label in the live diarization service, so later lines
    // of that speaker get the name. The changed lines are rewritten in the background in the
    // transcript the lines belong to: the writer's open file, or after a stop the finished
    // session's file, whose lines stay on screen.
    void renameSpeaker(const std::string& currentLabel, const std::string& newName, const RenameScope& scope);

Q_SIGNALS:
    void isCapturingChanged();
    void isPausedChanged();
    void isModelLoadedChanged();
    void isLoadingModelChanged();
    // A model load ended (it succeeded, or failed and nothing is loaded in its place), and no
    // other load follows it: the model-load fields, loadedModelFolder and the status line's
    // model condition say how it went.
    void modelLoadSettled();
    void modelLoadProgressChanged();
    void modelLoadStageChanged();
    void modelLoadFailedChanged();
    void modelLoadFailureMessageChanged();
    void modelLoadFailuresChanged();
    void transcriptLinesChanged();
    void selectedLanguageChanged();
    void diarizationStatusChanged();
    void rediarizingSessionIdsChanged();
    void statusMessageChanged();
    // pendingChunks() or finishingChunks() changed.
    void pendingChunksChanged();
    void summaryPendingChanged();
    void isShownMeetingOpenChanged();
    // A finished meeting's recording folder holds its converted tracks (those that could be) and
    // its meta: the history links the meeting's transcript to it from now on.
    void recordingSaved();

private:
    // One captured chunk, tagged with the session it was cut in.
    struct Chunk {
        std::vector<float> samples;
        AudioSource source = AudioSource::mic;
        std::chrono::system_clock::time_point timestamp;
        uint64_t session = 0;
        // Its number among the source's chunks in the session's TranscriptCoverage; -1 without one.
        int64_t number = -1;
    };
    using ChunkPointer = std::shared_ptr<const Chunk>;

    // Where a session's recording ends: the store's finish and the session's transcript end each
    // report here, and whichever comes last decides what is kept (a recording whose session wrote
    // nothing is removed). Shared by the store's completion and the main thread.
    struct RecordingEnd {
        std::mutex mutex; // guards result and wroteLines
        std::optional<RecordingStorage::FinishResult> result;
        std::optional<bool> wroteLines;
        RecordingFinishedContext context;
        QPointer<AppState> appState;
    };

    // A stopped session whose chunks taken before the stop are still recognised.
    struct FinishingSession {
        uint64_t number = 0;
        std::vector<ChunkPointer> pending;
        std::vector<ContextEntry> contextNotes;
        TranscriptWriter::SessionFile file;
        std::optional<std::filesystem::path> filePath;
        std::optional<std::chrono::system_clock::time_point> startedAt;
        // Its pauses that ended, in seconds from its start.
        std::vector<RecordingPause> pauses;
        // Its lines, once a later session's are the ones shown (until then transcriptLines_).
        std::vector<TranscriptLine> lines;
        std::shared_ptr<RecordingEnd> recording; // null without a recording
        // What its transcript holds of its tracks; null without a recording.
        std::shared_ptr<TranscriptCoverage> coverage;
        // When its capture stopped.
        std::chrono::system_clock::time_point stoppedAt{};
        // A quit at once left its waiting chunks to the recording: its coverage stays for the
        // next start, which names what no line holds.
        bool leftToRecording = false;
    };

    // The recording folders (session identifiers) of this program's sessions, which the naming
    // at start-up of what a kill left leaves alone. Shared with that task.
    struct OwnRecordings {
        std::mutex mutex;
        std::set<std::string> ids; // guarded by mutex
    };

    // Puts the transcript's and the recording's write failures (and the saving of the
    // transcript's waiting lines, and the renames its rewrites keep) into statusMessage.
    void watchWriteFailures();

    // Session control (AppStateSession.cpp).
    // The meeting's wall clock (AppStateServices::clock).
    [[nodiscard]] std::chrono::system_clock::time_point now() const;
    void startRecordingSession(std::chrono::system_clock::time_point startedAt);
    // Tells the recording the pauses so far, the one under way included, so that a session cut
    // short is recovered with them.
    void notePausesToRecording();
    // Queues the finish of the open recording, if any, with the writer's session as its context;
    // call it before the writer's session ends. Null without an open recording.
    [[nodiscard]] std::shared_ptr<RecordingEnd> finishRecordingSession();
    // The session of `end` (may be null) has closed its transcript. One that wrote nothing
    // (`wroteLines` false: no line and no context note) has no transcript to list it by, so its
    // recording's folder is removed.
    static void endRecording(const std::shared_ptr<RecordingEnd>& end, bool wroteLines);
    void startAudioCapture(std::function<void()> finished);
    // From a start or resume until its capture started or failed, or a pause or stop ran.
    [[nodiscard]] bool isStartingCapture() const { return startingCaptureRun_ == captureRun_; }
    // `startedAt`: the moment the capture began to hand out audio, read on the capture queue, where
    // the tracks' audio after a pause begins.
    void applyCaptureStarted(uint64_t captureRun, std::chrono::system_clock::time_point startedAt);
    // Capture run `captureRun` ended on its own with `error`.
    void captureEnded(uint64_t captureRun, const std::exception_ptr& error);
    // The handler of capture run `captureRun` for a source that went away or came back: on the
    // capture thread the recording and the live diarizer leave the time it was gone, then the
    // status line follows on the main thread (captureSourceChanged).
    [[nodiscard]] AudioCaptureManager::SourceHandler makeSourceHandler(uint64_t captureRun);
    void captureSourceChanged(uint64_t captureRun, const AudioCaptureManager::SourceChange& change);
    void noteSystemAudioArrived(uint64_t session, std::chrono::system_clock::time_point arrivedAt);
    static void recordingFinished(const RecordingStorage::FinishResult& result,
                                  const RecordingFinishedContext& context, QPointer<AppState> appState);
    // Starts the offline relabelling of a finished session in a detached task, when the setting
    // is on, and also when it is off for the lines transcribed from its recording, while speaker
    // labels are on; the session is in rediarizingSessionIds until the run ends. Once the program
    // ends, only its PendingRelabel record is written, for the next start.
    void scheduleOfflineRediarization(const RecordingFinishedContext& context,
                                      const std::filesystem::path& systemAudio);
    using TranscriptRewrite = decltype(AppStateServices::rewriteTranscript);
    // The run of that task: diarizes `systemAudio`, labels the transcript from the segments as
    // `relabelling` says, tells the history, and takes the session out of rediarizingSessionIds
    // (on the main thread, while `appState` exists). A failure or no segments leaves the
    // transcript as it is. From its start until the transcript has its labels, the recording
    // folder holds a PendingRelabel record, so that a relabelling cut short is made again at the
    // next start; so is one that `stop` ends (the program ends), which writes nothing to the
    // transcript.
    static void runOfflineRediarization(const QPointer<AppState>& appState,
                                        OfflineDiarizationService& service, const TranscriptRewrite& rewrite,
                                        const QPointer<EventBus>& bus,
                                        const RecordingFinishedContext& context,
                                        const std::filesystem::path& systemAudio,
                                        OfflineRelabelling relabelling, const std::stop_token& stop);
    // Writes the PendingRelabel record of a relabelling the program's end leaves to the next start.
    static void keepRelabelForNextStart(const std::filesystem::path& sessionFolder,
                                        const RecordingFinishedContext& context);
    // Labels the transcript at `transcriptPath` from `segments` (times on the transcript's clock)
    // as `relabelling` says, through `rewrite`; the file is written only when a line changed.
    static TranscriptFileQueues::RewriteOutcome applyOfflineSegmentsToTranscript(
        const TranscriptRewrite& rewrite, const std::filesystem::path& transcriptPath,
        const TranscriptClock& clock, const std::string& defaultLabel,
        const std::vector<DiarizationSegment>& segments, OfflineRelabelling relabelling);
    void removeRediarizingSession(const std::string& sessionId);
    // Stops the capture, or with `pausing` pauses it (its streams stay open for the resume), behind
    // any start queued; returns the moment it stopped handing out audio, read on the capture
    // queue, where the tracks' audio before a pause ends.
    std::chrono::system_clock::time_point stopAudioCapture(bool pausing = false);
    // Runs `work` on `queue`, then `done` or `failed` on the main thread while this still exists.
    void runOnQueue(platform::system::SerialQueue& queue, std::function<void()> work,
                    std::function<void()> done, std::function<void(std::exception_ptr)> failed);

    // What the raw handler of a capture run feeds: never AppState itself, which it may outlive.
    struct RawAudioTargets {
        std::shared_ptr<RecordingStorage> storage;
        std::shared_ptr<SpeakerDiarizationService> diarization;
        QPointer<AppState> appState; // told, on the main thread, when system audio first arrives
        uint64_t session = 0;
        std::shared_ptr<std::atomic<bool>> systemAudioSeen;
        std::function<std::chrono::system_clock::time_point()> clock; // AppStateServices::clock
    };

    // Chunk handling (AppStateChunks.cpp).
    [[nodiscard]] AudioCaptureManager::ChunkHandler makeChunkHandler(uint64_t session);
    [[nodiscard]] AudioCaptureManager::RawHandler makeRawHandler(uint64_t session);
    // The chunk handler, on the capture thread: hands the chunk of `session` (numbered `number`
    // in its coverage) to processAudio on the main thread while `target` exists, and returns at
    // once.
    static void handleChunk(const QPointer<AppState>& target, uint64_t session, std::vector<float> samples,
                            AudioSource source, std::chrono::system_clock::time_point timestamp,
                            int64_t number);
    // The raw handler, on the capture thread, for every resampled block: the recording, and for
    // system audio the live diarizer. Returns at once.
    static void handleRawAudio(const RawAudioTargets& targets, const std::vector<float>& samples,
                               AudioSource source);
    [[nodiscard]] bool acceptsChunkOf(uint64_t session) const;
    // The stopped session `session` while it finishes; null otherwise.
    [[nodiscard]] FinishingSession* finishingSession(uint64_t session);
    void processAudio(const ChunkPointer& chunk);
    void recognizeLocally(const ChunkPointer& chunk, bool correct);
    void recognized(const ChunkPointer& chunk, std::optional<std::string> text, bool correct);
    void appendLine(const ChunkPointer& chunk, std::string text);
    // The recognition of `chunk` failed (`reason`): its seconds are named as untranscribed, for the
    // next start to transcribe from the recording, rather than taken for silence.
    void recognitionFailed(const ChunkPointer& chunk, const std::string& reason);
    // A session's transcript and recording, where the lines naming its untranscribed stretches go.
    struct NamingTarget {
        uint64_t session = 0;
        TranscriptWriter::SessionFile file{};
        std::optional<std::filesystem::path> filePath{};
        std::chrono::system_clock::time_point startedAt{};
        std::vector<RecordingPause> pauses{};           // those that ended
        std::shared_ptr<TranscriptCoverage> coverage{}; // null without a recording
        std::optional<std::filesystem::path> folder{};  // the recording's; none without one
        // The second of the tracks at `at`, and the time of a second of the tracks.
        [[nodiscard]] double trackSeconds(std::chrono::system_clock::time_point at) const;
        [[nodiscard]] std::chrono::system_clock::time_point sessionTime(double trackSecond) const;
    };
    // The target of the open or finishing session `session`.
    [[nodiscard]] NamingTarget namingTarget(uint64_t session);
    // Names `span` of the track of `source` in the session's transcript (the line reads it in
    // whole seconds around it), a line shown among its lines, and with a recording in its
    // UntranscribedAudio record (its exact seconds) as the line goes to the disk; its coverage then
    // holds `chunks`. Without a recording the line only says what was lost.
    void nameStretch(const NamingTarget& target, AudioSource source, TrackSpan span,
                     std::vector<TranscriptCoverage::Chunk> chunks);
    // A chunk of an open session was taken / has ended its way: with a line queued already
    // (`withLine`), or none.
    void chunkTaken(const ChunkPointer& chunk);
    void chunkEnded(const ChunkPointer& chunk, bool withLine = false);
    // Tells the coverage of the chunk's session that the chunk has ended its way, and returns
    // what moves it on as the chunk's line (or, for a chunk of no line, the writes queued before)
    // reaches the disk; empty when the session has no coverage.
    [[nodiscard]] TranscriptWriter::SaveMark coverageMark(const ChunkPointer& chunk);
    // The recognition condition of the status line from the pending chunks.
    void showRecognitionProgress();
    // Ends the live diarizer's session, after the diarizer commands queued before.
    void stopLiveDiarizer();
    // Closes the transcript of the stopped session `session`, whose chunks have all ended (or
    // are left), and asks for its summary when `summarise`.
    void closeFinishingSession(uint64_t session, bool summarise = true);

    // Untranscribed audio (AppStateUntranscribed.cpp).
    // One session folder's untranscribed stretches being transcribed from its recording.
    struct UntranscribedJob {
        // What became of a chunk: a failed one and one the program's end left are named again.
        enum class Outcome { waiting, recognised, failed, left };
        std::filesystem::path folder;
        UntranscribedAudio audio;
        // The stretches' chunks of their tracks in time order, with the stretch of each and the
        // seconds of its track it holds.
        std::vector<ChunkPointer> chunks;
        std::vector<std::size_t> stretchOf;
        std::vector<TrackSpan> spanOf;
        std::vector<Outcome> outcomes; // per chunk
        std::size_t next = 0;
        std::vector<std::vector<TranscriptLine>> lines; // per stretch
        // Its transcript is gone (the user removed it): nothing is recognised for it.
        bool transcriptRemoved = false;

        [[nodiscard]] std::size_t count(Outcome outcome) const;
        [[nodiscard]] bool namedAgain(std::size_t chunk) const {
            return outcomes[chunk] == Outcome::failed || outcomes[chunk] == Outcome::left;
        }
    };
    // What a finished job puts in its transcript and leaves in its record, and the steps of its
    // end, in the order finishUntranscribedJob takes them (AppStateUntranscribed.cpp).
    struct FillingPlan;
    [[nodiscard]] static FillingPlan planFilling(const UntranscribedJob& job);
    [[nodiscard]] static TranscriptFileQueues::RewriteOutcome
    writeFilling(const TranscriptRewrite& rewrite, const UntranscribedJob& job, const FillingPlan& plan,
                 const std::function<void(std::string_view)>& tell, std::size_t& written);
    static void recordWhatIsLeft(const UntranscribedJob& job, FillingPlan plan);
    static void logLeftAtQuit(const UntranscribedJob& job, std::optional<std::size_t> written);
    // The lines and the record that stand for the waiting chunks of `stopped`: for each track with
    // chunks waiting, the stretches of its chunks that have not ended their way and the rest of
    // the track after its last chunk, to where the track ends.
    void leaveUntranscribed(FinishingSession& stopped);
    // Names in the transcript of the finished session in `folder`, one line per stretch, and in its
    // UntranscribedAudio record what of each track no line holds: from where its TranscribedAudio
    // record says the transcript ends (the start, without one) to the end of the track, less the
    // stretches named already; then removes the TranscribedAudio record. A session without a
    // transcript gets one (at `notesFolder` when its meta names none), unless its record says that
    // lines were written (a user removed the file). Returns whether it named any. Logs failures,
    // keeping the record for a later start; so does `stop` (the program ends), which ends the
    // reading of the tracks' lengths. On a worker thread.
    static bool nameUntranscribedAudio(const std::filesystem::path& folder,
                                       const std::filesystem::path& notesFolder,
                                       const TranscriptRewrite& rewrite, const std::stop_token& stop);
    // Reads the record of `folder` and cuts its stretches from the tracks; on a worker thread, until
    // `stop` is requested (platform::system::CancellationError: the program ends). A
    // filling that a kill cut short between the transcript's rewrite and its record is settled
    // first: the stretches it filled are done (but for the parts it named again), the others
    // are filled again.
    [[nodiscard]] static UntranscribedJob readUntranscribedJob(const std::filesystem::path& folder,
                                                               const std::stop_token& stop);
    void transcribeNextUntranscribedFolder();
    void transcribeNextUntranscribedChunk();
    void untranscribedChunkRecognised(const TranscriptionEngine::Recognition& result);
    // The job's transcript was found removed before its next chunk: that and the rest are left,
    // and the job ends as one whose transcript is gone.
    void untranscribedTranscriptRemoved();
    // Puts the job's lines into its transcript and removes its record, in the background; `atQuit`
    // (the program ends before the job's last chunk), then logs what is left for the next start.
    void finishUntranscribedJob(UntranscribedJob job, bool atQuit = false);
    void showUntranscribedProgress();
    // The live speaker label of a system line cut at `timestamp` (AppStateLiveLabels.cpp).
    [[nodiscard]] std::optional<std::string>
    liveSpeakerLabel(std::chrono::system_clock::time_point timestamp,
                     const std::optional<std::string>& previousLabel);
    // The repair pass over system lines still without a label: each is asked about again, and
    // the labels found go to the live list and, through the file's write queue, to the transcript.
    void relabelPendingSystemLines();
    // The labels of that pass into the file at `path`, whose lines still show `defaultLabel`: one
    // rewrite per run of lines given the same label (label, its lines), in order, each on the
    // file's write queue behind the appends of those lines.
    void rewriteLiveLabelsInFile(const std::filesystem::path& path, const std::string& defaultLabel,
                                 std::vector<std::pair<std::string, std::vector<RenamedLine>>> runs);

    // Model loading (AppStateModel.cpp).
    void startModelLoad(const std::string& folder);
    void applyModelLoadSuccess(const std::string& folder);
    void applyModelLoadFailure(const std::string& folder, const std::string& message);
    void runPendingModelReload(const std::string& loadedFolder);
    // Another model than `folder` whose complete copy is on disk: the default model first, then
    // the others from the fastest.
    [[nodiscard]] std::optional<std::string> completeModelCopyOtherThan(const std::string& folder);
    // Says in the status line, for kModelInUseShown, that `folder` is now in use.
    void showModelInUse(const std::string& folder);

    // Summary (AppStateSummary.cpp).
    void requestSummary(const std::optional<std::filesystem::path>& path,
                        const std::vector<TranscriptLine>& lines);

    AppStateServices services_;
    AppStateEnvironment environment_;

    bool isCapturing_ = false;
    bool isPaused_ = false;
    bool isModelLoaded_ = false;
    bool isLoadingModel_ = false;
    double modelLoadProgress_ = 0;
    QString modelLoadStage_;
    bool modelLoadFailed_ = false;
    QString modelLoadFailureMessage_;
    int64_t modelLoadFailures_ = 0;
    std::chrono::system_clock::time_point modelLoadFailedAt_;
    std::vector<TranscriptLine> transcriptLines_;
    Language selectedLanguage_ = Language::japanese;
    DiarizationStatus diarizationStatus_;
    std::set<std::string> rediarizingSessionIds_;
    QString statusMessage_;
    SessionStatus status_;
    // The active session's chunks taken and not ended yet.
    std::vector<ChunkPointer> pendingChunks_;
    // Stopped sessions whose chunks are still recognised, oldest first.
    std::vector<FinishingSession> finishingSessions_;
    // The session whose lines transcriptLines_ holds (0: none yet); it stays after its stop.
    uint64_t shownSession_ = 0;
    // The pauses of the session being recorded, in seconds from its start; the last one's end is
    // negative while it lasts.
    std::vector<RecordingPause> recordingPauses_;

    // Shared with the background work that uses them, which may outlive a step of the session.
    std::shared_ptr<AudioCaptureManager> audioCapturer_;
    // What the active session's transcript holds of its recording; null without a recording.
    std::shared_ptr<TranscriptCoverage> activeCoverage_;
    std::shared_ptr<OwnRecordings> ownRecordings_ = std::make_shared<OwnRecordings>();
    std::shared_ptr<TranscriptionEngine> transcriptionEngine_;
    std::shared_ptr<CloudTranscriptionEngine> cloudEngine_;
    std::shared_ptr<TextCorrector> textCorrector_;
    std::unique_ptr<TranscriptWriter> transcriptWriter_;
    std::shared_ptr<RecordingStorage> recordingStorage_;
    std::shared_ptr<SummaryService> summaryService_;
    std::shared_ptr<SpeakerDiarizationService> speakerDiarizationService_;
    std::shared_ptr<OfflineDiarizationService> offlineDiarizationService_;
    bool recordingSessionActive_ = false;

    // The number of the latest session; its chunks are accepted while it is active (from its
    // start to its stop) or finishing, so a chunk recognised late never lands in a later session.
    uint64_t sessionNumber_ = 0;
    std::optional<uint64_t> activeSession_;
    // The active session's transcript file.
    TranscriptWriter::SessionFile activeFile_;
    // Counts capture starts, pauses and stops: a capture start that completes after a later
    // pause or stop changes no state.
    uint64_t captureRun_ = 0;
    // The capture run of the latest start or resume until it started or failed; a pause or stop
    // counts a new run, which ends the start too.
    std::optional<uint64_t> startingCaptureRun_;
    // The end of the capture run being started, reported before its start returned.
    std::exception_ptr endedWhileStarting_;
    SessionAudioTimeline sessionAudioTimeline_;
    // The transcript of the session that stop finished, while its lines are the ones shown.
    std::optional<std::filesystem::path> finishedTranscriptPath_;
    // Stops every recognition (local or in the cloud) and correction, queued or running, once
    // finishSessionsNow runs: for good.
    std::stop_source recognitionStop_;
    // finishSessionsNow ran: the program ends.
    bool quittingNow_ = false;
    int pendingSummaries_ = 0; // requests under way; main thread
    // Stops the summaries under way (finishSessionsNow).
    std::stop_source summaryStop_;
    // Stops the offline relabellings under way and queued, and the naming at start-up of what a
    // kill left (leaveRecordingWorkToNextStart).
    std::stop_source relabelStop_;
    // The transcription of untranscribed audio: whether it runs, whether it was asked for again
    // meanwhile, the folders still to do and the folder being done.
    bool transcribingUntranscribed_ = false;
    bool untranscribedAskedAgain_ = false;
    std::vector<std::filesystem::path> untranscribedFolders_;
    std::optional<UntranscribedJob> untranscribedJob_;
    // Stops that transcription for good (leaveUntranscribedAudioToNextStart, and quitting now).
    std::stop_source untranscribedStop_;

    // Another load was asked for while one ran.
    bool modelReloadPending_ = false;
    // The model folder of the last load that succeeded: the engine keeps it when a later load fails.
    std::string loadedModelFolder_;
    std::string modelLoadTarget_;
    // While another model loads in place of the chosen one that failed: which and why.
    struct ModelStandIn {
        std::string failedFolder;
        std::string message;
    };
    std::optional<ModelStandIn> modelStandIn_;
    // Ends the word that a new model is in use (StatusCondition::modelInUse); made at its first
    // use, a child named "modelInUseTimer".
    QTimer* modelInUseTimer_ = nullptr;
    // Stops the model load, the preloads and the live diarizer's loads (stopPreloads).
    std::stop_source preloadStop_;

    // Local recognitions are handed to the engine one after another from this queue, so they
    // reach it in chunk order. Capture starts and stops run in order on the capture queue, so a
    // pause right after a start never leaves capture running. The live diarizer's start and stop
    // run in order on theirs, so a stop that ends one session never ends the next one. Declared
    // last: they drain before the services go.
    platform::system::SerialQueue recognitionQueue_{"com.sorabeni.app.local-recognition"};
    platform::system::SerialQueue captureQueue_{"com.sorabeni.app.capture-control"};
    platform::system::SerialQueue diarizationQueue_{"com.sorabeni.app.live-diarization"};
};

} // namespace sorabeni
