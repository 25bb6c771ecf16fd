// Every view of the main window loads, with the objects it binds to, without a QML warning.

#include "app/session/testing/SessionTestSupport.hpp"
#include "app/testing/QmlTesting.hpp"
#include "app/ui/ContentView.hpp"

#include <QColor>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

// Qt registers a statically linked QML plugin only when the executable refers to it; these macros
// make that reference, so the engine can resolve the modules the views import.
Q_IMPORT_QML_PLUGIN(Sorabeni_CorePlugin)
Q_IMPORT_QML_PLUGIN(Sorabeni_UiPlugin)
Q_IMPORT_QML_PLUGIN(Sorabeni_SettingsPlugin)

namespace sorabeni {
namespace {

// Gives the test its own suite name; the state, event bus, settings, queues and analytics used
// below come from the base fixture.
class UiQmlTest : public testing::SessionFixture {};

// One content view is built on a loaded state, and each QML file is then created with the initial
// properties chosen for it by file name.
TEST_F(UiQmlTest, EveryFileLoadsWithoutWarnings) {
    // Must come first, since the next line dereferences the state.
    makeLoadedState();
    // Declared before the engine, so it is destroyed after it and outlives the bindings the engine
    // holds.
    ContentView view(*state, eventBus, *settings, queues, analytics);
    QQmlEngine engine;
    // The variant holds a pointer to the view above, not a copy, so the view has to stay alive
    // while the files load.
    const QVariantMap withView{{QStringLiteral("contentView"), QVariant::fromValue(&view)}};
    // Files that need properties of their own, keyed by file name. The values are samples, but the
    // history and search rows take the real models of the view above.
    const std::map<QString, QVariantMap> properties = {
        {QStringLiteral("TranscriptLineView.qml"),
         {{QStringLiteral("lineId"), QStringLiteral("00000000-0000-0000-0000-000000000000")},
          {QStringLiteral("text"), QStringLiteral("こんにちは")},
          {QStringLiteral("displayedLabel"), QStringLiteral("相手 A")},
          {QStringLiteral("timeText"), QStringLiteral("10:00:00")},
          {QStringLiteral("dotColor"), QColor(Qt::red)},
          {QStringLiteral("isAwaitingDiarization"), true}}},
        {QStringLiteral("InlineTranscriptRow.qml"),
         {{QStringLiteral("index"), 0},
          {QStringLiteral("lineId"), QStringLiteral("00000000-0000-0000-0000-000000000000")},
          {QStringLiteral("text"), QStringLiteral("こんにちは")},
          {QStringLiteral("displayLabel"), QStringLiteral("相手 A")},
          {QStringLiteral("timeText"), QStringLiteral("00:05")},
          {QStringLiteral("dotColor"), QColor(Qt::red)},
          {QStringLiteral("showsDot"), true},
          {QStringLiteral("labelColor"), QColor(Qt::black)},
          {QStringLiteral("labelWraps"), false},
          {QStringLiteral("textColor"), QColor(Qt::black)},
          {QStringLiteral("canRename"), true},
          {QStringLiteral("isActive"), true}}},
        // Without a session's recording: the bar shows nothing to play.
        {QStringLiteral("InlinePlayerBar.qml"),
         {{QStringLiteral("player"), QVariant::fromValue(static_cast<QObject*>(nullptr))}}},
        {QStringLiteral("SpeakerRenamePopover.qml"),
         {{QStringLiteral("currentLabel"), QStringLiteral("相手 A")}}},
        {QStringLiteral("CaptureButton.qml"),
         {{QStringLiteral("symbol"), QStringLiteral("play.fill")},
          {QStringLiteral("label"), QStringLiteral("x")}}},
        {QStringLiteral("HistoryRowView.qml"),
         {{QStringLiteral("rows"), QVariant::fromValue(view.historyList())},
          {QStringLiteral("index"), 0},
          {QStringLiteral("title"), QStringLiteral("週次")},
          {QStringLiteral("detailText"), QStringLiteral("予算")},
          {QStringLiteral("hasRecording"), true},
          {QStringLiteral("isRelabelling"), true},
          {QStringLiteral("isSelected"), true}}},
        {QStringLiteral("SearchResultRow.qml"),
         {{QStringLiteral("search"), QVariant::fromValue(view.search())},
          {QStringLiteral("index"), 0},
          {QStringLiteral("title"), QStringLiteral("週次")},
          {QStringLiteral("detailText"), QStringLiteral("予算")}}},
        {QStringLiteral("CommandMenuItem.qml"), {{QStringLiteral("sequence"), QStringLiteral("Ctrl+K")}}},
        {QStringLiteral("StatusCapsule.qml"),
         {{QStringLiteral("symbol"), QStringLiteral("pause.fill")},
          {QStringLiteral("text"), QStringLiteral("x")}}},
    };
    // These are created with no initial properties at all.
    const QStringList plain = {QStringLiteral("Divider.qml"), QStringLiteral("PlainButton.qml"),
                               QStringLiteral("PulsingDot.qml"), QStringLiteral("SummaryView.qml")};
    // The table is asked first, then the plain list, and a file in neither gets the content view.
    // A new QML file with other needs therefore has to be added to one of the two.
    testing::expectEveryQmlFileLoads(engine, QStringLiteral("Sorabeni.Ui"), [&](const QString& file) {
        if (const auto found = properties.find(file); found != properties.end()) return found->second;
        return plain.contains(file) ? QVariantMap() : withView;
    });
}

} // namespace
} // namespace sorabeni
