/*
 * Drives AppState's model loading against an engine whose loads can be held, failed or told which
 * complete copies exist, and checks what a user or the next start would see. Each test sets the
 * choice in the settings, calls loadModel, then waits, because the outcome arrives after the call
 * has returned. Results are read from several places that must agree: the pane's load fields, the
 * status line's conditions, the engine's record of loads and the saved choice. Tests that compare
 * shown text install the Japanese catalogue first. Table tests that need a start with nothing
 * loaded call SetUp again for each case.
 */
#include "app/session/AppState.hpp"

#include "app/i18n/StringCatalogue.hpp"
#include "app/session/ModelLoadError.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/SystemLog.hpp"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {
namespace {

using testing::SessionFixture;
using testing::waitUntil;

class ModelLoadTest : public SessionFixture {
protected:
    // The engine is otherwise made on first use, inside startModelLoad. Asking for it here lets a
    // test script its failures, copies and holds before any load begins.
    void SetUp() override {
        state = std::make_unique<AppState>(services(), environment());
        static_cast<void>(state->transcriptionEngine());
    }

    bool waitForLoadEnd() {
        return waitUntil([&] { return !state->isLoadingModel(); });
    }
};

// The stages come from the engine through the progress reporter. The expected list has no empty
// entry in front, although startModelLoad clears the stage first, because on a new state the stage
// is empty already.
TEST_F(ModelLoadTest, ShowsEveryStageAndEndsLoaded) {
    std::vector<std::string> stages;
    QObject::connect(state.get(), &AppState::modelLoadStageChanged,
                     [&] { stages.push_back(state->modelLoadStage().toStdString()); });
    state->loadModel();
    // startModelLoad sets the flag before it hands the work to the background, so it can be
    // checked directly after the call.
    EXPECT_TRUE(state->isLoadingModel());
    ASSERT_TRUE(waitForLoadEnd());
    EXPECT_TRUE(state->isModelLoaded());
    EXPECT_FALSE(state->modelLoadFailed());
    // applyModelLoadSuccess sets exactly 1.0 itself, whatever progress was reported last, so an
    // exact comparison holds.
    EXPECT_EQ(state->modelLoadProgress(), 1.0);
    EXPECT_EQ(stages, (std::vector<std::string>{"モデルを準備中...", "モデルを読み込み中...", "準備完了"}));
}

// One state runs through all cases, so the engine's record grows: small, then small and medium,
// then all three. Comparing the whole list also shows that each loadModel call led to one load and
// that changing the setting added none.
TEST_F(ModelLoadTest, LoadsTheFolderTheSettingNames) {
    const struct {
        WhisperModel model;
        const char* folder;
    } cases[] = {
        {WhisperModel::small, "openai_whisper-small"},
        {WhisperModel::medium, "openai_whisper-medium"},
        {WhisperModel::largeV3, "openai_whisper-large-v3"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        settings->setWhisperModel(c.model);
        state->loadModel();
        ASSERT_TRUE(waitForLoadEnd());
        expected.push_back(c.folder);
        EXPECT_EQ(engine->loads(), expected);
    }
}

TEST_F(ModelLoadTest, AFailureShowsItsReasonAndTheNextLoadClearsIt) {
    // The message texts are looked up through the installed translator. The guard is declared
    // after the catalogue and therefore runs before it is destroyed, so the application never
    // keeps a translator that is gone.
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    // Model and folder stay the same, so the expected texts differ just by kind and detail. The
    // detail must turn up in the log line and not in the shown message.
    const auto loadError = [](ModelLoadError::Kind kind, const char* detail) {
        return std::make_exception_ptr(ModelLoadError(kind, "openai_whisper-small", "/c/m", detail));
    };
    // The cases cover the branches of failureMessage: a ModelLoadError is worded by its kind, a
    // NetError time-out gets the fixed time-out text, and any other exception shows its own text.
    const struct {
        const char* name;
        std::exception_ptr error;
        const char* message;
        const char* logLine;
    } cases[] = {
        // The window speaks the catalogue's language; the library's English detail is in the log.
        // The kind of damage is the catalogue's.
        {"a damaged file",
         loadError(ModelLoadError::Kind::filesDamaged, "w.bin offset 64: weight data lies outside the file"),
         "モデル「openai_whisper-small」のファイルが途中で切れているか、壊れています。保存先 /c/m "
         "を削除して再試行すると、ダウンロードし直します。",
         "[AppState] model load failed \u2014 A file of openai_whisper-small is cut short or malformed "
         "(/c/m): w.bin offset 64: weight data lies outside the file"},
        {"a missing file",
         loadError(ModelLoadError::Kind::filesMissing, "Model file not found at /c/m/AudioEncoder.mlmodelc"),
         "モデル「openai_whisper-small」に必要なファイルが見つからないか、読み込めません。保存先 /c/m "
         "を削除して再試行すると、ダウンロードし直します。",
         "[AppState] model load failed \u2014 A file of openai_whisper-small is missing or cannot be read "
         "(/c/m): Model file not found at /c/m/AudioEncoder.mlmodelc"},
        {"the hub refuses",
         loadError(ModelLoadError::Kind::hubRefused,
                   "Request to https://hub.test/m answered HTTP status 401"),
         "モデル配布サーバーがモデル「openai_whisper-small」の送信を断りました。保存先: /c/m",
         "[AppState] model load failed \u2014 The model hub refused to send openai_whisper-small (/c/m): "
         "Request to https://hub.test/m answered HTTP status 401"},
        {"time-out",
         std::make_exception_ptr(
             platform::net::NetError(platform::net::NetError::Kind::timedOut, "https://hub.test/model", "")),
         "ダウンロードがタイムアウトしました。インターネット接続を確認してください。",
         "[AppState] model load failed \u2014 Request to https://hub.test/model timed out"},
        {"any other error", std::make_exception_ptr(std::runtime_error("model folder is damaged")),
         "model folder is damaged", "[AppState] model load failed \u2014 model folder is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->failNextLoad(c.error);
        // Must exist before loadModel, as the failure is logged while the load's outcome is
        // handled. Other lines may be captured too, so the expected one is searched for.
        platform::system::LogCapture capture;
        state->loadModel();
        ASSERT_TRUE(waitForLoadEnd());
        const auto logged = capture.messages();
        EXPECT_NE(std::find(logged.begin(), logged.end(), c.logLine), logged.end());
        EXPECT_TRUE(state->modelLoadFailed());
        EXPECT_EQ(state->modelLoadFailureMessage().toStdString(), c.message);
        EXPECT_EQ(state->modelLoadProgress(), 0.0);
        EXPECT_FALSE(state->isModelLoaded());
    }

    // Holding the engine keeps the load unfinished, so the checks below see what startModelLoad
    // cleared at once and not what a later success would clear. The scripted failures are used up
    // by now, so the released load succeeds.
    engine->holdLoads();
    state->loadModel();
    EXPECT_FALSE(state->modelLoadFailed());
    EXPECT_EQ(state->modelLoadFailureMessage(), "");
    EXPECT_EQ(state->modelLoadStage(), "");
    engine->releaseLoads();
    ASSERT_TRUE(waitForLoadEnd());
    EXPECT_TRUE(state->isModelLoaded());
}

// Another model chosen while the hub is out of reach: the working one stays loaded through the
// attempt and after it, a meeting can start, and the status line says, as a failure, why the
// choice is not used, until the meeting starts. The choice is not kept: the next start loads the
// model that worked.
TEST_F(ModelLoadTest, AFailedLoadOfAnotherModelKeepsTheLoadedOneInUse) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    state->loadModel();
    ASSERT_TRUE(waitForLoadEnd());
    ASSERT_TRUE(state->isModelLoaded());

    settings->setWhisperModel(WhisperModel::medium);
    engine->failNextLoad(std::make_exception_ptr(
        ModelLoadError(ModelLoadError::Kind::noNetwork, "openai_whisper-medium", "/c/medium", "offline")));
    // Held so that the check after loadModel looks at the state during the attempt, when the new
    // model is neither loaded nor refused.
    engine->holdLoads();
    state->loadModel();
    EXPECT_TRUE(state->isModelLoaded()) << "the working model is unloaded before the new one is there";
    engine->releaseLoads();
    ASSERT_TRUE(waitForLoadEnd());

    EXPECT_TRUE(state->isModelLoaded());
    EXPECT_FALSE(state->modelLoadFailed()) << "the pane would show only the failure and its retry";
    EXPECT_EQ(state->modelLoadFailureMessage(), "");
    // Two texts joined by applyModelLoadFailure: the reason, which names the failed model by its
    // folder, and the sentence on the model kept, which uses its display name.
    EXPECT_EQ(
        state->sessionStatus().text(StatusKind::failure).toStdString(),
        "ネットワークに接続できないため、モデル「openai_whisper-medium」をダウンロードできませんでした。"
        "この端末にも完全なコピーがありません（保存先: /c/medium）。接続を確認して再試行してください。 "
        "読み込み済みのモデル「Small (高速)」で文字起こしを続けます。");
    EXPECT_EQ(state->statusMessage(), state->sessionStatus().text(StatusKind::failure));
    // The choice is put back because it still names the folder that failed. The check after this
    // one asks for the settings anew, as the saved value is what decides the next start.
    EXPECT_EQ(settings->whisperModel(), WhisperModel::small) << "the choice that did not load";
    EXPECT_EQ(pinned.settings(outputFolder)->whisperModel(), WhisperModel::small)
        << "the next start would load the choice that did not load";
    ASSERT_NO_FATAL_FAILURE(static_cast<void>(state->audioCapturer()));
    bool started = false;
    state->startCapture([&] { started = true; });
    ASSERT_TRUE(waitUntil([&] { return started; }));
    EXPECT_TRUE(state->isCapturing());
    EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), "")
        << "news of the switch, not of the meeting";
    state->stopCapture({});
}

// A start whose chosen model cannot be loaded while nothing is in use: another model whose complete
// copy is on disk is loaded in its place (the default model first, as it keeps up live on a CPU;
// then the others from the fastest), and the status line says so as a failure, naming both. The
// model that runs becomes the saved choice, so the next start loads it. Without such a copy, or
// when it fails too, the chosen model's failure stops the start and the choice stays.
TEST_F(ModelLoadTest, AChosenModelThatCannotLoadGivesWayToAnotherCompleteCopy) {
    // Needed because the table compares whole sentences, each made of the failure's reason and,
    // where a model stands in, the sentence that names it.
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    const std::string largeOffline =
        "ネットワークに接続できないため、モデル「openai_whisper-large-v3」をダウンロードできませんでした。"
        "この端末にも完全なコピーがありません（保存先: /c/x）。接続を確認して再試行してください。";
    const std::string smallOffline =
        "ネットワークに接続できないため、モデル「openai_whisper-small」をダウンロードできませんでした。"
        "この端末にも完全なコピーがありません（保存先: /c/x）。接続を確認して再試行してください。";
    const struct {
        const char* name;
        WhisperModel chosen;
        std::set<std::string> copies;
        bool copiesFail;
        std::vector<std::string> loads;
        bool loaded;
        std::string failure; // the status line's failure, or the pane's when nothing loaded
        WhisperModel saved;
    } cases[] = {
        {"no other copy",
         WhisperModel::largeV3,
         {},
         false,
         {"openai_whisper-large-v3"},
         false,
         largeOffline,
         WhisperModel::largeV3},
        {"a copy of medium",
         WhisperModel::largeV3,
         {"openai_whisper-medium"},
         false,
         {"openai_whisper-large-v3", "openai_whisper-medium"},
         true,
         largeOffline + " 代わりに、この端末にある「Medium (バランス)」で文字起こしします。",
         WhisperModel::medium},
        {"the default model first",
         WhisperModel::largeV3,
         {"openai_whisper-small", "openai_whisper-medium", "openai_whisper-large-v3"},
         false,
         {"openai_whisper-large-v3", "openai_whisper-small"},
         true,
         largeOffline + " 代わりに、この端末にある「Small (高速)」で文字起こしします。",
         WhisperModel::small},
        {"after the default, the fastest",
         WhisperModel::small,
         {"openai_whisper-large-v3", "openai_whisper-medium"},
         false,
         {"openai_whisper-small", "openai_whisper-medium"},
         true,
         smallOffline + " 代わりに、この端末にある「Medium (バランス)」で文字起こしします。",
         WhisperModel::medium},
        {"the copy fails too",
         WhisperModel::largeV3,
         {"openai_whisper-small"},
         true,
         {"openai_whisper-large-v3", "openai_whisper-small"},
         false,
         largeOffline,
         WhisperModel::largeV3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::string chosen(toRaw(c.chosen));
        settings->setWhisperModel(c.chosen);
        engine->setCompleteCopies(c.copies);
        engine->failLoadsOf(chosen, std::make_exception_ptr(ModelLoadError(ModelLoadError::Kind::noNetwork,
                                                                           chosen, "/c/x", "offline")));
        for (const auto& copy : c.copies) {
            if (c.copiesFail)
                engine->failLoadsOf(copy, std::make_exception_ptr(ModelLoadError(
                                              ModelLoadError::Kind::filesDamaged, copy, "/c/copy", "cut")));
        }
        int settled = 0;
        QObject::connect(state.get(), &AppState::modelLoadSettled, [&] { ++settled; });
        state->loadModel();
        ASSERT_TRUE(waitUntil([&] { return settled == 1; }));
        const bool loaded = c.loaded;
        EXPECT_FALSE(state->isLoadingModel());
        EXPECT_EQ(engine->loads(), c.loads);
        EXPECT_EQ(state->isModelLoaded(), loaded);
        EXPECT_EQ(state->modelLoadFailed(), !loaded);
        if (loaded) {
            EXPECT_EQ(state->loadedModelFolder(), c.loads.back());
            EXPECT_EQ(state->sessionStatus().text(StatusKind::failure).toStdString(), c.failure);
            EXPECT_EQ(state->sessionStatus().get(StatusCondition::modelInUse), "")
                << "the failure names the model in use already";
        } else {
            EXPECT_EQ(state->modelLoadFailureMessage().toStdString(), c.failure)
                << "the chosen model's reason";
            EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), "");
        }
        EXPECT_EQ(settings->whisperModel(), c.saved);
        EXPECT_EQ(pinned.settings(outputFolder)->whisperModel(), c.saved) << "what the next start loads";

        // The chosen model loaded at last ends the word on what stood in for it.
        engine->failLoadsOf(chosen, nullptr);
        settings->setWhisperModel(c.chosen);
        state->loadModel();
        ASSERT_TRUE(waitUntil([&] { return settled == 2; }));
        EXPECT_EQ(state->loadedModelFolder(), chosen);
        EXPECT_FALSE(state->modelLoadFailed());
        EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), "");
    }
}

// A choice the user makes while another model stands in is the user's: it stays, and is loaded
// after the one standing in.
TEST_F(ModelLoadTest, AChoiceMadeWhileAnotherModelStandsInStays) {
    settings->setWhisperModel(WhisperModel::largeV3);
    engine->setCompleteCopies({"openai_whisper-small"});
    engine->failLoadsOf("openai_whisper-large-v3",
                        std::make_exception_ptr(ModelLoadError(
                            ModelLoadError::Kind::noNetwork, "openai_whisper-large-v3", "/c/x", "offline")));
    // The settings window's choice and reload, at the stand-in's first progress report.
    bool chosen = false;
    QObject::connect(state.get(), &AppState::modelLoadStageChanged, [&] {
        if (chosen || state->modelLoadTarget() != "openai_whisper-small") return;
        chosen = true;
        settings->setWhisperModel(WhisperModel::medium);
        state->loadModel();
    });
    int settled = 0;
    QObject::connect(state.get(), &AppState::modelLoadSettled, [&] { ++settled; });
    state->loadModel();
    // Three loads end in one signal. When small has loaded, the setting says medium and not the
    // failed large-v3, so it is not overwritten; the pending reload starts medium before the
    // signal would be sent, and the signal waits for that load.
    ASSERT_TRUE(waitUntil([&] { return settled == 1; }));
    EXPECT_EQ(engine->loads(), (std::vector<std::string>{"openai_whisper-large-v3", "openai_whisper-small",
                                                         "openai_whisper-medium"}));
    EXPECT_EQ(state->loadedModelFolder(), "openai_whisper-medium");
    EXPECT_EQ(settings->whisperModel(), WhisperModel::medium);
}

// The word that the chosen model is not in use is news of the start (or the switch): a meeting's
// start ends it, and so does the user closing it; the failures that still hold stay.
TEST_F(ModelLoadTest, TheWordOnAChoiceNotInUseLastsUntilAMeetingStartsOrTheUserClosesIt) {
    // Both ways must remove the text on the model choice; they differ in what happens to a lost
    // recording, which a new meeting clears and closing the news does not. Each function takes the
    // state as an argument and so acts on the one its round has just built.
    const struct {
        const char* name;
        std::function<void(AppState&)> end;
        const char* failuresLeft;
    } ways[] = {
        // A start also ends the last session's write conditions.
        {"a meeting starts",
         [](AppState& state) {
             // A failed assertion here leaves just this lambda. The caller's
             // ASSERT_NO_FATAL_FAILURE is what ends the test.
             bool started = false;
             state.startCapture([&] { started = true; });
             ASSERT_TRUE(waitUntil([&] { return started; }));
             ASSERT_TRUE(state.isCapturing());
         },
         ""},
        {"the user closes it", [](AppState& state) { state.closeStatusNews(); }, "audio lost"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        SetUp();
        ASSERT_NO_FATAL_FAILURE(static_cast<void>(state->audioCapturer()));
        settings->setWhisperModel(WhisperModel::largeV3);
        engine->setCompleteCopies({"openai_whisper-small"});
        engine->failLoadsOf("openai_whisper-large-v3", std::make_exception_ptr(ModelLoadError(
                                                           ModelLoadError::Kind::noNetwork,
                                                           "openai_whisper-large-v3", "/c/x", "offline")));
        int settled = 0;
        QObject::connect(state.get(), &AppState::modelLoadSettled, [&] { ++settled; });
        state->loadModel();
        ASSERT_TRUE(waitUntil([&] { return settled == 1; }));
        // No catalogue is installed in this test, so it asks whether the text is there and not how
        // it reads.
        ASSERT_NE(state->sessionStatus().get(StatusCondition::modelChoice), "");
        ASSERT_TRUE(state->sessionStatus().holdsClosable());
        state->setStatusCondition(StatusCondition::recordingLost, QStringLiteral("audio lost"));

        ASSERT_NO_FATAL_FAILURE(way.end(*state));
        EXPECT_EQ(state->sessionStatus().get(StatusCondition::modelChoice), "");
        // False also where the lost recording is still shown: that failure is not one the user can
        // close.
        EXPECT_FALSE(state->sessionStatus().holdsClosable());
        EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), way.failuresLeft);
        if (state->isCapturing()) state->stopCapture({});
        EXPECT_EQ(state->loadedModelFolder(), "openai_whisper-small");
    }
}

// A load that put another model in place of the one in use says in the status line which model is
// now in use, until its few seconds are up (the timer's end, triggered here) or the next load
// begins. Where the pane shows the outcome (the first load of a start, a retry after a failure),
// and for the model in use loaded again, the line says nothing.
TEST_F(ModelLoadTest, ALoadThatReplacesTheModelInUseSaysSoForAFewSeconds) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    // What decides is the folder loaded before. It is empty at a first load and after a first load
    // that failed, and equal to the new one when small is loaded again, so those cases say
    // nothing. From small to medium it is set and different, so the line speaks.
    const struct {
        const char* name;
        // Reaches the state through the fixture, so it works on the one built by the SetUp of its
        // own round.
        std::function<void()> before; // what came before the load
        WhisperModel loaded;
        const char* said;
    } cases[] = {
        {"the first load of a start", [] {}, WhisperModel::small, ""},
        {"the model in use again",
         [&] {
             state->loadModel();
             ASSERT_TRUE(waitForLoadEnd());
         },
         WhisperModel::small, ""},
        {"a switch",
         [&] {
             state->loadModel();
             ASSERT_TRUE(waitForLoadEnd());
         },
         WhisperModel::medium, "モデル「Medium (バランス)」を読み込みました。これからの文字起こしに使います"},
        {"a retry after a failure",
         [&] {
             engine->failNextLoad(std::make_exception_ptr(std::runtime_error("damaged")));
             state->loadModel();
             ASSERT_TRUE(waitForLoadEnd());
             ASSERT_TRUE(state->modelLoadFailed());
         },
         WhisperModel::small, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        settings->setWhisperModel(WhisperModel::small);
        ASSERT_NO_FATAL_FAILURE(c.before());
        settings->setWhisperModel(c.loaded);
        state->loadModel();
        ASSERT_TRUE(waitForLoadEnd());
        ASSERT_TRUE(state->isModelLoaded());
        EXPECT_EQ(state->sessionStatus().text(StatusKind::information).toStdString(), c.said);
        EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), "");
        // From here on the checks are about the timer, which showModelInUse creates when there is
        // first something to say.
        if (std::string_view(c.said).empty()) continue;

        auto* timer = state->findChild<QTimer*>(QStringLiteral("modelInUseTimer"));
        ASSERT_NE(timer, nullptr);
        EXPECT_TRUE(timer->isActive());
        EXPECT_TRUE(timer->isSingleShot());
        EXPECT_EQ(timer->intervalAsDuration(), kModelInUseShown);
        // Emits the signal by name, so the test need not wait out the interval. The timer itself
        // has not run out and goes on counting.
        ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
        EXPECT_EQ(state->sessionStatus().text(), "");

        // Said again by the next such load, and ended early by the load after it.
        settings->setWhisperModel(WhisperModel::largeV3);
        state->loadModel();
        ASSERT_TRUE(waitForLoadEnd());
        EXPECT_NE(state->sessionStatus().get(StatusCondition::modelInUse), "");
        // With the load held, the checks below can only be met by startModelLoad, which clears the
        // text and stops the timer as it begins. The pointer is still good, as one timer is made
        // per state and used again.
        engine->holdLoads();
        settings->setWhisperModel(WhisperModel::small);
        state->loadModel();
        EXPECT_EQ(state->sessionStatus().get(StatusCondition::modelInUse), "");
        EXPECT_FALSE(timer->isActive());
        engine->releaseLoads();
        ASSERT_TRUE(waitForLoadEnd());
    }
}

// A request during a load sets a flag that is looked at when the load ends. If the setting then
// names the model just loaded, the request is dropped; if it names another, one more load runs.
TEST_F(ModelLoadTest, ARequestWhileLoadingRunsAfterItOnlyForAnotherModel) {
    const struct {
        const char* name;
        WhisperModel requested;
        std::vector<std::string> loads;
    } cases[] = {
        {"same model: nothing more to load", WhisperModel::small, {"openai_whisper-small"}},
        {"new model choice", WhisperModel::medium, {"openai_whisper-small", "openai_whisper-medium"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        settings->setWhisperModel(WhisperModel::small);
        engine->holdLoads();
        state->loadModel();
        // Makes sure the load of small has reached the engine before the choice changes, so the
        // second request really falls within a running load.
        ASSERT_TRUE(waitUntil([&] { return engine->waitingLoads() == 1; }));
        settings->setWhisperModel(c.requested);
        state->loadModel();
        state->loadModel(); // one pending reload, however often asked
        engine->releaseLoads();
        // The number of loads alone could be reached while the last one still runs, so the flag is
        // checked with it.
        ASSERT_TRUE(
            waitUntil([&] { return engine->loads().size() == c.loads.size() && !state->isLoadingModel(); }));
        // Gives a surplus load time to show itself. Without this the same-model case could pass
        // before an unwanted second load was recorded.
        waitForBackgroundWork();
        EXPECT_EQ(engine->loads(), c.loads);
        EXPECT_TRUE(state->isModelLoaded());
    }
}

} // namespace
} // namespace sorabeni
