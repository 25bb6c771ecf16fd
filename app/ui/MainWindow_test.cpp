// The real main window, offscreen: its views follow the session object, and a meeting runs from
// its buttons on the real engine (a tiny model set) and the sound server's virtual devices.
//
// With SORABENI_WINDOW_SHOTS set to a folder, the window is saved there as PNG at each state, for
// looking at it.

#include "app/core/Theme.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/session/LiveAudioCaptureManager.hpp"
#include "app/session/ModelLoadError.hpp"
#include "app/session/TranscriptionEngine.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/settingswindow/SettingsPresenter.hpp"
#include "app/transcripts/TextSupport.hpp"
#include "app/ui/ContentView.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/FakeAudioOutput.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/Gate.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "speech/config/VelonskritConfig.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string_view>
#include <thread>
#include <vector>

using platform::audio::kSpeechSampleRate;

Q_IMPORT_QML_PLUGIN(Sorabeni_CorePlugin)
Q_IMPORT_QML_PLUGIN(Sorabeni_UiPlugin)
Q_IMPORT_QML_PLUGIN(Sorabeni_SettingsPlugin)

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::checkItemModels;
using testing::isLaidOut;
using testing::PinnedEnvironment;
using testing::tone;
using testing::waitUntil;
using testing::waitUntilLaidOut;

class MainWindowTest : public testing::SessionFixture {
protected:
    void TearDown() override {
        if (window != nullptr) {
            // Hidden first, so that the renderer lets go of its textures before the window goes.
            window->hide();
            window->releaseResources();
            QCoreApplication::processEvents();
        }
        qml.reset();
        modelCheck.clear();
        view.reset();
        SessionFixture::TearDown();
    }

    // The status line shows a model choice that failed while Small stays in use: in the error
    // colour, whole on one line of a 1600-px window, ending with the model that goes on; meetings
    // can start. Returns its text.
    QString expectAFailureKeepingSmallShownWhole() {
        EXPECT_EQ(property("statusLineFailure", "color").value<QColor>(), theme::red());
        const QString failure = property("statusLineFailure", "text").toString();
        EXPECT_TRUE(
            failure.endsWith(QStringLiteral("読み込み済みのモデル「Small (高速)」で文字起こしを続けます。")))
            << failure.toStdString();
        EXPECT_TRUE(waitUntil([&] { return item("statusLineFailure")->width() > 1000; }));
        EXPECT_TRUE(waitUntilLaidOut(*window));
        EXPECT_FALSE(property("statusLineFailure", "truncated").toBool()) << "cut at 1600 px";
        EXPECT_TRUE(shown("readyText")) << "meetings go on with the model in use";
        return failure;
    }

    // How a load of Large v3 fails without a network: its download cannot begin.
    static std::exception_ptr largeV3WithoutNetwork() {
        return std::make_exception_ptr(ModelLoadError(
            ModelLoadError::Kind::noNetwork, "openai_whisper-large-v3",
            "/home/user/.cache/sorabeni/hub/models/virureruz/velonskrit-coreml/openai_whisper-large-v3",
            "Could not resolve host"));
    }

    // Shows the window over the session object, which the test has made; the window asks for the
    // model load as it appears.
    void showWindow(ContentViewModelServices services = {}) {
        view = std::make_unique<ContentView>(*state, eventBus, *settings, queues, analytics,
                                             std::move(services));
        modelCheck = checkItemModels({view->historyList(), view->liveLines(), view->inlineLines()});
        qml = std::make_unique<QQmlApplicationEngine>();
        qml->setInitialProperties({{QStringLiteral("contentView"), QVariant::fromValue(view.get())}});
        qml->load(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Sorabeni/Ui/qml/MainWindow.qml")));
        ASSERT_FALSE(qml->rootObjects().isEmpty());
        window = qobject_cast<QQuickWindow*>(qml->rootObjects().first());
        ASSERT_TRUE(window);
        window->resize(1100, 720);
        window->show();
        ASSERT_TRUE(waitUntil([&] { return window->isExposed(); }));
    }

    // Resizes the window and waits until its content has that size and is laid out for it.
    void resizeWindow(int width, int height) {
        window->resize(width, height);
        ASSERT_TRUE(waitUntil([&] {
            return window->contentItem()->width() == width && window->contentItem()->height() == height;
        }));
        ASSERT_TRUE(waitUntilLaidOut(*window));
    }

    // The first item of that name in the visual tree (a list's rows have no object parent),
    // popups included.
    QQuickItem* item(const char* name) const {
        return findItem(window->contentItem(), QString::fromUtf8(name));
    }
    static QQuickItem* findItem(QQuickItem* root, const QString& name) {
        if (root->objectName() == name) return root;
        for (QQuickItem* child : root->childItems()) {
            if (QQuickItem* found = findItem(child, name)) return found;
        }
        return nullptr;
    }

    // Whether any item of that name is shown (a list's rows share their names).
    bool anyShown(const char* name) const { return anyShown(window->contentItem(), QString::fromUtf8(name)); }
    static bool anyShown(QQuickItem* root, const QString& name) {
        if (root->objectName() == name && root->isVisible()) return true;
        const auto children = root->childItems();
        return std::any_of(children.begin(), children.end(),
                           [&](QQuickItem* child) { return anyShown(child, name); });
    }

    bool shown(const char* name) const {
        const QQuickItem* found = item(name);
        return found != nullptr && found->isVisible();
    }

    // Whether a tooltip saying `text` is shown (tooltips are popups of the window's overlay).
    bool tooltipShown(const QString& text) const { return textShown(window->contentItem(), text); }
    static bool textShown(QQuickItem* root, const QString& text) {
        if (!root->isVisible()) return false;
        if (root->property("text").toString() == text) return true;
        const auto children = root->childItems();
        return std::any_of(children.begin(), children.end(),
                           [&](QQuickItem* child) { return textShown(child, text); });
    }

    // The texts of the tooltips shown now (a shown tooltip without text is an empty box).
    std::vector<QString> shownTooltips() const {
        std::vector<QString> texts;
        const std::function<void(QQuickItem*)> visit = [&](QQuickItem* at) {
            if (!at->isVisible()) return;
            if (at->parent() != nullptr && at->parent()->inherits("QQuickToolTip")) {
                texts.push_back(at->parent()->property("text").toString());
                return;
            }
            for (QQuickItem* child : at->childItems()) visit(child);
        };
        visit(window->contentItem());
        return texts;
    }

    // A property of the named item, or an invalid value while the item does not exist yet.
    QVariant property(const char* name, const char* key) const {
        const QQuickItem* found = item(name);
        return found != nullptr ? found->property(key) : QVariant();
    }

    // A real mouse click in the middle of the named item.
    // Waits for the item first: a list's delegates appear only after the list has laid them out;
    // and for the window's layout, so that the middle is taken where the item is drawn.
    void click(const char* name) {
        QQuickItem* target = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            target = item(name);
            return target != nullptr && target->isVisible() && target->isEnabled();
        })) << name;
        ASSERT_TRUE(waitUntilLaidOut(*window)) << name;
        ASSERT_TRUE(target == item(name)) << name << " went while the window was laid out";
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }

    void SetUp() override {
        // Pictures for people show the catalogue's texts; the checks do not depend on them.
        if (std::getenv("SORABENI_WINDOW_SHOTS") != nullptr) {
            static const bool installed = [] {
                installStringCatalogue(*QCoreApplication::instance());
                return true;
            }();
            static_cast<void>(installed);
        }
    }

    void shoot(const char* name) {
        const char* folder = std::getenv("SORABENI_WINDOW_SHOTS");
        if (folder == nullptr) return;
        QCoreApplication::processEvents();
        window->grabWindow().save(QString::fromUtf8(folder) + u'/' + QString::fromUtf8(name) + ".png");
    }

    // The settings window's own picture, beside the main window's.
    void shootSettings(QQuickWindow* settingsWindow, const char* name) {
        const char* folder = std::getenv("SORABENI_WINDOW_SHOTS");
        if (folder == nullptr) return;
        QCoreApplication::processEvents();
        settingsWindow->grabWindow().save(QString::fromUtf8(folder) + u'/' + QString::fromUtf8(name) +
                                          ".png");
    }

    // Opens the settings through `presenter`, as the toolbar's menu does; returns their window once
    // it shows the item `name`, which `found` then holds.
    QQuickWindow* presentSettings(SettingsPresenter& presenter, const char* name, QQuickItem*& found) {
        view->setSettingsPresenter(&presenter);
        view->setShowSettings(true);
        QQuickWindow* settingsWindow = nullptr;
        found = nullptr;
        const bool shownThere = waitUntil([&] {
            for (QWindow* candidate : QGuiApplication::topLevelWindows()) {
                auto* quick = qobject_cast<QQuickWindow*>(candidate);
                if (quick == nullptr || quick == window || !quick->isVisible()) continue;
                if (QQuickItem* item = findItem(quick->contentItem(), QString::fromUtf8(name))) {
                    settingsWindow = quick;
                    found = item;
                }
            }
            return found != nullptr && presenter.isPresented();
        });
        EXPECT_TRUE(shownThere) << name;
        return settingsWindow;
    }

    // The settings window's environment: the test's session, settings and account.
    [[nodiscard]] SettingsWindowEnvironment settingsEnvironment() {
        return {.appState = *state,
                .settings = *settings,
                .dictionary = userDictionary,
                .authManager = authManager,
                .version = {}};
    }

    // Shows the settings through `presenter`, chooses `model` and presses its reload; the settings
    // window, or null (with a failure added) when it did not show.
    QQuickWindow* reloadInSettings(SettingsPresenter& presenter, const QString& model) {
        QQuickItem* reload = nullptr;
        QQuickWindow* settingsWindow = presentSettings(presenter, "reloadModelButton", reload);
        if (settingsWindow == nullptr) return nullptr;
        SettingsRecognitionModel& recognition = *presenter.viewModel()->recognition();
        recognition.chooseModel(recognition.models()->indexOf(model));
        EXPECT_TRUE(waitUntil([&] { return reload->isVisible(); }));
        EXPECT_TRUE(QMetaObject::invokeMethod(reload, "clicked"));
        return settingsWindow;
    }

    // Shows the sidebar from the toolbar and waits until it has moved fully in, so that clicks
    // land where its rows are.
    void openSidebar() {
        click("sidebarToggle");
        ASSERT_TRUE(waitUntil([&] {
            const QQuickItem* column = item("sidebarColumn");
            return property("sidebarSlot", "reveal").toDouble() == 1.0 &&
                   item("sidebarSlot")->width() == 341 && column->mapToScene(QPointF(0, 0)).x() == 0;
        }));
    }

    // A saved transcript in the output folder, with `body` as its only line.
    void writeSavedTranscript(const std::string& name, const std::string& body) {
        std::filesystem::create_directories(outputFolder);
        platform::system::writeFileAtomically(
            outputFolder / name, "---\ndate: 2025-03-01\n---\n\n# Meeting Transcript\n\n" + body + "\n");
    }

    // The live list's row at `index`; null while the list has not laid it out.
    QQuickItem* liveRow(int index) const {
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(item("liveList"), "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row),
                                  Q_ARG(int, index));
        return row;
    }
    // The newest live row's foot in the window.
    double newestLiveRowBottom() const {
        const QQuickItem* row = liveRow(item("liveList")->property("count").toInt() - 1);
        return row == nullptr ? 1e9 : row->mapToScene(QPointF(0, row->height())).y();
    }
    // The top of what floats over the live list's foot (the context card, its button, the
    // newest button), in the window.
    double floatingTop() const {
        const QQuickItem* list = item("liveList");
        double top = list->mapToScene(QPointF(0, list->height())).y();
        for (const char* name :
             {"latestContextCard", "contextFailureCard", "requestContextButton", "newestButton"}) {
            if (QQuickItem* floating = item(name); floating != nullptr && floating->isVisible()) {
                top = std::min(top, floating->mapToScene(QPointF(0, 0)).y());
            }
        }
        return top;
    }
    // Gives the running session `count` more system lines, one second apart.
    void addLiveLines(int count) {
        for (int i = 0; i < count; ++i) {
            ++liveLineKey;
            engine->setText(liveLineKey, "発言 " + std::to_string(liveLineKey));
            deliver(liveLineKey, AudioSource::system,
                    *state->transcriptWriter().sessionStartedAt() + std::chrono::seconds(liveLineKey));
        }
        ASSERT_TRUE(waitForLines(static_cast<std::size_t>(liveLineKey)));
        ASSERT_TRUE(waitUntil([&] { return item("liveList")->property("count").toInt() == liveLineKey; }));
    }
    // Whether the live list has stopped scrolling itself.
    bool liveListSettled() const {
        const QObject* animation =
            item("liveList")->findChild<QObject*>(QStringLiteral("liveListFollowAnimation"));
        return animation != nullptr && !animation->property("running").toBool();
    }
    // Waits until the live list is at rest: laid out, not scrolling itself, and still so once what
    // it put off to later (its calls for the next turn of the event loop) has run. Rows are then
    // where they stay, so positions read from them hold.
    [[nodiscard]] bool liveListAtRest() {
        const auto contentY = [&] { return item("liveList")->property("contentY").toReal(); };
        return waitUntil([&] {
            if (!liveListSettled() || !waitUntilLaidOut(*window)) return false;
            const qreal before = contentY();
            QCoreApplication::processEvents();
            return liveListSettled() && isLaidOut(*window) && contentY() == before;
        });
    }
    // A turn of the mouse wheel over the named item: up for positive `steps`.
    void wheel(const char* name, int steps) {
        ASSERT_TRUE(waitUntilLaidOut(*window)) << name;
        const QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name;
        const QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QWheelEvent event(at, window->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window, &event);
    }

    // A meeting of 2025-03-01 14:05 saved with its recording (`micSeconds` and `systemSeconds` of
    // tone), its transcript holding `lines`; the transcript's path.
    std::filesystem::path writeRecordedMeeting(const std::string& lines, double micSeconds,
                                               double systemSeconds) {
        testing::recordSession(TranscriptHistory::recordingsRoot(), "20250301_1405",
                               PinnedEnvironment::at(14, 5, 0), micSeconds, systemSeconds);
        std::filesystem::create_directories(outputFolder);
        const auto path = outputFolder / "20250301_1405_transcript.md";
        platform::system::writeFileAtomically(path, "---\ndate: 2025-03-01\n---\n\n# Meeting Transcript\n\n" +
                                                        lines);
        return path;
    }

    // The window's services: a saved meeting plays into a fake output, the latest in `output`.
    ContentViewModelServices playingIntoAFakeOutput() {
        return {.makePlayer =
                    [this](const std::filesystem::path& dir) {
                        return std::make_unique<RecordingPlayer>(dir, [this](int64_t rate) {
                            auto made = std::make_unique<platform::audio::FakeAudioOutput>(rate);
                            output = made.get();
                            return made;
                        });
                    },
                .fetchContext = {},
                .launcher = launcher};
    }

    // Selects the transcript at `path` as the sidebar lists it (with its recording, when
    // `recorded`) and waits until the preview shows it: `timed` rows under the player, else its
    // lines as text.
    void preview(const std::filesystem::path& path, bool recorded, int timed = 0) {
        std::optional<TranscriptFile> listed;
        view->history().reload();
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& file : view->history().files()) {
                if (file.path == path.string() && file.recordingDir.has_value() == recorded) listed = file;
            }
            return listed.has_value();
        })) << path;
        view->vm()->selectFile(*listed);
        if (recorded) {
            ASSERT_TRUE(waitUntil([&] {
                return shown("inlineList") && shown("playerBar") &&
                       property("inlineList", "count").toInt() == timed;
            }));
        } else {
            ASSERT_TRUE(
                waitUntil([&] { return shown("textView") && property("textView", "count").toInt() > 0; }));
        }
        ASSERT_TRUE(waitUntilLaidOut(*window));
    }

    // A named item within the previewed transcript's row `row`; null while the list has not laid
    // the row out.
    QQuickItem* savedRowPart(int row, const char* name) const {
        QQuickItem* found = nullptr;
        QMetaObject::invokeMethod(item("inlineList"), "itemAtIndex", Q_RETURN_ARG(QQuickItem*, found),
                                  Q_ARG(int, row));
        return found != nullptr ? findItem(found, QString::fromUtf8(name)) : nullptr;
    }

    // A real mouse click in the middle of `target`.
    void clickOn(QQuickItem* target) {
        ASSERT_TRUE(target != nullptr);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    }

    std::shared_ptr<testing::FakeDesktopLauncher> launcher = std::make_shared<testing::FakeDesktopLauncher>();
    platform::audio::FakeAudioOutput* output = nullptr;
    int liveLineKey = 0;
    std::unique_ptr<ContentView> view;
    std::vector<std::unique_ptr<QAbstractItemModelTester>> modelCheck;
    std::unique_ptr<QQmlApplicationEngine> qml;
    QQuickWindow* window = nullptr;
};

TEST_F(MainWindowTest, ViewsFollowTheModelLoadAndTheSession) {
    state = std::make_unique<AppState>(services(), environment());
    static_cast<void>(state->transcriptionEngine()); // made on first use
    engine->holdLoads();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    EXPECT_GE(window->width(), 900);

    // Loading: the stage and the truncated percentage, the toolbar's loading item, start disabled.
    ASSERT_TRUE(waitUntil([&] { return engine->waitingLoads() == 1; }));
    state->reportModelLoadProgress("モデルをダウンロード中 (tiny)", 0.427);
    ASSERT_TRUE(waitUntil([&] {
        return shown("loadingBlock") && shown("loadingStatus") &&
               property("percentage", "text").toString() == QStringLiteral("42%");
    }));
    // The bar's fill grows to 0.427 of its 300 points.
    EXPECT_TRUE(
        waitUntil([&] { return std::abs(property("progressFill", "width").toDouble() - 128.1) < 0.01; }));
    EXPECT_EQ(item("percentage")->property("text").toString(), QStringLiteral("42%"));
    EXPECT_FALSE(item("startButton")->isEnabled());
    shoot("1-loading");

    // A failed load: the failure block with its message and retry.
    engine->failNextLoad(std::make_exception_ptr(std::runtime_error("モデルが見つかりません")));
    engine->releaseLoads();
    ASSERT_TRUE(waitUntil([&] { return shown("failureBlock") && shown("failureMessage"); }));
    shoot("2-failed");

    // Retry: loaded, ready to start.
    click("retryButton");
    ASSERT_TRUE(waitUntil([&] { return shown("readyText") && item("startButton")->isEnabled(); }));
    shoot("3-ready");

    // A session from the start button; lines from the scripted capture replace the block.
    settings->setSpeakerDiarizationEnabled(true);
    engine->setText(1, "本日はお集まりいただきありがとうございます。まず先週の振り返りから始めます。");
    engine->setText(2, "よろしくお願いします。");
    click("startButton");
    ASSERT_TRUE(
        waitUntil([&] { return state->isCapturing() && shown("pauseButton") && shown("recordingStatus"); }));
    deliver(1, AudioSource::system, std::chrono::system_clock::now());
    deliver(2, AudioSource::mic, std::chrono::system_clock::now());
    ASSERT_TRUE(waitUntil([&] { return property("liveList", "count").toInt() == 2 && shown("liveList"); }));
    EXPECT_FALSE(shown("statusBlock"));
    state->setDiarizationStatus(DiarizationStatus::failed("話者モデルを読み込めませんでした"));
    ASSERT_TRUE(waitUntil([&] { return shown("diarizationWarning"); }));
    shoot("4-live");

    // Escape backs out of the popover whatever the field holds: nothing is renamed.
    click("speakerColumn");
    ASSERT_TRUE(waitUntil([&] { return shown("renameField"); }));
    item("renameField")->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_X);
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !shown("renameField"); }));
    EXPECT_FALSE(state->transcriptLines()[0].speakerLabel);

    // A rename through the popover of the first row's speaker column, for that line only.
    click("speakerColumn");
    ASSERT_TRUE(waitUntil([&] { return shown("renameField"); }));
    QQuickItem* field = item("renameField");
    field->forceActiveFocus();
    // The reach chosen first, by a click on its second segment: the typing stays in the field.
    QQuickItem* scope = item("renameScope");
    QTest::mouseClick(window, Qt::LeftButton, {},
                      scope->mapToScene(QPointF(scope->width() * 3 / 4, scope->height() / 2)).toPoint());
    ASSERT_TRUE(waitUntil([&] { return scope->property("currentIndex").toInt() == 1; }));
    EXPECT_EQ(window->activeFocusItem(), field);
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    for (const char c : std::string_view("tanaka")) {
        QTest::keyClick(window, static_cast<Qt::Key>(Qt::Key_A + (c - 'a')));
    }
    shoot("5-rename");
    click("renameSave");
    ASSERT_TRUE(waitUntil([&] { return !shown("renameField"); }));
    EXPECT_EQ(state->transcriptLines()[0].speakerLabel, "tanaka");
    EXPECT_FALSE(state->transcriptLines()[1].speakerLabel);
    // A rename from the keyboard while the pointer rests on the speaker column: once the popover
    // has gone, the column's tooltip comes back with its words, and no box is left without them.
    QQuickItem* column = item("speakerColumn");
    const QPoint onColumn = column->mapToScene(QPointF(column->width() / 2, column->height() / 2)).toPoint();
    QTest::mouseMove(window, onColumn);
    QTest::mouseClick(window, Qt::LeftButton, {}, onColumn);
    ASSERT_TRUE(waitUntil([&] { return shown("renameField"); }));
    item("renameField")->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    for (const char c : std::string_view("sato")) {
        QTest::keyClick(window, static_cast<Qt::Key>(Qt::Key_A + (c - 'a')));
    }
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !shown("renameField"); }));
    EXPECT_EQ(state->transcriptLines()[0].speakerLabel, "sato");
    const QString hint = qtTrId("speaker.rename.tooltip");
    EXPECT_TRUE(waitUntil([&] {
        const auto tips = shownTooltips();
        return !tips.empty() && (tips.front().isEmpty() || tips.front() == hint);
    }));
    EXPECT_EQ(shownTooltips(), std::vector<QString>{hint}) << "a tooltip box without words";
    shoot("5b-renamed");
    QTest::mouseMove(window, QPoint(window->width() / 2, window->height() - 200));

    click("pauseButton");
    ASSERT_TRUE(
        waitUntil([&] { return shown("pausedStatus") && shown("resumeButton") && shown("endButton"); }));
    shoot("6-paused");
    click("endButton");
    ASSERT_TRUE(waitUntil([&] { return shown("startButton") && !state->isPaused(); }));
}

TEST_F(MainWindowTest, ACaptureThatEndsOnItsOwnShowsTheSessionPaused) {
    state = std::make_unique<AppState>(services(), environment());
    ASSERT_NO_FATAL_FAILURE(showWindow());
    ASSERT_TRUE(waitUntil([&] { return item("startButton")->isEnabled(); }));
    click("startButton");
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing() && shown("pauseButton"); }));

    // The sound server goes away: the window stops showing a capture that records nothing.
    ASSERT_TRUE(capture->end("The record stream failed: Connection terminated"));
    ASSERT_TRUE(
        waitUntil([&] { return shown("pausedStatus") && shown("resumeButton") && shown("endButton"); }));
    EXPECT_FALSE(shown("pauseButton"));
    // The status line says why, as a failure, until capture runs again.
    EXPECT_TRUE(shown("statusLineFailure"));
    EXPECT_TRUE(shown("statusLineFailureIcon"));
    EXPECT_EQ(property("statusLineFailure", "text").toString(),
              QStringLiteral("The record stream failed: Connection terminated"));
    shoot("8-capture-ended");
    click("resumeButton");
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing() && shown("pauseButton"); }));
    EXPECT_TRUE(waitUntil([&] { return !shown("statusLineBar"); }));
}

TEST_F(MainWindowTest, ACachedModelStartsAMeetingWhenTheHubCannotBeReached) {
    // The failure's words are checked as the user reads them.
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });

    platform::testing::TemporaryFolder cache{"sorabeni-window-hub"};
    const TranscriptionEngine::ModelHub hub{
        .endpoint = "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()),
        .downloadBase = cache.path()};
    AppStateServices made = services();
    made.makeTranscriptionEngine = [hub] {
        return std::make_unique<TranscriptionEngine>(&TranscriptionEngine::makeVelonskritPipeline, hub);
    };
    state = std::make_unique<AppState>(std::move(made), environment());
    const std::filesystem::path folder =
        state->transcriptionEngine().cachedModelFolder("openai_whisper-small");
    ASSERT_NO_FATAL_FAILURE(showWindow());

    // Nothing on disk: the failure names the cause, the model and where its copy belongs.
    ASSERT_TRUE(waitUntil([&] { return shown("failureBlock"); }, 60s));
    const QString message = property("failureMessage", "text").toString();
    EXPECT_TRUE(message.contains(QStringLiteral("ネットワークに接続できない"))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("openai_whisper-small"))) << message.toStdString();
    EXPECT_TRUE(message.contains(QString::fromStdString(folder.string()))) << message.toStdString();
    shoot("9-no-network");

    // A copy cut short is no copy; a whole one is loaded without the hub, and the log says so.
    tools::writeWhisperFixture(folder, tools::FixtureSize::tiny);
    std::filesystem::remove_all(folder / "TextDecoder.mlmodelc");
    click("retryButton");
    ASSERT_TRUE(waitUntil([&] { return shown("failureBlock") && !state->isLoadingModel(); }, 60s));
    EXPECT_TRUE(property("failureMessage", "text").toString().contains(QStringLiteral("ネットワーク")));
    // The same reason again, at once: the block says that the retry ran and failed.
    EXPECT_TRUE(shown("retryFailureText"));
    EXPECT_TRUE(property("retryFailureText", "text").toString().contains(QStringLiteral("2 回目")));
    shoot("10-retry-failed");

    tools::writeWhisperFixture(folder, tools::FixtureSize::tiny);
    platform::system::LogCapture log;
    click("retryButton");
    ASSERT_TRUE(waitUntil([&] { return shown("readyText") && item("startButton")->isEnabled(); }, 60s));
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& line) {
        return line.find("loading the copy of openai_whisper-small kept in " + folder.string()) !=
               std::string::npos;
    }));
    EXPECT_FALSE(shown("statusLineText")) << "a loaded model no longer reads as loading";

    // A meeting on that model.
    click("startButton");
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing() && shown("pauseButton"); }));
    deliver(1, AudioSource::mic, std::chrono::system_clock::now());
    ASSERT_TRUE(waitUntil([&] { return property("liveList", "count").toInt() == 1; }, 60s));
    EXPECT_EQ(state->transcriptLines()[0].text, std::string(tools::kFixtureTranscript).substr(1));
    shoot("10-cached-model-meeting");
    click("pauseButton");
    ASSERT_TRUE(waitUntil([&] { return shown("endButton"); }));
    click("endButton");
    ASSERT_TRUE(waitUntil([&] { return shown("startButton") && !state->isPaused(); }));
}

TEST_F(MainWindowTest, TheSidebarTogglesAnimatedAndOtherChangesShowAtOnce) {
    state = std::make_unique<AppState>(services(), environment());
    ASSERT_NO_FATAL_FAILURE(showWindow());
    QQuickItem* slot = item("sidebarSlot");
    ASSERT_TRUE(slot);
    // At each change of the flag: whether the column already stands where the flag says, as it
    // does when nothing animates it.
    std::vector<bool> atOnce;
    QObject::connect(view->vm(), &ContentViewModel::showSidebarChanged, [&] {
        atOnce.push_back(slot->property("reveal").toDouble() == (view->vm()->showSidebar() ? 1.0 : 0.0));
    });

    click("sidebarToggle");
    ASSERT_TRUE(waitUntil([&] { return slot->width() == 341 && slot->opacity() == 1; }));
    EXPECT_DOUBLE_EQ(item("sidebarColumn")->width(), 340);
    shoot("7-sidebar");
    view->vm()->setShowSidebar(false);
    EXPECT_FALSE(slot->isVisible());
    view->vm()->setShowSidebar(true);
    click("sidebarToggle");
    ASSERT_TRUE(waitUntil([&] { return !slot->isVisible(); }));
    EXPECT_EQ(atOnce, (std::vector<bool>{false, true, true, false}));
}

TEST_F(MainWindowTest, MenuCommandsAndTheirKeysPublishTheirEvents) {
    state = std::make_unique<AppState>(services(), environment());
    static_cast<void>(state->transcriptionEngine()); // made on first use
    engine->holdLoads();                             // a start then only says that the model is not ready
    const auto release = qScopeGuard([&] { engine->releaseLoads(); });
    ASSERT_NO_FATAL_FAILURE(showWindow());
    std::vector<AppEvent> sent;
    QObject receiver;
    QObject::connect(&eventBus, &EventBus::subject, &receiver, [&](const AppEvent& e) { sent.push_back(e); });
    const std::vector<AppEvent> expected{AppEvent::openSettings(), AppEvent::openSearch(),
                                         AppEvent::toggleCapture()};

    // The keys, with every menu closed.
    QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_K, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(sent, expected);
    ASSERT_TRUE(waitUntil([&] { return view->showSettings() && view->showSearch(); }));
    view->setShowSettings(false);
    view->setShowSearch(false);

    // The same commands clicked in the menu bar's menus.
    sent.clear();
    const struct {
        const char* menu;
        const char* command;
    } clicks[] = {
        {"Sorabeni", "settingsCommand"}, {"menu.file", "searchCommand"}, {"menu.file", "startStopCommand"}};
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.command);
        QQuickItem* title = nullptr;
        std::function<void(QQuickItem*)> find = [&](QQuickItem* at) {
            if (at->inherits("QQuickMenuBarItem") && at->property("text").toString() == qtTrId(c.menu)) {
                title = at;
            }
            for (QQuickItem* child : at->childItems()) find(child);
        };
        find(item("menuBar"));
        ASSERT_TRUE(title);
        const QPointF centre = title->mapToScene(QPointF(title->width() / 2, title->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        shoot(c.command);
        click(c.command);
        ASSERT_TRUE(waitUntil([&] { return !shown(c.command); }));
    }
    EXPECT_EQ(sent, expected);
}

// The window's commands and the player's space bar run by their keys wherever the focus is: on a
// line clicked in a previewed meeting or in the live pane, or where a closed search, rename box
// or settings window left it. A clicked line takes the focus for its selection, and keeps only the
// keys that selection uses.
TEST_F(MainWindowTest, TheWindowsKeysRunTheirCommandsWhereverTheFocusIs) {
    const auto recorded = writeRecordedMeeting(
        "[14:05:05] (相手 A) 最初の発言\n[14:05:07] (自分) よろしくお願いします\n", 1.0, 2.5);
    const auto unrecorded = outputFolder / "20250228_0900_transcript.md";
    platform::system::writeFileAtomically(unrecorded,
                                          "# Meeting Transcript\n\n[09:00:01] (相手 B) 録音のない会議\n");
    state = std::make_unique<AppState>(services(), environment());
    static_cast<void>(state->transcriptionEngine()); // made on first use
    engine->holdLoads();                             // a start then only says that the model is not ready
    const auto release = qScopeGuard([&] { engine->releaseLoads(); });
    ASSERT_NO_FATAL_FAILURE(showWindow(playingIntoAFakeOutput()));
    // The lines of a meeting that has ended stay in the live pane.
    const auto now = std::chrono::system_clock::now();
    state->setTranscriptLines(
        {{platform::system::Uuid::random(), now, "終わった会議の発言", AudioSource::system, "相手 A"},
         {platform::system::Uuid::random(), now, "はい", AudioSource::mic, std::nullopt}});
    int quits = 0;
    view->setQuitApplication([&] { ++quits; });
    std::vector<AppEvent> sent;
    QObject receiver;
    QObject::connect(&eventBus, &EventBus::subject, &receiver, [&](const AppEvent& e) { sent.push_back(e); });
    SettingsPresenter presenter(settingsEnvironment());
    const auto noPresenter = qScopeGuard([&] { view->setSettingsPresenter(nullptr); });

    const auto previewRecorded = [&] {
        const auto& selected = view->vm()->selectedFile();
        if (selected && selected->path == recorded.string() && view->vm()->inlinePlayer()) return;
        ASSERT_NO_FATAL_FAILURE(preview(recorded, true, 2));
    };
    const auto focusOn = [&](QQuickItem* line) {
        ASSERT_NO_FATAL_FAILURE(clickOn(line));
        EXPECT_TRUE(waitUntil([&] { return window->activeFocusItem() == line; }))
            << "the line takes the focus";
    };
    const struct {
        const char* name;
        std::function<void()> leaveFocus;
        bool player; // the player's bar shows
    } places[] = {
        {"a line of a previewed meeting clicked",
         [&] {
             ASSERT_NO_FATAL_FAILURE(previewRecorded());
             ASSERT_NO_FATAL_FAILURE(focusOn(savedRowPart(0, "savedLineText")));
         },
         true},
        {"a line of a meeting without a recording clicked",
         [&] {
             ASSERT_NO_FATAL_FAILURE(preview(unrecorded, false));
             ASSERT_NO_FATAL_FAILURE(focusOn(item("fileLineText")));
         },
         false},
        {"a line of the live pane clicked",
         [&] {
             view->vm()->closePreview();
             ASSERT_TRUE(waitUntil([&] { return shown("liveList") && item("lineText") != nullptr; }));
             ASSERT_TRUE(waitUntilLaidOut(*window));
             ASSERT_NO_FATAL_FAILURE(focusOn(item("lineText")));
         },
         false},
        {"the search closed",
         [&] {
             ASSERT_NO_FATAL_FAILURE(previewRecorded());
             click("searchButton");
             ASSERT_TRUE(waitUntil([&] { return window->activeFocusItem() == item("searchField"); }));
             QTest::keyClick(window, Qt::Key_Z);
             QTest::keyClick(window, Qt::Key_Escape);
             ASSERT_TRUE(waitUntil([&] { return !shown("searchField"); }));
         },
         true},
        {"the rename box closed",
         [&] {
             ASSERT_NO_FATAL_FAILURE(previewRecorded());
             ASSERT_NO_FATAL_FAILURE(clickOn(savedRowPart(0, "savedSpeakerColumn")));
             ASSERT_TRUE(waitUntil([&] { return window->activeFocusItem() == item("renameField"); }));
             QTest::keyClick(window, Qt::Key_Z);
             QTest::keyClick(window, Qt::Key_Escape);
             ASSERT_TRUE(waitUntil([&] { return !shown("renameField"); }));
         },
         true},
        {"the settings window closed",
         [&] {
             ASSERT_NO_FATAL_FAILURE(previewRecorded());
             QQuickItem* close = nullptr;
             QQuickWindow* settingsWindow = presentSettings(presenter, "closeButton", close);
             ASSERT_TRUE(settingsWindow);
             ASSERT_TRUE(waitUntilLaidOut(*settingsWindow));
             QTest::mouseClick(settingsWindow, Qt::LeftButton, {},
                               close->mapToScene(QPointF(close->width() / 2, close->height() / 2)).toPoint());
             ASSERT_TRUE(waitUntil([&] { return !presenter.isPresented() && !settingsWindow->isVisible(); }));
         },
         true},
    };
    const auto player = [&] { return view->vm()->inlinePlayer(); };
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::function<bool()> ran;
        std::function<void()> undo;
        bool player; // only while the player's bar shows
    } keys[] = {
        {"Ctrl+Q", Qt::Key_Q, Qt::ControlModifier, [&] { return quits == 1; }, [] {}, false},
        {"Ctrl+K", Qt::Key_K, Qt::ControlModifier,
         [&] { return sent == std::vector<AppEvent>{AppEvent::openSearch()} && view->showSearch(); },
         [&] {
             QTest::keyClick(window, Qt::Key_Escape);
             ASSERT_TRUE(waitUntil([&] { return !view->showSearch(); }));
         },
         false},
        {"Ctrl+R", Qt::Key_R, Qt::ControlModifier,
         [&] { return sent == std::vector<AppEvent>{AppEvent::toggleCapture()}; },
         // The start it asks for closes the preview, and finds no model to start with.
         [] { QCoreApplication::processEvents(); }, false},
        {"Ctrl+,", Qt::Key_Comma, Qt::ControlModifier,
         [&] { return sent == std::vector<AppEvent>{AppEvent::openSettings()} && view->showSettings(); },
         [&] { view->setShowSettings(false); }, false},
        {"Space", Qt::Key_Space, Qt::NoModifier, [&] { return player() != nullptr && player()->isPlaying(); },
         [&] {
             if (player() != nullptr) player()->pause();
         },
         true},
    };
    for (const auto& place : places) {
        for (const auto& key : keys) {
            if (key.player && !place.player) continue;
            SCOPED_TRACE(std::string(place.name) + ", " + key.name);
            ASSERT_NO_FATAL_FAILURE(place.leaveFocus());
            sent.clear();
            quits = 0;
            QTest::keyClick(window, key.key, key.modifiers);
            EXPECT_TRUE(key.ran());
            key.undo();
        }
    }
    EXPECT_FALSE(state->hasActiveSession());

    // The clicked line keeps the keys its selection uses.
    ASSERT_NO_FATAL_FAILURE(previewRecorded());
    QQuickItem* line = savedRowPart(1, "savedLineText");
    ASSERT_NO_FATAL_FAILURE(focusOn(line));
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(line->property("selectedText").toString(), QStringLiteral("よろしくお願いします"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("よろしくお願いします"));
}

TEST_F(MainWindowTest, CtrlQQuitsTheProgram) {
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    // The program's event loop ends with success; a limit ends it otherwise.
    QTimer::singleShot(0, window, [&] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    limit.start(60s);
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

// Closing the window while the meeting's last chunks wait for a slow engine does not hide it: the
// window stays with the count and the choice to quit at once, which ends the program.
TEST_F(MainWindowTest, AQuitThatWaitsForTheLastChunksIsShownAndCanEndAtOnce) {
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    int quits = 0;
    view->setQuitApplication([&] { ++quits; });
    engine->setText(1, "本日はありがとうございました。");
    click("startButton");
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing() && shown("pauseButton"); }));
    engine->holdRecognitions(true);
    const auto release = qScopeGuard([&] { engine->holdRecognitions(false); });
    deliver(1, AudioSource::system, std::chrono::system_clock::now());
    deliver(2, AudioSource::mic, std::chrono::system_clock::now());
    ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == 2; }));

    window->close();
    ASSERT_TRUE(waitUntil([&] { return shown("quitProgressText") && shown("quitNowButton"); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(state->isCapturing()) << "the meeting ended as the end button ends it";
    EXPECT_FALSE(property("quitProgressText", "text").toString().isEmpty());
    shoot("quit-countdown");
    // No meeting starts in a window that waits to end, and its key is not taken for nothing.
    std::vector<AppEvent> sent;
    QObject receiver;
    QObject::connect(&eventBus, &EventBus::subject, &receiver, [&](const AppEvent& e) { sent.push_back(e); });
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(sent, std::vector<AppEvent>{});
    EXPECT_FALSE(state->hasActiveSession());

    click("quitNowButton");
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    EXPECT_FALSE(state->isFinishingSession());
}

TEST_F(MainWindowTest, AMeetingRunsFromTheWindowsButtonsOnTheSoundServer) {
    platform::audio::testing::PulseCaptureTestDaemon daemon;
    platform::testing::TemporaryFolder models{"sorabeni-window-models"};
    tools::writeWhisperFixture(models.path(), tools::FixtureSize::tiny);
    AppStateServices made = services();
    made.makeTranscriptionEngine = testing::engineOnModels(models.path());
    made.makeAudioCapturer = [] {
        return std::make_unique<LiveAudioCaptureManager>(makeSoundServerCaptureBackend());
    };
    // Where the history looks for the recordings.
    made.makeRecordingStorage = [] {
        return std::make_unique<RecordingStorage>(TranscriptHistory::recordingsRoot());
    };
    state = std::make_unique<AppState>(std::move(made), environment());
    ASSERT_NO_FATAL_FAILURE(showWindow());
    // The history beside the meeting, as a user may keep it.
    ASSERT_NO_FATAL_FAILURE(openSidebar());

    click("startButton");
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing() && shown("pauseButton"); }, 60s));
    const auto transcriptPath = *state->transcriptWriter().filePath();

    // Ten seconds into each device: at least one whole chunk of tone per source. The main loop
    // keeps running meanwhile.
    std::jthread system(
        [&] { EXPECT_EQ(daemon.play("meeting", tone(440.0, 480'000, 48'000.0), 48'000, 1), 0); });
    std::jthread microphone(
        [&] { EXPECT_EQ(daemon.play("micsink", tone(1'000.0, 480'000, 48'000.0), 48'000, 1), 0); });
    ASSERT_TRUE(
        waitUntil([&] { return property("liveList", "count").toInt() >= 2 && shown("liveList"); }, 60s));
    system.join();
    microphone.join();
    shoot("7-meeting");

    click("pauseButton");
    ASSERT_TRUE(waitUntil([&] { return state->isPaused() && shown("resumeButton"); }));
    click("resumeButton");
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing() && shown("pauseButton"); }, 60s));
    EXPECT_EQ(state->transcriptWriter().filePath(), transcriptPath) << "resumed in the same session";
    click("pauseButton");
    ASSERT_TRUE(waitUntil([&] { return shown("endButton"); }));
    click("endButton");
    // The start button is back at once; the session closes when the last chunks are recognised.
    ASSERT_TRUE(waitUntil([&] { return shown("startButton"); }));
    ASSERT_TRUE(waitUntil([&] { return !state->transcriptWriter().filePath(); }, 60s));

    // The transcript holds the lines; the recording folder its two tracks and metadata.
    const std::string text = readTranscript(transcriptPath);
    EXPECT_NE(text.find("] (" + displayName(AudioSource::system) + ") "), std::string::npos) << text;
    EXPECT_NE(text.find("] (" + displayName(AudioSource::mic) + ") "), std::string::npos) << text;
    const auto folder = TranscriptHistory::recordingsRoot() / sessionIdentifier(transcriptPath);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }, 60s));
    EXPECT_TRUE(std::filesystem::exists(folder / "mic.m4a"));
    EXPECT_TRUE(std::filesystem::exists(folder / "system.m4a"));

    // The sidebar lists the meeting with its recording, and its preview plays it.
    ASSERT_TRUE(waitUntil([&] { return anyShown("recordingMark"); })) << "listed without its recording";
    click("historyRow");
    ASSERT_TRUE(waitUntil([&] { return shown("playerBar") && shown("inlineList"); }));
    EXPECT_FALSE(shown("textView"));
    shoot("7b-ended-meeting-listed");
}

TEST_F(MainWindowTest, TheSidebarListsTheSavedTranscriptsAndSelectsOne) {
    makeLoadedState();
    writeSavedTranscript("20250302_1104_transcript.md", "Budget review with the Tokyo team");
    writeSavedTranscript("2025-03-01_定例_transcript.md", "予算の確認から始めます");
    ASSERT_NO_FATAL_FAILURE(showWindow());
    EXPECT_FALSE(shown("sidebarColumn"));

    ASSERT_NO_FATAL_FAILURE(openSidebar());
    ASSERT_TRUE(
        waitUntil([&] { return shown("historyList") && property("historyList", "count").toInt() == 2; }));
    EXPECT_FALSE(shown("historyEmpty"));
    EXPECT_FALSE(anyShown("relabellingSpinner"));
    // Titles with room to spare are shown whole, whatever fraction of a pixel their text takes:
    // once the list has its size and its rows theirs.
    ASSERT_TRUE(waitUntilLaidOut(*window));
    std::vector<QQuickItem*> titles;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* at) {
        if (at->objectName() == QStringLiteral("historyRowTitle")) titles.push_back(at);
        for (QQuickItem* child : at->childItems()) collect(child);
    };
    collect(window->contentItem());
    ASSERT_EQ(titles.size(), 2u);
    for (const QQuickItem* title : titles) {
        EXPECT_FALSE(title->property("truncated").toBool())
            << title->property("text").toString().toStdString();
    }
    state->setRediarizingSessionIds({"2025-03-01_定例"});
    ASSERT_TRUE(waitUntil([&] { return anyShown("relabellingSpinner"); }));

    // A click on a row selects its file for the preview, and the row is highlighted.
    click("historyRow");
    ASSERT_TRUE(waitUntil([&] { return view->vm()->selectedFile().has_value(); }));
    const QString title = property("historyRow", "title").toString();
    EXPECT_EQ(QString::fromStdString(view->vm()->selectedFile()->fileName), title + "_transcript.md");
    EXPECT_TRUE(property("historyRow", "isSelected").toBool());
    shoot("8-sidebar");

    // A query that matches nothing leaves the empty state.
    view->history().setSearchQuery(QStringLiteral("matches nothing"));
    ASSERT_TRUE(waitUntil([&] { return shown("historyEmpty") && !shown("historyList"); }));
    view->history().setSearchQuery({});
    ASSERT_TRUE(waitUntil([&] { return shown("historyList"); }));
}

// A sidebar row's recording mark and relabelling spinner stand after its title's text, never over
// it: with a short title or a cut one, when the recording of a listed meeting arrives later (with
// the sidebar open or closed), and in a row laid out narrower than its title for a moment.
TEST_F(MainWindowTest, TheSidebarsMarksStandBesideTheirTitles) {
    makeLoadedState();
    const auto addRecording = [&](const std::string& title) {
        std::filesystem::create_directories(TranscriptHistory::recordingsRoot() / title);
        platform::system::writeFileAtomically(TranscriptHistory::recordingsRoot() / title / "system.m4a", "");
    };
    const std::string longTitle = "2025-03-04_" + std::string(60, 'w');
    for (const std::string& title : {std::string("20250302_1104"), std::string("2025-03-01_定例"),
                                     std::string("2025-02-28_review"), longTitle}) {
        writeSavedTranscript(title + "_transcript.md", "Budget review");
    }
    addRecording("20250302_1104");
    addRecording(longTitle);
    ASSERT_NO_FATAL_FAILURE(showWindow());

    const auto rows = [&] {
        std::vector<QQuickItem*> found;
        std::function<void(QQuickItem*)> collect = [&](QQuickItem* at) {
            if (at->objectName() == QStringLiteral("historyRow") && at->isVisible()) found.push_back(at);
            for (QQuickItem* child : at->childItems()) collect(child);
        };
        collect(window->contentItem());
        return found;
    };
    // Fails where a shown mark starts before the end of the title's drawn text (a text item
    // without a width, or wider than it and not clipped, draws all of its text).
    const auto marksBesideTitles = [&](int withMark, int withSpinner) {
        int marks = 0;
        int spinners = 0;
        for (QQuickItem* row : rows()) {
            const QQuickItem* title = findItem(row, QStringLiteral("historyRowTitle"));
            const double painted = title->property("paintedWidth").toDouble();
            double end = title->mapToScene(QPointF(0, 0)).x() +
                         (title->clip() ? std::min(title->width(), painted) : painted);
            for (const char* name : {"recordingMark", "relabellingSpinner"}) {
                const QQuickItem* part = findItem(row, QString::fromUtf8(name));
                if (!part->isVisible()) continue;
                const double left = part->mapToScene(QPointF(0, 0)).x();
                if (left < end)
                    return ::testing::AssertionFailure()
                           << name << " at " << left << " over "
                           << title->property("text").toString().toStdString() << ", drawn to " << end;
                end = left + part->width();
                ++(part->objectName() == QStringLiteral("recordingMark") ? marks : spinners);
            }
        }
        if (marks != withMark || spinners != withSpinner)
            return ::testing::AssertionFailure() << marks << " marks, " << spinners << " spinners";
        return ::testing::AssertionSuccess();
    };

    ASSERT_NO_FATAL_FAILURE(openSidebar());
    ASSERT_TRUE(waitUntil([&] { return property("historyList", "count").toInt() == 4; }));
    EXPECT_TRUE(waitUntil([&] { return bool(marksBesideTitles(2, 0)); })) << marksBesideTitles(2, 0);

    // The recording of a listed meeting is finished after its transcript: the row changes in place.
    addRecording("2025-03-01_定例");
    view->history().reload();
    EXPECT_TRUE(waitUntil([&] { return bool(marksBesideTitles(3, 0)); })) << marksBesideTitles(3, 0);
    state->setRediarizingSessionIds({"2025-03-01_定例", longTitle});
    EXPECT_TRUE(waitUntil([&] { return bool(marksBesideTitles(3, 2)); })) << marksBesideTitles(3, 2);
    shoot("8b-sidebar-marks");

    // Rows narrower than a title and its marks, as a row is before the list has its width.
    const double rowWidth = rows().front()->width();
    for (QQuickItem* row : rows()) row->setWidth(48);
    ASSERT_TRUE(waitUntil([&] {
        const auto narrow = rows();
        return std::all_of(narrow.begin(), narrow.end(), [&](QQuickItem* row) {
            return findItem(row, QStringLiteral("historyRowTitle"))->width() < 48;
        });
    }));
    EXPECT_TRUE(marksBesideTitles(3, 2));
    for (QQuickItem* row : rows()) row->setWidth(rowWidth);

    // The same while the sidebar is closed, and a new meeting with its recording listed
    // meanwhile, seen when it opens again.
    click("sidebarToggle");
    ASSERT_TRUE(waitUntil([&] { return !shown("sidebarSlot"); }));
    addRecording("2025-02-28_review");
    view->history().reload();
    state->setRediarizingSessionIds({});
    ASSERT_TRUE(waitUntil([&] { return property("historyList", "count").toInt() == 4; }));
    writeSavedTranscript("20250305_0930_transcript.md", "Budget review");
    addRecording("20250305_0930");
    view->history().reload();
    ASSERT_TRUE(waitUntil([&] { return property("historyList", "count").toInt() == 5; }));
    ASSERT_NO_FATAL_FAILURE(openSidebar());
    EXPECT_TRUE(waitUntil([&] { return bool(marksBesideTitles(5, 0)); })) << marksBesideTitles(5, 0);
}

// A long history scrolled down stays where the reader is when a listed transcript changes on disk
// (the speakers of a finished meeting labelled again), instead of jumping back to the top.
TEST_F(MainWindowTest, ALongHistoryKeepsItsPlaceWhenAListedTranscriptChanges) {
    makeLoadedState();
    for (int day = 1; day <= 28; ++day) {
        writeSavedTranscript(
            QStringLiteral("2025-03-%1_meeting_transcript.md").arg(day, 2, 10, QChar(u'0')).toStdString(),
            "Line of day " + std::to_string(day));
    }
    ASSERT_NO_FATAL_FAILURE(showWindow());
    ASSERT_NO_FATAL_FAILURE(openSidebar());
    QQuickItem* list = item("historyList");
    ASSERT_TRUE(waitUntil([&] { return list->property("count").toInt() == 28; }));
    // Scrolled to its end once the list has its size, and read once that scroll is laid out.
    ASSERT_TRUE(waitUntilLaidOut(*window));
    ASSERT_TRUE(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
    ASSERT_TRUE(waitUntilLaidOut(*window));
    const double scrolled = list->property("contentY").toDouble();
    ASSERT_GT(scrolled, list->property("originY").toDouble() + 100);

    writeSavedTranscript("2025-03-02_meeting_transcript.md", "(Speaker 1) Line of day 2");
    eventBus.send(AppEvent::historyInvalidated());
    ASSERT_TRUE(waitUntil([&] {
        const auto& files = view->history().files();
        return std::any_of(files.begin(), files.end(),
                           [](const TranscriptFile& f) { return f.preview.starts_with("(Speaker 1)"); });
    }));
    ASSERT_TRUE(waitUntilLaidOut(*window));
    EXPECT_EQ(list->property("contentY").toDouble(), scrolled);
    // The changed row shows its new preview in place.
    const std::function<bool(QQuickItem*)> showsNewPreview = [&](QQuickItem* at) {
        if (at->objectName() == QStringLiteral("historyRowDetail") &&
            at->property("text").toString().startsWith(QStringLiteral("(Speaker 1)"))) {
            return true;
        }
        const auto children = at->childItems();
        return std::any_of(children.begin(), children.end(), showsNewPreview);
    };
    EXPECT_TRUE(waitUntil([&] { return showsNewPreview(list); }));
}

// Titles, previews, speaker labels and the user's name come from files and the backend: markup
// in them shows as written. Read as rich text it would change what the line says and load the
// pictures it names.
TEST_F(MainWindowTest, MarkupInFilesAndFromTheBackendShowsAsWritten) {
    const std::string markup = "<b>x<img src=http:a.png>";
    const std::string line = "[14:05:05] (" + markup + ") " + markup;
    writeSavedTranscript("2025-03-02_" + markup + "_transcript.md", line);
    // A meeting with a recording shows its lines with their speakers as rows of their own.
    testing::recordSession(TranscriptHistory::recordingsRoot(), "20250301_1405",
                           PinnedEnvironment::at(14, 5, 0), 1.0, 1.0);
    writeSavedTranscript("20250301_1405_transcript.md", line);
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(
        showWindow({.makePlayer =
                        [](const std::filesystem::path& dir) {
                            return std::make_unique<RecordingPlayer>(dir, [](int64_t rate) {
                                return std::make_unique<platform::audio::FakeAudioOutput>(rate);
                            });
                        },
                    .fetchContext = {},
                    .launcher = launcher}));
    authManager.setCurrentUser(
        SorabeniUser{.id = "u1", .email = "hanako@example.com", .name = markup, .pictureURL = std::nullopt});
    ASSERT_NO_FATAL_FAILURE(openSidebar());
    ASSERT_TRUE(waitUntil([&] { return view->history().files().size() == 2 && shown("accountName"); }));

    // Every text item that holds the markup, by the name of the nearest named item around it.
    const QString written = QString::fromStdString(markup);
    const auto plainHolders = [&] {
        QStringList holders;
        std::function<void(QQuickItem*, const QString&)> visit = [&](QQuickItem* at, const QString& named) {
            const QString name = at->objectName().isEmpty() ? named : at->objectName();
            if ((at->inherits("QQuickText") || at->inherits("QQuickTextEdit")) &&
                at->property("text").toString().contains(written)) {
                holders << name;
                EXPECT_EQ(at->property("textFormat").toInt(), 0) << "not plain text: " << name.toStdString();
            }
            for (QQuickItem* child : at->childItems()) visit(child, name);
        };
        visit(window->contentItem(), {});
        return holders;
    };
    const auto select = [&](std::string_view name) {
        const auto& files = view->history().files();
        view->vm()->selectFile(*std::find_if(files.begin(), files.end(),
                                             [&](const TranscriptFile& f) { return f.fileName == name; }));
    };

    select("2025-03-02_" + markup + "_transcript.md");
    const auto allHold = [&](std::initializer_list<const char*> names) {
        const QStringList holders = plainHolders();
        return std::all_of(names.begin(), names.end(),
                           [&](const char* name) { return holders.contains(QString::fromUtf8(name)); });
    };
    EXPECT_TRUE(waitUntil([&] {
        return allHold({"historyRowTitle", "historyRowDetail", "fileLineText", "accountName"});
    }));

    select("20250301_1405_transcript.md");
    EXPECT_TRUE(waitUntil([&] { return allHold({"savedLineLabel", "savedLineText"}); }));
}

TEST_F(MainWindowTest, TheSearchOverlayFindsATranscriptAndOpensIt) {
    makeLoadedState();
    writeSavedTranscript("2025-03-02_weekly_transcript.md", "Budget review with the Tokyo team");
    writeSavedTranscript("2025-03-01_定例_transcript.md", "予算の確認から始めます");
    ASSERT_NO_FATAL_FAILURE(showWindow());
    const auto selectedName = [&] {
        const auto& file = view->vm()->selectedFile();
        return file ? file->fileName : std::string();
    };

    // Every file while the query is empty; an English query in lower case narrows to one, and
    // Return opens it.
    click("searchButton");
    ASSERT_TRUE(
        waitUntil([&] { return shown("searchField") && property("searchResults", "count").toInt() == 2; }));
    shoot("9-search");
    for (const char c : std::string_view("budget")) {
        QTest::keyClick(window, static_cast<Qt::Key>(Qt::Key_A + (c - 'a')), {}, 0);
    }
    ASSERT_TRUE(waitUntil([&] { return property("searchResults", "count").toInt() == 1; }));
    EXPECT_EQ(property("searchResultTitle", "text").toString(), QStringLiteral("2025-03-02_weekly"));
    shoot("10-search-typed");
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !shown("searchField"); }));
    EXPECT_EQ(selectedName(), "2025-03-02_weekly_transcript.md");
    EXPECT_TRUE(view->history().searchQuery().isEmpty());

    // A Japanese query, committed the way an input method does, and a click on the result.
    click("searchButton");
    ASSERT_TRUE(
        waitUntil([&] { return shown("searchField") && window->activeFocusItem() == item("searchField"); }));
    QInputMethodEvent committed;
    committed.setCommitString(QStringLiteral("予算"));
    QCoreApplication::sendEvent(window->focusObject(), &committed);
    ASSERT_TRUE(waitUntil([&] { return property("searchResults", "count").toInt() == 1; }));
    click("searchResult");
    ASSERT_TRUE(waitUntil([&] { return !shown("searchField"); }));
    EXPECT_EQ(selectedName(), "2025-03-01_定例_transcript.md");

    // Nothing matches: the text says so, Return keeps the overlay, Escape closes and empties.
    click("searchButton");
    ASSERT_TRUE(
        waitUntil([&] { return shown("searchField") && window->activeFocusItem() == item("searchField"); }));
    QTest::keyClick(window, Qt::Key_Z);
    ASSERT_TRUE(waitUntil([&] { return shown("searchEmpty") && shown("searchClear"); }));
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(view->showSearch());
    // The clear button empties the query and leaves the typing in the field: the next key
    // searches again.
    click("searchClear");
    ASSERT_TRUE(waitUntil([&] { return property("searchResults", "count").toInt() == 2; }));
    EXPECT_EQ(property("searchField", "text").toString(), QString());
    EXPECT_EQ(window->activeFocusItem(), item("searchField"));
    QTest::keyClick(window, Qt::Key_Z);
    ASSERT_TRUE(waitUntil([&] { return shown("searchEmpty") && shown("searchClear"); }));
    EXPECT_EQ(view->history().searchQuery(), QStringLiteral("z"));

    // Clicks on the panel, away from its controls, leave it open with its query; only the dimmed
    // window around it closes it. The points are taken once the panel has its size for the
    // "nothing matches" text.
    ASSERT_TRUE(waitUntilLaidOut(*window));
    const QPointer<QQuickItem> panel = item("searchPanel");
    ASSERT_TRUE(panel);
    const QPoint onPanel[] = {
        item("searchEmpty")->mapToScene(QPointF(item("searchEmpty")->width() / 2, 8)).toPoint(),
        panel->mapToScene(QPointF(panel->width() - 4, panel->height() - 4)).toPoint()};
    for (const QPoint at : onPanel) {
        QTest::mouseClick(window, Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
        // A closed overlay has let its panel go: nothing below may use it.
        ASSERT_TRUE(view->showSearch()) << "closed by a click at " << at.x() << "," << at.y();
        EXPECT_EQ(view->history().searchQuery(), QStringLiteral("z"));
    }
    ASSERT_TRUE(panel);
    QTest::mouseClick(window, Qt::LeftButton, {}, panel->mapToScene(QPointF(-20, -20)).toPoint());
    ASSERT_TRUE(waitUntil([&] { return !shown("searchField"); }));
    EXPECT_TRUE(view->history().searchQuery().isEmpty());

    click("searchButton");
    ASSERT_TRUE(
        waitUntil([&] { return shown("searchField") && window->activeFocusItem() == item("searchField"); }));
    QTest::keyClick(window, Qt::Key_Z);
    ASSERT_TRUE(waitUntil([&] { return shown("searchEmpty"); }));
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !shown("searchField"); }));
    EXPECT_TRUE(view->history().searchQuery().isEmpty());
    EXPECT_EQ(selectedName(), "2025-03-01_定例_transcript.md");
}

TEST_F(MainWindowTest, TheAccountStripShowsTheUserAndOpensTheSettingsWithTheLicenceSheet) {
    makeLoadedState();
    QByteArray png;
    {
        QImage picture(56, 40, QImage::Format_RGB32);
        picture.fill(QColor(40, 120, 200));
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(picture.save(&buffer, "PNG"));
    }
    backend.reply("/avatar.png", {.status = 200, .body = png.toStdString(), .contentType = "image/png"});
    ASSERT_NO_FATAL_FAILURE(showWindow());
    ASSERT_NO_FATAL_FAILURE(openSidebar());

    // Signed out: the prompt and the bare placeholder.
    ASSERT_TRUE(waitUntil([&] { return shown("accountSignIn") && shown("accountPlaceholder"); }));
    EXPECT_FALSE(shown("accountPictureFrame"));
    EXPECT_FALSE(shown("accountName"));

    // Signed in with a picture from the loopback server: it replaces the placeholder once loaded.
    const auto signInWith = [&](std::optional<std::string> picture) {
        authManager.setCurrentUser(SorabeniUser{.id = "u1",
                                                .email = "hanako@example.com",
                                                .name = "山田 花子",
                                                .pictureURL = std::move(picture)});
    };
    signInWith(backend.baseURL() + "/avatar.png");
    ASSERT_TRUE(waitUntil([&] {
        return shown("accountName") && shown("accountPicture") && !shown("accountFramedPlaceholder");
    }));
    EXPECT_EQ(property("accountName", "text").toString(), QStringLiteral("山田 花子"));
    EXPECT_FALSE(shown("accountSignIn"));
    EXPECT_EQ(item("accountPictureFrame")->width(), 28);
    shoot("11-account");

    // A picture that cannot be loaded leaves the placeholder in the circle; no address, the bare one.
    signInWith(backend.baseURL() + "/missing.png");
    ASSERT_TRUE(waitUntil([&] {
        return property("accountPicture", "status").toInt() == 3 && shown("accountFramedPlaceholder");
    }));
    EXPECT_FALSE(shown("accountPicture"));
    signInWith(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return shown("accountPlaceholder") && !shown("accountPictureFrame"); }));

    // A click anywhere on the strip opens the settings; their licences entry opens the sheet.
    SettingsPresenter presenter(settingsEnvironment());
    view->setSettingsPresenter(&presenter);
    click("accountSection");
    ASSERT_TRUE(waitUntil([&] { return presenter.isPresented() && view->showSettings(); }));
    QQuickWindow* settingsWindow = nullptr;
    QQuickItem* entry = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWindow* candidate : QGuiApplication::topLevelWindows()) {
            auto* quick = qobject_cast<QQuickWindow*>(candidate);
            if (quick == nullptr || quick == window) continue;
            if (QQuickItem* found = findItem(quick->contentItem(), QStringLiteral("licencesEntry"))) {
                settingsWindow = quick;
                entry = found;
            }
        }
        return entry != nullptr;
    }));
    ASSERT_TRUE(QMetaObject::invokeMethod(entry, "clicked"));
    ASSERT_TRUE(waitUntil([&] {
        return findItem(settingsWindow->contentItem(), QStringLiteral("acknowledgementsClose")) != nullptr;
    }));
    EXPECT_TRUE(presenter.viewModel()->about()->showAcknowledgements());
    presenter.dismiss();
    ASSERT_TRUE(waitUntil([&] { return !view->showSettings(); }));
    view->setSettingsPresenter(nullptr);
}

TEST_F(MainWindowTest, APreviewedMeetingReplaysInStepWithItsLines) {
    // A vault with a meeting that has a recording (1 s of microphone, 2.5 s of system audio) and
    // one without. The recorded meeting's lines start at 0 s (rows 0 to 29), 1 s (row 30), 2 s
    // (row 31) and 4 s (rows 32 to 51), so the list is longer than the window.
    const auto startedAt = PinnedEnvironment::at(14, 5, 0);
    testing::recordSession(TranscriptHistory::recordingsRoot(), "20250301_1405", startedAt, 1.0, 2.5);
    std::filesystem::create_directories(outputFolder);
    const auto recorded = outputFolder / "20250301_1405_transcript.md";
    std::string text = "---\ndate: 2025-03-01\n---\n\n# Meeting Transcript\n\n";
    for (int i = 0; i < 30; ++i) text += "[14:05:05] (相手 A) 発言 " + std::to_string(i) + "\n";
    text += "[14:05:06] (自分) よろしく\n[14:05:07] (相手 A) Let us begin\n";
    for (int i = 0; i < 20; ++i) text += "[14:05:09] (相手 B) 後の発言 " + std::to_string(i) + "\n";
    platform::system::writeFileAtomically(recorded, text);
    const auto older = outputFolder / "20250228_0900_transcript.md";
    platform::system::writeFileAtomically(older, "# Meeting Transcript\n\n[09:00:01] (相手 B) older\n");

    platform::audio::FakeAudioOutput* output = nullptr;
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(
        showWindow({.makePlayer =
                        [&](const std::filesystem::path& dir) {
                            return std::make_unique<RecordingPlayer>(dir, [&](int64_t rate) {
                                auto made = std::make_unique<platform::audio::FakeAudioOutput>(rate);
                                output = made.get();
                                return made;
                            });
                        },
                    .fetchContext = {},
                    .launcher = launcher}));
    view->history().reload();
    ASSERT_TRUE(waitUntil([&] { return view->history().files().size() == 2; }));
    const auto fileAt = [&](const std::filesystem::path& path) {
        const auto& files = view->history().files();
        return *std::find_if(files.begin(), files.end(),
                             [&](const TranscriptFile& f) { return f.path == path; });
    };
    ASSERT_TRUE(fileAt(recorded).recordingDir);
    ASSERT_FALSE(fileAt(older).recordingDir);

    // The row of a line on screen, and a named item within it.
    auto* lines = view->inlineLines();
    const auto rowPart = [&](int row, const char* name) -> QQuickItem* {
        const QString lineId = lines->index(row).data(InlineTranscriptListModel::lineIdRole).toString();
        std::function<QQuickItem*(QQuickItem*)> rowOf = [&](QQuickItem* root) -> QQuickItem* {
            if (root->property("lineId").toString() == lineId) return root;
            for (QQuickItem* child : root->childItems()) {
                if (QQuickItem* found = rowOf(child)) return found;
            }
            return nullptr;
        };
        QQuickItem* found = rowOf(window->contentItem());
        return found != nullptr ? findItem(found, QString::fromUtf8(name)) : nullptr;
    };
    const auto clickOn = [&](QQuickItem* target) {
        ASSERT_TRUE(target != nullptr);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
    };

    // Selecting it shows the player over its timed lines, with both mute toggles, at the top.
    view->vm()->selectFile(fileAt(recorded));
    ASSERT_TRUE(waitUntil([&] { return shown("filePreview") && shown("inlineList") && shown("playerBar"); }));
    EXPECT_FALSE(shown("textView"));
    ASSERT_TRUE(waitUntil([&] { return property("inlineList", "count").toInt() == 52; }));
    EXPECT_EQ(property("durationText", "text").toString(), QStringLiteral("00:02"));
    EXPECT_TRUE(shown("micToggle") && shown("systemToggle"));
    EXPECT_FALSE(shown("liveList"));
    EXPECT_EQ(lines->activeRow(), 29);
    EXPECT_EQ(property("inlineList", "contentY").toDouble(), -20) << "no scroll when the list is first shown";
    shoot("8-preview-with-player");

    // Play: the output's clock moves the active line on, and the list brings it to the middle.
    // After the microphone track ends the time follows the system track.
    click("playButton");
    ASSERT_TRUE(output != nullptr && view->vm()->inlinePlayer()->isPlaying());
    auto& player = *view->vm()->inlinePlayer();
    const auto playFor = [&](double seconds) {
        output->advance(static_cast<int64_t>(std::llround(seconds * kSpeechSampleRate)));
        player.tick();
    };
    playFor(1.2);
    EXPECT_EQ(lines->activeRow(), 30);
    QQuickItem* list = item("inlineList");
    const auto centredOffset = [&](int row) {
        QQuickItem* part = rowPart(row, "savedLineText");
        if (part == nullptr) return 1e9;
        return std::abs(part->mapToItem(list, QPointF(0, part->height() / 2)).y() - list->height() / 2);
    };
    EXPECT_TRUE(waitUntil([&] { return centredOffset(30) < 40; })) << centredOffset(30);
    playFor(0.9);
    EXPECT_NEAR(player.currentTime(), 2.1, 0.01);
    EXPECT_EQ(lines->activeRow(), 31);
    EXPECT_EQ(property("elapsedText", "text").toString(), QStringLiteral("00:02"));
    EXPECT_TRUE(waitUntil([&] { return centredOffset(31) < 40; })) << centredOffset(31);
    shoot("9-preview-playing");

    // Dragging the knob leaves playback alone until it is let go; then the player jumps there
    // once, and the knob follows playback again.
    QQuickItem* slider = item("seekSlider");
    const auto at = [&](double fraction) {
        return slider->mapToScene(QPointF(slider->width() * fraction, slider->height() / 2)).toPoint();
    };
    const double before = player.currentTime();
    QTest::mousePress(window, Qt::LeftButton, {}, at(0.3));
    QTest::mouseMove(window, at(0.25));
    QTest::mouseMove(window, at(0.2));
    EXPECT_EQ(player.currentTime(), before);
    EXPECT_LT(slider->property("value").toDouble(), 1.0);
    QTest::mouseRelease(window, Qt::LeftButton, {}, at(0.2));
    const double released = player.currentTime();
    EXPECT_LT(released, 1.0);
    EXPECT_NEAR(slider->property("value").toDouble(), released, 1e-9);
    playFor(0.3);
    EXPECT_NEAR(slider->property("value").toDouble(), released + 0.3, 0.01) << "the knob follows playback";

    // The space bar pauses and plays again.
    QTest::keyClick(window, Qt::Key_Space);
    EXPECT_FALSE(player.isPlaying());
    QTest::keyClick(window, Qt::Key_Space);
    EXPECT_TRUE(player.isPlaying());
    click("playButton");
    EXPECT_FALSE(player.isPlaying());

    // Each mute toggle flips its own track's flag.
    click("micToggle");
    EXPECT_TRUE(player.micMuted() && !player.systemMuted());
    click("micToggle");
    click("systemToggle");
    EXPECT_TRUE(!player.micMuted() && player.systemMuted());
    click("systemToggle");

    // A click on the text of the "自分" line (at 1 s) moves the paused player to its start; the
    // play button plays from there.
    clickOn(rowPart(30, "savedLineText"));
    EXPECT_EQ(player.currentTime(), 1.0);
    EXPECT_EQ(lines->activeRow(), 30);
    EXPECT_FALSE(player.isPlaying());

    // Rename "相手 A" for every line from the popover of row 31: the file changes.
    clickOn(rowPart(31, "savedSpeakerColumn"));
    QQuickItem* field = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        field = item("renameField");
        return field != nullptr && field->isVisible();
    }));
    // A space typed into the name is part of the name: it does not play.
    ASSERT_TRUE(waitUntil([&] { return field->hasActiveFocus(); }));
    QTest::keyClick(window, Qt::Key_End);
    QTest::keyClick(window, ' ');
    QTest::keyClick(window, 'x');
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("相手 A x"));
    EXPECT_FALSE(player.isPlaying());
    field->setProperty("text", QStringLiteral("田中"));
    QMetaObject::invokeMethod(field, "textEdited");
    click("renameSave");
    ASSERT_TRUE(waitUntil([&] {
        return readTranscript(recorded).find("(田中) Let us begin") != std::string::npos;
    })) << readTranscript(recorded);
    const std::string renamed = readTranscript(recorded);
    EXPECT_NE(renamed.find("[14:05:05] (田中) 発言 0\n"), std::string::npos);
    EXPECT_NE(renamed.find("[14:05:06] (自分) よろしく\n"), std::string::npos);
    EXPECT_EQ(renamed.find("相手 A"), std::string::npos);
    EXPECT_EQ(lines->index(0).data(InlineTranscriptListModel::displayLabelRole).toString(),
              QStringLiteral("田中"));
    // The sidebar's row reads the renamed lines too.
    ASSERT_NO_FATAL_FAILURE(openSidebar());
    const auto rowDetail = [&] {
        auto* rows = view->historyList();
        for (int row = 0; row < rows->count(); ++row) {
            if (rows->file(row)->path == recorded.string())
                return rows->index(row).data(HistoryListModel::detailTextRole).toString();
        }
        return QString();
    };
    EXPECT_TRUE(waitUntil([&] { return rowDetail().startsWith(QStringLiteral("[14:05:05] (田中) 発言 0")); }))
        << rowDetail().toStdString();
    shoot("9b-renamed-in-sidebar");

    // The editor button hands the selected file over; an editor that does not open is told in the
    // status line until the next try.
    click("openInEditorButton");
    EXPECT_EQ(launcher->calls, std::vector<std::string>{"default " + recorded.string()});
    EXPECT_FALSE(shown("statusLineFailure"));
    launcher->result = {.program = "xdg-open",
                        .ran = true,
                        .exitCode = 3,
                        .detail = "xdg-open: no method available for opening '" + recorded.string() + "'"};
    click("openInEditorButton");
    ASSERT_TRUE(waitUntil([&] { return shown("statusLineFailure"); }));
    EXPECT_EQ(property("statusLineFailure", "text").toString(), launchFailureText(launcher->result));
    shoot("9c-editor-did-not-open");
    launcher->result = {.program = "xdg-open", .ran = true, .exitCode = 0, .detail = {}};
    click("openInEditorButton");
    EXPECT_TRUE(waitUntil([&] { return !shown("statusLineFailure"); }));

    // A meeting without a recording: no player, its lines as text, then the summary card.
    view->vm()->selectFile(fileAt(older));
    EXPECT_FALSE(view->vm()->inlinePlayer());
    ASSERT_TRUE(waitUntil([&] { return shown("textView") && property("textView", "count").toInt() == 4; }));
    EXPECT_FALSE(shown("playerBar"));
    EXPECT_TRUE(waitUntil([&] { return shown("summaryCard"); }));
    shoot("10-preview-text");

    // Closing returns to the live pane.
    click("closePreviewButton");
    ASSERT_TRUE(waitUntil([&] { return shown("statusBlock") && !shown("filePreview"); }));
    EXPECT_FALSE(view->vm()->hasSelectedFile());
}

// A line naming untranscribed seconds stands where they begin, and a click on it plays from there;
// a spoken line stands where its five seconds begin.
TEST_F(MainWindowTest, APreviewShowsTheLinesNamingUntranscribedSecondsWhereTheyBegin) {
    const std::string naming = qtTrId("transcript.untranscribedLabel").toStdString();
    const auto recorded =
        writeRecordedMeeting("[14:05:05] (相手 A) 最初の発言\n"
                             "[14:05:05] (" +
                                 naming +
                                 ") システム音声の録音の 00:05–00:13 は文字起こしされていません\n"
                                 "[14:05:13] (" +
                                 naming +
                                 ") マイクの録音の 00:13–00:24 は文字起こしされていません\n"
                                 "[14:05:29] (相手 A) 次の発言\n",
                             30, 30);
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow(playingIntoAFakeOutput()));
    ASSERT_NO_FATAL_FAILURE(preview(recorded, true, 4));
    const std::vector<QString> shownAt = {QStringLiteral("00:00"), QStringLiteral("00:05"),
                                          QStringLiteral("00:13"), QStringLiteral("00:24")};
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        ASSERT_TRUE(waitUntil([&] { return savedRowPart(row, "savedLineTime") != nullptr; }));
        EXPECT_EQ(savedRowPart(row, "savedLineTime")->property("text").toString(),
                  shownAt[static_cast<size_t>(row)]);
    }
    shoot("naming-lines-preview");

    // A click on a line moves the player there, and that line is the one heard.
    auto& player = *view->vm()->inlinePlayer();
    const double seconds[] = {0, 5, 13, 24};
    for (const int row : {2, 1, 3, 0}) {
        SCOPED_TRACE(row);
        ASSERT_NO_FATAL_FAILURE(clickOn(savedRowPart(row, "savedLineText")));
        EXPECT_EQ(player.currentTime(), seconds[row]);
        EXPECT_EQ(view->inlineLines()->activeRow(), row);
    }
    ASSERT_NO_FATAL_FAILURE(clickOn(savedRowPart(2, "savedLineText")));
    shoot("naming-lines-preview-seeked");
}

// A meeting filled in from its recording while it is previewed: its naming lines carry their
// stretches' starts and the spoken lines written after them the ends of earlier chunks. The rows go
// by where their lines start and a click highlights the row clicked; a naming line shows as a
// notice, its label whole and without a speaker's dot; an agenda typed before the meeting began
// has no place in the replay.
TEST_F(MainWindowTest, APreviewDuringAFillingGoesByWhereItsLinesStart) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    const std::string naming = qtTrId("transcript.untranscribedLabel").toStdString();
    const auto recorded =
        writeRecordedMeeting("[14:04:58] (メモ) 議題: 来期の予算\n"
                             "[14:05:21] (相手 A) 最初の発言\n"
                             "[14:05:21] (" +
                                 naming +
                                 ") システム音声の録音の 00:21–00:25 は文字起こしされていません\n"
                                 "[14:05:25] (相手 B) 次の発言\n"
                                 "[14:05:25] (" +
                                 naming + ") マイクの録音の 00:25–00:30 は文字起こしされていません\n",
                             30, 30);
    const auto folder = TranscriptHistory::recordingsRoot() / "20250301_1405";
    auto meta = decodeRecordingMeta(platform::system::readFile(folder / "meta.json"));
    meta.duration = 30; // the meeting's own length, not the time since the pinned date
    platform::system::writeFileAtomically(folder / "meta.json", encodeRecordingMeta(meta));
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow(playingIntoAFakeOutput()));
    ASSERT_NO_FATAL_FAILURE(preview(recorded, true, 4));
    const struct {
        const char* time;
        bool naming;
    } rows[] = {{"00:16", false}, {"00:20", false}, {"00:21", true}, {"00:25", true}};
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        ASSERT_TRUE(waitUntil([&] { return savedRowPart(row, "savedLineLabel") != nullptr; }));
        EXPECT_EQ(savedRowPart(row, "savedLineTime")->property("text").toString().toStdString(),
                  rows[row].time);
        EXPECT_EQ(savedRowPart(row, "savedLineDot")->isVisible(), !rows[row].naming);
        EXPECT_FALSE(savedRowPart(row, "savedLineLabel")->property("truncated").toBool())
            << savedRowPart(row, "savedLineLabel")->property("text").toString().toStdString();
    }
    shoot("filling-preview");

    auto& player = *view->vm()->inlinePlayer();
    const double seconds[] = {16, 20, 21, 25};
    for (const int row : {2, 1, 3, 0}) {
        SCOPED_TRACE(row);
        ASSERT_NO_FATAL_FAILURE(clickOn(savedRowPart(row, "savedLineText")));
        EXPECT_EQ(player.currentTime(), seconds[row]);
        EXPECT_EQ(view->inlineLines()->activeRow(), row);
    }
    ASSERT_NO_FATAL_FAILURE(clickOn(savedRowPart(2, "savedLineText")));
    shoot("filling-preview-seeked");
}

// A system line that got no speaker's letter waits with its mark while its meeting can still label
// it; once the meeting has ended, nothing is left to label it, and it shows as its file does.
TEST_F(MainWindowTest, ALineLeftWithoutASpeakerShowsAsItsFileOnceItsMeetingHasEnded) {
    makeLoadedState();
    settings->setSpeakerDiarizationEnabled(true);
    diarization->setCachedModels(true); // labelling stays ready after the meeting
    ASSERT_NO_FATAL_FAILURE(showWindow());
    engine->setText(1, "話者の分からない発言");
    click("startButton");
    ASSERT_TRUE(waitUntil(
        [&] { return state->isCapturing() && state->diarizationStatus() == DiarizationStatus::ready(); }));
    const auto file = *state->transcriptWriter().filePath();
    deliver(1, AudioSource::system, std::chrono::system_clock::now());
    ASSERT_TRUE(waitUntil([&] { return property("liveList", "count").toInt() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return anyShown("awaitingSpinner"); })) << "while the meeting runs";
    shoot("awaiting-speaker-live");

    click("pauseButton");
    ASSERT_TRUE(waitUntil([&] { return shown("endButton"); }));
    click("endButton");
    ASSERT_TRUE(waitUntil([&] { return shown("startButton") && !state->isFinishingSession(); }));
    ASSERT_EQ(state->diarizationStatus(), DiarizationStatus::ready());
    const std::string label = displayName(AudioSource::system);
    EXPECT_NE(readTranscript(file).find("(" + label + ") 話者の分からない発言\n"), std::string::npos)
        << readTranscript(file);
    EXPECT_TRUE(waitUntil([&] { return !anyShown("awaitingSpinner"); }))
        << "the ended meeting's line still waits";
    EXPECT_EQ(view->liveLines()->index(0).data(LiveTranscriptModel::displayedLabelRole).toString(),
              QString::fromStdString(label));
    shoot("awaiting-speaker-ended");
}

// In a wide window with the sidebar open, the rename box of a line opens at the row that was
// clicked, over its list and level with its speaker column, not over the sidebar.
TEST_F(MainWindowTest, TheRenameBoxOpensAtTheRowClicked) {
    std::string lines;
    for (int i = 0; i < 12; ++i) {
        lines += "[14:05:" + std::string(i < 5 ? "0" : "") + std::to_string(5 + i) + "] (相手 " +
                 std::string(i % 2 == 0 ? "A" : "B") + ") 発言 " + std::to_string(i) + "\n";
    }
    const auto recorded = writeRecordedMeeting(lines, 1.0, 2.5);
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow(playingIntoAFakeOutput()));
    ASSERT_NO_FATAL_FAILURE(resizeWindow(1600, 900));
    ASSERT_NO_FATAL_FAILURE(openSidebar());
    // The lines of a meeting that has ended stay in the live pane.
    state->setTranscriptLines({{platform::system::Uuid::random(), std::chrono::system_clock::now(),
                                "終わった会議の発言", AudioSource::system, "相手 A"}});

    const struct {
        const char* name;
        const char* list;
        const char* columnName;
        int row;
    } cases[] = {
        {"a lower row of a previewed meeting", "inlineList", "savedSpeakerColumn", 7},
        {"the first row of a previewed meeting", "inlineList", "savedSpeakerColumn", 0},
        {"a row of the live pane", "liveList", "speakerColumn", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.list) == "inlineList") {
            ASSERT_NO_FATAL_FAILURE(preview(recorded, true, 12));
        } else {
            view->vm()->closePreview();
            ASSERT_TRUE(waitUntil([&] { return shown("liveList") && liveRow(c.row) != nullptr; }));
            ASSERT_TRUE(waitUntilLaidOut(*window));
        }
        QQuickItem* column = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            QQuickItem* row = nullptr;
            QMetaObject::invokeMethod(item(c.list), "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row),
                                      Q_ARG(int, c.row));
            column = row != nullptr ? findItem(row, QString::fromUtf8(c.columnName)) : nullptr;
            return column != nullptr;
        }));
        ASSERT_NO_FATAL_FAILURE(clickOn(column));
        ASSERT_TRUE(waitUntil([&] { return shown("renameField"); }));
        ASSERT_TRUE(waitUntilLaidOut(*window));
        shoot((std::string("rename-box-") + c.list + "-" + std::to_string(c.row)).c_str());
        const auto inWindow = [](const QQuickItem* at) {
            return QRectF(at->mapToScene(QPointF(0, 0)), QSizeF(at->width(), at->height()));
        };
        const QRectF columnRect = inWindow(column);
        const QRectF listRect = inWindow(item(c.list));
        const QQuickItem* arrow = item("renameArrow");
        const QRectF box = inWindow(arrow->parentItem());
        const QPointF arrowAt = inWindow(arrow).center();
        EXPECT_GE(arrowAt.y(), columnRect.top());
        EXPECT_LE(arrowAt.y(), columnRect.bottom());
        EXPECT_NEAR(box.top(), columnRect.top(), 1) << "level with the row";
        // Beside the column over the row's own line, the arrow's room between them.
        EXPECT_NEAR(box.left(), columnRect.right() + 10, 1)
            << "box at " << box.x() << ", column at " << columnRect.x() << ", list from " << listRect.x();
        EXPECT_GE(box.left(), listRect.left()) << "over the sidebar";
        QTest::keyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !shown("renameField"); }));
    }
}

TEST_F(MainWindowTest, TheNewestLiveLineStaysInViewAboveWhatFloatsOverTheList) {
    // A long answer: its card is several lines tall.
    std::string longAnswer;
    for (int i = 0; i < 8; ++i)
        longAnswer += "議題" + std::to_string(i) + "について予算と日程の確認が続いています。";
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow({.makePlayer = {},
                                        .fetchContext =
                                            [&](const std::vector<TranscriptLine>&) {
                                                MeetingContext context;
                                                context.context = longAnswer;
                                                return context;
                                            },
                                        .launcher = launcher}));
    signIn();
    ASSERT_NO_FATAL_FAILURE(startSession());

    // Enough lines to scroll, under the button alone, then under the card and the button.
    ASSERT_NO_FATAL_FAILURE(addLiveLines(30));
    EXPECT_TRUE(waitUntil([&] { return newestLiveRowBottom() <= floatingTop(); }))
        << newestLiveRowBottom() << " " << floatingTop();
    click("requestContextButton");
    ASSERT_TRUE(waitUntil([&] { return shown("latestContextCard"); }));
    EXPECT_TRUE(waitUntil([&] { return newestLiveRowBottom() <= floatingTop(); }))
        << newestLiveRowBottom() << " " << floatingTop();
    ASSERT_NO_FATAL_FAILURE(addLiveLines(3));
    EXPECT_TRUE(waitUntil([&] { return newestLiveRowBottom() <= floatingTop(); }))
        << newestLiveRowBottom() << " " << floatingTop();
    shoot("13-newest-line-above-card");

    // A smaller window: the newest line comes back above the card at once, not with the next line.
    const qreal tallList = item("liveList")->height();
    window->resize(1100, 480);
    EXPECT_TRUE(waitUntil([&] {
        return item("liveList")->height() < tallList && liveListSettled() &&
               newestLiveRowBottom() <= floatingTop();
    })) << newestLiveRowBottom()
        << " " << floatingTop();
    EXPECT_EQ(view->liveLines()->count(), liveLineKey) << "no line came meanwhile";
    shoot("13b-newest-line-after-shrinking");
    window->resize(1100, 720);
    EXPECT_TRUE(waitUntil([&] {
        return item("liveList")->height() == tallList && liveListSettled() &&
               newestLiveRowBottom() <= floatingTop();
    }));
    ASSERT_TRUE(liveListAtRest());
    QQuickItem* list = item("liveList");

    // The newest row's rename popover opens inside the window, its buttons in reach, the chosen
    // reach drawn chosen.
    QQuickItem* newest = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, newest),
                              Q_ARG(int, list->property("count").toInt() - 1));
    ASSERT_TRUE(newest);
    QQuickItem* column = findItem(newest, QStringLiteral("speakerColumn"));
    ASSERT_TRUE(column);
    // The column's tooltip offers the rename, and goes when the popover opens over it.
    const QPoint columnCentre =
        column->mapToScene(QPointF(column->width() / 2, column->height() / 2)).toPoint();
    const QString renameTooltip = qtTrId("speaker.rename.tooltip");
    QTest::mouseMove(window, columnCentre);
    ASSERT_TRUE(waitUntil([&] { return tooltipShown(renameTooltip); }));
    QTest::mouseClick(window, Qt::LeftButton, {}, columnCentre);
    ASSERT_TRUE(waitUntil([&] { return shown("renameField") && shown("renameSave"); }));
    EXPECT_TRUE(waitUntil([&] { return !tooltipShown(renameTooltip); }))
        << "the tooltip stays over the popover";
    const QRectF inWindow(0, 0, window->width(), window->height());
    for (const char* name : {"renameSave", "renameField", "renameScope"}) {
        const QQuickItem* part = item(name);
        EXPECT_TRUE(inWindow.contains(QRectF(part->mapToScene(QPointF(0, 0)), part->size()))) << name;
    }
    // No room on the column's leading side here: it stands on its trailing side, level with it.
    const QQuickItem* field = item("renameField");
    EXPECT_GT(field->mapToScene(QPointF(0, 0)).x(), column->mapToScene(QPointF(column->width(), 0)).x());
    EXPECT_TRUE(property("renameScopeAll", "checked").toBool());
    EXPECT_FALSE(property("renameScopeLine", "checked").toBool());
    // A name the line form cannot hold is refused there, with the reason.
    item("renameField")->forceActiveFocus();
    QTest::keyClick(window, ')');
    ASSERT_TRUE(waitUntil([&] { return shown("renameProblem"); }));
    EXPECT_FALSE(item("renameSave")->isEnabled());
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(shown("renameField")) << "Return keeps the form open with its reason";
    shoot("14-rename-newest-row");
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !shown("renameField"); }));
}

// Reading back during a meeting: scrolled up, the list stays where the reader is while lines
// arrive, so the row under the pointer stays under it; the newest button goes back to the newest
// line, and the list follows again.
TEST_F(MainWindowTest, ReadingBackDuringAMeetingKeepsThePlaceUntilTheNewestButton) {
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_NO_FATAL_FAILURE(addLiveLines(30));
    ASSERT_TRUE(waitUntil([&] { return liveListSettled() && newestLiveRowBottom() <= floatingTop(); }));
    ASSERT_TRUE(liveListAtRest());
    EXPECT_FALSE(shown("newestButton"));

    QQuickItem* list = item("liveList");
    // The row under the middle of the list, where the pointer rests.
    const auto rowUnderPointer = [&] {
        int index = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index),
                                  Q_ARG(qreal, list->property("contentX").toReal() + list->width() / 2),
                                  Q_ARG(qreal, list->property("contentY").toReal() + list->height() / 2));
        return index;
    };
    wheel("liveList", 5);
    ASSERT_TRUE(waitUntil([&] { return shown("newestButton") && !list->property("moving").toBool(); }));
    const qreal readingAt = list->property("contentY").toReal();
    const int reading = rowUnderPointer();
    ASSERT_GE(reading, 0);

    ASSERT_NO_FATAL_FAILURE(addLiveLines(3));
    ASSERT_TRUE(liveListAtRest());
    EXPECT_EQ(list->property("contentY").toReal(), readingAt);
    EXPECT_EQ(rowUnderPointer(), reading);
    EXPECT_TRUE(shown("newestButton"));
    shoot("15-reading-back");

    click("newestButton");
    ASSERT_TRUE(waitUntil([&] {
        return !shown("newestButton") && liveListSettled() && newestLiveRowBottom() <= floatingTop();
    })) << newestLiveRowBottom()
        << " " << floatingTop();
    // Following again: the next line comes into view by itself.
    ASSERT_NO_FATAL_FAILURE(addLiveLines(1));
    EXPECT_TRUE(waitUntil([&] { return liveListSettled() && newestLiveRowBottom() <= floatingTop(); }))
        << newestLiveRowBottom() << " " << floatingTop();
}

// During a meeting the live list moves on with every line: a row whose speaker the pointer rests
// on stays under it while lines arrive, so that the click opens the rename popover on the line
// pointed at; the row stays beside its open popover, and the list catches up once it closes.
TEST_F(MainWindowTest, ARenamePopoverOpensOnTheLinePointedAtWhileLinesArrive) {
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_NO_FATAL_FAILURE(addLiveLines(30));
    ASSERT_TRUE(waitUntil([&] { return liveListSettled() && newestLiveRowBottom() <= floatingTop(); }));
    ASSERT_TRUE(liveListAtRest());

    const int aimed = liveLineKey - 3;
    QQuickItem* column = findItem(liveRow(aimed), QStringLiteral("speakerColumn"));
    ASSERT_TRUE(column);
    const auto columnTop = [&] { return column->mapToScene(QPointF(0, 0)).y(); };
    const double pointedAt = columnTop();
    const QPoint pointer = column->mapToScene(QPointF(column->width() / 2, column->height() / 2)).toPoint();
    QTest::mouseMove(window, pointer);
    ASSERT_TRUE(waitUntil([&] { return column->property("hovered").toBool(); }));

    // A line arrives between pointing and clicking.
    ASSERT_NO_FATAL_FAILURE(addLiveLines(1));
    ASSERT_TRUE(liveListAtRest());
    EXPECT_EQ(columnTop(), pointedAt) << "the row moved from under the pointer";
    QTest::mouseClick(window, Qt::LeftButton, {}, pointer);
    ASSERT_TRUE(waitUntil([&] { return shown("renameField"); }));

    // More lines while the popover is open: its row stays beside it, the arrow at its column.
    ASSERT_NO_FATAL_FAILURE(addLiveLines(2));
    ASSERT_TRUE(liveListAtRest());
    EXPECT_EQ(columnTop(), pointedAt) << "the row moved away from its popover";
    const QQuickItem* arrow = item("renameArrow");
    const double arrowY = arrow->mapToScene(QPointF(0, arrow->height() / 2)).y();
    EXPECT_GE(arrowY, columnTop());
    EXPECT_LE(arrowY, columnTop() + column->height());
    shoot("16-rename-while-lines-arrive");

    // The rename reaches the line pointed at, and only that one.
    QQuickItem* field = item("renameField");
    field->setProperty("text", QStringLiteral("田中"));
    QMetaObject::invokeMethod(field, "textEdited");
    click("renameScopeLine");
    click("renameSave");
    ASSERT_TRUE(waitUntil([&] { return !shown("renameField"); }));
    const auto& lines = state->transcriptLines();
    for (int i = 0; i < std::ssize(lines); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[static_cast<size_t>(i)].speakerLabel == "田中", i == aimed);
    }
    // Closed, with the pointer elsewhere: the list catches up with the lines that came meanwhile.
    EXPECT_TRUE(waitUntil([&] { return liveListSettled() && newestLiveRowBottom() <= floatingTop(); }))
        << newestLiveRowBottom() << " " << floatingTop();
    ASSERT_NO_FATAL_FAILURE(addLiveLines(1));
    EXPECT_TRUE(waitUntil([&] { return liveListSettled() && newestLiveRowBottom() <= floatingTop(); }))
        << "following again";
}

// Offline, a request for the meeting context fails: the window says so briefly in the error
// colour, keeps it out of the answers and out of the transcript. Before sign-in the button says
// that sign-in is needed.
TEST_F(MainWindowTest, AFailedContextRequestShowsAsAFailureAndIsNeverKept) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    const std::string resolver = "Could not resolve host: api.example.com";
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(
        showWindow({.makePlayer = {},
                    .fetchContext = [&](const std::vector<TranscriptLine>&) -> MeetingContext {
                        throw platform::net::NetError(platform::net::NetError::Kind::transport,
                                                      "https://api.example.com/context", resolver);
                    },
                    .launcher = launcher}));
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcript = *state->transcriptWriter().filePath();
    ASSERT_NO_FATAL_FAILURE(addLiveLines(2));

    ASSERT_TRUE(waitUntil([&] { return shown("requestContextButton"); }));
    EXPECT_FALSE(item("requestContextButton")->isEnabled());
    EXPECT_EQ(property("requestContextLabel", "text").toString(),
              QStringLiteral("会議コンテキストの取得にはサインインが必要です"));
    shoot("17-context-sign-in-needed");

    signIn();
    ASSERT_TRUE(waitUntil([&] { return item("requestContextButton")->isEnabled(); }));
    EXPECT_EQ(property("requestContextLabel", "text").toString(), QStringLiteral("会議コンテキストを取得"));
    click("requestContextButton");
    ASSERT_TRUE(waitUntil([&] { return shown("contextFailureCard"); }));
    EXPECT_EQ(property("contextFailureText", "text").toString(),
              QStringLiteral("会議コンテキストを取得できませんでした（ネットワークに接続できません）"));
    EXPECT_EQ(property("contextFailureText", "color").value<QColor>(), theme::red());
    EXPECT_FALSE(shown("latestContextCard"));
    EXPECT_FALSE(view->toolbar()->showsContextToggle()) << "nothing for the context tab";
    EXPECT_TRUE(waitUntil([&] { return newestLiveRowBottom() <= floatingTop(); }))
        << "the failure card floats over no line";
    shoot("18-context-failed");

    click("dismissContextFailureButton");
    ASSERT_TRUE(waitUntil([&] { return !shown("contextFailureCard"); }));
    click("requestContextButton");
    ASSERT_TRUE(waitUntil([&] { return shown("contextFailureCard"); }));
    view->endButton();
    ASSERT_TRUE(waitUntil([&] { return !state->isCapturing() && !shown("contextFailureCard"); }));
    const std::string text = readTranscript(transcript);
    EXPECT_EQ(text.find("Context Notes"), std::string::npos) << text;
    EXPECT_EQ(text.find(resolver), std::string::npos) << text;
}

// Failures stand apart in the status line: the error colour behind a warning sign; the session's
// own state stays grey.
TEST_F(MainWindowTest, TheStatusLineShowsFailuresInTheErrorColour) {
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    ASSERT_NO_FATAL_FAILURE(startSession());
    state->pauseCapture();
    ASSERT_TRUE(waitUntil([&] { return shown("statusLineText"); }));
    EXPECT_FALSE(shown("statusLineFailure"));
    EXPECT_FALSE(shown("statusLineFailureIcon"));
    EXPECT_EQ(property("statusLineText", "color").value<QColor>(), theme::secondaryText());

    state->setStatusCondition(StatusCondition::recordingWrite, QStringLiteral("recording failed"));
    ASSERT_TRUE(waitUntil([&] { return shown("statusLineFailure") && shown("statusLineFailureIcon"); }));
    EXPECT_EQ(property("statusLineFailure", "text").toString(), QStringLiteral("recording failed"));
    EXPECT_EQ(property("statusLineFailure", "color").value<QColor>(), theme::red());
    EXPECT_EQ(property("statusLineText", "text").toString(), qtTrId("status.paused"))
        << "information stays as it was";
    EXPECT_EQ(property("statusLineText", "color").value<QColor>(), theme::secondaryText());
    shoot("19-status-failure");

    state->setStatusCondition(StatusCondition::recordingWrite, {});
    ASSERT_TRUE(waitUntil([&] { return !shown("statusLineFailure") && !shown("statusLineFailureIcon"); }));
    EXPECT_TRUE(shown("statusLineText"));
}

// A model switch that fails keeps the model in use, and the status line says so as a failure (red,
// behind a warning sign), whole at the window's width. A text too long for its line shows whole
// in a tooltip where the pointer rests, and a click opens the line to its full length.
TEST_F(MainWindowTest, AFailedModelSwitchIsAFailureTheStatusLineShowsWhole) {
    // The words as the user reads them: their length is what is checked.
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    ASSERT_NO_FATAL_FAILURE(resizeWindow(1600, 900));
    settings->setWhisperModel(WhisperModel::largeV3);
    engine->failNextLoad(largeV3WithoutNetwork());
    state->loadModel();
    ASSERT_TRUE(waitUntil([&] { return !state->isLoadingModel() && shown("statusLineFailure"); }));
    EXPECT_TRUE(shown("statusLineFailureIcon"));
    const QString failure = expectAFailureKeepingSmallShownWhole();
    shoot("20-model-switch-failed-1600");

    // Information too long for its one line: the pointer resting on the line shows it whole.
    const QString longInformation = QString(QStringLiteral("長い状態の説明です。")).repeated(40);
    state->setStatusCondition(StatusCondition::recognition, longInformation);
    ASSERT_TRUE(waitUntil([&] { return property("statusLineText", "truncated").toBool(); }));
    const QString whole = view->statusLine()->wholeText();
    EXPECT_TRUE(whole.contains(failure) && whole.contains(longInformation));
    QQuickItem* bar = item("statusLineBar");
    const QPoint middle = bar->mapToScene(QPointF(bar->width() / 2, bar->height() / 2)).toPoint();
    QTest::mouseMove(window, middle);
    ASSERT_TRUE(waitUntil([&] { return tooltipShown(whole); }));
    shoot("21-status-line-hover");

    // A click opens it: every text whole; another closes it again.
    QTest::mouseClick(window, Qt::LeftButton, {}, middle);
    ASSERT_TRUE(waitUntil([&] {
        return view->statusLine()->expanded() && !property("statusLineText", "truncated").toBool() &&
               !property("statusLineFailure", "truncated").toBool();
    }));
    EXPECT_FALSE(tooltipShown(whole)) << "the tooltip would cover what it repeats";
    EXPECT_GT(item("statusLineText")->height(),
              2 * property("statusLineText", "font").value<QFont>().pixelSize());
    shoot("22-status-line-open");
    QTest::mouseClick(window, Qt::LeftButton, {},
                      item("statusLineBar")->mapToScene(QPointF(bar->width() / 2, 8)).toPoint());
    ASSERT_TRUE(waitUntil([&] { return !view->statusLine()->expanded(); }));
    EXPECT_TRUE(waitUntil([&] { return property("statusLineText", "truncated").toBool(); }));

    // A line with nothing more to say closes: the next text starts cut again.
    view->statusLine()->toggleExpanded();
    ASSERT_TRUE(view->statusLine()->expanded());
    state->setStatusCondition(StatusCondition::recognition, {});
    state->setStatusCondition(StatusCondition::modelChoice, {});
    ASSERT_TRUE(waitUntil([&] { return !shown("statusLineBar"); }));
    EXPECT_FALSE(view->statusLine()->expanded());
}

// The settings' reload closes their window at once, also while a load already runs, and asks for
// the chosen model after that load. When it fails, the main window's status line tells it whole,
// as a failure, with the model that stays in use; the settings name that model again.
TEST_F(MainWindowTest, AReloadClosesTheSettingsAndTheStatusLineTellsItsFailureWhole) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    state = std::make_unique<AppState>(services(), environment());
    static_cast<void>(state->transcriptionEngine()); // made on first use
    engine->holdLoads();
    engine->failLoadsOf("openai_whisper-large-v3", largeV3WithoutNetwork());
    ASSERT_NO_FATAL_FAILURE(showWindow());
    ASSERT_NO_FATAL_FAILURE(resizeWindow(1600, 900));
    state->loadModel();
    ASSERT_TRUE(waitUntil([&] { return engine->waitingLoads() == 1; }));

    SettingsPresenter presenter(settingsEnvironment());
    const auto detach = qScopeGuard([&] { view->setSettingsPresenter(nullptr); });
    QQuickWindow* settingsWindow = reloadInSettings(presenter, QStringLiteral("openai_whisper-large-v3"));
    ASSERT_NE(settingsWindow, nullptr);
    EXPECT_FALSE(presenter.isPresented()) << "closed at once";
    ASSERT_TRUE(waitUntil([&] { return !view->showSettings() && !settingsWindow->isVisible(); }));
    EXPECT_TRUE(state->isLoadingModel()) << "the load under way goes on";

    engine->releaseLoads();
    ASSERT_TRUE(waitUntil([&] { return engine->loads().size() == 2 && !state->isLoadingModel(); }));
    EXPECT_EQ(engine->loads(), (std::vector<std::string>{"openai_whisper-small", "openai_whisper-large-v3"}));
    EXPECT_EQ(state->loadedModelFolder(), "openai_whisper-small");
    EXPECT_EQ(settings->whisperModel(), WhisperModel::small) << "the model in use is the setting again";
    ASSERT_TRUE(waitUntil([&] { return shown("statusLineFailure") && shown("statusLineFailureIcon"); }));
    const QString failure = expectAFailureKeepingSmallShownWhole();
    EXPECT_TRUE(failure.startsWith(
        QStringLiteral("ネットワークに接続できないため、モデル「openai_whisper-large-v3」")))
        << failure.toStdString();
    shoot("24-reload-failed");
}

// A start whose saved model cannot be loaded (offline, never downloaded) while a complete copy of
// another is on disk: that one is loaded, the start button works, and the status line says which
// model is used and why.
TEST_F(MainWindowTest, AStartWhoseModelCannotLoadUsesAnotherCopyAndSaysSo) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    settings->setWhisperModel(WhisperModel::largeV3);
    state = std::make_unique<AppState>(services(), environment());
    static_cast<void>(state->transcriptionEngine()); // made on first use
    engine->setCompleteCopies({"openai_whisper-small"});
    engine->failLoadsOf("openai_whisper-large-v3", largeV3WithoutNetwork());
    ASSERT_NO_FATAL_FAILURE(showWindow());
    ASSERT_NO_FATAL_FAILURE(resizeWindow(1600, 900));
    ASSERT_TRUE(waitUntil([&] { return shown("readyText") && item("startButton")->isEnabled(); }));
    ASSERT_TRUE(waitUntil([&] { return shown("statusLineFailure"); }));
    const QString failure = property("statusLineFailure", "text").toString();
    EXPECT_TRUE(failure.startsWith(
        QStringLiteral("ネットワークに接続できないため、モデル「openai_whisper-large-v3」")))
        << failure.toStdString();
    EXPECT_TRUE(
        failure.endsWith(QStringLiteral("代わりに、この端末にある「Small (高速)」で文字起こしします。")))
        << failure.toStdString();
    EXPECT_FALSE(shown("failureBlock"));
    EXPECT_EQ(state->loadedModelFolder(), "openai_whisper-small");
    shoot("23-start-with-another-model");

    // The model that runs is the saved choice: the settings name it, and the next start loads it.
    EXPECT_EQ(settings->whisperModel(), WhisperModel::small);
    SettingsPresenter presenter(settingsEnvironment());
    const auto detach = qScopeGuard([&] { view->setSettingsPresenter(nullptr); });
    QQuickItem* picker = nullptr;
    QQuickWindow* settingsWindow = presentSettings(presenter, "modelPicker", picker);
    ASSERT_NE(settingsWindow, nullptr);
    EXPECT_EQ(picker->property("displayText").toString(), QStringLiteral("Small (高速)"));
    // Scrolled to the picker for the picture.
    if (QQuickItem* scroller = findItem(settingsWindow->contentItem(), QStringLiteral("settingsScroller"))) {
        auto* content = scroller->property("contentItem").value<QQuickItem*>();
        const double maximum = scroller->property("contentHeight").toDouble() - scroller->height();
        const double y = picker->mapToItem(content, QPointF(0, 0)).y() - scroller->height() / 2;
        scroller->setProperty("contentY", std::clamp(y, 0.0, std::max(0.0, maximum)));
    }
    shootSettings(settingsWindow, "23a-settings-name-the-model-in-use");
    presenter.dismiss();
    ASSERT_TRUE(waitUntil([&] { return !view->showSettings(); }));

    // The word is news of this start: the user closes it, and the failures that still hold stay.
    state->setStatusCondition(StatusCondition::recordingLost, QStringLiteral("録音の一部が失われました"));
    ASSERT_TRUE(waitUntil([&] { return shown("statusLineCloseButton"); }));
    shoot("23b-start-word-closable");
    click("statusLineCloseButton");
    ASSERT_TRUE(waitUntil([&] {
        return property("statusLineFailure", "text").toString() == QStringLiteral("録音の一部が失われました");
    }));
    EXPECT_FALSE(shown("statusLineCloseButton")) << "what still holds is not closed by hand";
    EXPECT_FALSE(view->statusLine()->expanded()) << "the button's click is not the line's";
    shoot("23c-start-word-closed");
    state->setStatusCondition(StatusCondition::recordingLost, {});

    // A failed switch says so the same way, and a meeting's start ends it.
    settings->setWhisperModel(WhisperModel::largeV3);
    state->loadModel();
    ASSERT_TRUE(waitUntil([&] { return !state->isLoadingModel() && shown("statusLineCloseButton"); }));
    click("startButton");
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing(); }));
    ASSERT_TRUE(waitUntil([&] { return !shown("statusLineFailure") && !shown("statusLineCloseButton"); }));
    shoot("23d-meeting-started-word-ended");
    state->stopCapture({});
}

// A reload of another model on disk closes the settings; the status line says, in grey, that it
// loads, and then for a few seconds which model is now in use.
TEST_F(MainWindowTest, AReloadThatLoadsSaysWhichModelIsNowInUse) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow());
    // The load the window asks for as it appears (of the model in use) is over.
    ASSERT_TRUE(waitUntil([&] { return engine->loads().size() == 2 && !state->isLoadingModel(); }));
    ASSERT_TRUE(waitUntil([&] { return shown("readyText") && !shown("statusLineBar"); }));
    engine->holdLoads();

    SettingsPresenter presenter(settingsEnvironment());
    const auto detach = qScopeGuard([&] { view->setSettingsPresenter(nullptr); });
    QQuickWindow* settingsWindow = reloadInSettings(presenter, QStringLiteral("openai_whisper-medium"));
    ASSERT_NE(settingsWindow, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !view->showSettings() && !settingsWindow->isVisible(); }));
    ASSERT_TRUE(waitUntil(
        [&] { return property("statusLineText", "text").toString() == qtTrId("status.loadingModel"); }));
    shoot("25-reload-loading");

    engine->releaseLoads();
    const QString inUse =
        QStringLiteral("モデル「Medium (バランス)」を読み込みました。これからの文字起こしに使います");
    ASSERT_TRUE(waitUntil([&] { return property("statusLineText", "text").toString() == inUse; }));
    EXPECT_EQ(property("statusLineText", "color").value<QColor>(), theme::secondaryText());
    EXPECT_FALSE(shown("statusLineFailure"));
    EXPECT_FALSE(shown("statusLineCloseButton")) << "it ends by itself";
    EXPECT_EQ(state->loadedModelFolder(), "openai_whisper-medium");
    shoot("26-reload-done");

    // Its few seconds up (the timer's end, triggered here): the line has nothing more to say.
    auto* timer = state->findChild<QTimer*>(QStringLiteral("modelInUseTimer"));
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
    ASSERT_TRUE(waitUntil([&] { return !shown("statusLineBar"); }));
    shoot("27-reload-word-ended");
}

TEST_F(MainWindowTest, MeetingContextAnswersShowInTheCardThenInTheTab) {
    // Answers "context <n>" covering 14:00:05 to 14:02:59, each once the test lets it through.
    platform::testing::Gate answer;
    std::atomic<int> answers = 0;
    makeLoadedState();
    ASSERT_NO_FATAL_FAILURE(showWindow({.makePlayer = {},
                                        .fetchContext =
                                            [&](const std::vector<TranscriptLine>&) {
                                                answer.wait();
                                                answer.close();
                                                MeetingContext context;
                                                context.context = "context " + std::to_string(++answers);
                                                context.startTime = PinnedEnvironment::at(14, 0, 5);
                                                context.endTime = PinnedEnvironment::at(14, 2, 59);
                                                return context;
                                            },
                                        .launcher = launcher}));
    signIn();
    ASSERT_NO_FATAL_FAILURE(startSession());
    engine->setText(1, "最初の発言");
    deliver(1, AudioSource::system, *state->transcriptWriter().sessionStartedAt() + 1s);
    ASSERT_TRUE(waitForLines(1));
    ASSERT_TRUE(waitUntil([&] { return shown("requestContextButton") && shown("liveList"); }));
    EXPECT_FALSE(shown("latestContextCard"));

    // While the request runs the button is busy and disabled.
    click("requestContextButton");
    ASSERT_TRUE(waitUntil([&] { return shown("contextSpinner"); }));
    EXPECT_FALSE(item("requestContextButton")->isEnabled());
    answer.open();
    ASSERT_TRUE(waitUntil([&] {
        return shown("latestContextCard") && property("latestContextText", "text").toString() == "context 1";
    }));
    EXPECT_TRUE(item("requestContextButton")->isEnabled());

    // The second answer takes the card; the first moves into the tab.
    click("requestContextButton");
    answer.open();
    ASSERT_TRUE(waitUntil([&] { return property("latestContextText", "text").toString() == "context 2"; }));
    shoot("11-context-card");
    view->toggleContextTab();
    ASSERT_TRUE(waitUntil([&] { return shown("contextTab") && shown("contextHistoryList"); }));
    EXPECT_FALSE(shown("liveList"));
    ASSERT_TRUE(waitUntil([&] { return property("contextHistoryList", "count").toInt() == 1; }));
    EXPECT_EQ(property("contextTimeLabel", "text").toString(), QStringLiteral("14:00:05 〜 14:02:59"));
    shoot("12-context-tab");

    // Clearing empties the tab and leaves the card; closing shows the live pane again.
    click("clearContextHistoryButton");
    ASSERT_TRUE(
        waitUntil([&] { return shown("contextHistoryEmpty") && !shown("clearContextHistoryButton"); }));
    EXPECT_TRUE(view->vm()->latestContext());
    // The tab's own close button hides it animated, as the toolbar's toggle does.
    std::vector<bool> animated;
    const auto recorder = QObject::connect(view->vm(), &ContentViewModel::showContextTabChanged,
                                           [&] { animated.push_back(view->panelChangeAnimated()); });
    click("closeContextTabButton");
    ASSERT_TRUE(waitUntil([&] { return shown("liveList") && !shown("contextTab"); }));
    QObject::disconnect(recorder);
    EXPECT_EQ(animated, std::vector<bool>{true});

    // Dismissing the card drops the answer: nothing is left for the transcript's notes.
    click("dismissContextButton");
    ASSERT_TRUE(waitUntil([&] { return !shown("latestContextCard"); }));
    EXPECT_TRUE(view->vm()->contextNotes().empty());
}

} // namespace
} // namespace sorabeni

// Under LeakSanitizer: Qt Quick's software renderer (the offscreen platform's) keeps the textures
// of the images a shown window drew in its render context and never frees them when the window
// goes (Qt 6.4). Not ours to fix: that one path is left out, with full allocation stacks so that
// the suppression can see it; everything else is still checked.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:QSGRenderContext::textureForFactory\n";
}
