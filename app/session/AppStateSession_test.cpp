#include "app/session/AppState.hpp"

#include "app/core/ContextEntry.hpp"
#include "app/i18n/StringCatalogue.hpp"
#include "app/session/PendingRelabel.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <QScopeGuard>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::PinnedEnvironment;
using testing::SessionFixture;
using testing::waitUntil;

// An offline service that finds two speakers in any file.
class TwoSpeakerOfflineService : public OfflineDiarizationService {
public:
    [[nodiscard]] std::vector<DiarizationSegment> diarize(const std::filesystem::path&,
                                                          std::stop_token) override {
        return {{"S1", 0.0, 6.0}, {"S2", 6.0, 20.0}};
    }
};

// An offline service that finds one speaker in any file.
class OneSpeakerOfflineService : public OfflineDiarizationService {
public:
    [[nodiscard]] std::vector<DiarizationSegment> diarize(const std::filesystem::path&,
                                                          std::stop_token) override {
        return {{"S1", 0.0, 20.0}};
    }
};

class SessionTest : public SessionFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(makeLoadedState());
        engine->setText(1, "本日はよろしくお願いします");
        engine->setText(2, "こちらこそ");
        engine->setText(3, "議題は三つです");
        engine->setText(4, "まず予算から");
        engine->setText(5, "承知しました");
    }

    // A session state whose offline diarizer splits the system track into two speakers, with
    // relabelling on.
    void makeStateWithTwoSpeakerRelabelling() {
        auto made = services();
        made.makeOfflineDiarizationService = [] { return std::make_unique<TwoSpeakerOfflineService>(); };
        state.reset();
        ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));
        settings->setOfflineRediarizationEnabled(true);
    }

    // What a program ended before its recording's conversion leaves of the session begun at
    // 14:00:00: a transcript with the other side's `first` and `second` lines at the given
    // seconds, and a recording without meta holding one second of system audio.
    // `pauses`: those its start record noted before the kill.
    std::filesystem::path leaveUnconvertedSession(int first, int second,
                                                  std::vector<RecordingPause> pauses = {}) {
        const std::string others = displayName(AudioSource::system);
        const auto transcriptPath = outputFolder / "20250301_1400_transcript.md";
        std::filesystem::create_directories(outputFolder);
        const auto at = [](int seconds) {
            return "[14:00:" + std::string(seconds < 10 ? "0" : "") + std::to_string(seconds) + "] (";
        };
        platform::system::writeFileAtomically(
            transcriptPath, "---\ndate: 2025-03-01\ntype: meeting-transcript\n---\n\n"
                            "# Meeting Transcript\n\n" +
                                at(first) + others + ") 一つ目\n" + at(second) + others + ") 二つ目\n");
        RecordingStorage left(recordingsFolder);
        left.startSession("20250301_1400", PinnedEnvironment::at(14, 0, 0), transcriptPath.string());
        left.appendSamples(std::vector<float>(16'000, 0.1F), AudioSource::system);
        if (!pauses.empty()) left.notePauses(std::move(pauses), std::nullopt);
        return transcriptPath;
    }

    // A meeting of two lines from the other side, 4 and 12 s after its start, then stopped.
    void recordTwoSystemLinesAndStop(std::filesystem::path& transcriptPath) {
        startSession();
        transcriptPath = *state->transcriptWriter().filePath();
        const auto sessionStart = *state->transcriptWriter().sessionStartedAt();
        deliver(1, AudioSource::system, sessionStart + 4s);
        deliver(2, AudioSource::system, sessionStart + 12s);
        ASSERT_TRUE(waitForLines(2));
        state->stopCapture({});
    }

    std::vector<AppEvent> events;
    QMetaObject::Connection subscription = QObject::connect(
        &eventBus, &EventBus::subject, [this](const AppEvent& event) { events.push_back(event); });
};

TEST_F(SessionTest, AMeetingBecomesATranscriptARecordingAndASummary) {
    backend.reply("/summarize",
                  {.body = R"({"summary": "予算を確認した。次回は来週。", "actionItems": []})"});
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcriptPath = *state->transcriptWriter().filePath();
    EXPECT_TRUE(state->recordingSessionActive());

    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    deliver(2, AudioSource::mic, PinnedEnvironment::at(14, 0, 5));
    deliver(3, AudioSource::system, PinnedEnvironment::at(14, 0, 9));
    ASSERT_TRUE(waitForLines(3));
    EXPECT_EQ(lineTexts(),
              (std::vector<std::string>{"本日はよろしくお願いします", "こちらこそ", "議題は三つです"}));

    state->pauseCapture();
    EXPECT_FALSE(state->isCapturing());
    EXPECT_TRUE(state->isPaused());
    EXPECT_FALSE(capture->isRunning());

    bool resumed = false;
    state->resumeCapture([&] { resumed = true; });
    ASSERT_TRUE(waitUntil([&] { return resumed; }));
    EXPECT_TRUE(state->isCapturing());
    EXPECT_FALSE(state->isPaused());
    EXPECT_EQ(state->transcriptLines().size(), 3u); // resume keeps the lines

    deliver(4, AudioSource::system, PinnedEnvironment::at(14, 1, 0));
    deliver(5, AudioSource::mic, PinnedEnvironment::at(14, 1, 0));
    ASSERT_TRUE(waitForLines(5));

    signIn(); // the account the summary is asked for
    state->stopCapture({});
    EXPECT_FALSE(state->isCapturing());
    EXPECT_FALSE(state->isPaused());
    EXPECT_EQ(state->diarizationStatus(), DiarizationStatus::off());
    // Each capture start, the resume's too, is one usage event.
    ASSERT_TRUE(waitUntil([&] { return backend.requests("/analytics/event").size() == 2; }));
    EXPECT_EQ(nlohmann::json::parse(backend.requests("/analytics/event")[1].body),
              nlohmann::json({{"event", "capture_started"}}));
    EXPECT_FALSE(state->transcriptWriter().filePath());
    EXPECT_EQ(state->transcriptLines().size(), 5u); // stays visible after stop

    const auto folder = recordingsFolder / sessionIdentifier(transcriptPath);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }, 60s));
    EXPECT_TRUE(std::filesystem::exists(folder / "mic.m4a"));
    EXPECT_TRUE(std::filesystem::exists(folder / "system.m4a"));

    ASSERT_TRUE(waitUntil([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector{AppEvent::historyInvalidated()});
    const auto summaryRequests = backend.requests("/summarize");
    ASSERT_EQ(summaryRequests.size(), 1u);
    // Unlabelled lines show the catalogue names of their sources.
    const std::string self = displayName(AudioSource::mic);
    const std::string others = displayName(AudioSource::system);
    const std::string lines = "[14:00:05] (" + others +
                              ") 本日はよろしくお願いします\n"
                              "[14:00:05] (" +
                              self +
                              ") こちらこそ\n"
                              "[14:00:09] (" +
                              others +
                              ") 議題は三つです\n"
                              "[14:01:00] (" +
                              others +
                              ") まず予算から\n"
                              "[14:01:00] (" +
                              self + ") 承知しました";
    EXPECT_EQ(nlohmann::json::parse(summaryRequests[0].body).value("transcript", ""), lines);
    // Rewritten with the summary, the file keeps every other byte as the writer left it.
    EXPECT_EQ(readTranscript(transcriptPath), "---\n"
                                              "date: 2025-03-01\n"
                                              "type: meeting-transcript\n"
                                              "summary: \"予算を確認した\"\n"
                                              "---\n"
                                              "\n"
                                              "# Meeting Transcript\n"
                                              "\n" +
                                                  lines + "\n");
}

TEST_F(SessionTest, StartAndResumeNeedALoadedModelAndResumeAPausedSession) {
    const struct {
        const char* name;
        bool modelLoaded;
        bool paused;
        bool resume; // else start
        bool capturing;
    } cases[] = {
        {"start without a model", false, false, false, false},
        {"resume without a model", false, true, false, false},
        {"resume while not paused", true, false, true, false},
        {"resume while paused", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_unique<AppState>(services(), environment());
        state->setIsModelLoaded(c.modelLoaded);
        state->setTranscriptLines({{platform::system::Uuid::random(), PinnedEnvironment::at(9, 0, 0), "前回",
                                    AudioSource::mic, std::nullopt}});
        static_cast<void>(state->audioCapturer());
        if (c.paused) state->pauseCapture();
        bool finished = false;
        if (c.resume) {
            state->resumeCapture([&] { finished = true; });
        } else {
            state->startCapture([&] { finished = true; });
        }
        ASSERT_TRUE(waitUntil([&] { return finished; }));
        EXPECT_EQ(state->isCapturing(), c.capturing);
        EXPECT_EQ(state->isPaused(), c.paused && !c.capturing);
        EXPECT_EQ(state->transcriptLines().size(), 1u);
        EXPECT_EQ(capture->starts(), c.capturing ? 1 : 0);
    }
}

TEST_F(SessionTest, StartCopiesTheMicrophoneSettingsAndEmptiesTheLines) {
    settings->setMicEnabled(false);
    settings->setSelectedMicDeviceUID("usb-mic");
    state->setTranscriptLines({{platform::system::Uuid::random(), PinnedEnvironment::at(9, 0, 0), "前回",
                                AudioSource::mic, std::nullopt}});
    ASSERT_NO_FATAL_FAILURE(startSession());
    EXPECT_TRUE(state->transcriptLines().empty());
    EXPECT_FALSE(capture->micEnabled());
    EXPECT_EQ(capture->selectedMicDeviceUID(), "usb-mic");
}

TEST_F(SessionTest, AFailedCaptureStartLeavesTheSessionIdle) {
    capture->failNextStart();
    bool finished = false;
    state->startCapture([&] { finished = true; });
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_FALSE(state->isCapturing());
    EXPECT_FALSE(state->isPaused());
    // The transcript session opened by the start stays open until stop.
    EXPECT_TRUE(state->transcriptWriter().filePath());
}

TEST_F(SessionTest, ACaptureThatEndsOnItsOwnPausesTheSessionWithItsError) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_TRUE(capture->end("the sound server went away"));
    ASSERT_TRUE(waitUntil([&] { return state->isPaused(); }));
    EXPECT_FALSE(state->isCapturing());
    EXPECT_EQ(state->statusMessage(), QString("the sound server went away"));
    EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), QString("the sound server went away"));
    EXPECT_FALSE(capture->isRunning());

    // A resume starts capture again, into the same session.
    const auto transcript = state->transcriptWriter().filePath();
    bool resumed = false;
    state->resumeCapture([&] { resumed = true; });
    ASSERT_TRUE(waitUntil([&] { return resumed; }));
    EXPECT_TRUE(state->isCapturing());
    EXPECT_EQ(capture->starts(), 2);
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    EXPECT_EQ(state->transcriptWriter().filePath(), transcript);
}

// A device lost mid-meeting shows in the status line while it lasts; the meeting goes on with the
// other source, and the time the desktop's audio was gone passes in the live diarizer.
TEST_F(SessionTest, ALostCaptureSourceShowsWhileItLastsAndTheMeetingGoesOn) {
    const struct {
        AudioSource source;
        AudioSource other;
        const char* status;
        double skipped; // by the live diarizer, once it is back
    } cases[] = {
        {AudioSource::mic, AudioSource::system, "status.microphoneLost", 0.0},
        {AudioSource::system, AudioSource::mic, "status.systemAudioLost", 2.5},
    };
    ASSERT_NO_FATAL_FAILURE(startSession());
    int key = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(capture->changeSource({.source = c.source, .lost = true}));
        ASSERT_TRUE(waitUntil([&] { return state->statusMessage() == c.status; }));
        EXPECT_TRUE(state->isCapturing());
        EXPECT_FALSE(state->isPaused());
        ++key;
        deliver(key, c.other, PinnedEnvironment::at(14, 0, 5 * key));
        ASSERT_TRUE(waitForLines(static_cast<std::size_t>(key)));

        ASSERT_TRUE(capture->changeSource({.source = c.source, .lost = false, .missingSeconds = 2.5}));
        ASSERT_TRUE(waitUntil([&] { return state->statusMessage().isEmpty(); }));
        EXPECT_EQ(diarization->skippedSeconds(), c.skipped);
    }

    // A pause ends the wait for the device: a resume starts capture afresh.
    ASSERT_TRUE(capture->changeSource({.source = AudioSource::mic, .lost = true}));
    ASSERT_TRUE(waitUntil([&] { return state->statusMessage() == "status.microphoneLost"; }));
    state->pauseCapture();
    EXPECT_EQ(state->statusMessage(), "status.paused");
}

TEST_F(SessionTest, ACaptureThatEndsWhileItStartsWaitsForTheStartsOutcome) {
    const struct {
        const char* name;
        bool startFails;
        bool paused;
        const char* status;
    } cases[] = {
        {"the start succeeds: the end pauses", false, true, "ended while starting"},
        {"the start fails: its failure alone counts", true, false, "capture refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_unique<AppState>(services(), environment());
        state->setIsModelLoaded(true);
        static_cast<void>(state->audioCapturer()); // made on first use
        capture->endDuringNextStart();
        if (c.startFails) capture->failNextStart();
        bool finished = false;
        state->startCapture([&] { finished = true; });
        ASSERT_TRUE(waitUntil([&] { return finished; }));
        waitForBackgroundWork(); // the end's report, posted before the start's outcome
        EXPECT_EQ(state->isPaused(), c.paused);
        EXPECT_FALSE(state->isCapturing());
        EXPECT_EQ(state->statusMessage(), QString(c.status));
    }
}

TEST_F(SessionTest, AStartAfterAFailedCaptureStartRecordsAndFinishesTheEarlierRecording) {
    capture->failNextStart();
    bool finished = false;
    state->startCapture([&] { finished = true; });
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    const auto firstFolder = recordingsFolder / sessionIdentifier(*state->transcriptWriter().filePath());

    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto secondFolder = recordingsFolder / sessionIdentifier(*state->transcriptWriter().filePath());
    ASSERT_TRUE(state->recordingSessionActive());
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    state->stopCapture({});

    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(secondFolder / "meta.json"); }, 60s));
    EXPECT_TRUE(std::filesystem::exists(secondFolder / "system.m4a"));
    // The abandoned start's folder is closed too, not left open until the program ends; with no
    // line to list it by, it goes. The second start finishes it before it names its own
    // session, so when it went at once the second session may take its name (the same minute).
    if (secondFolder != firstFolder) {
        EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(firstFolder); }, 60s));
    }
}

TEST_F(SessionTest, AMeetingThatWroteNothingLeavesNoRecordingBehind) {
    const struct {
        const char* name;
        bool line;
        bool note;
        bool kept;
    } cases[] = {
        {"no line, no note", false, false, false},
        {"a line", true, false, true},
        {"only a context note", false, true, true},
    };
    int key = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->setText(++key, "行");
        startSession();
        const auto transcript = *state->transcriptWriter().filePath();
        const auto folder = recordingsFolder / sessionIdentifier(transcript);
        ASSERT_TRUE(std::filesystem::exists(folder));
        if (c.line) {
            deliver(key, AudioSource::mic, PinnedEnvironment::at(14, key, 5));
            ASSERT_TRUE(waitForLines(1));
        }
        std::vector<ContextEntry> notes;
        if (c.note) {
            notes.push_back({platform::system::Uuid::random(), PinnedEnvironment::at(14, key, 9), "メモ",
                             std::nullopt, std::nullopt});
        }
        state->stopCapture(notes);
        if (c.kept) {
            EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }, 60s));
        } else {
            EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(folder); }, 60s));
        }
        waitForBackgroundWork();
    }
}

// A new meeting starts at once while the last one's chunks are still recognised: it records from
// the start, each meeting's lines and notes go to its own transcript, and each recording is kept
// or removed by its own transcript.
TEST_F(SessionTest, AMeetingStartedWhileTheLastOneFinishesRecordsAtOnceAndKeepsBothApart) {
    const struct {
        const char* name;
        int lastKey; // the stopped meeting's chunk; 9 is recognised as nothing
        bool lastNote;
        bool lastKept;
    } cases[] = {
        {"the last meeting wrote a line and a note", 1, true, true},
        {"the last meeting wrote nothing", 9, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startSession();
        const auto first = *state->transcriptWriter().filePath();
        engine->holdRecognitions(true);
        deliver(c.lastKey, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
        ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == 1; }));
        std::vector<ContextEntry> firstNotes;
        if (c.lastNote) {
            firstNotes.push_back({platform::system::Uuid::random(), PinnedEnvironment::at(14, 0, 8),
                                  "前の会議のメモ", std::nullopt, std::nullopt});
        }
        state->stopCapture(firstNotes);
        ASSERT_TRUE(state->isFinishingSession());

        ASSERT_NO_FATAL_FAILURE(startSession());
        EXPECT_TRUE(state->recordingSessionActive());
        const auto second = *state->transcriptWriter().filePath();
        EXPECT_NE(second, first);
        deliver(3, AudioSource::mic, PinnedEnvironment::at(14, 1, 5));
        ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == 2; }));
        // A second stop while the first still finishes: both wait, each with its own notes.
        state->stopCapture({{platform::system::Uuid::random(), PinnedEnvironment::at(14, 1, 8),
                             "次の会議のメモ", std::nullopt, std::nullopt}});
        EXPECT_EQ(state->pendingChunks(), 2);
        EXPECT_EQ(state->statusMessage(), "status.finishingRecognition");
        engine->holdRecognitions(false);
        ASSERT_TRUE(waitUntil([&] { return !state->isFinishingSession(); }));
        EXPECT_EQ(lineTexts(), std::vector<std::string>{"議題は三つです"});

        const std::string secondText = readTranscript(second);
        EXPECT_NE(secondText.find("議題は三つです"), std::string::npos) << secondText;
        EXPECT_NE(secondText.find("次の会議のメモ"), std::string::npos) << secondText;
        EXPECT_EQ(secondText.find("前の会議"), std::string::npos) << secondText;
        EXPECT_EQ(secondText.find("本日は"), std::string::npos) << secondText;
        const auto firstFolder = recordingsFolder / sessionIdentifier(first);
        const auto secondFolder = recordingsFolder / sessionIdentifier(second);
        EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(secondFolder / "meta.json"); }, 60s));
        if (c.lastKept) {
            const std::string firstText = readTranscript(first);
            EXPECT_NE(firstText.find("] (" + displayName(AudioSource::system) +
                                     ") 本日はよろしくお願いします\n"
                                     "\n---\n\n## Context Notes\n\n### 14:00:08\n前の会議のメモ\n"),
                      std::string::npos)
                << firstText;
            EXPECT_EQ(firstText.find("議題は三つです"), std::string::npos) << firstText;
            EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(firstFolder / "meta.json"); }, 60s));
            const auto meta = decodeRecordingMeta(platform::system::readFile(firstFolder / "meta.json"));
            EXPECT_EQ(meta.transcriptPath, first.string());
        } else {
            EXPECT_FALSE(std::filesystem::exists(first));
            EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(firstFolder); }, 60s));
        }
        waitForBackgroundWork();
        EXPECT_TRUE(std::filesystem::exists(secondFolder / "mic.m4a"));
    }
}

// Capture starts in two ways: with a new session, or by resuming a paused one.
struct CaptureStart {
    const char* name;
    bool resume;
};
void PrintTo(const CaptureStart& start, std::ostream* out) {
    *out << start.name;
}

class CaptureStartTest : public SessionTest, public ::testing::WithParamInterface<CaptureStart> {
protected:
    // A resume needs a paused session.
    void prepare() {
        if (!GetParam().resume) return;
        ASSERT_NO_FATAL_FAILURE(startSession());
        state->pauseCapture();
    }
    void begin(std::function<void()> finished) {
        if (GetParam().resume) {
            state->resumeCapture(std::move(finished));
        } else {
            state->startCapture(std::move(finished));
        }
    }
    // Ends a capture start under way and leaves the way open for the next: a stop after a start,
    // a pause after a resume (after a stop there is nothing left to resume).
    void interrupt() {
        if (GetParam().resume) {
            state->pauseCapture();
        } else {
            state->stopCapture({});
        }
    }
};

INSTANTIATE_TEST_SUITE_P(StartOrResume, CaptureStartTest,
                         ::testing::Values(CaptureStart{"start", false}, CaptureStart{"resume", true}),
                         [](const ::testing::TestParamInfo<CaptureStart>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(CaptureStartTest, ASecondWhileTheFirstIsUnderWayIsIgnoredAndMakesNoSecondSession) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    const int startsBefore = capture->starts();
    bool firstFinished = false;
    bool secondFinished = false;
    begin([&] { firstFinished = true; });
    const auto transcriptPath = *state->transcriptWriter().filePath();
    begin([&] { secondFinished = true; }); // before the first's completion
    EXPECT_TRUE(secondFinished) << "an ignored start finishes at once";
    ASSERT_TRUE(waitUntil([&] { return firstFinished; }));
    EXPECT_TRUE(state->isCapturing());
    EXPECT_FALSE(state->isPaused());
    EXPECT_EQ(capture->starts() - startsBefore, 1);
    ASSERT_EQ(state->transcriptWriter().filePath(), transcriptPath);

    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    state->stopCapture({});
    const auto folder = recordingsFolder / sessionIdentifier(transcriptPath);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }, 60s));
    EXPECT_NE(readTranscript(transcriptPath).find("本日はよろしくお願いします"), std::string::npos);
    const auto entries = [](const std::filesystem::path& directory) {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            found.push_back(entry.path());
        return found;
    };
    EXPECT_EQ(entries(outputFolder), std::vector{transcriptPath});
    EXPECT_EQ(entries(recordingsFolder), std::vector{folder});
}

TEST_P(CaptureStartTest, ASecondAfterTheFirstFailedOrWasInterruptedIsNotIgnored) {
    const struct {
        const char* name;
        bool fail; // else the first is interrupted before its completion
    } cases[] = {
        {"after a failed first", true},
        {"after a stop or pause during the first, before its completion", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.reset();
        ASSERT_NO_FATAL_FAILURE(makeLoadedState());
        ASSERT_NO_FATAL_FAILURE(prepare());
        const int startsBefore = capture->starts();
        if (c.fail) capture->failNextStart();
        bool firstFinished = false;
        begin([&] { firstFinished = true; });
        const auto firstStarted = state->transcriptWriter().sessionStartedAt();
        ASSERT_TRUE(firstStarted);
        if (c.fail) {
            ASSERT_TRUE(waitUntil([&] { return firstFinished; }));
        } else {
            interrupt();
        }
        EXPECT_FALSE(state->isCapturing());

        bool secondFinished = false;
        begin([&] { secondFinished = true; });
        ASSERT_TRUE(waitUntil([&] { return firstFinished && secondFinished; }));
        EXPECT_TRUE(state->isCapturing()) << "a late completion of the first changes nothing";
        EXPECT_EQ(capture->starts() - startsBefore, 2);
        // A start opens a session of its own; a resume goes on in the paused one. (The file name
        // alone cannot tell: once the empty first session's folder is gone, its name is free again.)
        EXPECT_EQ(state->transcriptWriter().sessionStartedAt() == firstStarted, GetParam().resume);
        state->stopCapture({});
    }
}

TEST_F(SessionTest, ACaptureStartThatCompletesAfterAPauseChangesNothing) {
    bool finished = false;
    state->startCapture([&] { finished = true; });
    state->pauseCapture(); // before the start's completion reaches the main thread
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_FALSE(state->isCapturing());
    EXPECT_TRUE(state->isPaused());
}

TEST_F(SessionTest, WithoutRecordingNoRecordingFolderIsMade) {
    settings->setRecordAudio(false);
    ASSERT_NO_FATAL_FAILURE(startSession());
    EXPECT_FALSE(state->recordingSessionActive());
    settings->setRecordAudio(true); // switched on during the session: still no recording
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    state->stopCapture({});
    EXPECT_FALSE(std::filesystem::exists(recordingsFolder) && !std::filesystem::is_empty(recordingsFolder));
}

TEST_F(SessionTest, StopWithoutLinesAsksForNoSummaryAndWritesNoFile) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcriptPath = *state->transcriptWriter().filePath();
    const ContextEntry note{platform::system::Uuid::random(), PinnedEnvironment::at(14, 5, 0), "予算の話",
                            std::nullopt, std::nullopt};
    state->stopCapture({note});
    waitForBackgroundWork();
    EXPECT_TRUE(backend.requests("/summarize").empty());
    EXPECT_FALSE(std::filesystem::exists(transcriptPath));
}

TEST_F(SessionTest, StopWritesTheContextNotesAfterTheLines) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcriptPath = *state->transcriptWriter().filePath();
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    const ContextEntry note{platform::system::Uuid::random(), PinnedEnvironment::at(14, 5, 0), "予算の話",
                            std::nullopt, std::nullopt};
    state->stopCapture({note});
    ASSERT_TRUE(waitUntil([&] {
        return std::filesystem::exists(transcriptPath) &&
               readTranscript(transcriptPath).ends_with("### 14:05:00\n予算の話\n\n");
    }));
}

// A finished session's lines stay on screen; a speaker renamed there is renamed in its file.
TEST_F(SessionTest, ARenameAfterStopReachesTheFinishedTranscript) {
    const std::string others = displayName(AudioSource::system);
    const std::string self = displayName(AudioSource::mic);
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcriptPath = *state->transcriptWriter().filePath();
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    deliver(2, AudioSource::mic, PinnedEnvironment::at(14, 0, 5));
    deliver(3, AudioSource::system, PinnedEnvironment::at(14, 0, 9));
    ASSERT_TRUE(waitForLines(3));
    state->stopCapture({});
    waitForBackgroundWork();

    state->renameSpeaker(others, "田中", RenameScope::allWithSameLabel());
    state->renameSpeaker(self, "佐藤", RenameScope::singleLine(state->transcriptLines()[1].id));
    QThreadPool::globalInstance()->waitForDone();
    const std::string text = readTranscript(transcriptPath);
    EXPECT_EQ(text.substr(text.find("[14:")), "[14:00:05] (田中) 本日はよろしくお願いします\n"
                                              "[14:00:05] (佐藤) こちらこそ\n"
                                              "[14:00:09] (田中) 議題は三つです\n");

    // The next session's lines, and their renames, belong to its own file.
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto nextPath = *state->transcriptWriter().filePath();
    deliver(4, AudioSource::system, PinnedEnvironment::at(14, 10, 0));
    ASSERT_TRUE(waitForLines(1));
    state->renameSpeaker(others, "鈴木", RenameScope::allWithSameLabel());
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(readTranscript(transcriptPath), text);
    EXPECT_TRUE(readTranscript(nextPath).ends_with("[14:10:00] (鈴木) まず予算から\n"));
}

// A rename reaches the file's write queue at once, ahead of the rewrites that follow it (here the
// offline relabelling's), also while every thread of the pool is busy.
TEST_F(SessionTest, ARenameIsQueuedAheadOfTheRewritesAfterIt) {
    const std::string others = displayName(AudioSource::system);
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcriptPath = *state->transcriptWriter().filePath();
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    state->stopCapture({});
    waitForBackgroundWork();

    // Every thread of the pool is held until the checks below are done (or a minute passed).
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    const auto holding = std::make_shared<std::atomic<int>>(0);
    const int threads = QThreadPool::globalInstance()->maxThreadCount();
    for (int i = 0; i < threads; ++i) {
        QThreadPool::globalInstance()->start([released, holding] {
            ++*holding;
            static_cast<void>(released.wait_for(60s));
        });
    }
    ASSERT_TRUE(waitUntil([&] { return *holding == threads; }));

    state->renameSpeaker(others, "田中", RenameScope::allWithSameLabel());
    // What the offline relabelling makes of the automatic labels it finds.
    static_cast<void>(queues.rewrite(transcriptPath, [&](TranscriptDocument& document) {
        return document.renameAll(others, others + " B") > 0;
    }));
    release.set_value();
    waitForBackgroundWork();
    const std::string text = readTranscript(transcriptPath);
    EXPECT_EQ(text.substr(text.find("[14:")), "[14:00:05] (田中) 本日はよろしくお願いします\n");
}

// A rename the transcript cannot take yet (the disk refuses the rewritten copy) shows in the
// status line and is made once the file can take it: with the next line, or at the meeting's end.
// The file then names the speakers as the window does.
TEST_F(SessionTest, ARenameTheFileCannotTakeYetIsShownAndMadeLater) {
    const std::string others = displayName(AudioSource::system);
    settings->setRecordAudio(false); // the size limit below would refuse the recording too
    for (const bool endMeeting : {false, true}) {
        SCOPED_TRACE(endMeeting ? "at the meeting's end" : "with the next line");
        startSession();
        const auto transcriptPath = *state->transcriptWriter().filePath();
        deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
        deliver(2, AudioSource::mic, PinnedEnvironment::at(14, 0, 5));
        deliver(3, AudioSource::system, PinnedEnvironment::at(14, 0, 9));
        ASSERT_TRUE(waitForLines(3));
        {
            // No file may grow past the transcript's size: its copy with the longer name is refused.
            rlimit before{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
            const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
            const auto restore = qScopeGuard([&] {
                ::setrlimit(RLIMIT_FSIZE, &before);
                std::signal(SIGXFSZ, previousHandler);
            });
            rlimit limited = before;
            limited.rlim_cur = static_cast<rlim_t>(readTranscript(transcriptPath).size());
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
            state->renameSpeaker(others, "加藤 健太郎", RenameScope::allWithSameLabel());
            ASSERT_TRUE(waitUntil(
                [&] { return state->statusMessage().contains(u"status.transcriptRenameWaiting"); }));
        }
        if (endMeeting) {
            state->stopCapture({});
        } else {
            deliver(4, AudioSource::system, PinnedEnvironment::at(14, 0, 13));
            ASSERT_TRUE(waitForLines(4));
        }
        ASSERT_TRUE(
            waitUntil([&] { return !state->statusMessage().contains(u"status.transcriptRenameWaiting"); }));
        std::string shown;
        for (const auto& line : state->transcriptLines()) shown += state->transcriptWriter().lineText(line);
        const std::string text = readTranscript(transcriptPath);
        EXPECT_EQ(text.substr(text.find("[14:")), shown);
        EXPECT_NE(shown.find("(加藤 健太郎) 議題は三つです"), std::string::npos);
        if (!endMeeting) state->stopCapture({});
        waitForBackgroundWork();
    }
}

TEST_F(SessionTest, ChunksTakenBeforeTheStopAreWrittenToTheirOwnSessionNotTheNext) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto firstPath = *state->transcriptWriter().filePath();

    // One chunk still waits for the main thread, one is being recognised, when the session stops;
    // a new session is asked for at once.
    engine->holdRecognitions(true);
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitUntil([&] { return engine->requests() == 1; }));
    deliver(2, AudioSource::mic, PinnedEnvironment::at(14, 0, 5));
    state->stopCapture({});
    bool started = false;
    state->startCapture([&] { started = true; });

    engine->holdRecognitions(false);
    ASSERT_TRUE(waitUntil([&] { return started && state->isCapturing() && !state->isFinishingSession(); }));
    const std::string first = readTranscript(firstPath);
    EXPECT_NE(first.find("本日はよろしくお願いします"), std::string::npos) << first;
    EXPECT_NE(first.find("こちらこそ"), std::string::npos) << first;
    EXPECT_NE(state->transcriptWriter().filePath(), firstPath);
    deliver(3, AudioSource::system, PinnedEnvironment::at(14, 10, 5));
    ASSERT_TRUE(waitForLines(1));
    EXPECT_EQ(lineTexts(), std::vector<std::string>{"議題は三つです"});
}

TEST_F(SessionTest, RecordsWhenSystemAudioRanAndWhichSpansWerePaused) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    deliver(1, AudioSource::mic, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    EXPECT_FALSE(state->sessionAudioTimeline().systemAudioStartedAt) << "microphone audio does not count";

    const auto beforeSystem = std::chrono::system_clock::now();
    deliver(2, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(2));
    const auto timeline = state->sessionAudioTimeline();
    ASSERT_TRUE(timeline.systemAudioStartedAt);
    EXPECT_GE(*timeline.systemAudioStartedAt, beforeSystem);
    EXPECT_TRUE(timeline.pausedSpans.empty());

    state->pauseCapture();
    state->pauseCapture(); // a second pause opens no second span
    ASSERT_EQ(state->sessionAudioTimeline().pausedSpans.size(), 1u);
    EXPECT_FALSE(state->sessionAudioTimeline().pausedSpans[0].resumedAt);

    bool resumed = false;
    state->resumeCapture([&] { resumed = true; });
    ASSERT_TRUE(waitUntil([&] { return resumed; }));
    deliver(3, AudioSource::system, PinnedEnvironment::at(14, 1, 0));
    ASSERT_TRUE(waitForLines(3));
    const auto after = state->sessionAudioTimeline();
    ASSERT_EQ(after.pausedSpans.size(), 1u);
    EXPECT_EQ(after.systemAudioStartedAt, timeline.systemAudioStartedAt);
    ASSERT_TRUE(after.pausedSpans[0].resumedAt);
    EXPECT_LE(*after.systemAudioStartedAt, after.pausedSpans[0].pausedAt);
    EXPECT_LE(after.pausedSpans[0].pausedAt, *after.pausedSpans[0].resumedAt);

    state->stopCapture({});
    ASSERT_NO_FATAL_FAILURE(startSession());
    EXPECT_EQ(state->sessionAudioTimeline(), SessionAudioTimeline{}) << "a new session starts afresh";
}

TEST_F(SessionTest, PausesBeforeAnySystemAudioDoNotCount) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    state->pauseCapture();
    bool resumed = false;
    state->resumeCapture([&] { resumed = true; });
    ASSERT_TRUE(waitUntil([&] { return resumed; }));
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    EXPECT_TRUE(state->sessionAudioTimeline().systemAudioStartedAt);
    EXPECT_TRUE(state->sessionAudioTimeline().pausedSpans.empty());
}

TEST_F(SessionTest, LiveLabellingFollowsTheSettingAndStopEndsTheDiarizer) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    EXPECT_EQ(state->diarizationStatus(), DiarizationStatus::off());
    state->stopCapture({});
    ASSERT_TRUE(waitUntil([&] { return diarization->stops() == 1; }));
    EXPECT_EQ(diarization->starts(), 0);

    settings->setSpeakerDiarizationEnabled(true);
    state->startCapture();
    EXPECT_EQ(state->diarizationStatus(), DiarizationStatus::loading());
    ASSERT_TRUE(waitUntil([&] { return state->diarizationStatus() == DiarizationStatus::ready(); }));
    EXPECT_EQ(diarization->starts(), 1);
    // The do-nothing service keeps no models, so the status after stop is off.
    state->stopCapture({});
    EXPECT_EQ(state->diarizationStatus(), DiarizationStatus::off());
}

// Audio the disk refused until the end is missing from the recording: the user is told how much,
// not that the recording was saved.
TEST_F(SessionTest, ARecordingThatLostAudioToAFullDiskSaysHowMuch) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcriptPath = *state->transcriptWriter().filePath();
    const auto systemTrack = recordingsFolder / sessionIdentifier(transcriptPath) / "system.caf";
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    // Runs behind the queued writes: the first chunk is on disk.
    EXPECT_TRUE(state->recordingStorage().recoverUnfinishedSessions().empty());

    // No file may grow past its size now: the track is refused as a full disk would refuse it,
    // while the transcript, the converted tracks and the meta, all smaller, still fit.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previousHandler);
    });
    rlimit limited = before;
    limited.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(systemTrack));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    deliver(2, AudioSource::system, PinnedEnvironment::at(14, 0, 10)); // five seconds
    ASSERT_TRUE(waitForLines(2));
    state->stopCapture({});

    // The writing ended with the session, and the failure with it: what was lost stays said.
    const QString expected =
        QStringLiteral("ディスクに書き込めなかったため、録音のうち 5.0 秒分が保存されていません");
    EXPECT_TRUE(waitUntil([&] { return state->statusMessage() == expected; }, 60s))
        << state->statusMessage().toStdString();
    EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), expected) << "both are failures";
}

// Lines the disk refuses are a failure while they wait; their saving afterwards is news, not one.
TEST_F(SessionTest, LinesWaitingForTheDiskAreAFailureAndTheirSavingIsNot) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcriptPath = *state->transcriptWriter().filePath();
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    const auto written = readTranscript(transcriptPath);

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previousHandler);
    });
    rlimit limited = before;
    limited.rlim_cur = static_cast<rlim_t>(written.size());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    deliver(2, AudioSource::system, PinnedEnvironment::at(14, 0, 10));
    ASSERT_TRUE(waitForLines(2));
    ASSERT_TRUE(
        waitUntil([&] { return !state->sessionStatus().get(StatusCondition::transcriptWrite).isEmpty(); }));
    EXPECT_TRUE(state->sessionStatus().text(StatusKind::failure).contains("status.transcriptLinesWaiting"));

    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    deliver(3, AudioSource::system, PinnedEnvironment::at(14, 0, 15));
    ASSERT_TRUE(
        waitUntil([&] { return !state->sessionStatus().get(StatusCondition::transcriptSaved).isEmpty(); }));
    EXPECT_EQ(state->sessionStatus().get(StatusCondition::transcriptWrite), QString());
    EXPECT_FALSE(state->sessionStatus().text(StatusKind::failure).contains("status.transcript"));
    EXPECT_TRUE(state->sessionStatus().text(StatusKind::information).contains("status.transcriptLinesSaved"));
}

// The disk takes writes again mid-meeting: the held audio goes out, the recording is whole, and
// the status line no longer says that it cannot be written.
TEST_F(SessionTest, ARecordingWriteFailureClearsOnceTheDiskTakesTheAudio) {
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcriptPath = *state->transcriptWriter().filePath();
    const auto systemTrack = recordingsFolder / sessionIdentifier(transcriptPath) / "system.caf";
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    EXPECT_TRUE(state->recordingStorage().recoverUnfinishedSessions().empty());

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previousHandler);
    });
    rlimit limited = before;
    limited.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(systemTrack));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    deliver(2, AudioSource::system, PinnedEnvironment::at(14, 0, 10));
    ASSERT_TRUE(waitForLines(2));
    const QString failing = QStringLiteral("録音ファイルに書き込めません。書き込めるまで音声を保持します"
                                           "（数分を超えると古い分から失われます）");
    ASSERT_TRUE(waitUntil([&] { return state->statusMessage() == failing; }, 60s))
        << state->statusMessage().toStdString();

    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    deliver(3, AudioSource::system, PinnedEnvironment::at(14, 0, 15));
    ASSERT_TRUE(waitForLines(3));
    EXPECT_TRUE(waitUntil([&] { return state->statusMessage().isEmpty(); }, 60s))
        << state->statusMessage().toStdString();
    platform::system::LogCapture capture;
    state->stopCapture({});
    // Logged once the finish has told the window what it lost, if anything.
    const std::string saved =
        "[AppState] 録音保存完了: " + (recordingsFolder / sessionIdentifier(transcriptPath)).string();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto messages = capture.messages();
            return std::find(messages.begin(), messages.end(), saved) != messages.end();
        },
        60s));
    QCoreApplication::processEvents();
    EXPECT_EQ(state->statusMessage(), "停止しました") << "the recording lost nothing";
}

TEST_F(SessionTest, AFinishedRecordingLogsWhyItIsNotRediarized) {
    const struct {
        const char* name;
        AudioSource source;
        bool rediarizationEnabled;
        const char* reason;
    } cases[] = {
        {"no system audio", AudioSource::mic, true,
         "[AppState] rediarize skipped: audioExists=false startedAt=true sessionId=true mdPath=true"},
        {"setting off", AudioSource::system, false, "[AppState] offline rediarize skipped (setting OFF)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings->setOfflineRediarizationEnabled(c.rediarizationEnabled);
        platform::system::LogCapture capture;
        const auto logged = [&](const std::string& line) {
            const auto messages = capture.messages();
            return std::find(messages.begin(), messages.end(), line) != messages.end();
        };
        startSession();
        const auto transcriptPath = *state->transcriptWriter().filePath();
        deliver(1, c.source, PinnedEnvironment::at(14, 0, 5));
        ASSERT_TRUE(waitForLines(1));
        state->stopCapture({});
        const auto folder = recordingsFolder / sessionIdentifier(transcriptPath);
        ASSERT_TRUE(waitUntil([&] { return logged(c.reason); }, 60s));
        EXPECT_TRUE(logged("[AppState] 録音保存完了: " + folder.string()));
        EXPECT_TRUE(state->rediarizingSessionIds().empty());
    }
}

TEST_F(SessionTest, AFinishedRecordingIsRediarizedOnlyWhenTheSettingIsOn) {
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "on" : "off");
        auto made = services();
        made.makeOfflineDiarizationService = [] { return std::make_unique<TwoSpeakerOfflineService>(); };
        state.reset();
        ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));
        engine->setText(1, "一つ目");
        engine->setText(2, "二つ目");
        settings->setOfflineRediarizationEnabled(enabled);
        events.clear();
        std::vector<std::set<std::string>> idSets;
        QObject::connect(state.get(), &AppState::rediarizingSessionIdsChanged,
                         [&] { idSets.push_back(state->rediarizingSessionIds()); });

        std::filesystem::path transcriptPath;
        ASSERT_NO_FATAL_FAILURE(recordTwoSystemLinesAndStop(transcriptPath));
        const auto folder = recordingsFolder / sessionIdentifier(transcriptPath);
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }, 60s));
        if (!enabled) {
            waitForBackgroundWork();
            EXPECT_TRUE(idSets.empty());
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return idSets.size() == 2; }));
        const std::string id = sessionIdentifier(transcriptPath);
        EXPECT_EQ(idSets, (std::vector<std::set<std::string>>{{id}, {}}));
        EXPECT_NE(std::find(events.begin(), events.end(), AppEvent::historyInvalidated()), events.end());
        const std::string text = readTranscript(transcriptPath);
        const std::string others = displayName(AudioSource::system);
        EXPECT_NE(text.find("(" + others + " A) 一つ目"), std::string::npos) << text;
        EXPECT_NE(text.find("(" + others + " B) 二つ目"), std::string::npos) << text;
    }
}

// A finished meeting keeps the relabelling's rule with speaker labels on: one speaker found in
// its recording changes no line, not even those the live labels left without a speaker. Only
// lines transcribed from a recording later get that speaker.
TEST_F(SessionTest, AFinishedMeetingOfOneSpeakerKeepsItsLabels) {
    auto made = services();
    made.makeOfflineDiarizationService = [] { return std::make_unique<OneSpeakerOfflineService>(); };
    state.reset();
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));
    engine->setText(1, "一つ目");
    engine->setText(2, "二つ目");
    settings->setSpeakerDiarizationEnabled(true);
    settings->setOfflineRediarizationEnabled(true);
    platform::system::LogCapture log;
    const auto logged = [&](const std::string& line) {
        const auto messages = log.messages();
        return std::find(messages.begin(), messages.end(), line) != messages.end();
    };
    std::filesystem::path transcriptPath;
    ASSERT_NO_FATAL_FAILURE(recordTwoSystemLinesAndStop(transcriptPath));
    ASSERT_TRUE(waitUntil(
        [&] { return logged("[AppState] offline rediarize done: " + sessionIdentifier(transcriptPath)); },
        60s));
    EXPECT_TRUE(logged("[AppState] offline rediarize: no lines updated"));
    const std::string others = displayName(AudioSource::system);
    const std::string text = readTranscript(transcriptPath);
    EXPECT_NE(text.find("(" + others + ") 一つ目"), std::string::npos) << text;
    EXPECT_NE(text.find("(" + others + ") 二つ目"), std::string::npos) << text;
}

// A session a kill cut short gets the offline relabelling at the next start, as a finished one
// does: the lines it left unlabelled live are labelled from its recovered recording.
TEST_F(SessionTest, ARecoveredRecordingIsRediarized) {
    ASSERT_NO_FATAL_FAILURE(makeStateWithTwoSpeakerRelabelling());
    // What the killed program left: its transcript, and a recording without meta.
    const std::string others = displayName(AudioSource::system);
    const auto transcriptPath = leaveUnconvertedSession(4, 12);
    ASSERT_FALSE(std::filesystem::exists(recordingsFolder / "20250301_1400" / "meta.json"));
    // And a copy that a rewrite cut by the kill left beside the transcript.
    const auto leftOver = outputFolder / ".20250301_1400_transcript.md.tmp-0123456789abcdef";
    platform::system::writeFileAtomically(leftOver, "copy");

    state->recoverUnfinishedRecordings();
    ASSERT_TRUE(waitUntil(
        [&] { return readTranscript(transcriptPath).find("(" + others + " B) 二つ目") != std::string::npos; },
        60s))
        << readTranscript(transcriptPath);
    EXPECT_NE(readTranscript(transcriptPath).find("(" + others + " A) 一つ目"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(leftOver));
    ASSERT_TRUE(waitUntil([&] { return state->rediarizingSessionIds().empty(); }));
}

// A recovered session is relabelled on its own clock, whether its relabelling record (a finish a
// quit left to the next start) or its start record (a kill after a pause) holds its pauses: the
// recording holds no paused time, so a line after a pause is labelled from the audio before it.
TEST_F(SessionTest, ARecoveredRecordingIsRelabelledOnTheClockItsRecordsHold) {
    for (const bool inTheStartRecord : {false, true}) {
        SCOPED_TRACE(inTheStartRecord ? "the start record's pauses" : "the relabelling record's clock");
        ASSERT_NO_FATAL_FAILURE(makeStateWithTwoSpeakerRelabelling());
        const auto startedAt = PinnedEnvironment::at(14, 0, 0);
        const std::string others = displayName(AudioSource::system);
        // Paused from 14:00:03 to 14:00:10: the five seconds before the line at 14:00:13 hold the
        // recording's third to sixth (the rest was paused), which the diarizer gives the first
        // speaker; without the pause they would be its eighth to thirteenth, the second speaker's.
        const auto transcriptPath =
            leaveUnconvertedSession(3, 13,
                                    inTheStartRecord ? std::vector<RecordingPause>{{.start = 3, .end = 10}}
                                                     : std::vector<RecordingPause>{});
        if (!inTheStartRecord) {
            writePendingRelabel(
                recordingsFolder / "20250301_1400",
                {.audioTimeline = {.systemAudioStartedAt = startedAt,
                                   .pausedSpans = {{.pausedAt = PinnedEnvironment::at(14, 0, 3),
                                                    .resumedAt = PinnedEnvironment::at(14, 0, 10)}}}});
        }

        state->recoverUnfinishedRecordings();
        ASSERT_TRUE(waitUntil(
            [&] {
                return state->rediarizingSessionIds().empty() &&
                       !std::filesystem::exists(recordingsFolder / "20250301_1400" / "relabel.json") &&
                       readTranscript(transcriptPath).find("(" + others + ")") == std::string::npos;
            },
            60s))
            << readTranscript(transcriptPath);
        const std::string text = readTranscript(transcriptPath);
        EXPECT_NE(text.find("(" + others + " A) 一つ目"), std::string::npos) << text;
        EXPECT_NE(text.find("(" + others + " A) 二つ目"), std::string::npos) << text;
        state.reset();
        waitForBackgroundWork();
        std::filesystem::remove_all(recordingsFolder);
        std::filesystem::remove_all(outputFolder);
    }
}

// The program may end between a recording's conversion and the start of its relabelling, which
// the main thread's event loop hands on: that relabelling is made at the next start.
TEST_F(SessionTest, ARelabellingTheProgramEndedBeforeItStartedIsMadeAtTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(makeStateWithTwoSpeakerRelabelling());
    engine->setText(1, "一つ目");
    engine->setText(2, "二つ目");
    std::filesystem::path transcriptPath;
    ASSERT_NO_FATAL_FAILURE(recordTwoSystemLinesAndStop(transcriptPath));
    // The conversion ends, and the program with it: no event of the main thread runs from here.
    EXPECT_TRUE(state->recordingStorage().recoverUnfinishedSessions().empty());
    const auto record = recordingsFolder / sessionIdentifier(transcriptPath) / "relabel.json";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(std::filesystem::exists(record));
    state.reset();
    waitForBackgroundWork();

    ASSERT_NO_FATAL_FAILURE(makeStateWithTwoSpeakerRelabelling());
    state->recoverUnfinishedRecordings();
    const std::string others = displayName(AudioSource::system);
    ASSERT_TRUE(waitUntil(
        [&] { return readTranscript(transcriptPath).find("(" + others + " B) 二つ目") != std::string::npos; },
        60s))
        << readTranscript(transcriptPath);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(record); }));
}

// A relabelling whose labels the transcript could not take (here a user's editor saved the file
// during each of its attempts, until it gave up) is made again at the next start. Its record is in
// the recording folder from the relabelling's start, so a kill in the middle leaves it too.
TEST_F(SessionTest, ARelabellingThatDidNotEndIsMadeAgainAtTheNextStart) {
    const std::string others = displayName(AudioSource::system);
    const auto withTwoSpeakers = [this] {
        auto made = services();
        made.makeOfflineDiarizationService = [] { return std::make_unique<TwoSpeakerOfflineService>(); };
        return made;
    };
    auto editing = withTwoSpeakers();
    std::atomic<bool> recordWhileRelabelling = false;
    editing.rewriteTranscript =
        [this, &recordWhileRelabelling](const std::filesystem::path& path,
                                        const std::function<bool(TranscriptDocument&)>& change) {
            recordWhileRelabelling =
                std::filesystem::exists(recordingsFolder / sessionIdentifier(path) / "relabel.json");
            return queues.rewriteWithHeldLines(path, [&](TranscriptDocument& document) {
                platform::system::appendToFile(path, "\n"); // the editor's save
                return change(document);
            });
        };
    state.reset();
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(editing)));
    engine->setText(1, "一つ目");
    engine->setText(2, "二つ目");
    settings->setOfflineRediarizationEnabled(true);
    platform::system::LogCapture log;
    std::filesystem::path transcriptPath;
    ASSERT_NO_FATAL_FAILURE(recordTwoSystemLinesAndStop(transcriptPath));
    const std::string id = sessionIdentifier(transcriptPath);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto messages = log.messages();
            return std::find(messages.begin(), messages.end(),
                             "[AppState] offline rediarize not written, again at the next start: " + id) !=
                   messages.end();
        },
        60s));
    EXPECT_TRUE(recordWhileRelabelling);
    EXPECT_NE(readTranscript(transcriptPath).find("(" + others + ") 二つ目"), std::string::npos);
    const auto record = recordingsFolder / id / "relabel.json";
    EXPECT_TRUE(std::filesystem::exists(record));

    state.reset();
    waitForBackgroundWork();
    ASSERT_NO_FATAL_FAILURE(makeStateWithTwoSpeakerRelabelling());
    state->recoverUnfinishedRecordings();
    ASSERT_TRUE(waitUntil(
        [&] { return readTranscript(transcriptPath).find("(" + others + " B) 二つ目") != std::string::npos; },
        60s))
        << readTranscript(transcriptPath);
    EXPECT_NE(readTranscript(transcriptPath).find("(" + others + " A) 一つ目"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(record); }));
}

} // namespace
} // namespace sorabeni
