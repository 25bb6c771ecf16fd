#include "app/ui/ContentView.hpp"

#include "app/core/MainThread.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/session/AppState.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QScopeGuard>

namespace sorabeni {

PermissionAlertTexts permissionAlertTexts(PermissionType type) {
    switch (type) {
    case PermissionType::screenCapture:
        return {"画面収録の許可が必要です",
                "会議のシステム音声をキャプチャするには画面収録の許可が必要です（映像は記録されません）。"
                "システム設定から「Sorabeni」を有効にしてください。"};
    case PermissionType::microphone:
        return {"マイクへのアクセスが必要です",
                "会議の音声を文字起こしするにはマイクの許可が必要です。システム設定から「Sorabeni」の"
                "マイクアクセスを有効にしてください。"};
    }
    return {"", ""};
}

ContentView::ContentView(AppState& appState, EventBus& eventBus, TranscriberSettings& settings,
                         TranscriptFileQueues& queues, Analytics& analytics,
                         ContentViewModelServices services, QObject* parent)
    : QObject(parent), appState_(appState), eventBus_(eventBus), settings_(settings),
      launcher_(services.launcher ? services.launcher : std::make_shared<SystemDesktopLauncher>()),
      history_(std::make_unique<TranscriptHistory>(settings)),
      vm_(std::make_unique<ContentViewModel>(queues, analytics, std::move(services))),
      liveLines_(std::make_unique<LiveTranscriptModel>(appState)),
      pane_(std::make_unique<LiveTranscriptPaneModel>(appState, *vm_)),
      toolbar_(std::make_unique<ToolbarModel>(appState, *vm_)),
      inlineLines_(std::make_unique<InlineTranscriptListModel>()),
      statusLine_(std::make_unique<StatusLineModel>(appState)) {
    historyList_ = std::make_unique<HistoryListModel>(*history_, *vm_, appState, settings, *launcher_);
    search_ = std::make_unique<SearchOverlayModel>(*this, *history_, *vm_, *historyList_);
    account_ = std::make_unique<AccountSectionModel>(appState.authManager());
    connect(&eventBus_, &EventBus::subject, this, &ContentView::handleAppEvent);
    // The sidebar's rows show the first lines of their files, renamed speakers included.
    connect(vm_.get(), &ContentViewModel::selectedFileRenamed, history_.get(), &TranscriptHistory::reload);
    connect(history_.get(), &TranscriptHistory::filesChanged, this,
            [this] { vm_->refreshSelectedFile(history_->files()); });
    // A meeting's tracks are converted after the end listed its transcript: listed again, it
    // links its recording, and a preview of it gets its player.
    connect(&appState_, &AppState::recordingSaved, this, [this] {
        history_->reload();
        vm_->retryPlayer();
    });
    connect(vm_.get(), &ContentViewModel::inlinePlayerChanged, this,
            [this] { inlineLines_->setPlayer(vm_->inlinePlayer()); });
    connect(vm_.get(), &ContentViewModel::inlineTranscriptLinesChanged, this,
            [this] { inlineLines_->setLines(vm_->inlineTranscriptLines()); });
    connect(&appState_, &AppState::pendingChunksChanged, this, &ContentView::quitOnceWritten);
    connect(&appState_, &AppState::summaryPendingChanged, this, &ContentView::quitOnceWritten);
    quitApplication_ = [] { QCoreApplication::quit(); };
    // An editor or file manager that does not open says nothing where the user looks: the status
    // line says it.
    launcher_->setResultHandler([view = QPointer<ContentView>(this)](const LaunchResult& result) {
        if (view && !result.succeeded())
            view->appState_.setStatusCondition(StatusCondition::launch, launchFailureText(result));
    });
}

ContentView::~ContentView() {
    launcher_->setResultHandler({});
}

QObject* ContentView::appStateObject() const {
    return &appState_;
}

QString ContentView::permissionAlertTitle() const {
    return permissionAlert_ ? qtTrId(permissionAlertTexts(*permissionAlert_).title) : QString();
}

QString ContentView::permissionAlertMessage() const {
    return permissionAlert_ ? qtTrId(permissionAlertTexts(*permissionAlert_).message) : QString();
}

void ContentView::setShowSettings(bool value) {
    if (value == showSettings_) return;
    showSettings_ = value;
    Q_EMIT showSettingsChanged();
    if (!settingsPresenter_) return;
    if (value) {
        settingsPresenter_->present();
    } else {
        settingsPresenter_->dismiss();
    }
}

void ContentView::setSettingsPresenter(SettingsPresenter* presenter) {
    if (presenter == settingsPresenter_) return;
    if (settingsPresenter_) disconnect(settingsPresenter_, nullptr, this, nullptr);
    settingsPresenter_ = presenter;
    // However the window closes (its button, Escape, the window manager), the flag follows.
    if (presenter) {
        connect(presenter, &SettingsPresenter::isPresentedChanged, this, [this] {
            if (settingsPresenter_ && !settingsPresenter_->isPresented()) setShowSettings(false);
        });
    }
    Q_EMIT settingsPresenterChanged();
}

void ContentView::setShowSearch(bool value) {
    if (value == showSearch_) return;
    showSearch_ = value;
    Q_EMIT showSearchChanged();
}

void ContentView::setPermissionAlert(std::optional<PermissionType> value) {
    if (value == permissionAlert_) return;
    permissionAlert_ = value;
    Q_EMIT permissionAlertChanged();
}

void ContentView::handleAppEvent(const AppEvent& event) {
    switch (event.kind()) {
    case AppEvent::Kind::permissionRequired:
        setPermissionAlert(event.permissionType());
        break;
    case AppEvent::Kind::openSettings:
        setShowSettings(true);
        break;
    case AppEvent::Kind::toggleCapture:
        if (appState_.isCapturing()) {
            appState_.pauseCapture();
        } else if (appState_.isPaused()) {
            postToMainThread(this, [this] { appState_.resumeCapture(); });
        } else {
            postToMainThread(this, [this] { beginNewCapture(); });
        }
        break;
    case AppEvent::Kind::openSearch:
        history_->reload();
        setShowSearch(true);
        break;
    case AppEvent::Kind::historyInvalidated:
        history_->reload();
        // Saved transcripts changed on disk: the relabelling after a meeting rewrites one, maybe
        // the previewed one.
        vm_->reloadSelectedFile();
        break;
    }
}

void ContentView::appear() {
    appState_.loadModel();
    history_->reload();
}

void ContentView::beginNewCapture() {
    // The window waits for the program's end: no meeting starts in it.
    if (quitting_) return;
    vm_->closePreview();
    vm_->setShowContextTab(false);
    appState_.startCapture();
}

void ContentView::endCapture() {
    appState_.stopCapture(vm_->contextNotes());
    vm_->discardContext();
    history_->reload();
}

bool ContentView::inMeeting() const {
    return appState_.isCapturing() || appState_.isPaused() || appState_.hasActiveSession();
}

void ContentView::finishBeforeQuit() {
    // A model download or load nobody waits for any more ends at once.
    appState_.stopPreloads();
    // Nobody would see a relabelling or a conversion go on: both are left to the next start, and
    // so is the transcription from the recordings that the start began.
    appState_.leaveRecordingWorkToNextStart();
    appState_.leaveUntranscribedAudioToNextStart();
    for (;;) {
        // A meeting whose capture is still starting is a meeting too: its notes must not be lost.
        if (inMeeting()) endCapture();
        // A program nobody sees must not go on recognising for minutes.
        if (appState_.isFinishingSession()) appState_.finishSessionsNow();
        if (!inMeeting()) return;
        // A meeting still there is one whose start or end is under way on another thread: let
        // what it posts arrive before looking again, instead of asking it to end in a busy loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    }
}

void ContentView::startButton() {
    postToMainThread(this, [this] { beginNewCapture(); });
}

void ContentView::pauseButton() {
    appState_.pauseCapture();
}

void ContentView::resumeButton() {
    postToMainThread(this, [this] { appState_.resumeCapture(); });
}

void ContentView::endButton() {
    endCapture();
}

void ContentView::newSessionButton() {
    endCapture();
    postToMainThread(this, [this] { beginNewCapture(); });
}

void ContentView::retryModelLoad() {
    appState_.setIsModelLoaded(false);
    appState_.loadModel();
}

void ContentView::renameLiveSpeaker(const QString& lineId, const QString& currentLabel,
                                    const QString& newName, int scope) {
    const auto id = platform::system::Uuid::parse(lineId.toStdString());
    if (!id) return;
    const auto applyScope = scope == 1 ? RenameApplyScope::singleLine : RenameApplyScope::allWithSameLabel;
    appState_.renameSpeaker(currentLabel.toStdString(), newName.toStdString(),
                            toRenameScope(applyScope, *id));
}

void ContentView::renameSavedSpeaker(const QString& lineId, const QString& currentLabel,
                                     const QString& newName, int scope) {
    const auto id = platform::system::Uuid::parse(lineId.toStdString());
    if (!id) return;
    vm_->renameSpeakerInFile(currentLabel.toStdString(), newName.toStdString(),
                             scope == 1 ? RenameApplyScope::singleLine : RenameApplyScope::allWithSameLabel,
                             *id, appState_);
}

void ContentView::openSelectedFileInEditor() {
    const auto& file = vm_->selectedFile();
    if (!file) return;
    // A failure of an earlier try no longer holds; one of this try comes back through the launcher.
    appState_.setStatusCondition(StatusCondition::launch, {});
    file->openInEditor(settings_, *launcher_);
}

void ContentView::requestContext() {
    // The backend answers only a signed-in user; until then the button says so.
    if (!appState_.authManager().currentUser()) return;
    vm_->requestContext(appState_.transcriptLines());
}

void ContentView::toggleSidebar() {
    animatePanelChange([this] { vm_->setShowSidebar(!vm_->showSidebar()); });
    // After the animated change, and not part of it.
    if (vm_->showSidebar()) history_->reload();
}

void ContentView::toggleContextTab() {
    animatePanelChange([this] {
        vm_->setShowContextTab(!vm_->showContextTab());
        if (vm_->showContextTab()) vm_->clearSelectedFile();
    });
}

void ContentView::closeContextTab() {
    animatePanelChange([this] { vm_->setShowContextTab(false); });
}

void ContentView::animatePanelChange(const std::function<void()>& change) {
    panelChangeAnimated_ = true;
    Q_EMIT panelChangeAnimatedChanged();
    // The views pick their animation while the flags' change signals run, so the flag can drop
    // right after; a throw from the change must not leave every later change animated.
    const auto reset = qScopeGuard([this] {
        panelChangeAnimated_ = false;
        Q_EMIT panelChangeAnimatedChanged();
    });
    change();
}

void ContentView::openSearch() {
    history_->reload();
    setShowSearch(true);
}

void ContentView::openPermissionSettings() {
    if (permissionAlert_) openSystemSettings(*permissionAlert_);
    setPermissionAlert(std::nullopt);
}

void ContentView::dismissPermissionAlert() {
    setPermissionAlert(std::nullopt);
}

void ContentView::commandSettings() {
    eventBus_.send(AppEvent::openSettings());
}

void ContentView::commandStartStop() {
    eventBus_.send(AppEvent::toggleCapture());
}

void ContentView::commandSearch() {
    eventBus_.send(AppEvent::openSearch());
}

void ContentView::commandQuit() {
    if (inMeeting()) endCapture();
    if (!appState_.isFinishingSession() && !appState_.isSummaryPending()) {
        quitApplication_();
        return;
    }
    setQuitting(true);
}

void ContentView::quitNow() {
    // The end is carried out here, not by the wait's end.
    setQuitting(false);
    appState_.stopPreloads();
    // First, so that the meeting it ends waits for nothing either (no summary, no recognition).
    appState_.finishSessionsNow();
    if (inMeeting()) endCapture();
    quitApplication_();
}

void ContentView::cancelQuit() {
    setQuitting(false);
}

QString ContentView::quitProgressText() const {
    if (!appState_.isFinishingSession() && appState_.isSummaryPending())
        return qtTrId("quit.progress.summary");
    return catalogueFormat("quit.progress", {QVariant(static_cast<qlonglong>(appState_.finishingChunks()))});
}

QString ContentView::quitNowExplanation() const {
    if (!appState_.isFinishingSession() && appState_.isSummaryPending())
        return qtTrId("quit.nowExplanation.summary");
    return qtTrId("quit.nowExplanation");
}

void ContentView::setQuitting(bool value) {
    if (value == quitting_) return;
    quitting_ = value;
    Q_EMIT quittingChanged();
}

void ContentView::quitOnceWritten() {
    if (!quitting_) return;
    if (appState_.isFinishingSession() || appState_.isSummaryPending()) {
        Q_EMIT quittingChanged(); // the count
        return;
    }
    setQuitting(false);
    quitApplication_();
}

} // namespace sorabeni
