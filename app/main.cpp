// The program: one Qt GUI application with the session object, the application-wide settings and
// event bus, and its window.

#include "app/session/AppState.hpp"
#include "app/session/EventBus.hpp"
#include "app/session/FakeSessionServices.hpp"
#include "app/settings/TranscriberSettings.hpp"

#include <QGuiApplication>
#include <QQuickWindow>

int main(int argc, char* argv[]) {
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName("Sorabeni");

    // The services do nothing yet; the capture, recognition, storage and backend services
    // replace them as they are built.
    sorabeni::AppState appState(sorabeni::fakeAppStateServices(), sorabeni::TranscriberSettings::shared(),
                                sorabeni::EventBus::shared());

    // An empty window until the main window's view exists.
    QQuickWindow window;
    window.setTitle("Sorabeni");
    window.resize(1024, 720);
    window.show();

    return QGuiApplication::exec();
}
