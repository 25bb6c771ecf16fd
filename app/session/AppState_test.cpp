/*
 * Checks an AppState built on fake services and on settings kept in temporary folders. The
 * fixtures hand it factories that leave raw pointers to the fakes they make, so a test drives the
 * state through its public calls and then reads the effect from its lines, its signals or those
 * fakes. Rename requests for the transcript file arrive on another thread, so they are collected
 * under a mutex; a test must wait for the background work before it judges them.
 */
#include "app/session/AppState.hpp"

#include "app/session/testing/FakeSessionServices.hpp"
#include "app/testing/QtTesting.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QThreadPool>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using platform::system::UserDefaults;
using platform::system::Uuid;
using sorabeni::testing::ScopedEnvironmentVariable;
using sorabeni::testing::waitUntil;

const auto t0 =
    std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 4 / 1)) + 14h;

// Settings over a temporary store, so no test touches the user's files.
class SettingsFixture {
protected:
    // Members are built in this order and destroyed in reverse: the folders must exist before the
    // variable names one, and the variable must be set before the UserDefaults below are made.
    // Moving the settings above it would let them open the user's own store.
    QTemporaryDir configFolder;
    QTemporaryDir homeFolder;
    QTemporaryDir recordingsFolder;
    ScopedEnvironmentVariable config{"XDG_CONFIG_HOME", configFolder.path().toStdString()};
    TranscriberSettings settings{UserDefaults(UserDefaults::kStandardDomain),
                                 AssistantSkillLocation::inHome(homeFolder.path().toStdString())};
    TranscriptFileQueues queues;
    EventBus eventBus;
    // Uses the same defaults domain as the settings and the dictionary, so all three depend on the
    // override above.
    AuthManager authManager{UserDefaults(UserDefaults::kStandardDomain), BackendConfig{}, AuthManagerHooks{}};
    UserDictionary userDictionary{UserDefaults(UserDefaults::kStandardDomain)};
    Analytics analytics{BackendConfig{}, [] { return std::optional<std::string>(); }, [](auto) {}};

    AppStateEnvironment environment() {
        return {.settings = settings,
                .eventBus = eventBus,
                .authManager = authManager,
                .userDictionary = userDictionary,
                .analytics = analytics};
    }
};

// The factories capture this fixture, so an AppState made from them must not outlive it. A local
// state or a member of a derived class meets that, since both go before these members do.
class AppStateTest : public ::testing::Test, protected SettingsFixture {
protected:
    // Starts from the plain fakes and replaces three entries: two factories that also note what
    // they made, and the rewrite, which records its request instead of touching a file.
    AppStateServices services() {
        auto made = fakeAppStateServices(settings, queues, recordingsFolder.path().toStdString());
        made.makeTranscriptWriter = [this] {
            auto writer = std::make_unique<FakeTranscriptWriter>(settings, queues);
            // Taken before ownership passes to the caller; the pointer is good only while that
            // owner keeps the writer.
            writer_ = writer.get();
            return writer;
        };
        made.makeSpeakerDiarizationService = [this] {
            auto service = std::make_unique<FakeSpeakerDiarizationService>();
            diarization_ = service.get();
            return service;
        };
        made.rewriteTranscriptAfterRename = [this](const TranscriptRenameRewrite& request) {
            std::scoped_lock lock(rewritesMutex_);
            rewrites_.push_back(request);
        };
        return made;
    }

    // Returns a copy made under the lock, so a test can compare it while a background rewrite adds
    // another.
    std::vector<TranscriptRenameRewrite> rewrites() {
        std::scoped_lock lock(rewritesMutex_);
        return rewrites_;
    }

    // Null until the factory runs, then the writer made last; not owned.
    FakeTranscriptWriter* writer_ = nullptr;
    FakeSpeakerDiarizationService* diarization_ = nullptr;
    std::mutex rewritesMutex_;
    std::vector<TranscriptRenameRewrite> rewrites_; // guarded by rewritesMutex_
};

TEST_F(AppStateTest, StartsWithTheInitialValuesAndMakesLazyServicesOnFirstUse) {
    std::vector<std::string> made;
    auto recorded = services();
    // Wraps a factory so that each call first logs its name. The old factory is copied into the
    // wrapper before the field is overwritten, so the wrapper calls the old one and not itself.
    const auto record = [&made](auto name, auto make) {
        return [&made, name, make] {
            made.push_back(name);
            return make();
        };
    };
    recorded.makeAudioCapturer = record("capture", recorded.makeAudioCapturer);
    recorded.makeTranscriptionEngine = record("engine", recorded.makeTranscriptionEngine);
    recorded.makeCloudEngine = record("cloud", recorded.makeCloudEngine);
    recorded.makeTextCorrector = record("corrector", recorded.makeTextCorrector);
    recorded.makeTranscriptWriter = record("writer", recorded.makeTranscriptWriter);
    recorded.makeRecordingStorage = record("storage", recorded.makeRecordingStorage);
    recorded.makeSummaryService = record("summary", recorded.makeSummaryService);
    recorded.makeSpeakerDiarizationService = record("diarization", recorded.makeSpeakerDiarizationService);
    recorded.makeOfflineDiarizationService = record("offline", recorded.makeOfflineDiarizationService);

    AppState state(recorded, environment());
    EXPECT_FALSE(state.isCapturing());
    EXPECT_FALSE(state.isPaused());
    EXPECT_FALSE(state.isModelLoaded());
    EXPECT_FALSE(state.isLoadingModel());
    EXPECT_EQ(state.modelLoadProgress(), 0.0);
    EXPECT_EQ(state.modelLoadStage(), "");
    EXPECT_FALSE(state.modelLoadFailed());
    EXPECT_EQ(state.modelLoadFailureMessage(), "");
    EXPECT_TRUE(state.transcriptLines().empty());
    EXPECT_EQ(state.selectedLanguage(), Language::japanese);
    EXPECT_EQ(state.diarizationStatus(), DiarizationStatus::off());
    EXPECT_TRUE(state.rediarizingSessionIds().empty());
    EXPECT_EQ(state.statusMessage(), "");
    EXPECT_FALSE(state.recordingSessionActive());
    // Seven services exist by now, in this order; "capture" and "engine" are absent because
    // nothing has asked for them yet.
    EXPECT_EQ(made, (std::vector<std::string>{"cloud", "corrector", "writer", "storage", "summary",
                                              "diarization", "offline"}));

    AudioCaptureManager& capturer = state.audioCapturer();
    TranscriptionEngine& engine = state.transcriptionEngine();
    // A second request must give the same object, compared by address. With the seven names above,
    // one entry each for capture and engine makes 9; a service made twice would give more.
    EXPECT_EQ(&state.audioCapturer(), &capturer);
    EXPECT_EQ(&state.transcriptionEngine(), &engine);
    EXPECT_EQ(made.size(), 9u);
}

// Five calls give three signals: one for the first status message, one for failure "a" and one for
// failure "b". The repeats are silent, and failures with different messages count as different
// values.
TEST_F(AppStateTest, ObservableFieldsSignalOnlyChanges) {
    AppState state(services(), environment());
    int changes = 0;
    QObject::connect(&state, &AppState::statusMessageChanged, [&] { ++changes; });
    QObject::connect(&state, &AppState::diarizationStatusChanged, [&] { ++changes; });
    state.setStatusMessage("status.loadingModel");
    state.setStatusMessage("status.loadingModel");
    state.setDiarizationStatus(DiarizationStatus::failed("a"));
    state.setDiarizationStatus(DiarizationStatus::failed("a"));
    state.setDiarizationStatus(DiarizationStatus::failed("b"));
    EXPECT_EQ(changes, 3);
}

// Three lines shown as A, B, A, then a microphone line.
class RenameTest : public AppStateTest {
protected:
    // Also called by hand to start over. The new state is complete before the old one is
    // destroyed, and its factories have by then pointed writer_ and diarization_ at the new fakes.
    void SetUp() override {
        state = std::make_unique<AppState>(services(), environment());
        state->setTranscriptLines({
            {Uuid::random(), t0, "最初", AudioSource::system, "相手 A"},
            {Uuid::random(), t0 + 4s, "二番目", AudioSource::system, "相手 B"},
            {Uuid::random(), t0 + 8s, "三番目", AudioSource::system, "相手 A"},
            {Uuid::random(), t0 + 12s, "自分", AudioSource::mic, std::nullopt},
        });
        before = state->transcriptLines();
    }

    // The stored labels, not the shown ones: a line without a label stays nullopt, as the
    // microphone line does until it is renamed.
    std::vector<std::optional<std::string>> labels() const {
        std::vector<std::optional<std::string>> result;
        for (const auto& line : state->transcriptLines()) result.push_back(line.speakerLabel);
        return result;
    }

    std::unique_ptr<AppState> state;
    // The lines as first set. Their ids are random, so this copy is how a test names a particular
    // line.
    std::vector<TranscriptLine> before;
};

using Labels = std::vector<std::optional<std::string>>;

TEST_F(RenameTest, RenamesTheLinesOfItsScope) {
    // The microphone line stores no label, so a rename has to address it by the name shown in its
    // place.
    const std::string mic = displayName(AudioSource::mic);
    const struct {
        const char* name;
        std::string currentLabel;
        std::string newName;
        std::optional<int> line; // singleLine with this line's id, else allWithSameLabel
        Labels labels;
        // Only a rename of all lines with a label reaches the diarization service; renaming a
        // single line leaves its speaker names alone.
        std::vector<FakeSpeakerDiarizationService::Rename> mapRenames;
    } cases[] = {
        {"all with the same label",
         "相手 A",
         "司会",
         std::nullopt,
         {"司会", "相手 B", "司会", std::nullopt},
         {{"相手 A", "司会"}}},
        {"single line", "相手 B", "田中", 1, {"相手 A", "田中", "相手 A", std::nullopt}, {}},
        {"name is trimmed", "相手 B", " \u3000田中\n", 1, {"相手 A", "田中", "相手 A", std::nullopt}, {}},
        {"microphone line by its shown label", mic, "佐藤", 3, {"相手 A", "相手 B", "相手 A", "佐藤"}, {}},
        {"label no longer shown", "相手 A", "田中", 1, {"相手 A", "相手 B", "相手 A", std::nullopt}, {}},
        {"no line shows the label",
         "相手 C",
         "田中",
         std::nullopt,
         {"相手 A", "相手 B", "相手 A", std::nullopt},
         {}},
        {"only white space",
         "相手 A",
         " \n\t ",
         std::nullopt,
         {"相手 A", "相手 B", "相手 A", std::nullopt},
         {}},
        {"unchanged name",
         "相手 A",
         " 相手 A ",
         std::nullopt,
         {"相手 A", "相手 B", "相手 A", std::nullopt},
         {}},
        {"closing parenthesis",
         "相手 A",
         "田中)",
         std::nullopt,
         {"相手 A", "相手 B", "相手 A", std::nullopt},
         {}},
        {"inner line break",
         "相手 A",
         "田中\n太郎",
         std::nullopt,
         {"相手 A", "相手 B", "相手 A", std::nullopt},
         {}},
        {"inner line separator",
         "相手 A",
         "田中\u2028太郎",
         std::nullopt,
         {"相手 A", "相手 B", "相手 A", std::nullopt},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case unrenamed lines and a new diarization fake, so no rename carries over.
        // It must come before the scope is built, because the line ids change with it.
        SetUp();
        const auto scope =
            c.line ? RenameScope::singleLine(before[*c.line].id) : RenameScope::allWithSameLabel();
        state->renameSpeaker(c.currentLabel, c.newName, scope);
        EXPECT_EQ(labels(), c.labels);
        EXPECT_EQ(diarization_->renames(), c.mapRenames);
    }
}

// The label does match two lines, so it is the unknown id alone that stops the rename, and without
// a signal.
TEST_F(RenameTest, UnknownLineChangesNothing) {
    int changes = 0;
    QObject::connect(state.get(), &AppState::transcriptLinesChanged, [&] { ++changes; });
    state->renameSpeaker("相手 A", "司会", RenameScope::singleLine(Uuid::random()));
    EXPECT_EQ(state->transcriptLines(), before);
    EXPECT_EQ(changes, 0);
}

TEST_F(RenameTest, RewritesTheOpenTranscriptInTheBackground) {
    writer_->setFilePath("/srv/meetings/20260401_1400_transcript.md");
    state->renameSpeaker("相手 A", "司会", RenameScope::allWithSameLabel());
    // The request comes from another thread, so poll for it; the assertion ends the test here if
    // none arrives.
    ASSERT_TRUE(waitUntil([&] { return !rewrites().empty(); }));
    // Carries the old and new label and the time and text of the two renamed lines, t0 and t0 +
    // 8s; the lines of other speakers are left out.
    const TranscriptRenameRewrite expected{
        "/srv/meetings/20260401_1400_transcript.md", "相手 A", "司会", {{t0, "最初"}, {t0 + 8s, "三番目"}}};
    EXPECT_EQ(rewrites(), std::vector{expected});
}

// Covers both conditions apart: the first rename changes lines but has no file path, the second
// has a path but no line labelled "相手 Z".
TEST_F(RenameTest, WithoutAnOpenFileOrAChangeNothingIsRewritten) {
    state->renameSpeaker("相手 A", "司会", RenameScope::allWithSameLabel());
    writer_->setFilePath("/srv/meetings/20260401_1400_transcript.md");
    state->renameSpeaker("相手 Z", "司会", RenameScope::allWithSameLabel());
    // Once the pool is idle, anything the renames started has run.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(rewrites().empty());
}

} // namespace
} // namespace sorabeni
