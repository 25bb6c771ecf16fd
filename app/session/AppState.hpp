#pragma once

// The one session object: every piece of session state the windows observe, and the services of
// a recording session. It belongs to the main thread: fields are read and written there only,
// and background work comes back to it before it changes anything. The session operations live
// in their own source files, one per concern.

#include "app/core/SessionTypes.hpp"
#include "app/session/EventBus.hpp"
#include "app/session/SessionServices.hpp"
#include "app/settings/TranscriberSettings.hpp"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sorabeni {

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
    // wired, no file touched, no model loaded. `settings` and `eventBus` must outlive this.
    AppState(AppStateServices services, TranscriberSettings& settings, EventBus& eventBus,
             QObject* parent = nullptr);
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
    // The live session's lines in the order they were added.
    [[nodiscard]] const std::vector<TranscriptLine>& transcriptLines() const { return transcriptLines_; }
    [[nodiscard]] Language selectedLanguage() const { return selectedLanguage_; }
    [[nodiscard]] DiarizationStatus diarizationStatus() const { return diarizationStatus_; }
    // Session identifiers whose offline re-diarization runs now.
    [[nodiscard]] const std::set<std::string>& rediarizingSessionIds() const {
        return rediarizingSessionIds_;
    }
    // The latest status, a catalogue text; empty until an operation sets one.
    [[nodiscard]] QString statusMessage() const { return statusMessage_; }
    // The recording store holds an open session. Not observed.
    [[nodiscard]] bool recordingSessionActive() const { return recordingSessionActive_; }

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
    void setStatusMessage(const QString& value);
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

    [[nodiscard]] TranscriberSettings& settings() { return settings_; }
    [[nodiscard]] EventBus& eventBus() { return eventBus_; }

    // Gives the speaker the user saw as `currentLabel` the name `newName` (trimmed of white
    // space and line breaks) on the lines of `scope`. Changes nothing for an empty or unchanged
    // name, for a name holding ")" or a line break (either would break the transcript's line
    // format), for an unknown line, or for a line that no longer shows `currentLabel`.
    // `allWithSameLabel` also renames the label in the live diarization service, so later lines
    // of that speaker get the name. When the writer has a file, the changed lines are rewritten
    // there in the background.
    void renameSpeaker(const std::string& currentLabel, const std::string& newName, const RenameScope& scope);

Q_SIGNALS:
    void isCapturingChanged();
    void isPausedChanged();
    void isModelLoadedChanged();
    void isLoadingModelChanged();
    void modelLoadProgressChanged();
    void modelLoadStageChanged();
    void modelLoadFailedChanged();
    void modelLoadFailureMessageChanged();
    void transcriptLinesChanged();
    void selectedLanguageChanged();
    void diarizationStatusChanged();
    void rediarizingSessionIdsChanged();
    void statusMessageChanged();

private:
    AppStateServices services_;
    TranscriberSettings& settings_;
    EventBus& eventBus_;

    bool isCapturing_ = false;
    bool isPaused_ = false;
    bool isModelLoaded_ = false;
    bool isLoadingModel_ = false;
    double modelLoadProgress_ = 0;
    QString modelLoadStage_;
    bool modelLoadFailed_ = false;
    QString modelLoadFailureMessage_;
    std::vector<TranscriptLine> transcriptLines_;
    Language selectedLanguage_ = Language::japanese;
    DiarizationStatus diarizationStatus_;
    std::set<std::string> rediarizingSessionIds_;
    QString statusMessage_;

    std::unique_ptr<AudioCaptureManager> audioCapturer_;
    std::unique_ptr<TranscriptionEngine> transcriptionEngine_;
    std::unique_ptr<CloudTranscriptionEngine> cloudEngine_;
    std::unique_ptr<TextCorrector> textCorrector_;
    std::unique_ptr<TranscriptWriter> transcriptWriter_;
    std::unique_ptr<RecordingStorage> recordingStorage_;
    std::unique_ptr<SummaryService> summaryService_;
    std::unique_ptr<SpeakerDiarizationService> speakerDiarizationService_;
    std::unique_ptr<OfflineDiarizationService> offlineDiarizationService_;
    bool recordingSessionActive_ = false;
};

} // namespace sorabeni
