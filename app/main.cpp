// The program: one Qt GUI application with the session object, the application-wide settings and
// event bus, and its main window.

#include "app/core/AppLog.hpp"
#include "app/core/InstanceActivation.hpp"
#include "app/core/InstanceLock.hpp"
#include "app/core/Tasks.hpp"
#include "app/core/TerminationSignals.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/services/Analytics.hpp"
#include "app/services/AuthManager.hpp"
#include "app/services/CrashReportOptions.hpp"
#include "app/services/UserDictionary.hpp"
#include "app/session/AppState.hpp"
#include "app/session/AudioPackageLog.hpp"
#include "app/session/EventBus.hpp"
#include "app/session/LiveSessionServices.hpp"
#include "app/settings/TranscriberSettings.hpp"
#include "app/settingswindow/SettingsPresenter.hpp"
#include "app/transcripts/RecordingStorage.hpp"
#include "app/transcripts/TranscriptFileQueues.hpp"
#include "app/ui/ContentView.hpp"
#include "app/ui/StartUp.hpp"
#include "platform/system/LogThreshold.hpp"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdlib>
#include <filesystem>

Q_IMPORT_QML_PLUGIN(Sorabeni_CorePlugin)
Q_IMPORT_QML_PLUGIN(Sorabeni_UiPlugin)
Q_IMPORT_QML_PLUGIN(Sorabeni_SettingsPlugin)

namespace {

// The session and its window, from the start-up to the end of the background work: when it
// returns, the program has written everything it will write.
int runProgram(const std::filesystem::path& recordingsRoot, sorabeni::InstanceActivation& activation,
               const sorabeni::BundleVersion& version) {
    // Every writer of transcripts goes through these queues; they outlive the session object.
    sorabeni::TranscriptFileQueues transcriptFileQueues;
    auto& settings = sorabeni::TranscriberSettings::shared();

    sorabeni::AppState appState(
        sorabeni::liveAppStateServices(settings, transcriptFileQueues, recordingsRoot),
        {.settings = settings,
         .eventBus = sorabeni::EventBus::shared(),
         .authManager = sorabeni::AuthManager::shared(),
         .userDictionary = sorabeni::UserDictionary::shared(),
         .analytics = sorabeni::Analytics::shared()});

    sorabeni::ContentView contentView(appState, sorabeni::EventBus::shared(), settings, transcriptFileQueues,
                                      sorabeni::Analytics::shared());
    sorabeni::SettingsPresenter settingsPresenter({.appState = appState,
                                                   .settings = settings,
                                                   .dictionary = sorabeni::UserDictionary::shared(),
                                                   .authManager = sorabeni::AuthManager::shared(),
                                                   .version = version});
    contentView.setSettingsPresenter(&settingsPresenter);
    int exitCode = 0;
    {
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{"contentView", QVariant::fromValue(&contentView)}});
        engine.load(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Sorabeni/Ui/qml/MainWindow.qml")));
        auto* window = engine.rootObjects().isEmpty()
                           ? nullptr
                           : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        if (window == nullptr) return 1;
        // Logout and shutdown cannot wait for a backlog of chunks: they quit at once, leaving what
        // is not recognised to the recordings, and a meeting still ends with its notes.
        sorabeni::quitOnTerminationSignals([&contentView] { contentView.quitNow(); });
        sorabeni::fitWindowToScreen(*window);
        QObject::connect(&activation, &sorabeni::InstanceActivation::activationRequested, window, [window] {
            window->show();
            window->raise();
            window->requestActivate();
        });
        window->show();
        sorabeni::runStartUpTask(appState);
        exitCode = QGuiApplication::exec();
        // The window is going: a launch from now on opens its own once this program has ended.
        activation.setEnding();
        // Whatever ended the event loop, a meeting ends and nothing is recognised unseen.
        contentView.finishBeforeQuit();
    }
    // Background work (preloads, rewrites, the summary of a meeting ended by quitting) uses the
    // session object: let it end first.
    sorabeni::finishBackgroundTasks();
    return exitCode;
}

} // namespace

int main(int argc, char* argv[]) {
    // SORABENI_LOG_LEVEL=debug lets the per-chunk and per-turn traces into the log.
    if (const char* level = std::getenv("SORABENI_LOG_LEVEL")) {
        if (const auto threshold = platform::system::logLevelFromRaw(level))
            platform::system::setLogThreshold(*threshold);
    }
    // The audio package's lines go into the program's log, not raw onto standard error.
    sorabeni::routeAudioPackageLog();
    // First, as the client expects to be started before anything else. It only records its
    // options: no report leaves the process (platform/crash sends nothing).
    const sorabeni::BundleVersion version{.shortVersion = SORABENI_VERSION,
                                          .buildNumber = SORABENI_BUILD_NUMBER};
    sorabeni::startCrashReporting(version);

    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName("Sorabeni");
    // Ties the window to the desktop entry, and so to its icon.
    QGuiApplication::setDesktopFileName("sorabeni");
    QQuickStyle::setStyle("Fusion");
    sorabeni::installStringCatalogue(application);
    sorabeni::useJapaneseCapableFont(application);

    // One instance per data folder: a second one would finish the first one's recording, still
    // being written, as one a crash left behind. The lock is held until everything is written,
    // after the window has gone.
    const auto recordingsRoot = sorabeni::RecordingStorage::defaultRootDirectory();
    const auto dataFolder = recordingsRoot.parent_path();
    sorabeni::InstanceLock instanceLock(dataFolder / "instance.lock");
    // A second launch brings the running window to the front instead, or, while that instance
    // ends, waits for its end and runs in its place.
    sorabeni::InstanceActivation activation(dataFolder / "instance.socket");
    if (instanceLock.outcome() == sorabeni::InstanceLock::Outcome::heldElsewhere) {
        using HandOver = sorabeni::InstanceActivation::HandOver;
        switch (sorabeni::InstanceActivation::handOver(instanceLock, dataFolder / "instance.socket")) {
        case HandOver::shown:
            sorabeni::logMessage("SorabeniApp", "既に起動中のウィンドウを前面に表示: " + dataFolder.string());
            return 0;
        case HandOver::anotherLaunchRuns:
            sorabeni::logMessage("SorabeniApp",
                                 "終了したインスタンスに代わって別の起動が開始: " + dataFolder.string());
            return 0;
        case HandOver::unreachable:
            sorabeni::logMessage("SorabeniApp", "既に起動中のため終了: " + dataFolder.string());
            return 0;
        case HandOver::run:
            sorabeni::logMessage("SorabeniApp", "終了したインスタンスに代わって起動: " + dataFolder.string());
            break;
        }
    }
    if (instanceLock.outcome() == sorabeni::InstanceLock::Outcome::acquired) activation.listen();
    QObject::connect(&activation, &sorabeni::InstanceActivation::launchWaiting, [] {
        sorabeni::logMessage("SorabeniApp", "終了中に起動要求: この終了の後に新しいウィンドウが開きます");
    });

    const int exitCode = runProgram(recordingsRoot, activation, version);
    // Only now may another instance start over these recordings; the launches that waited for
    // this end go on once the lock is free.
    activation.finish(instanceLock);
    return exitCode;
}
