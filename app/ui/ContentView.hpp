#pragma once

// The main window's root: it owns the window-wide state (the transcript history, the view model,
// the settings sheet, search and permission-alert flags), turns the application's events into
// window actions, and runs the capture operations that the toolbar's buttons use. The QML root
// (MainWindow.qml) lays it out; the panes bind to the models it holds.

#include "app/session/EventBus.hpp"
#include "app/settingswindow/SettingsPresenter.hpp"
#include "app/ui/AccountSectionModel.hpp"
#include "app/ui/ContentViewModel.hpp"
#include "app/ui/HistoryListModel.hpp"
#include "app/ui/InlinePlayerView.hpp"
#include "app/ui/LiveTranscriptModel.hpp"
#include "app/ui/LiveTranscriptPaneModel.hpp"
#include "app/ui/SearchOverlayModel.hpp"
#include "app/ui/StatusLineModel.hpp"
#include "app/ui/ToolbarModel.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace sorabeni {

class AppState;
class TranscriberSettings;

// The texts of the permission alert (catalogue ids, shown as they stand without an entry).
struct PermissionAlertTexts {
    const char* title;
    const char* message;
};
[[nodiscard]] PermissionAlertTexts permissionAlertTexts(PermissionType type);

class ContentView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(QObject* appState READ appStateObject CONSTANT)
    Q_PROPERTY(sorabeni::ContentViewModel* vm READ vm CONSTANT)
    Q_PROPERTY(QObject* history READ historyObject CONSTANT)
    Q_PROPERTY(sorabeni::HistoryListModel* historyList READ historyList CONSTANT)
    Q_PROPERTY(sorabeni::SearchOverlayModel* search READ search CONSTANT)
    Q_PROPERTY(sorabeni::AccountSectionModel* account READ account CONSTANT)
    Q_PROPERTY(sorabeni::LiveTranscriptModel* liveLines READ liveLines CONSTANT)
    Q_PROPERTY(sorabeni::LiveTranscriptPaneModel* pane READ pane CONSTANT)
    Q_PROPERTY(sorabeni::ToolbarModel* toolbar READ toolbar CONSTANT)
    Q_PROPERTY(sorabeni::InlineTranscriptListModel* inlineLines READ inlineLines CONSTANT)
    Q_PROPERTY(sorabeni::StatusLineModel* statusLine READ statusLine CONSTANT)
    Q_PROPERTY(bool showSettings READ showSettings WRITE setShowSettings NOTIFY showSettingsChanged)
    Q_PROPERTY(
        sorabeni::SettingsPresenter* settingsPresenter READ settingsPresenter NOTIFY settingsPresenterChanged)
    Q_PROPERTY(bool showSearch READ showSearch WRITE setShowSearch NOTIFY showSearchChanged)
    Q_PROPERTY(bool hasPermissionAlert READ hasPermissionAlert NOTIFY permissionAlertChanged)
    Q_PROPERTY(QString permissionAlertTitle READ permissionAlertTitle NOTIFY permissionAlertChanged)
    Q_PROPERTY(QString permissionAlertMessage READ permissionAlertMessage NOTIFY permissionAlertChanged)
    // True only while a toolbar toggle changes its panel flags, so that the views animate that
    // change (0.2 s, ease-in-out) and no other.
    Q_PROPERTY(bool panelChangeAnimated READ panelChangeAnimated NOTIFY panelChangeAnimatedChanged)
    // A quit waits while the meeting's last chunks are recognised, and then for its summary: the
    // window says what it waits for and what quitting now leaves.
    Q_PROPERTY(bool isQuitting READ isQuitting NOTIFY quittingChanged)
    Q_PROPERTY(QString quitProgressText READ quitProgressText NOTIFY quittingChanged)
    Q_PROPERTY(QString quitNowExplanation READ quitNowExplanation NOTIFY quittingChanged)

public:
    // Subscribes to `eventBus`. Every argument must outlive the view.
    ContentView(AppState& appState, EventBus& eventBus, TranscriberSettings& settings,
                TranscriptFileQueues& queues, Analytics& analytics, ContentViewModelServices services = {},
                QObject* parent = nullptr);
    ~ContentView() override;

    [[nodiscard]] QObject* appStateObject() const;
    [[nodiscard]] ContentViewModel* vm() const { return vm_.get(); }
    [[nodiscard]] TranscriptHistory& history() const { return *history_; }
    [[nodiscard]] QObject* historyObject() const { return history_.get(); }
    // The rows of the sidebar and the search overlay.
    [[nodiscard]] HistoryListModel* historyList() const { return historyList_.get(); }
    [[nodiscard]] SearchOverlayModel* search() const { return search_.get(); }
    [[nodiscard]] AccountSectionModel* account() const { return account_.get(); }
    [[nodiscard]] LiveTranscriptModel* liveLines() const { return liveLines_.get(); }
    [[nodiscard]] LiveTranscriptPaneModel* pane() const { return pane_.get(); }
    [[nodiscard]] ToolbarModel* toolbar() const { return toolbar_.get(); }
    [[nodiscard]] InlineTranscriptListModel* inlineLines() const { return inlineLines_.get(); }
    [[nodiscard]] StatusLineModel* statusLine() const { return statusLine_.get(); }
    [[nodiscard]] bool showSettings() const { return showSettings_; }
    // What presents the settings window; null until the program gives one (then showing the
    // settings presents it, and closing it clears showSettings).
    [[nodiscard]] SettingsPresenter* settingsPresenter() const { return settingsPresenter_; }
    void setSettingsPresenter(SettingsPresenter* presenter);
    [[nodiscard]] bool showSearch() const { return showSearch_; }
    [[nodiscard]] std::optional<PermissionType> permissionAlert() const { return permissionAlert_; }
    [[nodiscard]] bool hasPermissionAlert() const { return permissionAlert_.has_value(); }
    [[nodiscard]] QString permissionAlertTitle() const;
    [[nodiscard]] QString permissionAlertMessage() const;
    void setShowSettings(bool value);
    void setShowSearch(bool value);
    [[nodiscard]] bool panelChangeAnimated() const { return panelChangeAnimated_; }
    [[nodiscard]] bool isQuitting() const { return quitting_; }
    [[nodiscard]] QString quitProgressText() const;
    [[nodiscard]] QString quitNowExplanation() const;
    // What ends the event loop; QCoreApplication::quit unless a test sets another.
    void setQuitApplication(std::function<void()> quit) { quitApplication_ = std::move(quit); }

    // Every event is acted on, whatever the window's state.
    void handleAppEvent(const AppEvent& event);

    // When the window appears: the model load starts and the history is read.
    Q_INVOKABLE void appear();
    // Closes the preview and the context panel, then starts a session. The start runs on; the
    // returned call does not wait for it.
    Q_INVOKABLE void beginNewCapture();
    // Ends the session with the window's meeting-context answers as its notes, empties them and
    // reads the history again.
    Q_INVOKABLE void endCapture();
    // When the event loop has ended: a meeting still running, paused or starting ends as the end
    // button ends it, so its meeting-context notes, lines and recording are not left behind; what
    // the stopped meetings' chunks still wait for is left to their recordings at once
    // (AppState::finishSessionsNow), since nobody sees the window any more; so are the offline
    // relabellings and the recordings' conversions (AppState::leaveRecordingWorkToNextStart), the
    // start-up's transcription of untranscribed audio from the recordings, its chunk under way
    // included (AppState::leaveUntranscribedAudioToNextStart), and the model loads and downloads,
    // the live speaker labels' included (AppState::stopPreloads).
    void finishBeforeQuit();

    // The capture control's buttons.
    Q_INVOKABLE void startButton();
    Q_INVOKABLE void pauseButton();
    Q_INVOKABLE void resumeButton();
    Q_INVOKABLE void endButton();
    Q_INVOKABLE void newSessionButton();
    // The live pane's retry after a failed model load.
    Q_INVOKABLE void retryModelLoad();
    // A confirmed rename on a live row; `scope` is the popover's segment (0 all, 1 this line).
    Q_INVOKABLE void renameLiveSpeaker(const QString& lineId, const QString& currentLabel,
                                       const QString& newName, int scope);
    // A confirmed rename on a row of the previewed transcript; `scope` as above.
    Q_INVOKABLE void renameSavedSpeaker(const QString& lineId, const QString& currentLabel,
                                        const QString& newName, int scope);
    // The preview's button: the selected transcript in the user's editor. An opener that fails,
    // here or in the sidebar's menu, says so in the status line until the next try.
    Q_INVOKABLE void openSelectedFileInEditor();

    // The context area's button: the meeting context of the session's lines, for a signed-in
    // user only.
    Q_INVOKABLE void requestContext();

    // The toolbar's own buttons.
    Q_INVOKABLE void toggleSidebar();
    Q_INVOKABLE void toggleContextTab();
    Q_INVOKABLE void openSearch();
    // The context tab's close button: the tab goes as it goes from the toolbar's toggle.
    Q_INVOKABLE void closeContextTab();
    // The permission alert's buttons.
    Q_INVOKABLE void openPermissionSettings();
    Q_INVOKABLE void dismissPermissionAlert();

    // The menu commands: each publishes its event and does nothing else.
    Q_INVOKABLE void commandSettings();
    Q_INVOKABLE void commandStartStop();
    Q_INVOKABLE void commandSearch();
    // Quits the program (the menu's command, the window's close). A running meeting ends first
    // as the end button ends it; while chunks of it or of a meeting ended before are still
    // recognised, or the summary of a finished one is asked for, the window stays and says so
    // (isQuitting), and the program ends once their lines and the summary are written, or at
    // quitNow().
    Q_INVOKABLE void commandQuit();
    // Ends the program at once: a running meeting ends as the end button ends it, and the chunks
    // still waiting are left to the recordings, each transcript saying which stretch
    // (AppState::finishSessionsNow). Also what a termination signal asks for (logout, shutdown).
    Q_INVOKABLE void quitNow();
    // The quit is called off; the chunks are still recognised.
    Q_INVOKABLE void cancelQuit();

Q_SIGNALS:
    void showSettingsChanged();
    void settingsPresenterChanged();
    void showSearchChanged();
    void permissionAlertChanged();
    void panelChangeAnimatedChanged();
    void quittingChanged();

private:
    void setPermissionAlert(std::optional<PermissionType> value);
    // A meeting is running, paused or starting.
    [[nodiscard]] bool inMeeting() const;
    void setQuitting(bool value);
    // A waiting quit goes ahead once no chunk is left.
    void quitOnceWritten();
    // Runs `change` with panelChangeAnimated set.
    void animatePanelChange(const std::function<void()>& change);

    AppState& appState_;
    EventBus& eventBus_;
    TranscriberSettings& settings_;
    std::shared_ptr<DesktopLauncher> launcher_;
    std::unique_ptr<TranscriptHistory> history_;
    std::unique_ptr<ContentViewModel> vm_;
    std::unique_ptr<HistoryListModel> historyList_;
    std::unique_ptr<SearchOverlayModel> search_;
    std::unique_ptr<AccountSectionModel> account_;
    std::unique_ptr<LiveTranscriptModel> liveLines_;
    std::unique_ptr<LiveTranscriptPaneModel> pane_;
    std::unique_ptr<ToolbarModel> toolbar_;
    std::unique_ptr<InlineTranscriptListModel> inlineLines_;
    std::unique_ptr<StatusLineModel> statusLine_;
    bool showSettings_ = false;
    QPointer<SettingsPresenter> settingsPresenter_;
    bool showSearch_ = false;
    std::optional<PermissionType> permissionAlert_;
    bool panelChangeAnimated_ = false;
    bool quitting_ = false;
    std::function<void()> quitApplication_;
};

} // namespace sorabeni
