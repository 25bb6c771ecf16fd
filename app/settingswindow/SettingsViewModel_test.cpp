/*
 * Drives the settings view models without any QML: a test changes something through a section or
 * straight in the stores, then checks that the other side follows. Set-up opens a window over the
 * fixture's state, settings, dictionary and account manager, with a device list the test fills and
 * a clock fixed at one instant. Opening again replaces the window while the stores stay, which
 * separates what belongs to one presentation from what is kept. Work that ends later, such as a
 * model load, is awaited before its result is checked.
 */
#include "app/settingswindow/SettingsViewModel.hpp"

#include "app/settingswindow/testing/SettingsWindowFixture.hpp"
#include "platform/audio/InputDevices.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/system/Dates.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

using testing::waitUntil;

// 23:00 on 1 April 2026 in the pinned time zone.
std::chrono::system_clock::time_point aprilFirstAt2300() {
    // An hour of 23 also tells a 24-hour pattern from a 12-hour one: HH must print 23, where a
    // 12-hour clock would print 11.
    return *platform::system::Calendar::current().date(
        {.year = 2026, .month = 4, .day = 1, .hour = 23, .minute = 0, .second = 0});
}

// Holds one window at a time. The device list and the dismissal count belong to the test, so they
// carry over when openWindow() runs again.
class SettingsViewModelTest : public testing::SettingsWindowFixture {
protected:
    // The fixture comes first, because the window's environment holds references to the objects it
    // sets up.
    void SetUp() override {
        SettingsWindowFixture::SetUp();
        openWindow();
    }

    void TearDown() override {
        // Taken down from the outside in: the testers watch lists inside the window, and the
        // window's sections work on the fixture's objects, so each goes before what it depends on.
        modelCheck.clear();
        window.reset();
        SessionFixture::TearDown();
    }

    // A new presentation of the window, as the main window makes one each time.
    void openWindow() {
        // The same order as in TearDown, and the old window is gone before the new one is built,
        // so two never follow the same stores at once.
        modelCheck.clear();
        window.reset();
        SettingsWindowEnvironment made = windowEnvironment();
        // Reads the member at each call instead of copying it now, so a test can fill the list
        // after the window is made and call appeared() again to have it read.
        made.listInputDevices = [this] { return devices; };
        made.now = aprilFirstAt2300;
        window = std::make_unique<SettingsViewModel>(std::move(made));
        // Every list the window shows keeps Qt's model rules through every test's changes.
        modelCheck = testing::checkItemModels(
            {window->language()->choices(), window->microphone()->micDevices(),
             window->recognition()->models(), window->fileNameFormat()->choices(),
             window->editor()->choices(), window->dictionary()->dictionaryEntries()});
        // The window is the sender, so this connection ends with it. The count is not reset on
        // reopening: a test that opens twice sees the sum.
        QObject::connect(window.get(), &SettingsViewModel::dismissRequested, [this] { ++dismissals; });
        window->appeared();
    }

    // Finds a row by its stored value, not its caption, so tests need not know the order of the
    // rows: "com.microsoft.VSCode" is found although the picker shows "VS Code".
    int row(const SettingsChoiceModel& choices, const char* value) {
        return choices.indexOf(QString::fromUtf8(value));
    }

    std::vector<MicDevice> devices;
    int dismissals = 0;
    std::unique_ptr<SettingsViewModel> window;
    // Declared after the window, so the testers are also destroyed before it.
    std::vector<std::unique_ptr<QAbstractItemModelTester>> modelCheck;
};

TEST_F(SettingsViewModelTest, OnlyAnotherModelOffersTheReloadAndTheMarkLastsUntilTheWindowCloses) {
    // Stored before the window is made again, so the new window starts with large-v3 as its
    // current model and choosing that row is no change.
    settings->setWhisperModel(WhisperModel::largeV3);
    openWindow();
    const int large = row(*window->recognition()->models(), "openai_whisper-large-v3");
    const int small = row(*window->recognition()->models(), "openai_whisper-small");
    EXPECT_EQ(window->recognition()->modelIndex(), large);

    window->recognition()->chooseModel(large);
    EXPECT_FALSE(window->recognition()->modelChanged()) << "the model already set";
    window->recognition()->chooseModel(small);
    EXPECT_TRUE(window->recognition()->modelChanged());
    window->recognition()->chooseModel(large);
    EXPECT_TRUE(window->recognition()->modelChanged()) << "back to the first keeps the reload";
    // Leaves small in the store with no reload, so the next window must show it as the current
    // model and yet carry no mark.
    window->recognition()->chooseModel(small);
    EXPECT_EQ(settings->whisperModel(), WhisperModel::small);

    openWindow();
    EXPECT_FALSE(window->recognition()->modelChanged()) << "a new window forgets the unreloaded choice";
    EXPECT_EQ(window->recognition()->modelIndex(), small);
}

TEST_F(SettingsViewModelTest, ReloadLoadsTheChosenModelAndClosesTheWindow) {
    window->recognition()->chooseModel(row(*window->recognition()->models(), "openai_whisper-medium"));
    window->recognition()->reloadModel();
    EXPECT_FALSE(window->recognition()->modelChanged());
    // The recognition section signals the reload and the window model passes it on as a dismissal.
    // Both happen inside the call, so the checks before the wait see the window dismissed while
    // the load still runs.
    EXPECT_EQ(dismissals, 1);
    EXPECT_FALSE(state->isModelLoaded());
    EXPECT_TRUE(state->isLoadingModel());
    ASSERT_TRUE(waitUntil([&] { return state->isModelLoaded(); }));
    // A single entry shows that choosing a model starts no load by itself; only the reload does.
    EXPECT_EQ(engine->loads(), (std::vector<std::string>{"openai_whisper-medium"}));
}

// Another model chosen with no network: the working one stays, so a meeting can still start; the
// status line says why the choice is not in use, and the choice is not kept for the next start.
TEST_F(SettingsViewModelTest, AReloadKeepsTheLoadedModelUntilTheNewOneHasLoaded) {
    SettingsRecognitionModel& recognition = *window->recognition();
    // Loads small, the model set at the start, so that there is a working one to fall back on.
    state->loadModel();
    ASSERT_TRUE(waitUntil([&] { return state->isModelLoaded() && !state->isLoadingModel(); }));
    recognition.chooseModel(row(*recognition.models(), "openai_whisper-medium"));
    // The failure and the hold are both arranged before the reload. The hold keeps the load
    // unfinished, so the state in between can be checked; releasing it lets the failure through.
    engine->failNextLoad(std::make_exception_ptr(std::runtime_error("no network")));
    engine->holdLoads();
    recognition.reloadModel();
    EXPECT_EQ(dismissals, 1);
    EXPECT_TRUE(state->isModelLoaded()) << "the working model was given up before the new one loaded";
    engine->releaseLoads();
    // Waits for the loading to end, not for a loaded model: one has been loaded all along, so that
    // wait would return at once.
    ASSERT_TRUE(waitUntil([&] { return !state->isLoadingModel(); }));
    EXPECT_TRUE(state->isModelLoaded());
    EXPECT_FALSE(state->modelLoadFailed());
    // The text joins the error's own words to a notice naming the model that stays in use.
    EXPECT_EQ(state->sessionStatus().text(StatusKind::failure),
              "no network 読み込み済みのモデル「Small (高速)」で文字起こしを続けます。");
    EXPECT_EQ(settings->whisperModel(), WhisperModel::small);
    EXPECT_EQ(recognition.modelIndex(), row(*recognition.models(), "openai_whisper-small"));
    EXPECT_FALSE(recognition.modelChanged()) << "the model in use named again is no new choice";
}

TEST_F(SettingsViewModelTest, AReloadDuringARunningLoadRunsAfterIt) {
    static_cast<void>(state->transcriptionEngine());
    // Held before the load begins, so it is certain to be still running when the reload is asked
    // for.
    engine->holdLoads();
    state->loadModel();
    window->recognition()->chooseModel(row(*window->recognition()->models(), "openai_whisper-medium"));
    window->recognition()->reloadModel();
    EXPECT_EQ(dismissals, 1) << "the window closes while the load runs";
    engine->releaseLoads();
    // The count is needed beside the loading flag: the flag alone could be seen as finished
    // between the first load and the second.
    ASSERT_TRUE(waitUntil([&] { return engine->loads().size() == 2 && !state->isLoadingModel(); }));
    EXPECT_EQ(engine->loads(), (std::vector<std::string>{"openai_whisper-small", "openai_whisper-medium"}));
    EXPECT_TRUE(state->isModelLoaded());
    EXPECT_EQ(state->loadedModelFolder(), "openai_whisper-medium");
}

TEST_F(SettingsViewModelTest, TheOutputDescriptionNamesTheFileOfASessionStartingNow) {
    const struct {
        const char* preset;
        const char* fileName;
    } cases[] = {
        {"yyyyMMdd_HHmm", "20260401_2300_transcript.md"},
        {"yyyy-MM-dd_HH-mm", "2026-04-01_23-00_transcript.md"},
        {"yyyyMMdd", "20260401_transcript.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset);
        const int preset = row(*window->fileNameFormat()->choices(), c.preset);
        // The two sections meet only in the settings: this one stores the pattern, and the output
        // section makes its example from the stored pattern and the fixed clock.
        window->fileNameFormat()->choose(preset);
        EXPECT_EQ(settings->fileNameFormat().toStdString(), c.preset);
        EXPECT_EQ(window->fileNameFormat()->currentIndex(), preset);
        EXPECT_EQ(window->output()->outputDescription().toStdString(),
                  std::string("文字起こしは Markdown で保存されます（例: ") + c.fileName + "）");
    }

    // A pattern of its own is kept and used; no pill is selected.
    settings->setFileNameFormat("HHmm");
    // An index of -1 stands for a stored value that none of the offered choices has.
    EXPECT_EQ(window->fileNameFormat()->currentIndex(), -1);
    EXPECT_EQ(window->output()->outputDescription().toStdString(),
              "文字起こしは Markdown で保存されます（例: 2300_transcript.md）");
}

// A window left open past the minute names the file a session starting then would get.
TEST_F(SettingsViewModelTest, TheOutputDescriptionFollowsTheClockWhileShown) {
    // Shared between the test and the window's clock function by pointer. The window is a fixture
    // member and lives on into TearDown, when a local variable captured by reference would be
    // gone.
    auto now = std::make_shared<std::chrono::system_clock::time_point>(aprilFirstAt2300());
    SettingsWindowEnvironment made = windowEnvironment();
    made.now = [now] { return *now; };
    window = std::make_unique<SettingsViewModel>(std::move(made));
    window->appeared();
    EXPECT_EQ(window->output()->outputDescription().toStdString(),
              "文字起こしは Markdown で保存されます（例: 20260401_2300_transcript.md）");
    *now += std::chrono::minutes(1);
    // Nothing calls the window after the time moves on: the clock that appeared() started has to
    // notice that 2300 has become 2301.
    EXPECT_TRUE(waitUntil([&] {
        return window->output()->outputDescription().toStdString() ==
               "文字起こしは Markdown で保存されます（例: 20260401_2301_transcript.md）";
    }));
}

TEST_F(SettingsViewModelTest, TheDeviceListIsReadWhenShownAndAChoiceIsStored) {
    settings->setSelectedMicDeviceUID("unplugged");
    // Set-up has already shown the window with an empty list, so these two are not seen until
    // appeared() runs again.
    devices = {{.id = 7, .uid = "mic", .name = "TestMic"}, {.id = 9, .uid = "headset", .name = "Headset"}};
    EXPECT_EQ(window->microphone()->micDevices()->count(), 1)
        << "read when the window was shown, before the devices came";
    window->appeared();
    const auto& choices = window->microphone()->micDevices()->choices();
    // The system default comes first and the two devices follow in the order listed, which makes
    // three rows.
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0].value, "");
    EXPECT_EQ(choices[0].caption, qtTrId("settings.mic.systemDefault"));
    EXPECT_EQ(choices[1].value, "mic");
    EXPECT_EQ(choices[1].caption, "TestMic");
    EXPECT_EQ(choices[2].value, "headset");
    EXPECT_EQ(window->microphone()->micDeviceIndex(), -1) << "an unknown device matches no item";
    EXPECT_EQ(settings->selectedMicDeviceUID(), "unplugged") << "and is kept";

    // Rows are one ahead of the device list because of the system default: row 2 is the headset,
    // at index 1 of devices.
    window->microphone()->chooseMicDevice(2);
    EXPECT_EQ(settings->selectedMicDeviceUID(), "headset");
    EXPECT_EQ(window->microphone()->micDeviceIndex(), 2);
    window->microphone()->chooseMicDevice(0);
    EXPECT_EQ(settings->selectedMicDeviceUID(), "");
    EXPECT_EQ(window->microphone()->micDeviceIndex(), 0);
}

TEST_F(SettingsViewModelTest, ChoosingAMicrophoneLeavesTheSystemDefaultInputAlone) {
    namespace pa = platform::audio;
    // Gives the sound server two inputs without any hardware: both remap the monitor of one null
    // sink, and mic is made the default. It starts before the window so that reading the devices
    // finds them.
    pa::testing::PulseCaptureTestDaemon daemon(
        "load-module module-null-sink sink_name=micsink\n"
        "load-module module-remap-source master=micsink.monitor source_name=mic\n"
        "load-module module-remap-source master=micsink.monitor source_name=headset\n"
        "set-default-source mic\n");
    // The window as the application makes it: the server's own devices.
    window.reset();
    // Built by hand, since openWindow() would put the test's own list in place of the real one.
    window = std::make_unique<SettingsViewModel>(windowEnvironment());
    window->appeared();
    const int headset = row(*window->microphone()->micDevices(), "headset");
    // Row 0 is the system default and -1 means not found, so a real device must lie above both.
    ASSERT_GT(headset, 0);

    window->microphone()->chooseMicDevice(headset);
    EXPECT_EQ(settings->selectedMicDeviceUID(), "headset");
    // Capture makes the choice the default when it starts; until then the test hears the default.
    EXPECT_EQ(pa::defaultInputDeviceName(), "mic");
}

TEST_F(SettingsViewModelTest, DiarizationSwitchesNeedRecordingAndTheirValuesStay) {
    const struct {
        bool recordAudio;
        bool diarization;
        bool diarizationEnabled;
        bool rediarizationEnabled;
    } cases[] = {
        {false, false, false, false},
        {false, true, false, false},
        {true, false, true, false},
        {true, true, true, true},
    };
    // Set once and checked after every case: a switch that is disabled must not alter the value
    // stored behind it.
    settings->setOfflineRediarizationEnabled(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.recordAudio) + " " + ::testing::PrintToString(c.diarization));
        settings->setRecordAudio(c.recordAudio);
        settings->setSpeakerDiarizationEnabled(c.diarization);
        EXPECT_EQ(window->recording()->diarizationSwitchEnabled(), c.diarizationEnabled);
        // The second switch needs recording and diarization together, the first needs recording
        // alone. With recording on and diarization off, the first can be used and the second
        // cannot.
        EXPECT_EQ(window->recording()->rediarizationSwitchEnabled(), c.rediarizationEnabled);
        EXPECT_TRUE(settings->offlineRediarizationEnabled());
    }
}

TEST_F(SettingsViewModelTest, SwitchingDiarizationOnPreloadsTheLiveDiarizer) {
    settings->setSpeakerDiarizationEnabled(true);
    // Changing the setting is enough: the status already reads loading when the setter returns,
    // with no session started.
    EXPECT_EQ(state->diarizationStatus(), DiarizationStatus::loading());
    // Either outcome of the load will do. It only has to be over, so that a late result cannot
    // change the status under the last check.
    ASSERT_TRUE(waitUntil([&] { return state->diarizationStatus() != DiarizationStatus::loading(); }));
    settings->setSpeakerDiarizationEnabled(false);
    EXPECT_NE(state->diarizationStatus(), DiarizationStatus::off()) << "switching off calls nothing";
}

TEST_F(SettingsViewModelTest, LanguageEditorAndBoostFollowTheirChoices) {
    EXPECT_EQ(window->language()->currentIndex(), row(*window->language()->choices(), "日本語"));
    // The language is kept in the app state, while the editor below is kept in the settings.
    window->language()->choose(row(*window->language()->choices(), "English"));
    EXPECT_EQ(state->selectedLanguage(), Language::english);
    EXPECT_EQ(window->language()->currentIndex(), 1);

    EXPECT_EQ(window->editor()->currentIndex(), 0);
    EXPECT_EQ(window->editor()->choices()->choices()[0].caption, qtTrId("settings.mic.systemDefault"));
    window->editor()->choose(row(*window->editor()->choices(), "com.microsoft.VSCode"));
    EXPECT_EQ(settings->preferredEditor(), "com.microsoft.VSCode");
    EXPECT_EQ(
        window->editor()->choices()->choices()[static_cast<size_t>(window->editor()->currentIndex())].caption,
        "VS Code");
    // An editor that is not offered selects no row and is kept as it stands, like an unknown
    // microphone.
    settings->setPreferredEditor("org.gnome.TextEditor");
    EXPECT_EQ(window->editor()->currentIndex(), -1);
    EXPECT_EQ(settings->preferredEditor(), "org.gnome.TextEditor");

    EXPECT_EQ(window->recognition()->boostHelperText(), qtTrId("settings.recognition.boostOffDescription"));
    settings->setBoostMode(true);
    EXPECT_EQ(window->recognition()->boostHelperText(), qtTrId("settings.recognition.boostOnDescription"));
}

TEST_F(SettingsViewModelTest, DictionaryEntriesAreAddedTrimmedAndRemovedAtOnce) {
    // Refers to a list owned by this window, so the window must not be reopened while it is in
    // use.
    auto& entries = *window->dictionary()->dictionaryEntries();
    const struct {
        const char* word;
        bool addable;
    } words[] = {{"", false}, {"   \t", false}, {"  Kubernetes ", true}};
    // The last case leaves "  Kubernetes " in the field, and the add below takes that word; its
    // spaces must be gone from the stored entry.
    for (const auto& w : words) {
        SCOPED_TRACE(w.word);
        window->dictionary()->setNewWord(w.word);
        EXPECT_EQ(window->dictionary()->canAddDictionaryEntry(), w.addable);
    }
    window->dictionary()->setNewCategory("infra");
    window->dictionary()->addDictionaryEntry();
    EXPECT_EQ(window->dictionary()->newWord(), "");
    EXPECT_EQ(window->dictionary()->newCategory(), "");
    ASSERT_EQ(entries.count(), 1);
    const auto first = entries.index(0);
    EXPECT_EQ(entries.data(first, DictionaryEntryListModel::wordRole), "Kubernetes");
    EXPECT_EQ(entries.data(first, DictionaryEntryListModel::categoryRole), "infra");
    EXPECT_EQ(entries.data(first, DictionaryEntryListModel::hasCategoryRole), true);

    // The same word again is a second row; a blank category is kept as typed and shows a chip.
    window->dictionary()->setNewWord("Kubernetes");
    window->dictionary()->setNewCategory("  ");
    window->dictionary()->addDictionaryEntry();
    // The add before this cleared the category field along with the word, so API is stored without
    // a category and shows no chip.
    window->dictionary()->setNewWord("API");
    window->dictionary()->addDictionaryEntry();
    ASSERT_EQ(entries.count(), 3);
    EXPECT_EQ(entries.data(entries.index(1), DictionaryEntryListModel::wordRole), "Kubernetes");
    EXPECT_EQ(entries.data(entries.index(1), DictionaryEntryListModel::hasCategoryRole), true);
    EXPECT_EQ(entries.data(entries.index(2), DictionaryEntryListModel::hasCategoryRole), false);

    // The index was made before the later adds, which went to the end, so it still means row 0.
    // Two rows now read Kubernetes, so the entry's id has to say which one goes.
    window->dictionary()->removeDictionaryEntry(
        entries.data(first, DictionaryEntryListModel::entryIdRole).toString());
    ASSERT_EQ(entries.count(), 2);
    // A second dictionary reads from the defaults and not from memory. Its first entry having the
    // blank category shows that the first Kubernetes went and the second moved up.
    UserDictionary reloaded(platform::system::UserDefaults(platform::system::UserDefaults::kStandardDomain));
    ASSERT_EQ(reloaded.entries().size(), 2u) << "saved at once";
    EXPECT_EQ(reloaded.entries()[0].category, "  ");

    // Entries added elsewhere show at once.
    userDictionary.add("Sorabeni", "");
    EXPECT_EQ(entries.count(), 3);
}

TEST_F(SettingsViewModelTest, TheSkillBadgeFollowsTheSkillFile) {
    const auto skill = settings->skillLocation();
    EXPECT_FALSE(window->assistantSkill()->skillInstalled());
    // The folder's name holds a space, and the configuration has to contain it unaltered.
    settings->setOutputDirectory(QString::fromStdString((pinned.home() / "my notes").string()));
    window->assistantSkill()->installSkill();
    EXPECT_TRUE(window->assistantSkill()->skillInstalled());
    const std::string config = platform::system::readFile(skill.skillConfigPath);
    EXPECT_NE(config.find("my notes"), std::string::npos) << config;

    std::filesystem::remove(skill.skillDirectory / "SKILL.md");
    // The badge is read again when the window is shown, so the removed file is noticed through
    // this call.
    window->appeared();
    EXPECT_FALSE(window->assistantSkill()->skillInstalled())
        << "the script and configuration alone are no skill";

    // A failed install is logged and shows nothing new.
    std::filesystem::remove_all(skill.skillDirectory);
    std::filesystem::create_directories(skill.skillDirectory.parent_path());
    // A plain file where the folder belongs makes the install fail whoever runs the test; taking
    // away write permission would not stop root.
    std::ofstream(skill.skillDirectory) << "not a folder";
    // Capturing starts only now, so that the single message counted below is the one from the
    // failed install.
    platform::system::LogCapture capture;
    window->assistantSkill()->installSkill();
    EXPECT_FALSE(window->assistantSkill()->skillInstalled());
    const auto logged = capture.messages();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("[SettingsView] Skill install failed \u2014 ")) << logged[0];
}

TEST_F(SettingsViewModelTest, TheAccountShowsTheSignedInUser) {
    int changes = 0;
    QObject::connect(window->account(), &SettingsAccountModel::accountChanged, [&] { ++changes; });
    EXPECT_FALSE(window->account()->signedIn());
    const struct {
        std::optional<std::string> picture;
        bool hasPicture;
    } cases[] = {{std::nullopt, false}, {"https://pictures.example/a.png", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hasPicture);
        // The second case replaces a user who is already signed in, so it also shows that a change
        // without a sign-out between is signalled.
        authManager.setCurrentUser(
            SorabeniUser{.id = "u1", .email = "a@example.com", .name = "A. User", .pictureURL = c.picture});
        EXPECT_TRUE(window->account()->signedIn());
        EXPECT_EQ(window->account()->userName(), "A. User");
        EXPECT_EQ(window->account()->userEmail(), "a@example.com");
        EXPECT_EQ(window->account()->hasUserPicture(), c.hasPicture);
        if (c.picture) {
            EXPECT_EQ(window->account()->userPictureUrl(), QUrl(QString::fromStdString(*c.picture)));
        }
    }
    window->account()->signOut();
    EXPECT_FALSE(window->account()->signedIn());
    // Two users set and one sign-out make three signals.
    EXPECT_EQ(changes, 3);
}

TEST_F(SettingsViewModelTest, TheOutputFolderIsShownFromHomeAndChosenAsALocalFolder) {
    EXPECT_EQ(window->output()->outputFolderText(), "~/meetings");
    EXPECT_EQ(window->output()->outputFolderUrl(),
              QUrl::fromLocalFile(QString::fromStdString(outputFolder.string())));
    // A space and characters outside ASCII must come through the conversion to a URL and back
    // unchanged.
    const auto chosen = pinned.home() / "会議 メモ";
    window->output()->chooseOutputFolder(QUrl::fromLocalFile(QString::fromStdString(chosen.string())));
    EXPECT_EQ(settings->outputDirectory().toStdString(), chosen.string());
    EXPECT_EQ(window->output()->outputFolderText(), "~/会議 メモ");
    // Neither a web address nor an empty URL names a local folder, so both are ignored and the
    // last choice stays.
    window->output()->chooseOutputFolder(QUrl("https://example.com/folder"));
    window->output()->chooseOutputFolder(QUrl());
    EXPECT_EQ(settings->outputDirectory().toStdString(), chosen.string());
}

TEST_F(SettingsViewModelTest, CloseStopsTheTestAndAsksToBeDismissed) {
    EXPECT_EQ(window->about()->versionText(), "1.4.2 (87)");
    // No microphone test was begun here, so the stop inside close() must also work with nothing to
    // stop, and the request to dismiss must come exactly once.
    window->close();
    EXPECT_EQ(dismissals, 1);
    EXPECT_FALSE(window->microphone()->micTester()->isTesting());
}

} // namespace
} // namespace sorabeni
