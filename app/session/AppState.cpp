/*
 * Builds the session object from its service factories and publishes its observable fields to the
 * windows. The setters pass through one helper that compares, stores and then signals, so bindings
 * stay quiet when a value is set again. Write trouble takes a longer path: a handler called on a
 * writer's queue posts to the main thread, which updates the status conditions, and the joined
 * text of these becomes the status message. The capture manager and the recognition engine are
 * made at their first request.
 */
#include "app/session/AppState.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/MainThread.hpp"
#include "app/session/AppStateSupport.hpp"

#include <QPointer>

#include <cassert>
#include <cstddef>
#include <string>
#include <utility>

namespace sorabeni {

namespace {

// T is deduced from both the field and the value, so the two must have exactly the same type. The
// value comes in by copy or move, which lets the container setters hand over their argument
// without copying it.
template <typename T, typename Signal>
void assign(AppState* state, T& field, T value, Signal changed) {
    if (field == value) return;
    field = std::move(value);
    // Emitted after the store, so a slot that reads the getter sees the new value, and one that
    // sets the same value again stops at the comparison.
    Q_EMIT(state->*changed)();
}

} // namespace

// services_ is declared first and so initialised first; the factories must be called on it, since
// the parameter `services` has already been moved from.
AppState::AppState(AppStateServices services, AppStateEnvironment environment, QObject* parent)
    : QObject(parent), services_(std::move(services)), environment_(environment),
      cloudEngine_(services_.makeCloudEngine()), textCorrector_(services_.makeTextCorrector()),
      transcriptWriter_(services_.makeTranscriptWriter()),
      recordingStorage_(services_.makeRecordingStorage()), summaryService_(services_.makeSummaryService()),
      speakerDiarizationService_(services_.makeSpeakerDiarizationService()),
      offlineDiarizationService_(services_.makeOfflineDiarizationService()) {
    // Needs the writer and the recording store, so it runs once the initialisers have made them.
    watchWriteFailures();
}

void AppState::watchWriteFailures() {
    // The handlers run on the writers' queues; the state changes on the main thread.
    // A null id clears the condition.
    const auto show = [target = QPointer<AppState>(this)](StatusCondition condition, const char* id) {
        // `id` travels as a bare pointer and is read later, so it must be a string literal. The
        // QPointer is tested inside the posted function because the object may go between the post
        // and its run.
        postToMainThread(QCoreApplication::instance(), [target, condition, id] {
            if (target) target->setStatusCondition(condition, id != nullptr ? qtTrId(id) : QString());
        });
    };
    transcriptWriter_->setWriteStatusHandler([target = QPointer<AppState>(this)](int64_t waitingLines) {
        // The count shrinks to a flag: 3 waiting lines set the failure and clear the saved news, 0
        // does the reverse.
        postToMainThread(QCoreApplication::instance(), [target, waiting = waitingLines > 0] {
            if (!target) return;
            // A failure while lines wait, news once they are saved.
            target->setStatusCondition(StatusCondition::transcriptWrite,
                                       waiting ? qtTrId("status.transcriptLinesWaiting") : QString());
            target->setStatusCondition(StatusCondition::transcriptSaved,
                                       waiting ? QString() : qtTrId("status.transcriptLinesSaved"));
        });
    });
    recordingStorage_->setWriteFailureHandler([show](bool failing) {
        show(StatusCondition::recordingWrite, failing ? "status.recordingWriteFailed" : nullptr);
    });
    // This service is optional; when it is unset, no handler is installed for kept renames.
    if (services_.watchKeptTranscriptRewrites) {
        services_.watchKeptTranscriptRewrites([target = QPointer<AppState>(this)](int64_t keptChanges) {
            postToMainThread(QCoreApplication::instance(), [target, keptChanges] {
                if (target)
                    target->setStatusCondition(StatusCondition::renameWrite,
                                               keptChanges > 0 ? qtTrId("status.transcriptRenameWaiting")
                                                               : QString());
            });
        });
    }
}

AppState::~AppState() = default;

void AppState::setIsCapturing(bool value) {
    assign(this, isCapturing_, value, &AppState::isCapturingChanged);
}
void AppState::setIsPaused(bool value) {
    assign(this, isPaused_, value, &AppState::isPausedChanged);
}
void AppState::setIsModelLoaded(bool value) {
    assign(this, isModelLoaded_, value, &AppState::isModelLoadedChanged);
}
void AppState::setIsLoadingModel(bool value) {
    assign(this, isLoadingModel_, value, &AppState::isLoadingModelChanged);
}
void AppState::setModelLoadProgress(double value) {
    assign(this, modelLoadProgress_, value, &AppState::modelLoadProgressChanged);
}
void AppState::setModelLoadStage(const QString& value) {
    assign(this, modelLoadStage_, value, &AppState::modelLoadStageChanged);
}
void AppState::setModelLoadFailed(bool value) {
    assign(this, modelLoadFailed_, value, &AppState::modelLoadFailedChanged);
}
void AppState::setModelLoadFailureMessage(const QString& value) {
    assign(this, modelLoadFailureMessage_, value, &AppState::modelLoadFailureMessageChanged);
}
void AppState::setTranscriptLines(std::vector<TranscriptLine> value) {
    assign(this, transcriptLines_, std::move(value), &AppState::transcriptLinesChanged);
}
void AppState::setSelectedLanguage(Language value) {
    assign(this, selectedLanguage_, value, &AppState::selectedLanguageChanged);
}
void AppState::setDiarizationStatus(const DiarizationStatus& value) {
    assign(this, diarizationStatus_, value, &AppState::diarizationStatusChanged);
}
void AppState::setRediarizingSessionIds(std::set<std::string> value) {
    assign(this, rediarizingSessionIds_, std::move(value), &AppState::rediarizingSessionIdsChanged);
}
// An empty value clears both conditions. Each of the two steps can signal, so an observer may
// briefly see the text without the capture failure and without the new state.
void AppState::setStatusMessage(const QString& value) {
    // The session's next state replaces a capture failure.
    setStatusCondition(StatusCondition::capture, {});
    setStatusCondition(StatusCondition::session, value);
}
// statusMessage_ is a stored copy of the text of status_, so a change to status_ has to be
// followed by this assign or the property falls behind.
void AppState::setStatusCondition(StatusCondition condition, const QString& text) {
    status_.set(condition, text);
    assign(this, statusMessage_, status_.text(), &AppState::statusMessageChanged);
}
// Conditions that are not closable stay, so the message may still hold text afterwards.
void AppState::closeStatusNews() {
    status_.clearClosable();
    assign(this, statusMessage_, status_.text(), &AppState::statusMessageChanged);
}

// The check and the creation take no lock and rely on the main-thread rule. The factory must
// return an object, as it is dereferenced at once.
AudioCaptureManager& AppState::audioCapturer() {
    if (!audioCapturer_) audioCapturer_ = services_.makeAudioCapturer();
    assert(audioCapturer_);
    return *audioCapturer_;
}

TranscriptionEngine& AppState::transcriptionEngine() {
    if (!transcriptionEngine_) transcriptionEngine_ = services_.makeTranscriptionEngine();
    assert(transcriptionEngine_);
    return *transcriptionEngine_;
}

} // namespace sorabeni
