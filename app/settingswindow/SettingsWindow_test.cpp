// The real settings window, offscreen: every QML file loads without a warning, and each setting
// changed through its control reaches the store and survives a new settings object.

#include "app/core/Acknowledgements.hpp"
#include "app/settingswindow/SettingsPresenter.hpp"
#include "app/settingswindow/testing/SettingsWindowFixture.hpp"
#include "app/testing/QmlTesting.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

Q_IMPORT_QML_PLUGIN(Sorabeni_CorePlugin)
Q_IMPORT_QML_PLUGIN(Sorabeni_SettingsPlugin)

namespace sorabeni {
namespace {

using testing::waitUntil;
using testing::waitUntilLaidOut;

class SettingsWindowTest : public testing::SettingsWindowFixture {
protected:
    void SetUp() override {
        SettingsWindowFixture::SetUp();
        presenter = std::make_unique<SettingsPresenter>(windowEnvironment());
    }

    void TearDown() override {
        window.reset();
        presenter.reset();
        SessionFixture::TearDown();
    }

    // Presents the window the way the main window does.
    void open() {
        QQmlComponent component(
            &qmlEngine,
            QUrl(QStringLiteral("qrc:/qt-project.org/imports/Sorabeni/Settings/qml/SettingsWindow.qml")));
        ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
        window.reset(qobject_cast<QQuickWindow*>(
            component.createWithInitialProperties({{"presenter", QVariant::fromValue(presenter.get())}})));
        ASSERT_NE(window, nullptr) << component.errorString().toStdString();
        presenter->present();
        ASSERT_TRUE(waitUntil([&] { return window->isExposed() && item("closeButton") != nullptr; }));
    }

    // Searches the visual tree: what a Loader makes is not a QObject child of the window's items.
    [[nodiscard]] QQuickItem* item(const char* name) const {
        return window ? findItem(window->contentItem(), QString::fromUtf8(name)) : nullptr;
    }

    static QQuickItem* findItem(QQuickItem* root, const QString& name) {
        if (root->objectName() == name) return root;
        for (QQuickItem* child : root->childItems()) {
            if (QQuickItem* found = findItem(child, name)) return found;
        }
        return nullptr;
    }

    // Scrolls the item into view and clicks its middle, once the window is laid out: the middle is
    // then where the item is drawn.
    void click(const char* name) {
        ASSERT_TRUE(waitUntilLaidOut(*window)) << name;
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name;
        ASSERT_TRUE(target->isVisible()) << name;
        scrollTo(target);
        ASSERT_TRUE(waitUntilLaidOut(*window)) << name;
        const QPointF middle = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, middle.toPoint());
        QCoreApplication::processEvents();
    }

    void scrollTo(QQuickItem* target) {
        auto* scroller = item("settingsScroller");
        ASSERT_NE(scroller, nullptr);
        auto* content = scroller->property("contentItem").value<QQuickItem*>();
        const double y = target->mapToItem(content, QPointF(0, target->height() / 2)).y();
        const double maximum = scroller->property("contentHeight").toDouble() - scroller->height();
        scroller->setProperty("contentY",
                              std::clamp(y - scroller->height() / 2, 0.0, std::max(0.0, maximum)));
        QCoreApplication::processEvents();
    }

    // Opens a picker and chooses the row `steps` below the one shown.
    void pick(const char* name, int steps) {
        click(name);
        ASSERT_TRUE(waitUntil(
            [&] { return item(name)->property("popup").value<QObject*>()->property("opened").toBool(); }));
        for (int i = 0; i < std::abs(steps); ++i)
            QTest::keyClick(window.get(), steps > 0 ? Qt::Key_Down : Qt::Key_Up);
        QTest::keyClick(window.get(), Qt::Key_Return);
        QCoreApplication::processEvents();
    }

    void type(const char* name, const QString& text) {
        click(name);
        // Plain ASCII: the window form of the key helpers takes one character at a time.
        for (const QChar character : text) QTest::keyClick(window.get(), character.toLatin1());
        QCoreApplication::processEvents();
    }

    [[nodiscard]] bool checked(const char* name) const { return item(name)->property("checked").toBool(); }

    // The settings as the next start reads them.
    [[nodiscard]] std::unique_ptr<TranscriberSettings> restarted() const {
        return pinned.settings(settings->outputDirectory().toStdString());
    }

    QQmlEngine qmlEngine;
    std::unique_ptr<SettingsPresenter> presenter;
    std::unique_ptr<QQuickWindow> window;
};

TEST_F(SettingsWindowTest, EveryQmlFileLoadsWithoutAWarning) {
    presenter->present();
    testing::expectEveryQmlFileLoads(
        qmlEngine, QStringLiteral("Sorabeni.Settings"), [&](const QString& file) {
            if (file == QStringLiteral("SettingsWindow.qml"))
                return QVariantMap{{"presenter", QVariant::fromValue(presenter.get())}};
            if (file == QStringLiteral("SettingsView.qml"))
                return QVariantMap{{"viewModel", QVariant::fromValue(presenter->viewModel())}};
            // Each section binds to its own model, the window's property named after it:
            // "MicrophoneSection.qml" to `microphone`.
            if (file.endsWith(QStringLiteral("Section.qml"))) {
                QString property = file.chopped(static_cast<qsizetype>(std::strlen("Section.qml")));
                property[0] = property[0].toLower();
                const QVariant section = presenter->viewModel()->property(property.toUtf8().constData());
                EXPECT_TRUE(section.isValid()) << property.toStdString();
                return QVariantMap{{"viewModel", section}};
            }
            return QVariantMap();
        });
}

TEST_F(SettingsWindowTest, SwitchesReachTheStoreAndSurviveARestart) {
    ASSERT_NO_FATAL_FAILURE(open());
    const struct {
        const char* control;
        bool (TranscriberSettings::*setting)() const;
    } switches[] = {
        {"boostModeSwitch", &TranscriberSettings::boostMode},
        {"diarizationSwitch", &TranscriberSettings::speakerDiarizationEnabled},
        {"rediarizationSwitch", &TranscriberSettings::offlineRediarizationEnabled},
        {"recordAudioSwitch", &TranscriberSettings::recordAudio},
        {"micEnabledSwitch", &TranscriberSettings::micEnabled},
    };
    for (const auto& s : switches) {
        SCOPED_TRACE(s.control);
        const bool before = (*settings.*s.setting)();
        click(s.control);
        EXPECT_EQ((*settings.*s.setting)(), !before);
        EXPECT_EQ(checked(s.control), !before);
        EXPECT_EQ((*restarted().*s.setting)(), !before);
    }
    // Recording off disables both diarization switches, whose values stay.
    EXPECT_FALSE(item("diarizationSwitch")->isEnabled());
    EXPECT_FALSE(item("rediarizationSwitch")->isEnabled());
    EXPECT_TRUE(settings->offlineRediarizationEnabled());
    // The microphone rows go with the microphone.
    EXPECT_FALSE(item("micDevicePicker")->isVisible());
    EXPECT_FALSE(item("micTestButton")->isVisible());
}

TEST_F(SettingsWindowTest, EveryPillFitsInsideTheColumn) {
    ASSERT_NO_FATAL_FAILURE(open());
    // The column keeps 28 points free on each side of the window.
    const double columnRight = window->width() - 28;
    for (const char* name :
         {"fileNamePill0", "fileNamePill1", "fileNamePill2", "languagePill0", "languagePill1"}) {
        SCOPED_TRACE(name);
        const QQuickItem* pill = item(name);
        ASSERT_NE(pill, nullptr);
        EXPECT_LE(pill->mapToScene(QPointF(pill->width(), 0)).x(), columnRight);
        // The caption is never cut: the pill is as wide as its padded text.
        EXPECT_GE(pill->width(), pill->implicitWidth());
    }
}

TEST_F(SettingsWindowTest, PickersAndPillsReachTheStoreAndSurviveARestart) {
    ASSERT_NO_FATAL_FAILURE(open());
    pick("modelPicker", 2); // small → large-v3
    EXPECT_EQ(settings->whisperModel(), WhisperModel::largeV3);
    EXPECT_EQ(restarted()->whisperModel(), WhisperModel::largeV3);

    pick("editorPicker", 2); // the system's choice → VS Code
    EXPECT_EQ(settings->preferredEditor(), "com.microsoft.VSCode");
    EXPECT_EQ(restarted()->preferredEditor(), "com.microsoft.VSCode");

    click("fileNamePill1");
    EXPECT_EQ(settings->fileNameFormat(), "yyyy-MM-dd_HH-mm");
    EXPECT_EQ(restarted()->fileNameFormat(), "yyyy-MM-dd_HH-mm");
    EXPECT_TRUE(item("fileNamePill1")->property("selected").toBool());
    EXPECT_FALSE(item("fileNamePill0")->property("selected").toBool());

    click("languagePill1");
    EXPECT_EQ(state->selectedLanguage(), Language::english);

    // The reload appears with the new model; pressing it loads that model and closes the window.
    if (const char* folder = std::getenv("SORABENI_WINDOW_SHOTS")) {
        scrollTo(item("reloadModelButton"));
        window->grabWindow().save(QString::fromUtf8(folder) + QStringLiteral("/settings-recognition.png"));
    }
    click("reloadModelButton");
    EXPECT_FALSE(presenter->isPresented());
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
    ASSERT_TRUE(waitUntil([&] { return state->isModelLoaded(); }));
    EXPECT_EQ(engine->loads(), (std::vector<std::string>{"openai_whisper-large-v3"}));
}

// A device's name comes from the sound server, which takes it from the device (a headset names
// itself): markup in it shows as written in the picker's list, and loads no picture.
TEST_F(SettingsWindowTest, MarkupInADeviceNameShowsAsWrittenInThePicker) {
    const QString markup = QStringLiteral("<b>x<img src=http:a.png>");
    SettingsWindowEnvironment environment = windowEnvironment();
    environment.listInputDevices = [&] {
        return std::vector<MicDevice>{{.id = 7, .uid = "headset", .name = markup.toStdString()}};
    };
    presenter = std::make_unique<SettingsPresenter>(std::move(environment));
    ASSERT_NO_FATAL_FAILURE(open());
    click("micDevicePicker");
    ASSERT_TRUE(waitUntil([&] {
        return item("micDevicePicker")->property("popup").value<QObject*>()->property("opened").toBool();
    }));

    int holders = 0;
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* at) {
        if (at->inherits("QQuickText") && at->property("text").toString().contains(markup)) {
            ++holders;
            EXPECT_EQ(at->property("textFormat").toInt(), 0) << "not plain text";
        }
        for (QQuickItem* child : at->childItems()) visit(child);
    };
    visit(window->contentItem());
    EXPECT_GT(holders, 0) << "the device's row shows its name";
}

TEST_F(SettingsWindowTest, TheChosenOutputFolderIsStoredAndShownFromHome) {
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(item("outputFolderText")->property("text").toString(), "~/meetings");
    click("chooseOutputFolderButton");
    auto* dialog = item("outputSection")->findChild<QObject*>(QStringLiteral("outputFolderDialog"));
    ASSERT_NE(dialog, nullptr);
    const auto chosen = pinned.home() / "会議 メモ";
    std::filesystem::create_directories(chosen);
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(chosen.string()));
    dialog->setProperty("selectedFolder", url);
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
    ASSERT_TRUE(waitUntil([&] { return settings->outputDirectory().toStdString() == chosen.string(); }));
    EXPECT_EQ(restarted()->outputDirectory().toStdString(), chosen.string());
    EXPECT_EQ(item("outputFolderText")->property("text").toString(), "~/会議 メモ");
}

TEST_F(SettingsWindowTest, DictionaryEntriesAreAddedAndRemovedThroughTheWindow) {
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_FALSE(item("dictionaryAddButton")->isEnabled());
    type("dictionaryWordField", "  ");
    EXPECT_FALSE(item("dictionaryAddButton")->isEnabled()) << "a word of spaces";
    type("dictionaryWordField", "Kubernetes ");
    type("dictionaryCategoryField", "infra");
    click("dictionaryAddButton");
    ASSERT_EQ(userDictionary.entries().size(), 1u);
    EXPECT_EQ(userDictionary.entries()[0].word, "Kubernetes");
    EXPECT_EQ(userDictionary.entries()[0].category, "infra");
    EXPECT_EQ(item("dictionaryWordField")->property("text").toString(), "");
    EXPECT_EQ(item("dictionaryCategoryField")->property("text").toString(), "");

    type("dictionaryWordField", "API");
    click("dictionaryAddButton");
    ASSERT_EQ(userDictionary.entries().size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return item("dictionaryRemoveButton1") != nullptr; }));
    click("dictionaryRemoveButton0");
    ASSERT_EQ(userDictionary.entries().size(), 1u);
    EXPECT_EQ(userDictionary.entries()[0].word, "API");
    UserDictionary stored(platform::system::UserDefaults(platform::system::UserDefaults::kStandardDomain));
    ASSERT_EQ(stored.entries().size(), 1u);
    EXPECT_EQ(stored.entries()[0].word, "API");
}

// A pasted paragraph as a word or a category is far wider than the window: its row's remove
// button stays inside the column, where it can still be pressed.
TEST_F(SettingsWindowTest, AnEntryWiderThanTheWindowCanStillBeRemoved) {
    const std::string wide(400, 'W');
    userDictionary.add(wide, "");
    userDictionary.add("API", wide);
    ASSERT_NO_FATAL_FAILURE(open());
    const double columnLeft = 28;
    const double columnRight = window->width() - 28;
    for (const char* name : {"dictionaryRemoveButton0", "dictionaryRemoveButton1"}) {
        SCOPED_TRACE(name);
        const QQuickItem* button = item(name);
        ASSERT_NE(button, nullptr);
        EXPECT_GE(button->width(), button->implicitWidth());
        EXPECT_GE(button->mapToScene(QPointF(0, 0)).x(), columnLeft);
        EXPECT_LE(button->mapToScene(QPointF(button->width(), 0)).x(), columnRight);
    }
    // The short word beside a wide category is shown whole; the category gives way.
    const QQuickItem* shortWord = item("dictionaryWord1");
    ASSERT_NE(shortWord, nullptr);
    EXPECT_GE(shortWord->width(), shortWord->implicitWidth());
    click("dictionaryRemoveButton1");
    ASSERT_EQ(userDictionary.entries().size(), 1u);
    EXPECT_EQ(userDictionary.entries()[0].word, wide);
    click("dictionaryRemoveButton0");
    EXPECT_TRUE(userDictionary.entries().empty());
}

// The backend names the user: a name or address wider than the window leaves the sign-out
// button inside the column, where it can still be pressed.
TEST_F(SettingsWindowTest, AUserNameWiderThanTheWindowLeavesSignOutWithinReach) {
    const std::string wide(300, 'W');
    authManager.setCurrentUser(
        SorabeniUser{.id = "u1", .email = wide + "@example.com", .name = wide, .pictureURL = std::nullopt});
    ASSERT_NO_FATAL_FAILURE(open());
    const QQuickItem* button = item("signOutButton");
    ASSERT_NE(button, nullptr);
    EXPECT_GE(button->width(), button->implicitWidth());
    EXPECT_LE(button->mapToScene(QPointF(button->width(), 0)).x(), window->width() - 28);
    click("signOutButton");
    EXPECT_FALSE(authManager.currentUser().has_value());
}

// A full-scale square wave of two seconds, 48 kHz mono.
std::vector<float> tone() {
    std::vector<float> samples(96'000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 24) % 2 == 0 ? 0.5f : -0.5f;
    return samples;
}

TEST_F(SettingsWindowTest, TheLevelBarMovesWithTheMicrophoneAndEscapeStopsTheTest) {
    platform::audio::testing::PulseCaptureTestDaemon daemon;
    ASSERT_NO_FATAL_FAILURE(open());
    auto* fill = item("micLevelFill");
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(fill->width(), 0.0);
    click("micTestButton");
    ASSERT_TRUE(waitUntil([&] { return presenter->viewModel()->microphone()->micTester()->isTesting(); },
                          std::chrono::minutes(1)));
    EXPECT_EQ(item("micTestButton")->property("text").toString(), qtTrId("settings.mic.stop"));

    std::jthread player([&] { EXPECT_EQ(daemon.play("micsink", tone(), 48'000, 1), 0); });
    EXPECT_TRUE(
        waitUntil([&] { return fill->width() > 0.0 && presenter->viewModel()->microphone()->micActive(); },
                  std::chrono::minutes(1)));
    player.join();

    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(presenter->isPresented());
    // The test's capture stream is gone (the remapped input's own stream belongs to a module).
    EXPECT_TRUE(waitUntil([&] {
        const auto streams = daemon.pactlOutput({"list", "short", "source-outputs"});
        return streams && streams->find("protocol-native") == std::string::npos;
    }));
}

TEST_F(SettingsWindowTest, TheLicencesEntryShowsTheLicenceSheetAndEscapeClosesOnlyIt) {
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_EQ(item("acknowledgementsClose"), nullptr);
    click("licencesEntry");
    ASSERT_TRUE(waitUntil([&] { return item("acknowledgementsClose") != nullptr; }));
    EXPECT_TRUE(presenter->viewModel()->about()->showAcknowledgements());
    // One card per row, the rows that share a card included; the list scrolls under the header.
    std::vector<QQuickItem*> cards;
    const std::function<void(QQuickItem*)> collect = [&](QQuickItem* root) {
        if (root->objectName() == QStringLiteral("licenseCard")) cards.push_back(root);
        for (QQuickItem* child : root->childItems()) collect(child);
    };
    collect(window->contentItem());
    EXPECT_EQ(std::ssize(cards), std::ssize(Acknowledgements().licenses()));
    if (const char* folder = std::getenv("SORABENI_WINDOW_SHOTS")) {
        window->grabWindow().save(QString::fromUtf8(folder) + QStringLiteral("/settings-licences.png"));
    }

    // Escape closes the sheet and leaves the settings window open.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return item("acknowledgementsClose") == nullptr; }));
    EXPECT_FALSE(presenter->viewModel()->about()->showAcknowledgements());
    EXPECT_TRUE(presenter->isPresented());

    // So does its close button.
    click("licencesEntry");
    ASSERT_TRUE(waitUntil([&] { return item("acknowledgementsClose") != nullptr; }));
    ASSERT_TRUE(waitUntilLaidOut(*window));
    QQuickItem* close = item("acknowledgementsClose");
    const QPointF middle = close->mapToScene(QPointF(close->width() / 2, close->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, middle.toPoint());
    ASSERT_TRUE(waitUntil([&] { return item("acknowledgementsClose") == nullptr; }));
    EXPECT_TRUE(presenter->isPresented());
}

} // namespace
} // namespace sorabeni

// Under LeakSanitizer: Qt Quick's software renderer keeps the texture of every image a shown
// window drew in its render context and never frees it when the window goes (Qt 6.4), and with
// the fast unwinder only the allocation sites are seen. Only those sites are excused.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:QSGTexture::QSGTexture\n"
           "leak:QImageData::create\n"
           "leak:QPixmap::fromImage\n"
           "leak:QRasterPaintEngine\n";
}
