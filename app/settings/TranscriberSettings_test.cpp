/*
 * Runs the settings object against a real defaults file in temporary folders and checks loading,
 * saving, change signals and the transcript path. The fixture points XDG_CONFIG_HOME and HOME at
 * the temporary folders, so a test starts with no stored value. load() stands for an application
 * start, and storedOnDisk() reads the file back through a separate path, so a setter that changed
 * only its own field would be noticed. The table tests share one defaults file across their rows
 * and remove the key after each row, which keeps the rows independent.
 */
#include "app/settings/TranscriberSettings.hpp"

#include "app/testing/QtTesting.hpp"
#include "platform/system/Files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace sorabeni {
namespace {

namespace fs = std::filesystem;
using platform::system::DefaultsValue;
using platform::system::UserDefaults;
using sorabeni::testing::ScopedEnvironmentVariable;

// A fresh configuration folder (so a fresh defaults file) and home folder per test.
class TranscriberSettingsTest : public ::testing::Test {
protected:
    fs::path home() const { return fs::path(homeFolder.path().toStdString()); }
    AssistantSkillLocation skill() const { return AssistantSkillLocation::inHome(home()); }

    // Builds a new object over the same domain, so it sees what earlier code in the test stored.
    // It avoids shared(), whose single instance would carry values from one test into the next.
    std::unique_ptr<TranscriberSettings> load() {
        return std::make_unique<TranscriberSettings>(UserDefaults(UserDefaults::kStandardDomain), skill());
    }

    // The stored value as the file on disk has it.
    nlohmann::json storedOnDisk(const std::string& key) const {
        // A file that doesn't exist and a key that isn't in it both come back as JSON null. A
        // check against a real value therefore fails with a readable difference and not with an
        // exception.
        const auto file = UserDefaults(UserDefaults::kStandardDomain).filePath();
        if (!fs::exists(file)) return nullptr;
        const auto json = nlohmann::json::parse(platform::system::readFile(file));
        return json.contains(key) ? json.at(key) : nlohmann::json();
    }

    // The folders are declared before the variables because the variables' initialisers call
    // path() on them. Destruction runs in reverse, so the variables go first, while the folders
    // still exist.
    QTemporaryDir configFolder;
    QTemporaryDir homeFolder;
    ScopedEnvironmentVariable config{"XDG_CONFIG_HOME", configFolder.path().toStdString()};
    ScopedEnvironmentVariable homeVariable{"HOME", homeFolder.path().toStdString()};
};

TEST_F(TranscriberSettingsTest, FirstLaunchGivesTheDefaultsAndWritesNothing) {
    const auto settings = load();
    EXPECT_EQ(settings->outputDirectory().toStdString(),
              home().string() + "/Documents/obsidian/Personal/06_Meetings");
    EXPECT_EQ(settings->fileNameFormat(), "yyyyMMdd_HHmm");
    EXPECT_EQ(settings->selectedMicDeviceUID(), "");
    EXPECT_TRUE(settings->micEnabled());
    EXPECT_EQ(settings->whisperModel(), WhisperModel::small);
    EXPECT_FALSE(settings->boostMode());
    EXPECT_EQ(settings->preferredEditor(), "");
    EXPECT_TRUE(settings->recordAudio());
    EXPECT_FALSE(settings->speakerDiarizationEnabled());
    EXPECT_FALSE(settings->offlineRediarizationEnabled());
    // Reading must not create the file. Otherwise the defaults of today would be stored as if the
    // user had chosen them, and a later change of a default would not reach that user.
    EXPECT_FALSE(fs::exists(UserDefaults(UserDefaults::kStandardDomain).filePath()));
}

TEST_F(TranscriberSettingsTest, StoredValuesLoadAndWrongKindsFallBack) {
    using Check = std::function<void(const TranscriberSettings&)>;
    // The wrong-kind rows store a value whose obvious conversion would differ from the default, so
    // a lenient reader fails. The text "false" for micEnabled must give true, and the text "true"
    // or the number 1 for boostMode must give false. An unknown model name such as
    // "openai_whisper-tiny" gives small.
    const struct {
        const char* key;
        DefaultsValue stored;
        Check check;
    } cases[] = {
        {"whisperModel", "openai_whisper-medium",
         [](const auto& s) { EXPECT_EQ(s.whisperModel(), WhisperModel::medium); }},
        {"whisperModel", "openai_whisper-large-v3",
         [](const auto& s) { EXPECT_EQ(s.whisperModel(), WhisperModel::largeV3); }},
        {"whisperModel", "openai_whisper-tiny",
         [](const auto& s) { EXPECT_EQ(s.whisperModel(), WhisperModel::small); }},
        {"whisperModel", true, [](const auto& s) { EXPECT_EQ(s.whisperModel(), WhisperModel::small); }},
        {"micEnabled", false, [](const auto& s) { EXPECT_FALSE(s.micEnabled()); }},
        {"micEnabled", "false", [](const auto& s) { EXPECT_TRUE(s.micEnabled()); }},
        {"boostMode", "true", [](const auto& s) { EXPECT_FALSE(s.boostMode()); }},
        {"boostMode", 1, [](const auto& s) { EXPECT_FALSE(s.boostMode()); }},
        {"recordAudio", false, [](const auto& s) { EXPECT_FALSE(s.recordAudio()); }},
        {"speakerDiarizationEnabled", true,
         [](const auto& s) { EXPECT_TRUE(s.speakerDiarizationEnabled()); }},
        {"offlineRediarizationEnabled", true,
         [](const auto& s) { EXPECT_TRUE(s.offlineRediarizationEnabled()); }},
        {"outputDirectory", "/srv/議事録",
         [](const auto& s) { EXPECT_EQ(s.outputDirectory(), "/srv/議事録"); }},
        {"outputDirectory", 42,
         [](const auto& s) {
             EXPECT_EQ(s.outputDirectory(), TranscriberSettings::defaultOutputDirectory());
         }},
        // Transcripts of an empty folder go to the default one; the history must look there.
        {"outputDirectory", "",
         [](const auto& s) {
             EXPECT_EQ(s.outputDirectory(), TranscriberSettings::defaultOutputDirectory());
         }},
        {"fileNameFormat", "yyyy-MM-dd", [](const auto& s) { EXPECT_EQ(s.fileNameFormat(), "yyyy-MM-dd"); }},
        {"selectedMicDeviceUID", "BuiltInMic",
         [](const auto& s) { EXPECT_EQ(s.selectedMicDeviceUID(), "BuiltInMic"); }},
        {"preferredEditor", "md.obsidian",
         [](const auto& s) { EXPECT_EQ(s.preferredEditor(), "md.obsidian"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        UserDefaults store(UserDefaults::kStandardDomain);
        store.set(c.key, c.stored);
        // The temporary pointer lives until the end of the whole expression, so the object is
        // still there while the check runs.
        c.check(*load());
        // Loading never rewrites what is stored.
        EXPECT_EQ(store.object(c.key), c.stored);
        // Some keys occur in several rows, and the next row must not start from this row's value.
        store.remove(c.key);
    }
}

TEST_F(TranscriberSettingsTest, EveryAssignmentWritesItsKeyAtOnceAndSignalsOnlyChanges) {
    using Assign = std::function<void(TranscriberSettings&)>;
    // Each row assigns a value that differs from the field's default. An equal value would give no
    // signal, and the count of one below would fail.
    const struct {
        const char* key;
        Assign assign;
        const char* signal;
        nlohmann::json onDisk;
    } cases[] = {
        {"outputDirectory", [](auto& s) { s.setOutputDirectory("/srv/m"); }, SIGNAL(outputDirectoryChanged()),
         "/srv/m"},
        {"fileNameFormat", [](auto& s) { s.setFileNameFormat("yyyy"); }, SIGNAL(fileNameFormatChanged()),
         "yyyy"},
        {"selectedMicDeviceUID", [](auto& s) { s.setSelectedMicDeviceUID("mic-1"); },
         SIGNAL(selectedMicDeviceUIDChanged()), "mic-1"},
        {"micEnabled", [](auto& s) { s.setMicEnabled(false); }, SIGNAL(micEnabledChanged()), false},
        {"whisperModel", [](auto& s) { s.setWhisperModel(WhisperModel::medium); },
         SIGNAL(whisperModelChanged()), "openai_whisper-medium"},
        {"boostMode", [](auto& s) { s.setBoostMode(true); }, SIGNAL(boostModeChanged()), true},
        {"preferredEditor", [](auto& s) { s.setPreferredEditor("com.microsoft.VSCode"); },
         SIGNAL(preferredEditorChanged()), "com.microsoft.VSCode"},
        {"recordAudio", [](auto& s) { s.setRecordAudio(false); }, SIGNAL(recordAudioChanged()), false},
        {"speakerDiarizationEnabled", [](auto& s) { s.setSpeakerDiarizationEnabled(true); },
         SIGNAL(speakerDiarizationEnabledChanged()), true},
        {"offlineRediarizationEnabled", [](auto& s) { s.setOfflineRediarizationEnabled(true); },
         SIGNAL(offlineRediarizationEnabledChanged()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto settings = load();
        // The spy must be connected before the assignment, since it counts just the signals sent
        // after its creation.
        QSignalSpy changed(settings.get(), c.signal);
        c.assign(*settings);
        EXPECT_EQ(storedOnDisk(c.key), c.onDisk);
        EXPECT_EQ(changed.size(), 1);

        // The same value again: written again, no change signalled.
        UserDefaults(UserDefaults::kStandardDomain).remove(c.key);
        // The key was removed from the file just before, so the check that follows can't pass on
        // the first write. A setter that skipped equal values would leave JSON null here.
        c.assign(*settings);
        EXPECT_EQ(storedOnDisk(c.key), c.onDisk);
        EXPECT_EQ(changed.size(), 1);
        // The next row calls load() again and must find the defaults, or its assignment might not
        // count as a change.
        UserDefaults(UserDefaults::kStandardDomain).remove(c.key);
    }
}

// Covers the three states of the skill's configuration: no skill installed, an installed one that
// follows a new folder, and one whose configuration was altered from outside.
TEST_F(TranscriberSettingsTest, OutputDirectoryUpdatesAnInstalledSkill) {
    const auto settings = load();
    settings->setOutputDirectory("/srv/before");
    // Without an installed skill the setter must not create the skill's folder. Installing stays a
    // separate step.
    EXPECT_FALSE(fs::exists(skill().skillDirectory));

    installAssistantSkill("/srv/before", skill());
    settings->setOutputDirectory("/srv/after");
    EXPECT_EQ(platform::system::readFile(skill().skillConfigPath), assistantSkillConfigJson("/srv/after"));

    // Assigning the current folder rewrites the configuration again.
    platform::system::writeFileAtomically(skill().skillConfigPath, std::string_view("{}"));
    // The folder is already "/srv/after", so the field doesn't change. The "{}" written above
    // disappears only if the update runs on equal values too.
    settings->setOutputDirectory("/srv/after");
    EXPECT_EQ(platform::system::readFile(skill().skillConfigPath), assistantSkillConfigJson("/srv/after"));

    // An empty folder is the default one, where the transcripts then go.
    const QString fallback = TranscriberSettings::defaultOutputDirectory();
    settings->setOutputDirectory("");
    EXPECT_EQ(settings->outputDirectory(), fallback);
    // The configuration must name the resolved default folder and not the empty text, so that the
    // skill and the transcripts agree on the place.
    EXPECT_EQ(platform::system::readFile(skill().skillConfigPath),
              assistantSkillConfigJson(fallback.toStdString()));
}

TEST_F(TranscriberSettingsTest, TranscriptPathJoinsFolderAndFormattedStart) {
    // The formatter uses the current time zone, so the zone is fixed to make the expected names
    // independent of the machine. Tokyo is nine hours ahead of UTC, which turns the 06:04:30 below
    // into 15:04:30.
    ScopedEnvironmentVariable zone("TZ", "Asia/Tokyo");
    // 2026-12-09 15:04:30 in Tokyo.
    const auto start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 9) + std::chrono::hours(6) +
                       std::chrono::minutes(4) + std::chrono::seconds(30);
    // The rows cover a trailing slash that must not be doubled, an empty pattern that leaves
    // "_transcript.md" alone, and quoted literal text. An empty path marks the row whose expected
    // folder depends on the temporary home.
    const struct {
        const char* folder;
        const char* format;
        const char* path;
    } cases[] = {
        {"/srv/meetings", "yyyyMMdd_HHmm", "/srv/meetings/20261209_1504_transcript.md"},
        {"/srv/meetings/", "yyyyMMdd_HHmm", "/srv/meetings/20261209_1504_transcript.md"},
        {"/srv/meetings", "", "/srv/meetings/_transcript.md"},
        {"/srv/meetings", "yyyy-MM-dd HH.mm.ss", "/srv/meetings/2026-12-09 15.04.30_transcript.md"},
        {"/srv/meetings", "'meeting'_HHmm", "/srv/meetings/meeting_1504_transcript.md"},
        // A pattern the formatter refuses falls back to the default rather than failing.
        {"/srv/meetings", "yyyy-MM-ddTHH", "/srv/meetings/20261209_1504_transcript.md"},
        // So does an empty folder, which would be the root folder.
        {"", "yyyyMMdd_HHmm", ""},
    };
    // One object serves all rows. This works because each row sets both the folder and the
    // pattern, so nothing is left over from the row before.
    const auto settings = load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        settings->setOutputDirectory(c.folder);
        settings->setFileNameFormat(c.format);
        // The default folder lies under the temporary home and is known only at run time, so the
        // expected path of that row is put together here.
        const std::string expected = *c.path != '\0'
                                         ? std::string(c.path)
                                         : TranscriberSettings::defaultOutputDirectory().toStdString() +
                                               "/20261209_1504_transcript.md";
        EXPECT_EQ(settings->transcriptPath(start), expected);
    }
}

} // namespace
} // namespace sorabeni
