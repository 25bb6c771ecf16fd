/*
 * Exercises the listing, parsing, search and opening of saved transcripts against real files under
 * a temporary-looking home that the fixture's environment supplies. Each test writes its own files
 * first, then either calls the static functions directly or builds a history and reloads it. A
 * reload returns before its result is there, so those tests poll the total count before they look
 * at the entries. Opening goes to a fake launcher that records its calls as text, which the tests
 * compare whole.
 */
#include "app/transcripts/TranscriptHistory.hpp"

#include "app/transcripts/testing/TranscriptTestSupport.hpp"

#include "app/core/Tasks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorabeni {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktopLauncher;
using testing::PinnedEnvironment;

// Front matter without a summary, then a heading. The preview cases rely on neither of these
// showing up, so that a preview starts with the text appended here.
constexpr std::string_view kHeader =
    "---\ndate: 2025-03-01\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";

class TranscriptHistoryTest : public ::testing::Test {
protected:
    fs::path vault() const { return environment.home() / "Documents" / "obsidian" / "Personal"; }
    fs::path output() const { return vault() / "06_Meetings"; }
    fs::path recordings() const { return TranscriptHistory::recordingsRoot(); }

    // Creates the output folder on first use; a test that never calls this has no such folder
    // unless it makes one itself.
    void write(const std::string& name, std::string_view content) {
        fs::create_directories(output());
        platform::system::writeFileAtomically(output() / name, content);
    }
    // For files whose presence alone matters, such as recorded tracks and desktop entries; the
    // content is a placeholder byte.
    void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        platform::system::writeFileAtomically(path, "x");
    }

    PinnedEnvironment environment;
    // Must stay declared after the environment: its initializer calls output(), which reads the
    // environment's home, and members are initialized in declaration order.
    std::unique_ptr<TranscriberSettings> settings = environment.settings(output());
};

TEST_F(TranscriptHistoryTest, ListsTranscriptsNewestNameFirst) {
    // Three content lines, of which the preview expected below joins the first two with a space
    // and leaves out the third.
    write("20250301_1405_transcript.md", std::string(kHeader) +
                                             "[14:05:07] (相手 A) では始めましょう\n[14:05:11] (自分) はい\n"
                                             "[14:05:15] (自分) 三行目\n");
    write("20250302_0900_transcript.md",
          "---\ndate: 2025-03-02\nsummary: \"予算 \\\"案\\\"\"\n---\n# Meeting Transcript\n");
    // Unquoted, so the inner quotes are part of the summary and stay. The run of 2000 letters goes
    // past the 1024-byte head and must still give a preview of exactly 100 characters.
    write("20250228_1000_transcript.md", "---\nsummary: 予算 \"案\"\n---\n" + std::string(2000, 'x') + "\n");
    write("notes.md", "not a transcript");
    // The suffix is matched with its case, so neither this file nor the notes above count towards
    // the three entries.
    write("20250301_1405_TRANSCRIPT.md", "wrong case");
    // The session folder carries the transcript's name less "_transcript.md". A folder with
    // system.m4a is reported; the one below, holding only mic.caf, is not.
    touch(recordings() / "20250301_1405" / "system.m4a");
    touch(recordings() / "20250302_0900" / "mic.caf");

    const auto files = TranscriptHistory::listTranscripts(output(), recordings());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].fileName, "20250302_0900_transcript.md");
    EXPECT_EQ(files[1].fileName, "20250301_1405_transcript.md");
    EXPECT_EQ(files[2].fileName, "20250228_1000_transcript.md");

    EXPECT_EQ(files[1].path, (output() / "20250301_1405_transcript.md").string());
    EXPECT_EQ(files[1].id, files[1].path);
    EXPECT_EQ(files[1].preview, "[14:05:07] (相手 A) では始めましょう [14:05:11] (自分) はい");
    EXPECT_EQ(files[1].summary, std::nullopt);
    EXPECT_EQ(files[1].recordingDir, (recordings() / "20250301_1405").string());

    EXPECT_EQ(files[0].summary, "予算 \"案\"");
    EXPECT_EQ(files[0].preview, "");
    EXPECT_EQ(files[0].recordingDir, std::nullopt);

    EXPECT_EQ(files[2].summary, "予算 \"案\"");
    EXPECT_EQ(files[2].preview, std::string(100, 'x'));
    // Holds for the modification time as well as for the fallback, the time of listing, since the
    // file was written moments ago.
    EXPECT_LE(std::chrono::system_clock::now() - files[2].date, std::chrono::minutes(5));

    EXPECT_TRUE(TranscriptHistory::listTranscripts(environment.home() / "missing", recordings()).empty());
}

// A second session started within the same minute gets "_2" after the time: it is the newer.
TEST_F(TranscriptHistoryTest, ASecondSessionOfOneMinuteIsListedFirst) {
    for (const char* name : {"20250301_1405_transcript.md", "20250301_1405_2_transcript.md",
                             "20250301_1406_transcript.md", "20250301_1404_transcript.md"}) {
        write(name, kHeader);
    }
    std::vector<std::string> names;
    for (const auto& file : TranscriptHistory::listTranscripts(output(), recordings()))
        names.push_back(file.fileName);
    // Plain descending byte order would fail here: after "20250301_1405_" the names go on with "2"
    // and "t", and "t" is the greater, which would put the first session above the second.
    EXPECT_EQ(names,
              (std::vector<std::string>{"20250301_1406_transcript.md", "20250301_1405_2_transcript.md",
                                        "20250301_1405_transcript.md", "20250301_1404_transcript.md"}));
}

TEST_F(TranscriptHistoryTest, ReadsOnlyTheHead) {
    // The first two lines take 12 bytes and the blanks 1100, so the summary line starts beyond
    // byte 1024 and must not be found.
    const std::string filler = "---\ndate: 1\n" + std::string(1100, ' ') + "\nsummary: late\n---\n";
    write("a_transcript.md", filler);
    EXPECT_EQ(TranscriptHistory::readTranscriptFile(output(), "a_transcript.md", recordings()).summary,
              std::nullopt);

    // A head whose 1024th byte falls inside a character keeps its complete lines.
    const std::string japanese = std::string(kHeader) + "[14:05:07] (相手 A) " + [] {
        std::string text;
        // Each character takes three bytes. The header's 73 bytes and the 22 before this text
        // leave 929 of the 1024, which is 309 whole characters and two bytes of the next.
        for (int i = 0; i < 400; ++i) text += "あ";
        return text;
    }();
    write("b_transcript.md", japanese);
    const auto file = TranscriptHistory::readTranscriptFile(output(), "b_transcript.md", recordings());
    EXPECT_TRUE(file.preview.starts_with("[14:05:07] (相手 A) あ")) << file.preview;

    const struct {
        const char* name;
        // Where a letter that is also a hex digit follows an escape, the literal is split: "\xffb"
        // would be read as one escape.
        std::string bytes;
        std::string text;
    } heads[] = {
        {"valid", "abc", "abc"},
        {"cut three-byte character", "ab\xe3\x81", "ab"},
        {"cut four-byte character", "ab\xf0\x9f\x98", "ab"},
        {"invalid in the middle",
         "a\xff"
         "b",
         ""},
        {"stray continuation at the end", "ab\x81", ""},
    };
    for (const auto& c : heads) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranscriptHistory::decodeHead(c.bytes), c.text);
    }
}

TEST_F(TranscriptHistoryTest, SummaryFromHead) {
    // The summary counts only between the opening and closing lines, and the first summary line
    // settles the result even when it is empty. A block value takes the indented lines that
    // follow, skips blank ones, joins the rest with one space and ends at the first line that is
    // not indented.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::optional<std::string> summary;
    } cases[] = {
        {"quoted", {"---", "summary: \"a \\\\ b\""}, "a \\ b"},
        {"single quoted", {"---", "summary:  'x' "}, "x"},
        {"after the closing line", {"---", "---", "summary: x"}, std::nullopt},
        {"no front matter", {"summary: x"}, std::nullopt},
        {"empty", {"---", "summary:   "}, std::nullopt},
        {"empty quotes", {"---", "summary: \"\""}, std::nullopt},
        {"first summary line decides", {"---", "summary:", "summary: x"}, std::nullopt},
        {"after a closing line with blanks", {"---", "--- ", "summary: x"}, std::nullopt},
        {"opening line with blanks", {"---\t", "summary: x"}, "x"},
        {"literal block", {"---", "summary: |", "  one", "", "  two", "date: 1"}, "one two"},
        {"folded block", {"---", "summary: >-", "\tone", "---"}, "one"},
        {"empty block", {"---", "summary: |", "date: 1"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TranscriptHistory::summaryFromHead(c.lines), c.summary);
    }
}

TEST_F(TranscriptHistoryTest, AByteOrderMarkIsNoContent) {
    // With the mark left on, the first line would not equal "---" and the summary would be lost.
    // The carriage returns must go too, or they would end up in the preview.
    write("a_transcript.md", "\xEF\xBB\xBF---\r\nsummary: \"s\"\r\n---\r\n[14:05:07] (A) hi\r\n");
    const auto file = TranscriptHistory::readTranscriptFile(output(), "a_transcript.md", recordings());
    EXPECT_EQ(file.summary, "s");
    EXPECT_EQ(file.preview, "[14:05:07] (A) hi");
}

TEST_F(TranscriptHistoryTest, ReloadPublishesAndTheSearchFilters) {
    write("20250301_1405_transcript.md", std::string(kHeader) + "[14:05:07] (相手 A) Budget review\n");
    write("20250302_0900_transcript.md", std::string(kHeader) + "[09:00:01] (自分) 採用の話\n");
    TranscriptHistory history(*settings);
    history.reload();
    ASSERT_TRUE(sorabeni::testing::waitUntil([&] { return history.totalCount() == 2; }));
    ASSERT_EQ(history.files().size(), 2u);

    // "meeting-transcript" stands only in the front matter, which is not searched. " budget"
    // matches because the preview has a space before that word, and "0302" is found in a file
    // name.
    const struct {
        const char* query;
        std::vector<std::string> names;
    } cases[] = {
        {"", {"20250302_0900_transcript.md", "20250301_1405_transcript.md"}},
        {"BUDGET", {"20250301_1405_transcript.md"}},
        {"budget review", {"20250301_1405_transcript.md"}},
        {"0302", {"20250302_0900_transcript.md"}},
        {"採用", {"20250302_0900_transcript.md"}},
        {"meeting-transcript", {}},
        {" budget", {"20250301_1405_transcript.md"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        history.setSearchQuery(QString::fromUtf8(c.query));
        std::vector<std::string> names;
        for (const auto& file : history.filteredFiles()) names.push_back(file.fileName);
        EXPECT_EQ(names, c.names);
    }

    // The history keeps a reference to these settings, so the next reload sees the new folder. It
    // does not exist, and the count has to fall from 2 to 0, which shows that an empty listing
    // replaces the old entries.
    settings->setOutputDirectory(QString::fromStdString((environment.home() / "gone").string()));
    history.reload();
    ASSERT_TRUE(sorabeni::testing::waitUntil([&] { return history.totalCount() == 0; }));
    EXPECT_TRUE(history.files().empty());
}

// A listing that ends after a later one (here held up reading a file) does not replace the later
// list: the history shows the folder as it was last read.
TEST_F(TranscriptHistoryTest, AnEarlierListingThatEndsLastIsNotShown) {
    write("20250301_1405_transcript.md", std::string(kHeader) + "[14:05:07] (相手 A) Budget review\n");
    // Reading this pipe waits until the test has opened and closed its end.
    const auto held = output() / "20250228_0900_transcript.md";
    // The pipe's name ends in "_transcript.md", so the listing picks it up and blocks on it.
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    TranscriptHistory history(*settings);
    history.reload();
    // A writer's open that does not wait succeeds once the listing has opened the file to read.
    int pipe = -1;
    // Without a reader this open fails at once, so the first success proves that the first listing
    // is inside the pipe. Reloading earlier could let both listings run without the overlap the
    // test needs.
    ASSERT_TRUE(sorabeni::testing::waitUntil([&] {
        pipe = ::open(held.c_str(), O_WRONLY | O_NONBLOCK);
        return pipe >= 0;
    }));

    // Removes only the name: the first listing keeps its open end and stays held, while the second
    // no longer finds the pipe and can finish.
    fs::remove(held);
    write("20250302_0900_transcript.md", std::string(kHeader) + "[09:00:01] (自分) 採用の話\n");
    history.reload();
    ASSERT_TRUE(sorabeni::testing::waitUntil([&] { return history.totalCount() == 2; }));
    ::close(pipe);
    // The close above ends the held read, so the first listing can now complete. It too can hold
    // two entries, which is why the names are compared and not the count.
    finishBackgroundTasks();
    std::vector<std::string> names;
    for (const auto& file : history.files()) names.push_back(file.fileName);
    EXPECT_EQ(names,
              (std::vector<std::string>{"20250302_0900_transcript.md", "20250301_1405_transcript.md"}));
}

TEST_F(TranscriptHistoryTest, OpensWithTheChosenApplication) {
    const auto applications = environment.home() / "share" / "applications";
    // An editor counts as installed when its desktop entry is found under XDG_DATA_DIRS, set below
    // to this share folder. Identifiers without an entry here fall back to the default
    // application.
    touch(applications / "code.desktop");
    touch(applications / "org.gnome.TextEditor.desktop");
    sorabeni::testing::ScopedEnvironmentVariable dataDirs("XDG_DATA_DIRS",
                                                          (environment.home() / "share").string());
    fs::create_directories(vault() / ".obsidian");
    const std::string path = (output() / "20250301_1405_transcript.md").string();
    const TranscriptFile file{.id = path, .path = path, .fileName = "20250301_1405_transcript.md"};

    const struct {
        const char* editor;
        std::string call;
    } cases[] = {
        {"md.obsidian", "url obsidian://open?vault=Personal&file=06_Meetings/20250301_1405_transcript"},
        {"com.microsoft.VSCode", "app code.desktop " + path},
        {"com.todesktop.230313mzl4w4u92", "default " + path},
        {"com.apple.TextEdit", "app org.gnome.TextEditor.desktop " + path},
        {"com.example.Unknown", "default " + path},
        {"", "default " + path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.editor);
        settings->setPreferredEditor(QString::fromUtf8(c.editor));
        // A new launcher for each case, so that the comparison also proves there was exactly one
        // call.
        FakeDesktopLauncher launcher;
        file.openInEditor(*settings, launcher);
        EXPECT_EQ(launcher.calls, std::vector<std::string>{c.call});
    }
}

TEST_F(TranscriptHistoryTest, ObsidianAddresses) {
    const auto plainOutput = environment.home() / "notes" / "会議 & メモ";
    const auto vaultOutput = vault() / "06_Meetings";
    fs::create_directories(vault() / ".obsidian");
    fs::create_directories(plainOutput);
    // Only the final ".md" is dropped, so the one inside "a.md_b" stays. Blanks and "&" are
    // percent-encoded while "/" is kept. In the last case the folder named like the vault must
    // survive, so the vault is removed as a leading path and not wherever its name occurs.
    const struct {
        const char* name;
        fs::path output;
        fs::path transcript;
        std::string url;
    } cases[] = {
        {"inside a vault", vaultOutput, vaultOutput / "20250301_1405_transcript.md",
         "obsidian://open?vault=Personal&file=06_Meetings/20250301_1405_transcript"},
        {"no vault up to home", plainOutput, plainOutput / "a.md_b_transcript.md",
         "obsidian://open?vault=%E4%BC%9A%E8%AD%B0%20%26%20%E3%83%A1%E3%83%A2&file=a.md_b_transcript"},
        {"vault name inside the path", vaultOutput, vault() / "Personal" / "x_transcript.md",
         "obsidian://open?vault=Personal&file=Personal/x_transcript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TranscriptFile file{.id = c.transcript.string(), .path = c.transcript.string()};
        EXPECT_EQ(file.obsidianUrl(c.output), c.url);
    }
    EXPECT_EQ(findVaultRoot(vaultOutput), vault());
    EXPECT_EQ(findVaultRoot(plainOutput), plainOutput);
    // A start without a vault above it comes back unchanged, even when it is relative.
    EXPECT_EQ(findVaultRoot("relative/folder"), "relative/folder");
}

TEST_F(TranscriptHistoryTest, TheVaultWalkStopsBeforeTheHomeFolder) {
    const auto notes = environment.home() / "notes" / "meetings";
    fs::create_directories(notes);
    // The home folder itself looks like a vault here, so a walk that went one step too far would
    // return it instead of the start.
    fs::create_directories(environment.home() / ".obsidian");
    // A trailing slash on HOME must not hide the stopping point, and one on the start must be
    // returned as it was given.
    for (const std::string& home : {environment.home().string(), environment.home().string() + "/"}) {
        SCOPED_TRACE(home);
        sorabeni::testing::ScopedEnvironmentVariable variable("HOME", home);
        EXPECT_EQ(findVaultRoot(notes), notes);
        EXPECT_EQ(findVaultRoot(notes.string() + "/"), notes.string() + "/");
    }
}

} // namespace
} // namespace sorabeni
