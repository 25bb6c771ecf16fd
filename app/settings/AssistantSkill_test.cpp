/*
 * Checks the assistant skill on disk: where its files go, the exact text of its config, install,
 * reinstall and update, and the installed script run under a real bash. A fixture test gets a
 * temporary home folder of its own and passes the location derived from it to the calls, so the
 * user's real skill folder stays untouched. The script tests add an install in SetUp, then change
 * the config or the transcripts and compare exit code, output and error text. Expected config
 * files are built with assistantSkillConfigJson, whose own output one test pins to literal text.
 */
#include "app/settings/AssistantSkill.hpp"

#include "platform/system/Files.hpp"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace sorabeni {
namespace {

namespace fs = std::filesystem;
using platform::system::readFile;

// Mode 0755: 7 for the owner, 5 for group and others. The tests compare it for equality, so an
// extra write bit fails them just as a missing execute bit does.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// Creates the parent folders first, since an ofstream makes none. The stream is a temporary, so
// the file is flushed and closed when the statement ends, before a caller sets its time or mode.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class AssistantSkillTest : public ::testing::Test {
protected:
    fs::path home() const { return fs::path(homeFolder.path().toStdString()); }

    // Must stay declared before `location`, whose initializer reads this folder's path through
    // home(): members are initialized in declaration order. The folder is removed with the
    // fixture.
    QTemporaryDir homeFolder;
    AssistantSkillLocation location = AssistantSkillLocation::inHome(home());
};

TEST_F(AssistantSkillTest, LocationIsTheSkillFolderOfTheHomeFolder) {
    EXPECT_EQ(location.skillDirectory, home() / ".claude/skills/sorabeni");
    EXPECT_EQ(location.skillScriptsDirectory, home() / ".claude/skills/sorabeni/scripts");
    EXPECT_EQ(location.skillConfigPath, home() / ".claude/skills/sorabeni/config.json");
}

TEST(AssistantSkillConfig, IsPrettyPrintedWithEscapedSolidus) {
    const struct {
        const char* folder;
        const char* json;
    } cases[] = {
        {"/home/aki/Documents/obsidian/Personal/06_Meetings",
         "{\n  \"output_directory\" : \"\\/home\\/aki\\/Documents\\/obsidian\\/Personal\\/06_Meetings\"\n}"},
        {"/tmp/会議 \"A\"", "{\n  \"output_directory\" : \"\\/tmp\\/会議 \\\"A\\\"\"\n}"},
        {"", "{\n  \"output_directory\" : \"\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(assistantSkillConfigJson(c.folder), c.json);
    }
}

TEST_F(AssistantSkillTest, InstallCreatesTheFoldersAndThreeFiles) {
    // Shows that the install has to build the whole chain, from ".claude" down to "scripts", from
    // nothing.
    ASSERT_FALSE(fs::exists(home() / ".claude"));
    installAssistantSkill("/srv/meetings", location);

    const std::string skill = readFile(location.skillDirectory / "SKILL.md");
    // rfind with start position 0 can match at index 0 only, so this is a prefix test: 0 when the
    // text begins this way, npos otherwise.
    EXPECT_EQ(
        skill.rfind("---\nname: sorabe\ndescription: This skill should be used when the user asks to ", 0),
        0u);
    EXPECT_NE(skill.find("# Sorabeni - Meeting Transcript Q&A"), std::string::npos);
    EXPECT_NE(skill.back(), '\n');

    const fs::path script = location.skillScriptsDirectory / "find-latest-transcript.sh";
    EXPECT_EQ(readFile(script).rfind("#!/bin/bash\n", 0), 0u);
    EXPECT_NE(readFile(script).back(), '\n');
    EXPECT_EQ(fs::status(script).permissions(), kExecutable);
    EXPECT_EQ(readFile(location.skillConfigPath), assistantSkillConfigJson("/srv/meetings"));
}

TEST_F(AssistantSkillTest, ReinstallReplacesEveryFileAndKeepsTheScriptExecutable) {
    installAssistantSkill("/srv/old", location);
    const fs::path script = location.skillScriptsDirectory / "find-latest-transcript.sh";
    const std::string originalSkill = readFile(location.skillDirectory / "SKILL.md");
    const std::string originalScript = readFile(script);
    // Both files get foreign content and the script drops to mode 0600, so a reinstall that
    // skipped existing files or kept the old mode would fail below.
    writeText(location.skillDirectory / "SKILL.md", "edited");
    writeText(script, "edited");
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    installAssistantSkill("/srv/new", location);

    EXPECT_EQ(readFile(location.skillDirectory / "SKILL.md"), originalSkill);
    EXPECT_EQ(readFile(script), originalScript);
    EXPECT_EQ(fs::status(script).permissions(), kExecutable);
    EXPECT_EQ(readFile(location.skillConfigPath), assistantSkillConfigJson("/srv/new"));
}

TEST_F(AssistantSkillTest, UpdateTouchesOnlyAnInstalledSkill) {
    // Nothing is installed yet, so the update must not even create ".claude".
    updateAssistantSkillConfig("/srv/meetings", location);
    EXPECT_FALSE(fs::exists(home() / ".claude"));

    // Once "SKILL.md" exists the same call does rewrite the config. The skill folder then holds
    // three entries, "SKILL.md", "config.json" and "scripts"; a leftover temporary would make
    // four.
    installAssistantSkill("/srv/old", location);
    updateAssistantSkillConfig("/srv/new", location);
    EXPECT_EQ(readFile(location.skillConfigPath), assistantSkillConfigJson("/srv/new"));
    // Only the config file, no temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(location.skillDirectory), fs::directory_iterator()), 3);
}

TEST_F(AssistantSkillTest, InstallReportsAFailingFolderCreation) {
    // A regular file where the skill folder belongs fails for root too.
    writeText(home() / ".claude", "not a folder");
    // Creating the folders is the install's first step, so the error comes before any skill file
    // is written.
    EXPECT_THROW(installAssistantSkill("/srv/meetings", location), platform::system::FileError);
}

// The script as the assistant runs it: bash, with HOME pointing at the test's home folder.
struct ScriptRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class AssistantSkillScriptTest : public AssistantSkillTest {
protected:
    // The script never reads this folder: each test replaces or removes "config.json" before its
    // first run.
    void SetUp() override { installAssistantSkill("/unused", location); }

    // Runs the installed script to its end and collects its exit code and both streams.
    ScriptRun run(const QStringList& arguments = {}) const {
        QProcess process;
        // Starts empty, so the script sees just the two variables inserted here and nothing of the
        // environment the tests run in.
        QProcessEnvironment environment;
        environment.insert("HOME", homeFolder.path());
        environment.insert("PATH", "/usr/bin:/bin");
        process.setProcessEnvironment(environment);
        process.start("/bin/bash",
                      QStringList{QString::fromStdString(
                          (location.skillScriptsDirectory / "find-latest-transcript.sh").string())} +
                          arguments);
        // False after 30 seconds, and also when bash could not be started. ASSERT_TRUE would not
        // compile here, because it returns without a value.
        EXPECT_TRUE(process.waitForFinished(30'000));
        return {process.exitCode(), process.readAllStandardOutput().toStdString(),
                process.readAllStandardError().toStdString()};
    }

    // Sets the file's age through its modification time, whatever its name or the order of
    // creation. The time is set after the write, which would otherwise reset it.
    fs::path makeTranscript(const fs::path& folder, const std::string& name, int minutesAgo) const {
        const fs::path path = folder / name;
        writeText(path, "---\ntype: meeting-transcript\n---\n");
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutesAgo));
        return path;
    }
};

TEST_F(AssistantSkillScriptTest, PrintsTheNewestTranscriptOfTheConfiguredFolder) {
    const fs::path folder = home() / "meetings";
    // Names and ages disagree on purpose: the file named for 2026 is 5 minutes old, the one for
    // 2025 only 1 minute, so choosing by name would fail. "notes.md" is the newest of all but
    // lacks the "_transcript.md" ending and must be passed over.
    makeTranscript(folder, "20260101_0900_transcript.md", 5);
    const fs::path newest = makeTranscript(folder, "20250101_0900_transcript.md", 1);
    makeTranscript(folder, "notes.md", 0);
    updateAssistantSkillConfig(folder.string(), location);

    const auto result = run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, newest.string() + "\n");
    EXPECT_EQ(result.err, "");
}

// Pins the order in which the script picks its folder: the config, then the argument, then
// "Documents" in the home folder. A configured folder that is missing or holds no transcript ends
// in an error naming that folder, not in a fall back to "Documents".
TEST_F(AssistantSkillScriptTest, FallsBackAndReportsMissingFolders) {
    const fs::path configured = home() / "configured";
    const fs::path argument = home() / "argument";
    const fs::path documents = home() / "Documents";
    // Made once, as the loop never removes it; the first case needs it present and without
    // transcripts.
    fs::create_directories(configured);
    const struct {
        const char* name;
        std::optional<std::string> configFolder; // nullopt: no config.json
        QStringList arguments;
        // The folder that receives "a_transcript.md". With nullopt nothing is created, so the
        // argument and "Documents" folders stay missing for that case.
        std::optional<fs::path> transcriptIn;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {"configured folder without transcripts",
         configured.string(),
         {},
         std::nullopt,
         1,
         "",
         "ERROR: No transcript files found in " + configured.string() + "\n"},
        {"configured folder missing",
         (home() / "gone").string(),
         {},
         std::nullopt,
         1,
         "",
         "ERROR: Directory not found: " + (home() / "gone").string() + "\n"},
        {"no config: the argument",
         std::nullopt,
         {QString::fromStdString(argument.string())},
         argument,
         0,
         (argument / "a_transcript.md").string() + "\n",
         ""},
        {"empty configured folder: the argument",
         "",
         {QString::fromStdString(argument.string())},
         argument,
         0,
         (argument / "a_transcript.md").string() + "\n",
         ""},
        {"no config, no argument: Documents",
         std::nullopt,
         {},
         documents,
         0,
         (documents / "a_transcript.md").string() + "\n",
         ""},
        {"no config, no argument, no Documents",
         std::nullopt,
         {},
         std::nullopt,
         1,
         "",
         "ERROR: Directory not found: " + documents.string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left behind. Without this the last case, which expects
        // "Documents" to be missing, would find the transcript made for the one before it.
        // Removing a path that does not exist is no error.
        fs::remove_all(argument);
        fs::remove_all(documents);
        fs::remove(location.skillConfigPath);
        if (c.configFolder) writeText(location.skillConfigPath, assistantSkillConfigJson(*c.configFolder));
        if (c.transcriptIn) makeTranscript(*c.transcriptIn, "a_transcript.md", 1);

        const auto result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

} // namespace
} // namespace sorabeni
