// The root's event handling and capture operations, and the view model's preview, rename and
// meeting-context operations, on a real session object with a scripted engine and capture.

#include "app/ui/ContentView.hpp"

#include "app/core/Tasks.hpp"
#include "app/core/Theme.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/transcripts/RecordingMeta.hpp"
#include "app/ui/LiveTranscriptModel.hpp"
#include "platform/audio/testing/FakeAudioOutput.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/SystemLog.hpp"

#include <QScopeGuard>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::checkItemModels;
using testing::waitUntil;

ContextEntry entry(const std::string& text) {
    return {
        .id = platform::system::Uuid::random(), .timestamp = std::chrono::system_clock::now(), .text = text};
}

class ContentViewTest : public testing::SessionFixture {
protected:
    void SetUp() override {
        makeLoadedState();
        view = std::make_unique<ContentView>(
            *state, eventBus, *settings, queues, analytics,
            ContentViewModelServices{.makePlayer = {}, .fetchContext = fetch, .launcher = launcher});
        modelCheck = checkItemModels({view->historyList(), view->liveLines(), view->inlineLines()});
    }
    void TearDown() override {
        modelCheck.clear();
        view.reset();
        SessionFixture::TearDown();
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& text) {
        const auto path = outputFolder / name;
        std::filesystem::create_directories(outputFolder);
        platform::system::writeFileAtomically(path, text);
        return path;
    }

    // Starts a session through the start button and gives it one line; its transcript, or an
    // empty path when it did not get that far.
    std::filesystem::path startWithOneLine() {
        view->startButton();
        if (!waitUntil([&] { return state->isCapturing(); })) return {};
        const auto file = state->transcriptWriter().filePath();
        engine->setText(1, "はい");
        deliver(1, AudioSource::mic, std::chrono::system_clock::now());
        if (!file || !waitForLines(1)) return {};
        return *file;
    }

    // A player of a session's recording whose output is no sound server.
    static std::unique_ptr<RecordingPlayer> fakeOutputPlayer(const std::filesystem::path& sessionDir) {
        return std::make_unique<RecordingPlayer>(sessionDir, [](int64_t rate) {
            return std::make_unique<platform::audio::FakeAudioOutput>(rate);
        });
    }

    TranscriptFile fileAt(const std::filesystem::path& path) {
        return {.id = path.string(), .path = path.string(), .fileName = path.filename().string()};
    }

    // Answers meeting-context requests with "context <n>", or fails on demand.
    std::function<MeetingContext(const std::vector<TranscriptLine>&)> fetch =
        [this](const std::vector<TranscriptLine>&) {
            if (holdContext) static_cast<void>(contextReleased.wait_for(60s));
            if (failContext) throw ContextError::emptyTranscript();
            if (contextError) std::rethrow_exception(contextError);
            MeetingContext context;
            context.context = answerText ? *answerText : "context " + std::to_string(++contextAnswers);
            return context;
        };
    std::atomic<int> contextAnswers = 0;
    std::atomic<bool> failContext = false;
    // Set between requests: what the next ones throw, or the text they answer.
    std::exception_ptr contextError;
    std::optional<std::string> answerText;
    // While set, a request waits until `releaseContext` is set.
    std::atomic<bool> holdContext = false;
    std::promise<void> releaseContext;
    std::shared_future<void> contextReleased = releaseContext.get_future().share();
    std::shared_ptr<testing::FakeDesktopLauncher> launcher = std::make_shared<testing::FakeDesktopLauncher>();
    std::unique_ptr<ContentView> view;
    std::vector<std::unique_ptr<QAbstractItemModelTester>> modelCheck;
};

TEST_F(ContentViewTest, ToggleCapturePausesResumesAndStartsWithoutANewFileOnResume) {
    eventBus.send(AppEvent::toggleCapture());
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing(); }));
    const auto file = state->transcriptWriter().filePath();
    ASSERT_TRUE(file);

    eventBus.send(AppEvent::toggleCapture());
    EXPECT_FALSE(state->isCapturing()) << "the pause runs before the handler returns";
    EXPECT_TRUE(state->isPaused());

    eventBus.send(AppEvent::toggleCapture());
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing(); }));
    EXPECT_EQ(state->transcriptWriter().filePath(), file);
    EXPECT_EQ(capture->starts(), 2);
}

TEST_F(ContentViewTest, ASecondStartPressedBeforeCaptureStartedBeginsNoSecondSession) {
    enum class Press { startButton, resumeButton, toggle };
    const struct {
        const char* name;
        bool pausedFirst; // the presses resume a session started and paused before
        Press first;
        Press second;
    } cases[] = {
        {"start button twice", false, Press::startButton, Press::startButton},
        {"toggle twice", false, Press::toggle, Press::toggle},
        {"start button, then toggle", false, Press::startButton, Press::toggle},
        {"resume button twice", true, Press::resumeButton, Press::resumeButton},
        {"toggle twice while paused", true, Press::toggle, Press::toggle},
        {"resume button, then toggle", true, Press::resumeButton, Press::toggle},
    };
    const auto press = [&](Press how) {
        switch (how) {
        case Press::startButton:
            view->startButton();
            break;
        case Press::resumeButton:
            view->resumeButton();
            break;
        case Press::toggle:
            eventBus.send(AppEvent::toggleCapture());
            break;
        }
    };
    const auto count = [](const std::filesystem::path& directory) {
        std::error_code ignored;
        return std::distance(std::filesystem::directory_iterator(directory, ignored),
                             std::filesystem::directory_iterator());
    };
    engine->setText(1, "はい");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto startsBefore = capture->starts();
        const auto transcriptsBefore = count(outputFolder);
        const auto recordingsBefore = count(recordingsFolder);
        if (c.pausedFirst) {
            view->startButton();
            ASSERT_TRUE(waitUntil([&] { return state->isCapturing(); }));
            view->pauseButton();
        }
        press(c.first);
        press(c.second); // both run before the capture start's completion reaches the main thread
        ASSERT_TRUE(waitUntil([&] { return state->isCapturing(); }));
        const auto file = *state->transcriptWriter().filePath();
        deliver(1, AudioSource::mic, std::chrono::system_clock::now());
        ASSERT_TRUE(waitForLines(1));
        view->endButton();
        const auto folder = recordingsFolder / sessionIdentifier(file);
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }));
        EXPECT_NE(readTranscript(file).find("はい"), std::string::npos);

        EXPECT_EQ(capture->starts() - startsBefore, c.pausedFirst ? 2 : 1);
        EXPECT_EQ(count(outputFolder) - transcriptsBefore, 1);
        EXPECT_EQ(count(recordingsFolder) - recordingsBefore, 1);
    }
}

TEST_F(ContentViewTest, TheSettingsEventPresentsTheSettingsWindowAndItsClosingClearsTheFlag) {
    SettingsPresenter presenter({.appState = *state,
                                 .settings = *settings,
                                 .dictionary = userDictionary,
                                 .authManager = authManager,
                                 .version = {}});
    view->setSettingsPresenter(&presenter);
    eventBus.send(AppEvent::openSettings());
    EXPECT_TRUE(view->showSettings());
    ASSERT_TRUE(presenter.isPresented());
    presenter.viewModel()->close();
    EXPECT_FALSE(presenter.isPresented());
    EXPECT_FALSE(view->showSettings());
    view->setSettingsPresenter(nullptr);
}

TEST_F(ContentViewTest, EventsOpenSheetsAndTheLatestPermissionWins) {
    eventBus.send(AppEvent::openSettings());
    EXPECT_TRUE(view->showSettings());

    // Each open reads the history again; a second one keeps the overlay shown.
    writeFile("a_transcript.md", "[10:00:00] (相手 A) hello\n");
    eventBus.send(AppEvent::openSearch());
    EXPECT_TRUE(view->showSearch());
    EXPECT_TRUE(waitUntil([&] { return view->history().files().size() == 1; }));
    writeFile("b_transcript.md", "[10:00:00] (相手 A) hello\n");
    eventBus.send(AppEvent::openSearch());
    EXPECT_TRUE(view->showSearch());
    EXPECT_TRUE(waitUntil([&] { return view->history().files().size() == 2; }));

    eventBus.send(AppEvent::permissionRequired(PermissionType::microphone));
    eventBus.send(AppEvent::permissionRequired(PermissionType::screenCapture));
    EXPECT_EQ(view->permissionAlert(), PermissionType::screenCapture);
    EXPECT_EQ(view->permissionAlertTitle(), QStringLiteral("画面収録の許可が必要です"));
    view->dismissPermissionAlert();
    EXPECT_FALSE(view->hasPermissionAlert());
}

TEST_F(ContentViewTest, MenuCommandsPublishOneEventEachAndChangeNothingThemselves) {
    std::vector<AppEvent> sent;
    QObject receiver;
    QObject::connect(&eventBus, &EventBus::subject, &receiver, [&](const AppEvent& e) { sent.push_back(e); });
    ContentView quiet(*state, *new EventBus(&receiver), *settings, queues, analytics);
    // Commands of a view on a bus of its own reach only that bus.
    quiet.commandSettings();
    EXPECT_TRUE(sent.empty());
    view->commandSettings();
    view->commandSearch();
    view->commandStartStop();
    EXPECT_EQ(sent, (std::vector<AppEvent>{AppEvent::openSettings(), AppEvent::openSearch(),
                                           AppEvent::toggleCapture()}));
}

TEST_F(ContentViewTest, EndCaptureWritesEveryContextAnswerOldestFirstAndEmptiesThem) {
    const auto file = startWithOneLine();
    ASSERT_FALSE(file.empty());
    view->vm()->setContextHistory({entry("first answer"), entry("second answer")});
    view->vm()->setLatestContext(entry("latest answer"));
    view->pauseButton();
    view->endButton();

    EXPECT_FALSE(state->isCapturing());
    EXPECT_FALSE(state->isPaused());
    EXPECT_TRUE(view->vm()->contextHistory().empty());
    EXPECT_FALSE(view->vm()->latestContext());
    const std::string text = readTranscript(file);
    const auto first = text.find("first answer");
    const auto second = text.find("second answer");
    const auto latest = text.find("latest answer");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_LT(second, latest);
    EXPECT_NE(latest, std::string::npos);
}

// A quit during a meeting, running or paused, ends it as the end button would: the notes reach
// the transcript.
TEST_F(ContentViewTest, AQuitDuringAMeetingEndsItWithItsNotes) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        const auto file = startWithOneLine();
        ASSERT_FALSE(file.empty());
        view->vm()->setLatestContext(entry(paused ? "paused note" : "running note"));
        if (paused) view->pauseButton();

        view->finishBeforeQuit();
        EXPECT_FALSE(state->isCapturing());
        EXPECT_FALSE(state->isPaused());
        EXPECT_NE(readTranscript(file).find(paused ? "paused note" : "running note"), std::string::npos);
    }
}

// Whichever way the program is quit (the event loop's end, quit-now, a termination signal), a
// model load under way (a download of minutes) is stopped, not waited for, and none starts later.
TEST_F(ContentViewTest, EveryQuitStopsTheModelLoadUnderWay) {
    for (const bool now : {false, true}) {
        SCOPED_TRACE(now ? "quit now" : "the event loop ended");
        if (now) {
            TearDown();
            SetUp();
        }
        settings->setWhisperModel(WhisperModel::medium);
        engine->holdLoads();
        state->loadModel();
        ASSERT_TRUE(waitUntil([&] { return engine->waitingLoads() == 1; }));
        platform::system::LogCapture log;
        if (now) {
            view->quitNow();
        } else {
            view->finishBeforeQuit();
        }
        ASSERT_TRUE(waitUntil([&] { return !state->isLoadingModel(); }));
        const auto messages = log.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "[AppState] model load stopped: the program ends (openai_whisper-medium)"),
                  messages.end());
        state->loadModel();
        EXPECT_FALSE(state->isLoadingModel()) << "a load started after the quit";
        engine->releaseLoads();
    }
}

// A quit while a meeting's capture is still starting ends that meeting as the end button would:
// its notes reach the transcript, and its start must not go on to capture once the program has
// gone.
TEST_F(ContentViewTest, AQuitWhileCaptureStartsEndsThatMeeting) {
    const auto quitEndsEverything = [&] {
        view->finishBeforeQuit();
        EXPECT_FALSE(state->hasActiveSession());
        EXPECT_FALSE(state->isFinishingSession());
        waitForBackgroundWork();
        QCoreApplication::processEvents();
        EXPECT_FALSE(state->isCapturing()) << "the late start changes nothing after the end";
        EXPECT_FALSE(state->isPaused());
        EXPECT_FALSE(capture->isRunning());
    };
    {
        SCOPED_TRACE("a new meeting");
        // The start's outcome comes back through the main loop, which has not run yet. A meeting
        // without a line has no transcript, so there are no notes to keep either.
        state->startCapture();
        ASSERT_TRUE(state->hasActiveSession());
        ASSERT_FALSE(state->isCapturing());
        ASSERT_FALSE(state->isPaused());
        quitEndsEverything();
    }
    {
        SCOPED_TRACE("a paused meeting resuming");
        const auto file = startWithOneLine();
        ASSERT_FALSE(file.empty());
        view->pauseButton();
        view->vm()->setLatestContext(entry("note while resuming"));
        state->resumeCapture();
        ASSERT_TRUE(state->isPaused());
        ASSERT_FALSE(state->isCapturing());
        quitEndsEverything();
        EXPECT_NE(readTranscript(file).find("note while resuming"), std::string::npos)
            << readTranscript(file);
    }
    {
        SCOPED_TRACE("a new meeting started while the last one's chunk is recognised");
        const auto file = startWithOneLine();
        ASSERT_FALSE(file.empty());
        view->vm()->setLatestContext(entry("note of the meeting before"));
        // The last chunk is still being recognised when the new meeting is asked for.
        engine->holdRecognitions(true);
        const auto requested = engine->requests();
        engine->setText(2, "以上です");
        deliver(2, AudioSource::mic, std::chrono::system_clock::now());
        ASSERT_TRUE(waitUntil([&] { return engine->requests() == requested + 1; }));
        view->newSessionButton();
        ASSERT_TRUE(state->isFinishingSession());
        ASSERT_TRUE(waitUntil([&] { return state->isCapturing(); })) << "the new meeting starts at once";
        // Nobody sees the window after the event loop: the chunk is left to the recording.
        quitEndsEverything();
        const std::string text = readTranscript(file);
        EXPECT_EQ(text.find("以上です"), std::string::npos) << text;
        EXPECT_NE(text.find("(transcript.untranscribedLabel) transcript.untranscribed\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("note of the meeting before"), std::string::npos) << text;
        engine->holdRecognitions(false);
    }
}

// A quit while a meeting's last chunks are still recognised is shown, not carried out unseen: the
// window stays and counts them until their lines are written, unless the user quits at once (the
// rest is left to the recording and named in the transcript) or stays.
TEST_F(ContentViewTest, AQuitWaitsInTheWindowForTheLastChunksOrQuitsAtOnce) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    int quits = 0;
    view->setQuitApplication([&] { ++quits; });
    {
        SCOPED_TRACE("nothing waits");
        ASSERT_FALSE(startWithOneLine().empty());
        view->commandQuit();
        EXPECT_EQ(quits, 1);
        EXPECT_FALSE(view->isQuitting());
        quits = 0;
    }
    enum class Then { chunksWritten, stay, quitNow };
    const struct {
        const char* name;
        Then then;
        int quits;
        bool linesWritten;
    } cases[] = {
        {"the chunks are written", Then::chunksWritten, 1, true},
        {"the user stays", Then::stay, 0, true},
        {"the user quits now", Then::quitNow, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quits = 0;
        const auto file = startWithOneLine();
        ASSERT_FALSE(file.empty());
        view->vm()->setLatestContext(entry("終了前のメモ"));
        engine->holdRecognitions(true);
        const auto release = qScopeGuard([&] { engine->holdRecognitions(false); });
        engine->setText(2, "最後の発言");
        engine->setText(3, "締めの挨拶");
        deliver(2, AudioSource::mic, std::chrono::system_clock::now());
        deliver(3, AudioSource::system, std::chrono::system_clock::now());
        ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == 2; }));

        view->commandQuit();
        EXPECT_FALSE(state->isCapturing());
        EXPECT_TRUE(view->isQuitting());
        EXPECT_EQ(quits, 0) << "the window stays while chunks wait";
        EXPECT_EQ(view->quitProgressText(),
                  QStringLiteral("終了する前に、会議の残りの音声を文字起こししています（残り 2 件）。"));
        view->startButton();
        QCoreApplication::processEvents();
        EXPECT_FALSE(state->hasActiveSession()) << "no meeting starts in a window that is quitting";
        switch (c.then) {
        case Then::chunksWritten:
            engine->holdRecognitions(false);
            ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
            break;
        case Then::stay:
            view->cancelQuit();
            engine->holdRecognitions(false);
            ASSERT_TRUE(waitUntil([&] { return !state->isFinishingSession(); }));
            break;
        case Then::quitNow:
            view->quitNow();
            break;
        }
        EXPECT_EQ(quits, c.quits);
        EXPECT_FALSE(view->isQuitting());
        EXPECT_FALSE(state->isFinishingSession());
        const std::string text = readTranscript(file);
        EXPECT_EQ(text.find("最後の発言") != std::string::npos, c.linesWritten) << text;
        EXPECT_EQ(text.find("締めの挨拶") != std::string::npos, c.linesWritten) << text;
        for (const char* named : {"(未文字起こし) 相手の録音の ", "(未文字起こし) 自分の録音の "})
            EXPECT_EQ(text.find(named) != std::string::npos, !c.linesWritten) << text;
        EXPECT_NE(text.find("終了前のメモ"), std::string::npos) << text;
        waitForBackgroundWork();
    }
}

// A quit after a meeting whose summary is still asked for stays in the window until the summary
// is written, or quits at once without it.
TEST_F(ContentViewTest, AQuitWaitsInTheWindowForTheSummaryOrQuitsAtOnce) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    signIn();
    for (const bool now : {false, true}) {
        SCOPED_TRACE(now ? "the user quits now" : "the summary is written");
        backend.reply("/summarize",
                      {.body = R"({"summary": "予算を確認した。", "actionItems": []})", .stall = now});
        int quits = 0;
        view->setQuitApplication([&] { ++quits; });
        const auto file = startWithOneLine();
        ASSERT_FALSE(file.empty());

        view->commandQuit();
        EXPECT_TRUE(state->isSummaryPending());
        EXPECT_TRUE(view->isQuitting());
        EXPECT_EQ(quits, 0) << "the window stays while the summary is asked for";
        EXPECT_EQ(view->quitProgressText(), QStringLiteral("終了する前に、会議の要約を作成しています。"));
        EXPECT_EQ(
            view->quitNowExplanation(),
            QStringLiteral("今すぐ終了すると、この会議の要約は作成されません。文字起こしは保存済みです。"));
        if (now) {
            view->quitNow();
            EXPECT_EQ(quits, 1);
        } else {
            ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
            EXPECT_NE(readTranscript(file).find("予算を確認した"), std::string::npos) << readTranscript(file);
        }
        EXPECT_FALSE(view->isQuitting());
        waitForBackgroundWork();
        EXPECT_FALSE(state->isSummaryPending());
    }
}

// An offline diarization that runs until it is stopped (or for a minute, then finds two speakers),
// as one over a long meeting would.
class UntilStoppedOfflineService : public OfflineDiarizationService {
public:
    [[nodiscard]] std::vector<DiarizationSegment> diarize(const std::filesystem::path&,
                                                          std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any never;
        started = true;
        std::unique_lock lock(mutex);
        static_cast<void>(never.wait_for(lock, stop, 1min, [] { return false; }));
        if (stop.stop_requested()) {
            stopped = true;
            throw platform::system::CancellationError();
        }
        return {{"S1", 0.0, 6.0}, {"S2", 6.0, 20.0}};
    }
    std::atomic<bool> started = false;
    std::atomic<bool> stopped = false;
};

// An offline service that finds two speakers in any file at once.
class TwoSpeakerOfflineService : public OfflineDiarizationService {
public:
    [[nodiscard]] std::vector<DiarizationSegment> diarize(const std::filesystem::path&,
                                                          std::stop_token) override {
        return {{"S1", 0.0, 6.0}, {"S2", 6.0, 20.0}};
    }
};

// A quit does not wait for the offline relabelling of a finished meeting, which takes minutes for
// a long one: the diarization stops, nothing is written to the transcript, and the relabelling is
// made at the next start. A stop for the end of the program is no failure.
TEST_F(ContentViewTest, AQuitStopsTheRelabellingUnderWayAndTheNextStartMakesIt) {
    UntilStoppedOfflineService* offline = nullptr;
    const auto restart = [&](std::function<std::unique_ptr<OfflineDiarizationService>()> makeOffline) {
        modelCheck.clear();
        view.reset();
        state.reset();
        waitForBackgroundWork();
        auto made = services();
        made.makeOfflineDiarizationService = std::move(makeOffline);
        makeLoadedState(std::move(made));
        settings->setOfflineRediarizationEnabled(true);
        view = std::make_unique<ContentView>(
            *state, eventBus, *settings, queues, analytics,
            ContentViewModelServices{.makePlayer = {}, .fetchContext = fetch, .launcher = launcher});
    };
    ASSERT_NO_FATAL_FAILURE(restart([&] {
        auto service = std::make_unique<UntilStoppedOfflineService>();
        offline = service.get();
        return service;
    }));
    const platform::system::LogCapture log;
    view->startButton();
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing(); }));
    const auto file = *state->transcriptWriter().filePath();
    engine->setText(1, "一つ目");
    deliver(1, AudioSource::system, *state->transcriptWriter().sessionStartedAt() + 4s);
    ASSERT_TRUE(waitForLines(1));
    view->endButton();
    ASSERT_TRUE(waitUntil([&] { return offline->started.load(); }, 60s));
    const auto record = recordingsFolder / sessionIdentifier(file) / "relabel.json";
    ASSERT_TRUE(std::filesystem::exists(record));

    int quits = 0;
    view->setQuitApplication([&] { ++quits; });
    view->commandQuit();
    ASSERT_EQ(quits, 1);
    // What main does once the event loop has ended.
    view->finishBeforeQuit();
    finishBackgroundTasks();
    EXPECT_TRUE(offline->stopped) << "the program's end waited for the diarization";
    const std::string others = displayName(AudioSource::system);
    EXPECT_NE(readTranscript(file).find("(" + others + ") 一つ目"), std::string::npos)
        << readTranscript(file);
    EXPECT_TRUE(std::filesystem::exists(record));
    for (const auto& line : log.records()) {
        EXPECT_NE(line.level, platform::system::LogLevel::error) << line.message;
    }
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "[AppState] offline rediarize stopped, again at the next start: " +
                            sessionIdentifier(file)),
              messages.end());

    ASSERT_NO_FATAL_FAILURE(restart([] { return std::make_unique<TwoSpeakerOfflineService>(); }));
    state->recoverUnfinishedRecordings();
    ASSERT_TRUE(waitUntil(
        [&] { return readTranscript(file).find("(" + others + " A) 一つ目") != std::string::npos; }, 60s))
        << readTranscript(file);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(record); }));
}

// Converting an hour of two tracks takes some twenty seconds, which a quit does not wait for: the
// meeting's recording is left whole, as a kill leaves it, and the next start converts it.
TEST_F(ContentViewTest, AQuitLeavesTheRecordingsConversionToTheNextStart) {
    const auto file = startWithOneLine();
    ASSERT_FALSE(file.empty());
    const auto folder = recordingsFolder / sessionIdentifier(file);
    view->finishBeforeQuit();
    // The program's end.
    modelCheck.clear();
    view.reset();
    state.reset();
    waitForBackgroundWork();
    EXPECT_FALSE(std::filesystem::exists(folder / "meta.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "session.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "mic.caf"));
    // With the session's clock for its relabelling, which is off at the next start.
    EXPECT_TRUE(std::filesystem::exists(folder / "relabel.json"));

    makeLoadedState();
    settings->setOfflineRediarizationEnabled(false);
    state->recoverUnfinishedRecordings();
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }, 60s));
    EXPECT_TRUE(std::filesystem::exists(folder / "mic.m4a"));
    EXPECT_FALSE(std::filesystem::exists(folder / "mic.caf"));
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(folder / "relabel.json"); }));
    EXPECT_NE(readTranscript(file).find("はい"), std::string::npos) << readTranscript(file);
}

// Answers every chunk with one text, as a model would a recording's speech.
class OneTextEngine : public TranscriptionEngine {
public:
    void loadModel(const std::string&, ModelLoadProgressReporter, std::stop_token) override {}
    [[nodiscard]] Recognition recognize(std::span<const float>, std::string_view, std::stop_token) override {
        return {.text = "録音からの発言", .failure = std::nullopt};
    }
};

// A quit while the start transcribes from a recording what an earlier meeting left untranscribed
// (the quit command, which the window's close gives too, or a termination signal) ends at once:
// the chunk under way is cancelled and nothing more starts, nor does the window wait. A chunk
// recognised before it has its line in the transcript, and the folder's record names only the
// rest (with none, the transcript keeps its naming line and the folder its record), which the
// next start transcribes.
TEST_F(ContentViewTest, AQuitDuringTheTranscriptionFromARecordingEndsAtOnceKeepingWhatItFinished) {
    const struct {
        const char* name;
        void (ContentView::*quit)();
        bool firstChunkRecognised;
    } cases[] = {
        {"the quit command", &ContentView::commandQuit, false},
        {"a termination signal", &ContentView::quitNow, false},
        {"the quit command after a chunk", &ContentView::commandQuit, true},
        {"a termination signal after a chunk", &ContentView::quitNow, true},
    };
    const auto restart = [&](AppStateServices made) {
        modelCheck.clear();
        view.reset();
        state.reset();
        waitForBackgroundWork();
        makeLoadedState(std::move(made));
        view = std::make_unique<ContentView>(
            *state, eventBus, *settings, queues, analytics,
            ContentViewModelServices{.makePlayer = {}, .fetchContext = fetch, .launcher = launcher});
    };
    int minute = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mm = "0" + std::to_string(minute);
        const std::string id = "20250301_14" + mm;
        const auto startedAt = testing::PinnedEnvironment::at(14, minute++, 0);
        const std::string naming =
            "[14:" + mm + ":00] (transcript.untranscribedLabel) transcript.untranscribed";
        // Ten seconds of the other side, two chunks, that a quit at once left.
        const auto folder = testing::recordSession(recordingsFolder, id, startedAt, 0, 10);
        const std::string header =
            "---\ndate: 2025-03-01\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";
        const std::string left = header + naming + "\n";
        const auto transcript = writeFile(id + "_transcript.md", left);
        addUntranscribedAudio(
            folder, {.transcriptPath = transcript.string(),
                     .startedAt = startedAt,
                     .pauses = {},
                     .stretches = {{.start = 0, .end = 10, .line = naming, .source = AudioSource::system}}});

        // The start: its recognition of the stretch's first chunk, or of its second, is held until
        // stopped.
        const std::size_t held = c.firstChunkRecognised ? 2 : 1;
        auto heldServices = services();
        heldServices.makeTranscriptionEngine = [this, held] {
            auto made = std::make_unique<testing::ScriptedTranscriptionEngine>();
            made->setOtherText("先に文字起こし");
            made->holdRecognitionsFrom(held);
            engine = made.get();
            return made;
        };
        ASSERT_NO_FATAL_FAILURE(restart(std::move(heldServices)));
        ASSERT_TRUE(waitUntil([&] { return engine->requests() == held; }));

        int quits = 0;
        view->setQuitApplication([&] { ++quits; });
        (view.get()->*c.quit)();
        EXPECT_EQ(quits, 1) << "the window waits for the transcription from the recording";
        // What main does once the event loop has ended.
        view->finishBeforeQuit();
        finishBackgroundTasks();
        modelCheck.clear();
        view.reset();
        EXPECT_TRUE(testing::endsWithoutWaiting(state, [&] { engine->holdRecognitions(false); }))
            << "the program's end waited for the chunk under way";
        engine = nullptr;
        ASSERT_TRUE(std::filesystem::exists(folder / kUntranscribedAudioFile)) << "left for the next start";
        const auto record =
            decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile));
        ASSERT_EQ(record.stretches.size(), 1u);
        if (c.firstChunkRecognised) {
            // The second chunk's five seconds alone, named in the first one's place after its line.
            EXPECT_EQ(record.stretches[0].start, 5);
            EXPECT_EQ(record.stretches[0].end, 10);
            EXPECT_EQ(readTranscript(transcript), header + "[14:" + mm + ":05] (" +
                                                      displayName(AudioSource::system) +
                                                      ") 先に文字起こし\n" + record.stretches[0].line + "\n");
        } else {
            EXPECT_EQ(record.stretches[0].start, 0);
            EXPECT_EQ(record.stretches[0].end, 10);
            EXPECT_EQ(readTranscript(transcript), left)
                << "rewritten by a transcription that recognised nothing";
        }

        auto next = services();
        next.makeTranscriptionEngine = [] { return std::make_unique<OneTextEngine>(); };
        ASSERT_NO_FATAL_FAILURE(restart(std::move(next)));
        ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(folder / kUntranscribedAudioFile); }));
        waitForBackgroundWork();
        const std::string text = readTranscript(transcript);
        EXPECT_EQ(text.find("transcript.untranscribed"), std::string::npos) << text;
        const std::string others = displayName(AudioSource::system);
        EXPECT_EQ(text,
                  header +
                      (c.firstChunkRecognised ? "[14:" + mm + ":05] (" + others + ") 先に文字起こし\n"
                                              : "[14:" + mm + ":05] (" + others + ") 録音からの発言\n") +
                      "[14:" + mm + ":10] (" + others + ") 録音からの発言\n");
    }
}

// The window lists a meeting's transcript as the meeting ends, while the recording store still
// converts its tracks: once the recording is finished, the sidebar's row shows its recording and a
// preview of it opened meanwhile gets its player over the timed lines.
TEST_F(ContentViewTest, AMeetingsRecordingFinishedAfterItsEndIsListedAndPlayed) {
    modelCheck.clear();
    view.reset();
    state.reset();
    waitForBackgroundWork();
    auto made = services();
    // Where the history looks for the recordings.
    made.makeRecordingStorage = [] {
        return std::make_unique<RecordingStorage>(TranscriptHistory::recordingsRoot());
    };
    makeLoadedState(std::move(made));
    view = std::make_unique<ContentView>(*state, eventBus, *settings, queues, analytics,
                                         ContentViewModelServices{.makePlayer = fakeOutputPlayer,
                                                                  .fetchContext = fetch,
                                                                  .launcher = launcher});
    modelCheck = checkItemModels({view->historyList(), view->liveLines(), view->inlineLines()});
    view->toggleSidebar();

    const auto file = startWithOneLine();
    ASSERT_FALSE(file.empty());
    const auto folder = TranscriptHistory::recordingsRoot() / sessionIdentifier(file);
    // The line is in the file, which the history lists.
    ASSERT_TRUE(waitUntil([&] { return readTranscript(file).find("はい") != std::string::npos; }));
    std::optional<testing::RecordingQueueHold> hold(std::in_place, state->recordingStorage(),
                                                    sessionIdentifier(file));
    view->pauseButton();
    view->endButton();
    // The end's listing comes first, as it does while a long meeting's tracks are converted.
    auto& rows = *view->historyList();
    const auto row = [&] {
        for (int i = 0; i < rows.count(); ++i)
            if (rows.file(i)->path == file.string()) return i;
        return -1;
    };
    ASSERT_TRUE(waitUntil([&] { return row() >= 0; }));
    ASSERT_FALSE(rows.file(row())->recordingDir);
    rows.select(row());
    ASSERT_TRUE(waitUntil([&] { return !view->vm()->selectedFileLines().isEmpty(); }));
    EXPECT_FALSE(view->vm()->inlinePlayer());

    hold.reset();
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }));
    EXPECT_TRUE(waitUntil([&] {
        return row() >= 0 && rows.index(row()).data(HistoryListModel::hasRecordingRole).toBool();
    })) << "the row has no recording mark";
    EXPECT_TRUE(waitUntil([&] { return view->vm()->inlinePlayer() && view->inlineLines()->count() == 1; }))
        << "the preview shows no player over its timed line";
}

// A preview opened while its recording could not be played yet (a track still being written)
// gets its player when the window hears that the recording is finished, or that the file changed.
TEST_F(ContentViewTest, APreviewWhoseRecordingWasNotReadyGetsItsPlayerLater) {
    view.reset();
    view = std::make_unique<ContentView>(*state, eventBus, *settings, queues, analytics,
                                         ContentViewModelServices{.makePlayer = fakeOutputPlayer,
                                                                  .fetchContext = fetch,
                                                                  .launcher = launcher});
    const struct {
        const char* name;
        std::string id; // of the session
        std::function<void()> tell;
    } cases[] = {
        {"the recording is finished", "20250301_1405", [&] { Q_EMIT state->recordingSaved(); }},
        {"the file changed", "20250301_1406", [&] { eventBus.send(AppEvent::historyInvalidated()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& id = c.id;
        auto file = fileAt(writeFile(id + "_transcript.md", "[14:07:07] (相手 A) hello\n"));
        const auto folder = TranscriptHistory::recordingsRoot() / id;
        std::filesystem::create_directories(folder);
        platform::system::writeFileAtomically(folder / "system.m4a", "not yet audio");
        file.recordingDir = folder.string();
        auto& vm = *view->vm();
        vm.selectFile(file);
        ASSERT_TRUE(waitUntil([&] { return vm.inlineTranscriptLines().size() == 1; }));
        EXPECT_FALSE(vm.inlinePlayer());

        std::filesystem::remove(folder / "system.m4a");
        testing::recordSession(TranscriptHistory::recordingsRoot(), id,
                               testing::PinnedEnvironment::at(14, 7, 0), 1.0, 1.0);
        c.tell();
        ASSERT_TRUE(vm.inlinePlayer());
        EXPECT_TRUE(waitUntil([&] {
            return vm.inlineTranscriptLines().size() == 1 && vm.inlineTranscriptLines()[0].offset == 7;
        })) << "not timed on the recording's clock";
        EXPECT_EQ(view->inlineLines()->count(), 1);
        vm.closePreview();
    }
}

// The sidebar's rows show the first lines of their transcripts: a rename made in the preview is
// there once the file holds it, with no search or other reason to list the files again.
TEST_F(ContentViewTest, ARenameInThePreviewReachesTheSidebarsRow) {
    const auto path = writeFile("e_transcript.md", "[10:00:00] (相手 A) hello\n[10:00:05] (相手 B) again\n");
    view->toggleSidebar();
    auto& rows = *view->historyList();
    const auto detail = [&] { return rows.index(0).data(HistoryListModel::detailTextRole).toString(); };
    ASSERT_TRUE(waitUntil([&] { return rows.count() == 1; }));
    EXPECT_EQ(detail(), QStringLiteral("[10:00:00] (相手 A) hello [10:00:05] (相手 B) again"));
    rows.select(0);
    auto& vm = *view->vm();
    ASSERT_TRUE(waitUntil([&] { return vm.inlineTranscriptLines().size() == 2; }));

    const struct {
        const char* label;
        const char* name;
        RenameApplyScope scope;
        int line;
        const char* shown;
    } renames[] = {
        {"相手 B", "佐藤", RenameApplyScope::singleLine, 1,
         "[10:00:00] (相手 A) hello [10:00:05] (佐藤) again"},
        {"相手 A", "田中", RenameApplyScope::allWithSameLabel, 0,
         "[10:00:00] (田中) hello [10:00:05] (佐藤) again"},
    };
    for (const auto& rename : renames) {
        SCOPED_TRACE(rename.name);
        vm.renameSpeakerInFile(rename.label, rename.name, rename.scope,
                               vm.inlineTranscriptLines()[static_cast<size_t>(rename.line)].id, *state);
        EXPECT_TRUE(waitUntil([&] { return detail() == QString::fromUtf8(rename.shown); }))
            << detail().toStdString();
        EXPECT_TRUE(rows.index(0).data(HistoryListModel::isSelectedRole).toBool());
    }
    EXPECT_EQ(vm.inlineTranscriptLines()[0].speakerLabel, "田中") << "the screen keeps the renames";
    EXPECT_EQ(vm.inlineTranscriptLines()[1].speakerLabel, "佐藤");
}

// The editor or the file manager may not open (no application for the file, a file removed
// meanwhile): the status line says so, as a failure, until the next try.
TEST_F(ContentViewTest, AnOpenerThatFailsIsToldInTheStatusLine) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    const auto path = writeFile("f_transcript.md", "[10:00:00] (相手 A) hello\n");
    auto& status = *view->statusLine();
    const QString noMethod = QStringLiteral("xdg-open: no method available for opening '%1'")
                                 .arg(QString::fromStdString(path.string()));
    const auto fails = [&] {
        launcher->result = {
            .program = "xdg-open", .ran = true, .exitCode = 3, .detail = noMethod.toStdString()};
    };
    const auto succeeds = [&] {
        launcher->result = {.program = "xdg-open", .ran = true, .exitCode = 0, .detail = {}};
    };

    view->vm()->selectFile(fileAt(path));
    fails();
    view->openSelectedFileInEditor();
    EXPECT_EQ(status.failureText(), QStringLiteral("ファイルを開けませんでした（%1）").arg(noMethod));
    succeeds();
    view->openSelectedFileInEditor();
    EXPECT_FALSE(status.hasFailure()) << "a later try clears it";

    // The sidebar's menu opens through the same launcher.
    view->toggleSidebar();
    auto& rows = *view->historyList();
    ASSERT_TRUE(waitUntil([&] { return rows.count() == 1; }));
    fails();
    rows.openInEditor(0);
    EXPECT_TRUE(status.hasFailure());
    succeeds();
    rows.openInEditor(0);
    EXPECT_FALSE(status.hasFailure());
    EXPECT_EQ(launcher->calls.size(), 4u);
}

// The backend may answer after the meeting it was asked about has ended: that answer is no note
// of the next meeting.
TEST_F(ContentViewTest, AContextAnswerArrivingAfterTheEndJoinsNoLaterMeeting) {
    signIn();
    const auto first = startWithOneLine();
    ASSERT_FALSE(first.empty());
    holdContext = true;
    view->requestContext();
    ASSERT_TRUE(view->vm()->isLoadingContext());
    view->endButton();
    releaseContext.set_value();
    ASSERT_TRUE(waitUntil([&] { return !view->vm()->isLoadingContext(); }));
    EXPECT_FALSE(view->vm()->latestContext());

    const auto second = startWithOneLine();
    ASSERT_FALSE(second.empty());
    ASSERT_NE(second, first);
    view->endButton();
    EXPECT_EQ(readTranscript(second).find("context 1"), std::string::npos) << readTranscript(second);
    EXPECT_EQ(readTranscript(first).find("context 1"), std::string::npos) << readTranscript(first);
}

// The context panel takes the preview's place, and the player's controls with it: a recording
// left playing could no longer be paused.
TEST_F(ContentViewTest, ShowingTheContextPanelStopsThePreviewsPlayback) {
    const auto dir = testing::recordSession(pinned.home() / "played", "20250301_1405",
                                            testing::PinnedEnvironment::at(14, 5, 0), 1.0, 1.0);
    view.reset();
    view = std::make_unique<ContentView>(
        *state, eventBus, *settings, queues, analytics,
        ContentViewModelServices{
            .makePlayer =
                [](const std::filesystem::path& sessionDir) {
                    return std::make_unique<RecordingPlayer>(sessionDir, [](int64_t rate) {
                        return std::make_unique<platform::audio::FakeAudioOutput>(rate);
                    });
                },
            .fetchContext = fetch,
            .launcher = launcher});
    auto file = fileAt(writeFile("a_transcript.md", "[14:05:00] (相手 A) hello\n"));
    file.recordingDir = dir.string();
    auto& vm = *view->vm();
    vm.selectFile(file);
    ASSERT_TRUE(vm.inlinePlayer());
    vm.inlinePlayer()->play();
    ASSERT_TRUE(vm.inlinePlayer()->isPlaying());

    view->toggleContextTab();
    EXPECT_TRUE(vm.showContextTab());
    EXPECT_FALSE(vm.hasSelectedFile());
    ASSERT_TRUE(vm.inlinePlayer());
    EXPECT_FALSE(vm.inlinePlayer()->isPlaying());
}

// Lines count the session's time, pauses included; its tracks hold no paused time.
TEST_F(ContentViewTest, APreviewedSessionsLinesAreTimedOnItsTracksPastItsPauses) {
    const auto dir = testing::recordSession(pinned.home() / "paused", "20250301_1405",
                                            testing::PinnedEnvironment::at(14, 5, 0), 1.0, 1.0);
    writeRecordingPauses(dir, {{.start = 60, .end = 105}});
    view.reset();
    view = std::make_unique<ContentView>(
        *state, eventBus, *settings, queues, analytics,
        ContentViewModelServices{
            .makePlayer =
                [](const std::filesystem::path& sessionDir) {
                    return std::make_unique<RecordingPlayer>(sessionDir, [](int64_t rate) {
                        return std::make_unique<platform::audio::FakeAudioOutput>(rate);
                    });
                },
            .fetchContext = fetch,
            .launcher = launcher});
    auto file =
        fileAt(writeFile("p_transcript.md", "[14:05:30] (相手 A) before\n[14:07:26] (相手 A) after\n"));
    file.recordingDir = dir.string();
    auto& vm = *view->vm();
    vm.selectFile(file);
    ASSERT_TRUE(waitUntil([&] { return vm.inlineTranscriptLines().size() == 2; }));
    EXPECT_DOUBLE_EQ(vm.inlineTranscriptLines()[0].offset, 30);
    EXPECT_DOUBLE_EQ(vm.inlineTranscriptLines()[1].offset, 101)
        << "146 s into the session, 45 s of it paused";
    // The highlight and a click on the later line go by the track's time.
    EXPECT_EQ(activeLineIndex(vm.inlineTranscriptLines(), 97.0), 1u);
    EXPECT_DOUBLE_EQ(lineStartTime(vm.inlineTranscriptLines()[1]), 96);
}

// The preview reads the lines' times on the recording's clock, its length included: an agenda
// typed before the meeting began is no line of the next day and has no place in the replay.
TEST_F(ContentViewTest, APreviewLeavesOutALineTypedBeforeTheMeetingBegan) {
    const auto dir = testing::recordSession(pinned.home() / "agenda", "20250301_1000",
                                            testing::PinnedEnvironment::at(10, 0, 0), 1.0, 1.0);
    auto meta = decodeRecordingMeta(platform::system::readFile(dir / "meta.json"));
    meta.duration = 3600; // a meeting of an hour
    platform::system::writeFileAtomically(dir / "meta.json", encodeRecordingMeta(meta));
    view.reset();
    view = std::make_unique<ContentView>(*state, eventBus, *settings, queues, analytics,
                                         ContentViewModelServices{.makePlayer = fakeOutputPlayer,
                                                                  .fetchContext = fetch,
                                                                  .launcher = launcher});
    auto file = fileAt(
        writeFile("agenda_transcript.md", "[09:58:00] (メモ) 議題: 予算\n[10:00:05] (相手 A) 始めます\n"));
    file.recordingDir = dir.string();
    auto& vm = *view->vm();
    vm.selectFile(file);
    ASSERT_TRUE(waitUntil([&] { return vm.inlinePlayer() && !vm.selectedFileLines().isEmpty(); }));
    ASSERT_EQ(vm.inlineTranscriptLines().size(), 1u);
    EXPECT_EQ(vm.inlineTranscriptLines()[0].text, "始めます");
    EXPECT_DOUBLE_EQ(vm.inlineTranscriptLines()[0].offset, 5);
}

TEST_F(ContentViewTest, StartClosesThePreviewAndTheContextPanel) {
    const auto path = writeFile("a_transcript.md", "[10:00:00] (相手 A) hello\n");
    view->vm()->selectFile(fileAt(path));
    view->vm()->setShowContextTab(true);
    view->startButton();
    ASSERT_TRUE(waitUntil([&] { return state->isCapturing(); }));
    EXPECT_FALSE(view->vm()->hasSelectedFile());
    EXPECT_FALSE(view->vm()->showContextTab());
    EXPECT_TRUE(view->vm()->selectedFileLines().isEmpty());
}

TEST_F(ContentViewTest, OnlyThePanelButtonsAnimateThePanelFlags) {
    // Each change of a panel flag or of the selection, and whether the views were to animate it.
    std::vector<std::pair<std::string, bool>> changes;
    ContentViewModel& vm = *view->vm();
    const auto record = [&](const char* what) {
        return [&changes, this, what] { changes.emplace_back(what, view->panelChangeAnimated()); };
    };
    QObject::connect(&vm, &ContentViewModel::showSidebarChanged, record("sidebar"));
    QObject::connect(&vm, &ContentViewModel::showContextTabChanged, record("context"));
    QObject::connect(&vm, &ContentViewModel::selectedFileChanged, record("file"));
    const auto path = writeFile("a_transcript.md", "[10:00:00] (相手 A) hello\n");

    const struct {
        const char* step;
        std::function<void()> act;
        std::vector<std::pair<std::string, bool>> changes;
        bool sidebar;
        bool context;
        bool file;
    } steps[] = {
        {"sidebar toggle shows", [&] { view->toggleSidebar(); }, {{"sidebar", true}}, true, false, false},
        {"a file is chosen", [&] { vm.selectFile(fileAt(path)); }, {{"file", false}}, true, false, true},
        {"context toggle shows, closing the preview",
         [&] { view->toggleContextTab(); },
         {{"context", true}, {"file", true}},
         true,
         true,
         false},
        {"context toggle hides", [&] { view->toggleContextTab(); }, {{"context", true}}, true, false, false},
        {"context toggle shows again",
         [&] { view->toggleContextTab(); },
         {{"context", true}},
         true,
         true,
         false},
        {"the tab's close button hides",
         [&] { view->closeContextTab(); },
         {{"context", true}},
         true,
         false,
         false},
        {"sidebar toggle hides", [&] { view->toggleSidebar(); }, {{"sidebar", true}}, false, false, false},
        {"the flag set elsewhere",
         [&] { vm.setShowContextTab(true); },
         {{"context", false}},
         false,
         true,
         false},
        {"a new session closes the panel",
         [&] { view->beginNewCapture(); },
         {{"context", false}},
         false,
         false,
         false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        changes.clear();
        step.act();
        EXPECT_EQ(changes, step.changes);
        EXPECT_EQ(vm.showSidebar(), step.sidebar);
        EXPECT_EQ(vm.showContextTab(), step.context);
        EXPECT_EQ(vm.hasSelectedFile(), step.file);
        EXPECT_FALSE(view->panelChangeAnimated());
    }
}

TEST_F(ContentViewTest, RetryAfterAFailedLoadShowsTheLoadingBlockAtOnce) {
    engine->failNextLoad(std::make_exception_ptr(std::runtime_error("no model here")));
    state->setIsModelLoaded(false);
    state->loadModel();
    ASSERT_TRUE(waitUntil([&] { return state->modelLoadFailed(); }));
    EXPECT_EQ(view->pane()->statusBlock(), LiveTranscriptPaneModel::StatusBlock::failure);
    EXPECT_EQ(view->pane()->failureMessage(), QStringLiteral("no model here"));
    EXPECT_EQ(view->pane()->retryFailureText(), QString()) << "a first failure is no retry";
    EXPECT_FALSE(view->toolbar()->startEnabled());

    // A retry that fails again at once, with the same reason: the pane says that it ran.
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    int paneChanges = 0;
    QObject::connect(view->pane(), &LiveTranscriptPaneModel::changed, [&] { ++paneChanges; });
    engine->failNextLoad(std::make_exception_ptr(std::runtime_error("no model here")));
    view->retryModelLoad();
    ASSERT_TRUE(waitUntil([&] { return state->modelLoadFailed() && !state->isLoadingModel(); }));
    EXPECT_GT(paneChanges, 0);
    EXPECT_EQ(view->pane()->failureMessage(), QStringLiteral("no model here"));
    EXPECT_TRUE(view->pane()->retryFailureText().startsWith(
        QStringLiteral("再試行しましたが、2 回目の読み込みも失敗しました（")))
        << view->pane()->retryFailureText().toStdString();

    engine->holdLoads();
    view->retryModelLoad();
    EXPECT_EQ(view->pane()->statusBlock(), LiveTranscriptPaneModel::StatusBlock::loading);
    EXPECT_EQ(view->toolbar()->statusItem(), ToolbarModel::StatusItem::loading);
    engine->releaseLoads();
    ASSERT_TRUE(waitUntil([&] { return state->isModelLoaded(); }));
    EXPECT_TRUE(view->toolbar()->startEnabled());
    EXPECT_EQ(state->modelLoadFailures(), 0) << "a success ends the run of failures";
}

TEST_F(ContentViewTest, LiveRowsAreInsertedAndRelabelledInPlace) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    engine->setText(1, "こんにちは");
    engine->setText(2, "はい");
    QSignalSpy inserted(view->liveLines(), &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(view->liveLines(), &QAbstractItemModel::modelReset);
    deliver(1, AudioSource::system, std::chrono::system_clock::now());
    deliver(2, AudioSource::mic, std::chrono::system_clock::now());
    ASSERT_TRUE(waitForLines(2));
    EXPECT_EQ(view->liveLines()->count(), 2);
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_TRUE(view->pane()->hasLines());

    const auto first = view->liveLines()->index(0);
    EXPECT_EQ(first.data(LiveTranscriptModel::displayedLabelRole).toString(),
              QString::fromStdString(displayName(AudioSource::system)));
    const QString lineId = first.data(LiveTranscriptModel::lineIdRole).toString();
    QSignalSpy changed(view->liveLines(), &QAbstractItemModel::dataChanged);
    view->renameLiveSpeaker(lineId, QString::fromStdString(displayName(AudioSource::system)),
                            QStringLiteral("田中"), 1);
    EXPECT_EQ(first.data(LiveTranscriptModel::displayedLabelRole).toString(), QStringLiteral("田中"));
    EXPECT_EQ(view->liveLines()->index(1).data(LiveTranscriptModel::displayedLabelRole).toString(),
              QString::fromStdString(displayName(AudioSource::mic)));
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(reset.count(), 0);
}

// Two speakers of one meeting never share a colour, a rename keeps it, and the saved file's preview
// shows each speaker in the colour the meeting gave them.
TEST_F(ContentViewTest, AMeetingsSpeakersKeepDistinctColoursInTheLiveListAndTheSavedFile) {
    // The own voice is saved under the catalogue's "自分".
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto file = *state->transcriptWriter().filePath();
    const auto start = *state->transcriptWriter().sessionStartedAt();
    for (int key = 1; key <= 4; ++key) {
        engine->setText(key, "発言 " + std::to_string(key));
        deliver(key, key == 3 ? AudioSource::mic : AudioSource::system, start + std::chrono::seconds(key));
        ASSERT_TRUE(waitForLines(static_cast<std::size_t>(key)));
    }
    auto& rows = *view->liveLines();
    const auto labelLine = [&](int row, const char* label) {
        view->renameLiveSpeaker(rows.index(row).data(LiveTranscriptModel::lineIdRole).toString(),
                                rows.index(row).data(LiveTranscriptModel::displayedLabelRole).toString(),
                                QString::fromUtf8(label), 1);
    };
    labelLine(0, "相手 A");
    labelLine(1, "相手 B");
    labelLine(3, "相手 A");
    const auto liveColours = [&] {
        std::vector<QColor> colours;
        for (int row = 0; row < rows.count(); ++row) {
            colours.push_back(rows.index(row).data(LiveTranscriptModel::dotColorRole).value<QColor>());
        }
        return colours;
    };
    const std::vector<QColor> expected = {theme::teal(), theme::purple(), theme::blue(), theme::teal()};
    EXPECT_EQ(liveColours(), expected);

    // Every line of the first speaker renamed: the same speaker, the same colour.
    view->renameLiveSpeaker(rows.index(0).data(LiveTranscriptModel::lineIdRole).toString(),
                            QStringLiteral("相手 A"), QStringLiteral("田中"), 0);
    ASSERT_EQ(rows.index(3).data(LiveTranscriptModel::displayedLabelRole).toString(), QStringLiteral("田中"));
    EXPECT_EQ(liveColours(), expected);

    view->endButton();
    static_cast<void>(readTranscript(file));
    view->vm()->selectFile(fileAt(file));
    auto& saved = *view->inlineLines();
    ASSERT_TRUE(waitUntil([&] { return saved.count() == 4; }));
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(saved.index(row).data(InlineTranscriptListModel::dotColorRole).value<QColor>(),
                  expected[static_cast<std::size_t>(row)]);
    }

    // The next meeting's speakers start the palette afresh.
    ASSERT_NO_FATAL_FAILURE(startSession());
    engine->setText(5, "次の会議");
    deliver(5, AudioSource::system, *state->transcriptWriter().sessionStartedAt() + 1s);
    ASSERT_TRUE(waitForLines(1));
    labelLine(0, "相手 B");
    EXPECT_EQ(liveColours(), std::vector<QColor>{theme::teal()});
}

TEST_F(ContentViewTest, SelectingAFileLoadsItsLinesAndALateLoadIsDropped) {
    const auto a = writeFile("a_transcript.md", "---\ntitle: a\n---\n[10:00:00] (相手 A) hello\r\n");
    const auto b = writeFile("b_transcript.md", "");
    auto& vm = *view->vm();
    vm.selectFile(fileAt(a));
    EXPECT_FALSE(vm.inlinePlayer()) << "no recording folder";
    vm.selectFile(fileAt(b));
    ASSERT_TRUE(waitUntil([&] { return !vm.selectedFileLines().isEmpty(); }));
    SessionFixture::waitForBackgroundWork();
    EXPECT_EQ(vm.selectedFile()->path, b.string());
    EXPECT_EQ(vm.selectedFileLines(), QStringList{QString()}) << "the empty file's single line, not a's";
    EXPECT_TRUE(vm.inlineTranscriptLines().empty());

    vm.selectFile(fileAt(a));
    ASSERT_TRUE(waitUntil([&] { return vm.selectedFileLines().size() > 1; }));
    EXPECT_EQ(vm.selectedFileLines().size(), 6) << "\\r and \\n each break a line";
    EXPECT_EQ(vm.inlineTranscriptLines().size(), 1u);
    vm.closePreview();
    EXPECT_FALSE(vm.hasSelectedFile());
    EXPECT_TRUE(vm.selectedFileLines().isEmpty());
}

// The relabelling after a meeting rewrites a transcript that may be on screen: a preview left
// with the old labels would rename, under a label it shows, lines the file now gives to another
// speaker.
TEST_F(ContentViewTest, APreviewShowsTheLabelsOfARelabelledFile) {
    const auto path = writeFile("r_transcript.md", "[10:00:00] (相手) hello\n[10:00:05] (相手) again\n");
    auto& vm = *view->vm();
    vm.selectFile(fileAt(path));
    ASSERT_TRUE(waitUntil([&] { return vm.inlineTranscriptLines().size() == 2; }));

    // What the relabelling leaves, and its word to the window.
    writeFile("r_transcript.md", "[10:00:00] (相手 A) hello\n[10:00:05] (相手 B) again\n");
    eventBus.send(AppEvent::historyInvalidated());
    ASSERT_TRUE(waitUntil([&] {
        return vm.inlineTranscriptLines().size() == 2 &&
               vm.inlineTranscriptLines()[1].speakerLabel == "相手 B";
    }));
    EXPECT_EQ(vm.inlineTranscriptLines()[0].speakerLabel, "相手 A");
    EXPECT_EQ(vm.selectedFileLines()[1], QStringLiteral("[10:00:05] (相手 B) again"));
    EXPECT_EQ(view->inlineLines()->count(), 2);

    vm.renameSpeakerInFile("相手 A", "田中", RenameApplyScope::allWithSameLabel, {}, *state);
    queues.sync(path, [] {});
    EXPECT_EQ(readTranscript(path), "[10:00:00] (田中) hello\n[10:00:05] (相手 B) again\n");
    EXPECT_EQ(vm.inlineTranscriptLines()[1].speakerLabel, "相手 B");

    // Without a preview there is nothing to read again.
    vm.closePreview();
    eventBus.send(AppEvent::historyInvalidated());
    SessionFixture::waitForBackgroundWork();
    EXPECT_TRUE(vm.inlineTranscriptLines().empty());
    EXPECT_TRUE(vm.selectedFileLines().isEmpty());
}

TEST_F(ContentViewTest, RenamesInASavedFileChangeTheScreenAndTheFileThroughItsQueue) {
    const auto path = writeFile("c_transcript.md", "[10:00:00] (相手 A) hello (相手 A)\n"
                                                   "[10:00:05] (相手 A) again\n"
                                                   "[10:00:09] (相手 B) other\n");
    auto& vm = *view->vm();
    vm.selectFile(fileAt(path));
    ASSERT_TRUE(waitUntil([&] { return vm.inlineTranscriptLines().size() == 3; }));

    // One line: the screen's first match and the file's first line with that label and text.
    const auto second = vm.inlineTranscriptLines()[1];
    vm.renameSpeakerInFile("相手 A", "  田中 ", RenameApplyScope::singleLine, second.id, *state);
    EXPECT_EQ(vm.inlineTranscriptLines()[1].speakerLabel, "田中");
    EXPECT_EQ(vm.inlineTranscriptLines()[0].speakerLabel, "相手 A");
    EXPECT_EQ(vm.selectedFileLines()[1], QStringLiteral("[10:00:05] (田中) again"));
    EXPECT_EQ(readTranscript(path), "[10:00:00] (相手 A) hello (相手 A)\n"
                                    "[10:00:05] (田中) again\n"
                                    "[10:00:09] (相手 B) other\n");

    // Every line: the screen replaces the label in parentheses wherever it stands; the file
    // only the speakers.
    vm.renameSpeakerInFile("相手 A", "佐藤", RenameApplyScope::allWithSameLabel, {}, *state);
    EXPECT_EQ(vm.selectedFileLines()[0], QStringLiteral("[10:00:00] (佐藤) hello (佐藤)"));
    EXPECT_EQ(readTranscript(path), "[10:00:00] (佐藤) hello (相手 A)\n"
                                    "[10:00:05] (田中) again\n"
                                    "[10:00:09] (相手 B) other\n");

    // Unchanged or empty names, and a line whose label no longer matches, change nothing.
    vm.renameSpeakerInFile("相手 B", " 相手 B ", RenameApplyScope::allWithSameLabel, {}, *state);
    vm.renameSpeakerInFile("相手 B", "\n", RenameApplyScope::allWithSameLabel, {}, *state);
    vm.renameSpeakerInFile("相手 B", "X", RenameApplyScope::singleLine, second.id, *state);
    EXPECT_EQ(vm.inlineTranscriptLines()[2].speakerLabel, "相手 B");
    EXPECT_EQ(readTranscript(path), "[10:00:00] (佐藤) hello (相手 A)\n"
                                    "[10:00:05] (田中) again\n"
                                    "[10:00:09] (相手 B) other\n");
}

TEST_F(ContentViewTest, ARenameOfEveryLineOfASpeakerReachesTheLinesStillWaitingForTheDisk) {
    // An ended session's last lines wait in its writer while the disk refuses them; renamed from
    // the history, they must not go out later under the old name.
    const auto path = writeFile("d_transcript.md", "[10:00:00] (相手 A) hello\n");
    const auto waiting = std::make_shared<TranscriptFileQueues::HeldText>(
        TranscriptFileQueues::HeldText{"[10:00:05] (相手 A) again\n", "[10:00:09] (相手 B) other\n"});
    queues.hold(path, waiting);
    auto& vm = *view->vm();
    vm.selectFile(fileAt(path));
    ASSERT_TRUE(waitUntil([&] { return vm.inlineTranscriptLines().size() == 1; }));

    vm.renameSpeakerInFile("相手 A", "佐藤", RenameApplyScope::allWithSameLabel, {}, *state);
    EXPECT_EQ(readTranscript(path), "[10:00:00] (佐藤) hello\n");
    EXPECT_EQ(queues.sync(path, [&] { return *waiting; }),
              (TranscriptFileQueues::HeldText{"[10:00:05] (佐藤) again\n", "[10:00:09] (相手 B) other\n"}));
}

TEST_F(ContentViewTest, ARenameOfOneOfSeveralIdenticalLinesChangesThatLineInTheFile) {
    // Short answers repeat in a meeting: the clicked "はい" is renamed, not the first one.
    const std::string text = "[10:00:00] (相手 A) はい\n"
                             "[10:00:05] (相手 A) 次の話題\n"
                             "[10:00:09] (相手 A) はい\n"
                             "[10:00:12] (相手 B) はい\n";
    const struct {
        size_t clicked;
        const char* expected;
    } cases[] = {
        {2, "[10:00:00] (相手 A) はい\n[10:00:05] (相手 A) 次の話題\n[10:00:09] (田中) はい\n[10:00:12] "
            "(相手 B) はい\n"},
        {0, "[10:00:00] (田中) はい\n[10:00:05] (相手 A) 次の話題\n[10:00:09] (相手 A) はい\n[10:00:12] "
            "(相手 B) はい\n"},
    };
    auto& vm = *view->vm();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clicked);
        const auto path = writeFile("e_transcript.md", text);
        vm.selectFile(fileAt(path));
        ASSERT_TRUE(waitUntil([&] { return vm.inlineTranscriptLines().size() == 4; }));
        const auto clicked = vm.inlineTranscriptLines()[c.clicked];
        vm.renameSpeakerInFile("相手 A", "田中", RenameApplyScope::singleLine, clicked.id, *state);
        queues.sync(path, [] {});
        EXPECT_EQ(readTranscript(path), c.expected);
        EXPECT_EQ(vm.inlineTranscriptLines()[c.clicked].speakerLabel, "田中");
        vm.closePreview();
    }
}

TEST_F(ContentViewTest, ANameTheFileCannotHoldRenamesNothingOnScreen) {
    // A ")" ends the label early and a line break splits the line, so the file keeps its
    // labels; the screen must not show a rename that was never saved.
    const std::string text = "[10:00:00] (相手 A) hello\n[10:00:05] (相手 A) again\n";
    const auto path = writeFile("d_transcript.md", text);
    auto& vm = *view->vm();
    vm.selectFile(fileAt(path));
    ASSERT_TRUE(waitUntil([&] { return vm.inlineTranscriptLines().size() == 2; }));
    const auto before = vm.selectedFileLines();

    const char* const names[] = {"田中 (PM)", "田中\nさん", "田中\u2028さん"};
    for (const char* name : names) {
        for (const auto scope : {RenameApplyScope::singleLine, RenameApplyScope::allWithSameLabel}) {
            SCOPED_TRACE(std::string(name) + (scope == RenameApplyScope::singleLine ? " one" : " all"));
            vm.renameSpeakerInFile("相手 A", name, scope, vm.inlineTranscriptLines()[1].id, *state);
            queues.sync(path, [] {});
            EXPECT_EQ(vm.inlineTranscriptLines()[0].speakerLabel, "相手 A");
            EXPECT_EQ(vm.inlineTranscriptLines()[1].speakerLabel, "相手 A");
            EXPECT_EQ(vm.selectedFileLines(), before);
            EXPECT_EQ(readTranscript(path), text);
        }
    }
}

TEST_F(ContentViewTest, ARenameOfOneLineOfTheOpenSessionReachesTheLiveLine) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    engine->setText(1, "最初");
    engine->setText(2, "次");
    const auto start = *state->transcriptWriter().sessionStartedAt();
    deliver(1, AudioSource::system, start + 1s);
    deliver(2, AudioSource::system, start + 7s);
    ASSERT_TRUE(waitForLines(2));
    const auto path = *state->transcriptWriter().filePath();
    ASSERT_TRUE(waitUntil([&] { return readTranscript(path).find("次") != std::string::npos; }));

    auto& vm = *view->vm();
    vm.selectFile(fileAt(path));
    ASSERT_TRUE(waitUntil([&] { return vm.inlineTranscriptLines().size() == 2; }));
    const auto shown = vm.inlineTranscriptLines()[1];
    ASSERT_EQ(shown.text, "次");
    vm.renameSpeakerInFile(shownLabel(state->transcriptLines()[1]), "田中", RenameApplyScope::singleLine,
                           shown.id, *state);
    EXPECT_EQ(state->transcriptLines()[1].speakerLabel, "田中");
    EXPECT_FALSE(state->transcriptLines()[0].speakerLabel);
    ASSERT_TRUE(waitUntil([&] { return readTranscript(path).find("(田中) 次") != std::string::npos; }))
        << readTranscript(path);
}

TEST_F(ContentViewTest, DamagedTranscriptsListPreviewWhatTheyCanAndKeepEveryLineOnARename) {
    // Invalid UTF-8 in the middle of a line, and a file without front matter whose second line is
    // far longer than any reader's buffer.
    const std::string huge(300'000, 'x');
    const auto damaged =
        writeFile("a_transcript.md", "[10:00:00] (相手 A) bad \xff\xfe byte\n[10:00:05] (相手 A) next\n");
    const auto plain = writeFile("b_transcript.md", "[10:00:00] (相手 A) first\n"
                                                    "[10:00:05] (相手 B) " +
                                                        huge +
                                                        "\n"
                                                        "no time here\n"
                                                        "[10:00:09] (相手 A) last\n");
    view->history().reload();
    ASSERT_TRUE(waitUntil([&] { return view->history().files().size() == 2; }));

    auto& vm = *view->vm();
    vm.selectFile(fileAt(damaged));
    ASSERT_TRUE(waitUntil([&] { return vm.selectedFileLines().size() == 3; }));
    EXPECT_EQ(vm.selectedFileLines()[1], QStringLiteral("[10:00:05] (相手 A) next"));
    EXPECT_TRUE(vm.selectedFileLines()[0].startsWith(QStringLiteral("[10:00:00] (相手 A) bad ")));

    vm.selectFile(fileAt(plain));
    ASSERT_TRUE(waitUntil([&] { return vm.inlineTranscriptLines().size() == 3; }));
    EXPECT_EQ(vm.selectedFileLines()[1].size(), static_cast<qsizetype>(huge.size() + 18));
    vm.renameSpeakerInFile("相手 A", "田中", RenameApplyScope::allWithSameLabel, {}, *state);
    SessionFixture::waitForBackgroundWork();
    ASSERT_TRUE(waitUntil([&] { return readTranscript(plain).starts_with("[10:00:00] (田中) first\n"); }));
    EXPECT_EQ(readTranscript(plain), "[10:00:00] (田中) first\n"
                                     "[10:00:05] (相手 B) " +
                                         huge +
                                         "\n"
                                         "no time here\n"
                                         "[10:00:09] (田中) last\n");
    // The damaged file cannot be rewritten safely: it stays byte for byte.
    vm.selectFile(fileAt(damaged));
    ASSERT_TRUE(waitUntil([&] { return vm.selectedFileLines().size() == 3; }));
    vm.renameSpeakerInFile("相手 A", "田中", RenameApplyScope::allWithSameLabel, {}, *state);
    queues.sync(damaged, [] {});
    EXPECT_EQ(readTranscript(damaged), "[10:00:00] (相手 A) bad \xff\xfe byte\n[10:00:05] (相手 A) next\n");
}

TEST_F(ContentViewTest, ContextRequestsRunOneAtATimeAndKeepEveryAnswerInOrder) {
    auto& vm = *view->vm();
    std::vector<TranscriptLine> lines(1);
    lines[0].text = "a";
    vm.requestContext(lines);
    vm.requestContext(lines); // dropped: one runs
    EXPECT_TRUE(vm.isLoadingContext());
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoadingContext(); }));
    vm.requestContext(lines);
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoadingContext(); }));
    failContext = true;
    vm.requestContext(lines);
    ASSERT_TRUE(waitUntil([&] { return !vm.isLoadingContext(); }));

    const auto notes = vm.contextNotes();
    ASSERT_EQ(notes.size(), 2u) << "a failure is no answer";
    EXPECT_EQ(notes[0].text, "context 1");
    EXPECT_EQ(notes[1].text, "context 2");
    EXPECT_EQ(vm.contextFailureText(), qtTrId("summary.emptyTranscript"));
    EXPECT_EQ(vm.contextHistory().size(), 1u);
    EXPECT_TRUE(view->toolbar()->showsContextToggle());
    EXPECT_EQ(view->pane()->listBottomPadding(), 120);
}

// Offline, a request fails: the window says so in the failure card, and neither the card of
// answers, the tab nor the transcript's notes ever hold the failure.
TEST_F(ContentViewTest, AFailedContextRequestIsToldAndNeverKeptAsContext) {
    signIn();
    const auto file = startWithOneLine();
    ASSERT_FALSE(file.empty());
    auto& vm = *view->vm();
    const auto request = [&] {
        view->requestContext();
        return waitUntil([&] { return !vm.isLoadingContext(); });
    };
    const std::string resolver = "Could not resolve host: api.example.com";
    const struct {
        const char* name;
        std::exception_ptr error;
        std::optional<std::string> answer;
        QString failure;     // "" when the request succeeds
        const char* latest;  // the card's answer afterwards; "" for none
        std::size_t history; // answers in the tab afterwards
    } steps[] = {
        {"offline",
         std::make_exception_ptr(platform::net::NetError(platform::net::NetError::Kind::transport,
                                                         "https://api.example.com/context", resolver)),
         std::nullopt, qtTrId("context.failed.network"), "", 0},
        {"an answer clears the failure", nullptr, std::nullopt, QString(), "context 1", 0},
        {"an answer without text is no context", nullptr, std::string(" \n"), qtTrId("context.failed.empty"),
         "context 1", 0},
        {"a failure leaves the last answer where it was",
         std::make_exception_ptr(ContextError::serverError(500, "<html>down</html>")), std::nullopt,
         qtTrId("context.failed.server"), "context 1", 0},
        {"the next answer takes the card", nullptr, std::nullopt, QString(), "context 2", 1},
        {"a failure again", std::make_exception_ptr(ContextError::tokenLimitReached()), std::nullopt,
         qtTrId("context.tokenLimitReached"), "context 2", 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        contextError = step.error;
        answerText = step.answer;
        ASSERT_TRUE(request());
        EXPECT_EQ(vm.contextFailureText(), step.failure);
        EXPECT_EQ(vm.hasContextFailure(), !step.failure.isEmpty());
        EXPECT_EQ(vm.latestContextText(), QString::fromUtf8(step.latest));
        EXPECT_EQ(vm.contextHistory().size(), step.history);
    }
    vm.dismissContextFailure();
    EXPECT_FALSE(vm.hasContextFailure());

    contextError = std::make_exception_ptr(std::runtime_error(resolver));
    ASSERT_TRUE(request());
    EXPECT_TRUE(vm.hasContextFailure());
    view->endButton();
    EXPECT_FALSE(vm.hasContextFailure()) << "the failure goes with its meeting";
    const std::string text = readTranscript(file);
    EXPECT_NE(text.find("context 1"), std::string::npos) << text;
    EXPECT_NE(text.find("context 2"), std::string::npos) << text;
    for (const QString& failure :
         {qtTrId("context.failed.network"), qtTrId("context.failed.empty"), qtTrId("context.failed.server"),
          qtTrId("context.tokenLimitReached"), qtTrId("context.failed")}) {
        EXPECT_EQ(text.find(failure.toStdString()), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(resolver), std::string::npos) << text;
}

// The backend answers only a signed-in user: before sign-in the button asks nothing.
TEST_F(ContentViewTest, OnlyASignedInUserAsksForTheMeetingContext) {
    ASSERT_FALSE(startWithOneLine().empty());
    view->requestContext();
    EXPECT_FALSE(view->vm()->isLoadingContext());
    SessionFixture::waitForBackgroundWork();
    EXPECT_EQ(contextAnswers, 0);
    EXPECT_FALSE(view->vm()->hasLatestContext());
    EXPECT_FALSE(view->vm()->hasContextFailure());

    signIn();
    view->requestContext();
    ASSERT_TRUE(waitUntil([&] { return view->vm()->hasLatestContext(); }));
    EXPECT_EQ(contextAnswers, 1);
}

} // namespace
} // namespace sorabeni
