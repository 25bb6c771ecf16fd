#include "app/session/AppState.hpp"

#include "app/i18n/StringCatalogue.hpp"
#include "app/session/ModelLoadError.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/SystemLog.hpp"

#include <QCoreApplication>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

using testing::SessionFixture;
using testing::waitUntil;

class ModelLoadTest : public SessionFixture {
protected:
    void SetUp() override {
        state = std::make_unique<AppState>(services(), environment());
        static_cast<void>(state->transcriptionEngine());
    }

    bool waitForLoadEnd() {
        return waitUntil([&] { return !state->isLoadingModel(); });
    }
};

TEST_F(ModelLoadTest, ShowsEveryStageAndEndsLoaded) {
    std::vector<std::string> stages;
    QObject::connect(state.get(), &AppState::modelLoadStageChanged,
                     [&] { stages.push_back(state->modelLoadStage().toStdString()); });
    state->loadModel();
    EXPECT_TRUE(state->isLoadingModel());
    ASSERT_TRUE(waitForLoadEnd());
    EXPECT_TRUE(state->isModelLoaded());
    EXPECT_FALSE(state->modelLoadFailed());
    EXPECT_EQ(state->modelLoadProgress(), 1.0);
    EXPECT_EQ(stages, (std::vector<std::string>{"モデルを準備中...", "モデルを読み込み中...", "準備完了"}));
}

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
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    const auto loadError = [](ModelLoadError::Kind kind, const char* detail) {
        return std::make_exception_ptr(ModelLoadError(kind, "openai_whisper-small", "/c/m", detail));
    };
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
// choice is not used. The choice is not kept: the next start loads the model that worked.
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
    engine->holdLoads();
    state->loadModel();
    EXPECT_TRUE(state->isModelLoaded()) << "the working model is unloaded before the new one is there";
    engine->releaseLoads();
    ASSERT_TRUE(waitForLoadEnd());

    EXPECT_TRUE(state->isModelLoaded());
    EXPECT_FALSE(state->modelLoadFailed()) << "the pane would show only the failure and its retry";
    EXPECT_EQ(state->modelLoadFailureMessage(), "");
    EXPECT_EQ(
        state->sessionStatus().text(StatusKind::failure).toStdString(),
        "ネットワークに接続できないため、モデル「openai_whisper-medium」をダウンロードできませんでした。"
        "この端末にも完全なコピーがありません（保存先: /c/medium）。接続を確認して再試行してください。 "
        "読み込み済みのモデル「Small (高速)」で文字起こしを続けます。");
    EXPECT_EQ(state->statusMessage(), state->sessionStatus().text(StatusKind::failure));
    EXPECT_EQ(settings->whisperModel(), WhisperModel::small) << "the choice that did not load";
    EXPECT_EQ(pinned.settings(outputFolder)->whisperModel(), WhisperModel::small)
        << "the next start would load the choice that did not load";
    ASSERT_NO_FATAL_FAILURE(static_cast<void>(state->audioCapturer()));
    bool started = false;
    state->startCapture([&] { started = true; });
    ASSERT_TRUE(waitUntil([&] { return started; }));
    EXPECT_TRUE(state->isCapturing());
    state->stopCapture({});

    // The next load that succeeds ends the condition.
    state->loadModel();
    ASSERT_TRUE(waitForLoadEnd());
    EXPECT_EQ(state->statusMessage(), "停止しました");
}

// A start whose chosen model cannot be loaded while nothing is in use: another model whose complete
// copy is on disk (the most accurate of them) is loaded in its place, and the status line says so
// as a failure, naming both; the choice stays saved. Without such a copy, or when it fails too,
// the chosen model's failure stops the start.
TEST_F(ModelLoadTest, AChosenModelThatCannotLoadGivesWayToAnotherCompleteCopy) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    const std::string noNetwork =
        "ネットワークに接続できないため、モデル「openai_whisper-large-v3」をダウンロードできませんでした。"
        "この端末にも完全なコピーがありません（保存先: /c/large）。接続を確認して再試行してください。";
    const struct {
        const char* name;
        std::set<std::string> copies;
        bool smallFails;
        std::vector<std::string> loads;
        bool loaded;
        std::string failure; // the status line's failure, or the pane's when nothing loaded
    } cases[] = {
        {"no other copy", {}, false, {"openai_whisper-large-v3"}, false, noNetwork},
        {"a copy of small",
         {"openai_whisper-small"},
         false,
         {"openai_whisper-large-v3", "openai_whisper-small"},
         true,
         noNetwork + " 代わりに、この端末にある「Small (高速)」で文字起こしします。"},
        {"the most accurate copy first",
         {"openai_whisper-small", "openai_whisper-medium", "openai_whisper-large-v3"},
         false,
         {"openai_whisper-large-v3", "openai_whisper-medium"},
         true,
         noNetwork + " 代わりに、この端末にある「Medium (バランス)」で文字起こしします。"},
        {"the copy fails too",
         {"openai_whisper-small"},
         true,
         {"openai_whisper-large-v3", "openai_whisper-small"},
         false,
         noNetwork},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        settings->setWhisperModel(WhisperModel::largeV3);
        engine->setCompleteCopies(c.copies);
        engine->failLoadsOf(
            "openai_whisper-large-v3",
            std::make_exception_ptr(ModelLoadError(ModelLoadError::Kind::noNetwork, "openai_whisper-large-v3",
                                                   "/c/large", "offline")));
        if (c.smallFails) {
            engine->failLoadsOf("openai_whisper-small", std::make_exception_ptr(ModelLoadError(
                                                            ModelLoadError::Kind::filesDamaged,
                                                            "openai_whisper-small", "/c/small", "cut")));
        }
        int settled = 0;
        QObject::connect(state.get(), &AppState::modelLoadSettled, [&] { ++settled; });
        state->loadModel();
        ASSERT_TRUE(waitUntil([&] { return settled == 1; }));
        EXPECT_FALSE(state->isLoadingModel());
        EXPECT_EQ(engine->loads(), c.loads);
        EXPECT_EQ(state->isModelLoaded(), c.loaded);
        EXPECT_EQ(state->modelLoadFailed(), !c.loaded);
        if (c.loaded) {
            EXPECT_EQ(state->loadedModelFolder(), c.loads.back());
            EXPECT_EQ(state->sessionStatus().text(StatusKind::failure).toStdString(), c.failure);
        } else {
            EXPECT_EQ(state->modelLoadFailureMessage().toStdString(), c.failure)
                << "the chosen model's reason";
            EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), "");
        }
        EXPECT_EQ(settings->whisperModel(), WhisperModel::largeV3) << "the choice stays for a later start";

        // The chosen model loaded at last ends the word on what stood in for it.
        engine->failLoadsOf("openai_whisper-large-v3", nullptr);
        state->loadModel();
        ASSERT_TRUE(waitUntil([&] { return settled == 2; }));
        EXPECT_EQ(state->loadedModelFolder(), "openai_whisper-large-v3");
        EXPECT_FALSE(state->modelLoadFailed());
        EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), "");
    }
}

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
        ASSERT_TRUE(waitUntil([&] { return engine->waitingLoads() == 1; }));
        settings->setWhisperModel(c.requested);
        state->loadModel();
        state->loadModel(); // one pending reload, however often asked
        engine->releaseLoads();
        ASSERT_TRUE(
            waitUntil([&] { return engine->loads().size() == c.loads.size() && !state->isLoadingModel(); }));
        waitForBackgroundWork();
        EXPECT_EQ(engine->loads(), c.loads);
        EXPECT_TRUE(state->isModelLoaded());
    }
}

} // namespace
} // namespace sorabeni
