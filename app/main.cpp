// The program: one Qt GUI application with the session object, the application-wide settings and
// event bus, and its window.

#include "app/services/Analytics.hpp"
#include "app/services/AuthManager.hpp"
#include "app/services/CrashReportOptions.hpp"
#include "app/services/UserDictionary.hpp"
#include "app/session/AppState.hpp"
#include "app/session/EventBus.hpp"
#include "app/session/LiveSessionServices.hpp"
#include "app/settings/TranscriberSettings.hpp"
#include "app/transcripts/RecordingStorage.hpp"
#include "app/transcripts/TranscriptFileQueues.hpp"

#include <QGuiApplication>
#include <QQuickWindow>

int main(int argc, char* argv[]) {
    // First, so that a failure in anything after it is reported.
    sorabeni::startCrashReporting({.shortVersion = SORABENI_VERSION, .buildNumber = std::nullopt});

    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName("Sorabeni");

    // Every writer of transcripts goes through these queues; they outlive the session object.
    sorabeni::TranscriptFileQueues transcriptFileQueues;

    sorabeni::AppState appState(
        sorabeni::liveAppStateServices(sorabeni::TranscriberSettings::shared(), transcriptFileQueues,
                                       sorabeni::RecordingStorage::defaultRootDirectory()),
        {.settings = sorabeni::TranscriberSettings::shared(),
         .eventBus = sorabeni::EventBus::shared(),
         .authManager = sorabeni::AuthManager::shared(),
         .userDictionary = sorabeni::UserDictionary::shared(),
         .analytics = sorabeni::Analytics::shared()});

    // Recordings that a crash or a kill left unfinished become playable again.
    appState.recoverUnfinishedRecordings();

    // An empty window until the main window's view exists.
    QQuickWindow window;
    window.setTitle("Sorabeni");
    window.resize(1024, 720);
    window.show();

    return QGuiApplication::exec();
}
