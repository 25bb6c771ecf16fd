#include "app/transcripts/TranscriptWriter.hpp"

#include "app/transcripts/TranscriptClock.hpp"
#include "app/transcripts/TranscriptDocument.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

namespace sorabeni {
namespace {

namespace fs = std::filesystem;
using testing::PinnedEnvironment;

TranscriptLine line(std::chrono::system_clock::time_point at, std::string text, AudioSource source,
                    std::optional<std::string> label) {
    return {.id = platform::system::Uuid::random(),
            .timestamp = at,
            .text = std::move(text),
            .source = source,
            .speakerLabel = std::move(label)};
}

class TranscriptWriterTest : public ::testing::Test {
protected:
    fs::path output() const { return environment.home() / "vault" / "06_Meetings"; }
    fs::path recordings() const { return environment.home() / "recordings"; }
    std::string read(const fs::path& path) {
        queues.sync(path, [] {});
        return platform::system::readFile(path);
    }

    // A fresh session at 10:00 whose line "one" is written, then `change` made to its file on the
    // file's queue, as a user or another program might while the meeting runs; returns the path.
    fs::path startWithOneLineThen(const std::function<void(const fs::path&)>& change) {
        fs::remove_all(output());
        writer.startSession(PinnedEnvironment::at(10, 0, 0));
        const auto path = *writer.filePath();
        writer.append(line(PinnedEnvironment::at(10, 0, 5), "one", AudioSource::mic, "自分"));
        queues.sync(path, [&] { change(path); });
        return path;
    }

    PinnedEnvironment environment;
    std::unique_ptr<TranscriberSettings> settings = environment.settings(output());
    TranscriptFileQueues queues;
    TranscriptWriter writer{*settings, queues, recordings()};
};

TEST_F(TranscriptWriterTest, WritesTheFileByteForByte) {
    writer.startSession(PinnedEnvironment::at(14, 5, 0));
    const auto path = output() / "20250301_1405_transcript.md";
    EXPECT_EQ(writer.filePath(), path);
    EXPECT_FALSE(fs::exists(path));

    writer.append(line(PinnedEnvironment::at(14, 5, 7), "では始めましょう", AudioSource::system, "相手 A"));
    writer.append(line(PinnedEnvironment::at(14, 5, 11), "はい", AudioSource::mic, std::nullopt));
    writer.append(line(PinnedEnvironment::at(14, 5, 15), "", AudioSource::system, ""));
    writer.appendContextNotes({
        {.timestamp = PinnedEnvironment::at(14, 16, 0),
         .text = "予算の話",
         .startTime = PinnedEnvironment::at(14, 10, 0),
         .endTime = PinnedEnvironment::at(14, 15, 30)},
        {.timestamp = PinnedEnvironment::at(14, 20, 0),
         .text = "次回の日程",
         .startTime = PinnedEnvironment::at(14, 16, 0)},
    });
    EXPECT_TRUE(writer.hasWrittenHeader());
    writer.endSession();

    EXPECT_EQ(read(path), "---\n"
                          "date: 2025-03-01\n"
                          "type: meeting-transcript\n"
                          "---\n"
                          "\n"
                          "# Meeting Transcript\n"
                          "\n"
                          "[14:05:07] (相手 A) では始めましょう\n"
                          "[14:05:11] (" +
                              displayName(AudioSource::mic) +
                              ") はい\n"
                              "[14:05:15] () \n"
                              "\n"
                              "---\n"
                              "\n"
                              "## Context Notes\n"
                              "\n"
                              "### 14:10:00 〜 14:15:30\n"
                              "予算の話\n"
                              "\n"
                              "### 14:20:00\n"
                              "次回の日程\n"
                              "\n");
}

TEST_F(TranscriptWriterTest, DateComesFromTheFirstLine) {
    writer.startSession(PinnedEnvironment::at(23, 59, 58));
    writer.append(line(PinnedEnvironment::at(0, 0, 3, 2), "翌日", AudioSource::system, "相手 A"));
    const auto text = read(*writer.filePath());
    EXPECT_TRUE(text.starts_with("---\ndate: 2025-03-02\n")) << text;
    EXPECT_EQ(writer.filePath()->filename(), "20250301_2359_transcript.md");
}

TEST_F(TranscriptWriterTest, SessionWithoutLinesLeavesNoFile) {
    platform::system::LogCapture log;
    writer.startSession(PinnedEnvironment::at(9, 0, 0));
    const auto path = *writer.filePath();
    writer.appendContextNotes({{.timestamp = PinnedEnvironment::at(9, 1, 0), .text = "note"}});
    writer.endSession();
    queues.sync(path, [] {});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(output()));
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "[TranscriptWriter] 出力先: " + path.string()),
              messages.end());
    EXPECT_TRUE(std::none_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("セッション終了") != std::string::npos;
    }));
    writer.append(line(PinnedEnvironment::at(9, 2, 0), "after the end", AudioSource::mic, "自分"));
    queues.sync(path, [] {});
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TranscriptWriterTest, SessionsOfOneMinuteGetTheirOwnNames) {
    const struct {
        const char* name;
        bool firstWritesLines;
        bool recordingFolderExists;
        const char* expected;
    } cases[] = {
        {"file taken", true, false, "20250301_1405_2_transcript.md"},
        {"recording folder taken", false, true, "20250301_1405_2_transcript.md"},
        {"both free", false, false, "20250301_1405_transcript.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(output());
        fs::remove_all(recordings());
        writer.startSession(PinnedEnvironment::at(14, 5, 0));
        if (c.firstWritesLines)
            writer.append(line(PinnedEnvironment::at(14, 5, 5), "一", AudioSource::mic, "自分"));
        if (c.recordingFolderExists)
            fs::create_directories(recordings() / sessionIdentifier(*writer.filePath()));
        writer.endSession();
        writer.startSession(PinnedEnvironment::at(14, 5, 40));
        EXPECT_EQ(writer.filePath()->filename(), c.expected);
        writer.endSession();
    }
    EXPECT_EQ(sessionIdentifier("/x/20250301_1405_2_transcript.md"), "20250301_1405_2");
}

// A session set aside at its stop still takes the lines recognised after it, while the next
// session writes its own file; the next one never takes its name, also before its first line.
TEST_F(TranscriptWriterTest, ASessionSetAsideKeepsItsFileBesideTheNextSession) {
    writer.startSession(PinnedEnvironment::at(14, 5, 0));
    const auto first = *writer.filePath();
    const auto firstFile = writer.sessionFile();
    writer.setSessionAside();
    EXPECT_FALSE(writer.filePath());
    EXPECT_FALSE(writer.sessionStartedAt());

    writer.startSession(PinnedEnvironment::at(14, 5, 30));
    const auto second = *writer.filePath();
    EXPECT_EQ(second.filename(), "20250301_1405_2_transcript.md");
    writer.append(line(PinnedEnvironment::at(14, 5, 35), "新しい会議", AudioSource::mic, "自分"));
    writer.append(firstFile, line(PinnedEnvironment::at(14, 5, 10), "前の会議", AudioSource::system, "相手"));
    writer.appendContextNotes(firstFile, {{.timestamp = PinnedEnvironment::at(14, 5, 20), .text = "メモ"}});
    writer.endSession(firstFile);
    EXPECT_EQ(writer.filePath(), second) << "ending the set-aside session leaves the open one open";
    writer.append(line(PinnedEnvironment::at(14, 5, 40), "続き", AudioSource::mic, "自分"));
    writer.endSession();

    EXPECT_EQ(read(first), "---\ndate: 2025-03-01\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n"
                           "[14:05:10] (相手) 前の会議\n\n---\n\n## Context Notes\n\n### 14:05:20\nメモ\n\n");
    EXPECT_EQ(read(second), "---\ndate: 2025-03-01\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n"
                            "[14:05:35] (自分) 新しい会議\n[14:05:40] (自分) 続き\n");
}

constexpr std::string_view kHeader =
    "---\ndate: 2025-03-01\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";

TEST_F(TranscriptWriterTest, AFailedLineWaitsForTheNextWrite) {
    std::vector<int64_t> statuses; // written on the queue, read after it
    writer.setWriteStatusHandler([&statuses](int64_t waiting) { statuses.push_back(waiting); });
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    fs::create_directories(path); // a folder in the way: the first writes fail
    writer.append(line(PinnedEnvironment::at(10, 0, 5), "first", AudioSource::mic, "自分"));
    writer.append(line(PinnedEnvironment::at(10, 0, 7), "second", AudioSource::mic, "自分"));
    EXPECT_FALSE(writer.hasWrittenHeader());
    fs::remove(path);
    writer.append(line(PinnedEnvironment::at(10, 0, 9), "third", AudioSource::mic, "自分"));
    EXPECT_TRUE(writer.hasWrittenHeader());
    EXPECT_EQ(read(path), std::string(kHeader) +
                              "[10:00:05] (自分) first\n[10:00:07] (自分) second\n[10:00:09] (自分) third\n");
    EXPECT_EQ(statuses, (std::vector<int64_t>{1, 2, 0}));
}

TEST_F(TranscriptWriterTest, ContextNotesThatFailAreReportedAsWaiting) {
    std::vector<int64_t> statuses; // written on the queue, read after it
    writer.setWriteStatusHandler([&statuses](int64_t waiting) { statuses.push_back(waiting); });
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    writer.append(line(PinnedEnvironment::at(10, 0, 5), "first", AudioSource::mic, "自分"));
    queues.sync(path, [&] {
        fs::remove(path);
        fs::create_directories(path); // a folder in the way: the notes cannot be written
    });
    writer.appendContextNotes({{.timestamp = PinnedEnvironment::at(10, 1, 0), .text = "note"}});
    EXPECT_EQ(queues.sync(path, [&] { return statuses; }), std::vector<int64_t>{1});
    queues.sync(path, [&] { fs::remove(path); });
    writer.endSession();
    EXPECT_EQ(read(path), std::string(kHeader) + "\n---\n\n## Context Notes\n\n### 10:01:00\nnote\n\n");
    EXPECT_EQ(statuses, (std::vector<int64_t>{1, 0}));
}

// Lines and notes the disk still refused when the session ended are not dropped: they go out
// with the next session's writes, and that session does not take their file's name meanwhile.
TEST_F(TranscriptWriterTest, WhatStillWaitsAtTheEndGoesOutWithTheNextSession) {
    std::mutex statusesMutex; // the handler runs on the queue of each file
    std::vector<int64_t> statuses;
    writer.setWriteStatusHandler([&](int64_t waiting) {
        std::scoped_lock lock(statusesMutex);
        statuses.push_back(waiting);
    });
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto first = *writer.filePath();
    fs::create_directories(first); // a folder in the way: every write of the session fails
    writer.append(line(PinnedEnvironment::at(10, 0, 5), "first", AudioSource::mic, "自分"));
    writer.appendContextNotes({{.timestamp = PinnedEnvironment::at(10, 1, 0), .text = "note"}});
    writer.endSession();
    queues.sync(first, [&] { fs::remove(first); });

    writer.startSession(PinnedEnvironment::at(10, 0, 30));
    const auto second = *writer.filePath();
    EXPECT_NE(second, first);
    writer.append(line(PinnedEnvironment::at(10, 0, 40), "second", AudioSource::mic, "自分"));
    writer.endSession();

    EXPECT_EQ(read(first),
              std::string(kHeader) +
                  "[10:00:05] (自分) first\n\n---\n\n## Context Notes\n\n### 10:01:00\nnote\n\n");
    EXPECT_EQ(read(second), std::string(kHeader) + "[10:00:40] (自分) second\n");
    std::scoped_lock lock(statusesMutex);
    EXPECT_EQ(statuses, (std::vector<int64_t>{1, 2, 2, 0}));
}

// What follows a session's lines onto the disk is told around the write that puts them there:
// right before it, with the size the file then has, and once it has landed; with nothing waiting,
// only that they are there. A write the disk refused tells it again with its next try (here the
// next session's).
TEST_F(TranscriptWriterTest, WhatFollowsTheLinesOntoTheDiskIsToldAroundTheirWrite) {
    std::vector<std::string> told; // on the queue, read after it
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto first = *writer.filePath();
    const auto file = writer.sessionFile();
    const auto written = [&first] {
        std::error_code error;
        return fs::is_regular_file(first, error) &&
                       platform::system::readFile(first).find("one") != std::string::npos
                   ? "written"
                   : "not written";
    };
    const auto mark = [&](const std::string& name) {
        return TranscriptWriter::SaveMark{
            .before =
                [&told, written, name](int64_t from, int64_t to) {
                    told.push_back(name + " before, " + written() + ", " + std::to_string(from) + "–" +
                                   std::to_string(to));
                },
            .after = [&told, written, name] { told.push_back(name + " after, " + written()); }};
    };
    writer.whenSaved(file, mark("nothing waits"));
    fs::create_directories(first); // a folder in the way: the session's writes fail
    writer.append(file, line(PinnedEnvironment::at(10, 0, 5), "one", AudioSource::mic, "自分"),
                  mark("the line"));
    writer.whenSaved(file, mark("behind it"));
    const std::string bytes =
        "0–" + std::to_string(kHeader.size() + std::string("[10:00:05] (自分) one\n").size());
    EXPECT_EQ(queues.sync(first, [&] { return told; }),
              (std::vector<std::string>{"nothing waits after, not written",
                                        "the line before, not written, " + bytes}));
    writer.endSession();
    queues.sync(first, [&] { fs::remove(first); });

    writer.startSession(PinnedEnvironment::at(10, 0, 30));
    writer.append(line(PinnedEnvironment::at(10, 0, 40), "two", AudioSource::mic, "自分"));
    writer.endSession();
    // Tried at the session's end, still refused, then with the next session's line.
    EXPECT_EQ(queues.sync(first, [&] { return told; }),
              (std::vector<std::string>{
                  "nothing waits after, not written", "the line before, not written, " + bytes,
                  "the line before, not written, " + bytes, "behind it before, not written, " + bytes,
                  "the line before, not written, " + bytes, "behind it before, not written, " + bytes,
                  "the line after, written", "behind it after, written"}));
}

// Lines that waited for the disk go out one write each, so that a kill inside one cuts no other:
// each mark is told the sizes around its own line's write, and that its line is on the disk before
// the next line's write begins, so that the start after a kill finds the cut line between them and
// every line before it held.
TEST_F(TranscriptWriterTest, EachWaitingLineIsAWriteOfItsOwn) {
    std::vector<std::string> told; // on the queue, read after it
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    const auto file = writer.sessionFile();
    writer.append(file, line(PinnedEnvironment::at(10, 0, 5), "one", AudioSource::mic, "自分"));
    queues.sync(path, [&] {
        // Something in the file's place: the next lines wait.
        fs::rename(path, path.string() + ".away");
        fs::create_directories(path);
    });
    const auto mark = [&](const std::string& name) {
        return TranscriptWriter::SaveMark{.before =
                                              [&told, name](int64_t from, int64_t to) {
                                                  told.push_back(name + " " + std::to_string(from) + "–" +
                                                                 std::to_string(to));
                                              },
                                          .after = [&told, name] { told.push_back(name + " on disk"); }};
    };
    writer.append(file, line(PinnedEnvironment::at(10, 0, 10), "two", AudioSource::mic, "自分"), mark("two"));
    writer.append(file, line(PinnedEnvironment::at(10, 0, 15), "three", AudioSource::mic, "自分"),
                  mark("three"));
    queues.sync(path, [&] {
        told.clear();
        fs::remove(path);
        fs::rename(path.string() + ".away", path);
    });
    writer.append(file, line(PinnedEnvironment::at(10, 0, 20), "four", AudioSource::mic, "自分"),
                  mark("four"));
    const auto size = [](std::string_view text) { return std::to_string(text.size()); };
    const std::string one = std::string(kHeader) + "[10:00:05] (自分) one\n";
    const std::string two = one + "[10:00:10] (自分) two\n";
    const std::string three = two + "[10:00:15] (自分) three\n";
    const std::string four = three + "[10:00:20] (自分) four\n";
    EXPECT_EQ(queues.sync(path, [&] { return told; }),
              (std::vector<std::string>{"two " + size(one) + "–" + size(two), "two on disk",
                                        "three " + size(two) + "–" + size(three), "three on disk",
                                        "four " + size(three) + "–" + size(four), "four on disk"}));
    writer.endSession();
    EXPECT_EQ(read(path), four);
}

// What a user or another program may do to the file while the meeting runs.
TEST_F(TranscriptWriterTest, LinesLandWhateverHappensToTheFile) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string expected; // after "one" was written, the change made, "two" appended
    } cases[] = {
        {"deleted", [](const fs::path& path) { fs::remove(path); },
         std::string(kHeader) + "[10:00:09] (自分) two\n"},
        {"moved away", [](const fs::path& path) { fs::rename(path, path.string() + ".old"); },
         std::string(kHeader) + "[10:00:09] (自分) two\n"},
        {"final line feed removed",
         [](const fs::path& path) {
             auto text = platform::system::readFile(path);
             text.pop_back();
             platform::system::writeFileAtomically(path, text + " (edited)");
         },
         std::string(kHeader) + "[10:00:05] (自分) one (edited)\n[10:00:09] (自分) two\n"},
        {"saved with CR LF line ends",
         [](const fs::path& path) {
             std::string text;
             for (const char c : platform::system::readFile(path))
                 text += c == '\n' ? "\r\n" : std::string(1, c);
             platform::system::writeFileAtomically(path, text);
         },
         "---\r\ndate: 2025-03-01\r\ntype: meeting-transcript\r\n---\r\n\r\n# Meeting Transcript\r\n\r\n"
         "[10:00:05] (自分) one\r\n[10:00:09] (自分) two\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = startWithOneLineThen(c.change);
        writer.append(line(PinnedEnvironment::at(10, 0, 9), "two", AudioSource::mic, "自分"));
        EXPECT_EQ(read(path), c.expected);
        writer.endSession();
    }
}

// A user's editor saves the file after a rewrite read it and before it is written back: the
// rewrite sees the change before its rename and makes its own on the saved contents, so neither
// is lost.
TEST_F(TranscriptWriterTest, ARewriteKeepsWhatTheUsersEditorSavedMeanwhile) {
    const struct {
        const char* name;
        std::function<bool(TranscriptFileQueues&, const fs::path&, std::function<bool(TranscriptDocument&)>)>
            rewrite;
    } cases[] = {
        {"rewrite", [](auto& q, const auto& path, auto change) { return q.rewrite(path, change); }},
        {"rewrite with held lines",
         [](auto& q, const auto& path, auto change) {
             return q.rewriteWithHeldLines(path, change) == TranscriptFileQueues::RewriteOutcome::written;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = startWithOneLineThen([](const fs::path&) {});
        int calls = 0;
        const bool rewritten = c.rewrite(queues, path, [&](TranscriptDocument& document) {
            // The editor's save lands while the rewrite runs, once.
            if (calls++ == 0)
                platform::system::writeFileAtomically(path, platform::system::readFile(path) +
                                                                "[10:00:07] (自分) typed by the user\n");
            return document.setSummary("予算");
        });
        EXPECT_TRUE(rewritten);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(read(path),
                  "---\ndate: 2025-03-01\ntype: meeting-transcript\nsummary: \"予算\"\n---\n\n"
                  "# Meeting Transcript\n\n[10:00:05] (自分) one\n[10:00:07] (自分) typed by the user\n");
        writer.endSession();
    }
}

// Temporary copies that a rewrite left when the program was killed before its rename are removed
// at start-up; everything else in the folder stays.
TEST(TranscriptTemporaries, OnlyTheRewritesLeftOversAreRemoved) {
    PinnedEnvironment environment;
    const fs::path folder = environment.home() / "notes";
    fs::create_directories(folder);
    const struct {
        const char* name;
        bool removed;
    } files[] = {
        {".20250301_1000_transcript.md.tmp-0123456789abcdef", true},
        {".20250301_1000_2_transcript.md.tmp-fedcba9876543210", true},
        {"20250301_1000_transcript.md", false},
        {".notes.md.tmp-0123456789abcdef", false},
        {".20250301_1000_transcript.md.tmp-0123", false},
        {".20250301_1000_transcript.md.tmp-0123456789ABCDEF", false},
    };
    for (const auto& f : files) platform::system::writeFileAtomically(folder / f.name, "text");
    EXPECT_EQ(removeStaleTranscriptTemporaries(folder), 2);
    for (const auto& f : files) EXPECT_EQ(fs::exists(folder / f.name), !f.removed) << f.name;
    EXPECT_EQ(removeStaleTranscriptTemporaries(environment.home() / "missing"), 0);
}

// The notes go only into a transcript that is there: one deleted or moved away during the
// session is not made again for the notes alone.
TEST_F(TranscriptWriterTest, NotesNeverMakeAFileOfTheirOwn) {
    const std::string written = std::string(kHeader) + "[10:00:05] (自分) one\n";
    const struct {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::optional<std::string> moved; // what the moved file holds at the end
    } cases[] = {
        {"deleted", [](const fs::path& path) { fs::remove(path); }, std::nullopt},
        {"moved away", [](const fs::path& path) { fs::rename(path, path.string() + ".old"); }, written},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = startWithOneLineThen(c.change);
        writer.appendContextNotes({{.timestamp = PinnedEnvironment::at(10, 1, 0), .text = "note"}});
        writer.endSession();
        queues.sync(path, [] {});
        EXPECT_FALSE(fs::exists(path));
        if (c.moved) {
            EXPECT_EQ(read(path.string() + ".old"), *c.moved);
        }
    }
}

// A small file system of its own, which the test fills up and makes read-only; needs root and a
// kernel that lets it mount (the test is skipped otherwise).
class SmallFileSystem {
public:
    explicit SmallFileSystem(fs::path where) : path_(std::move(where)) {
        fs::create_directories(path_);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const fs::path& path() const { return path_; }
    // Fills every free block with one file.
    void fill() {
        const std::string block(4096, 'x');
        std::FILE* filler = std::fopen((path_ / "filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::setvbuf(filler, nullptr, _IONBF, 0);
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        std::fclose(filler);
    }
    void makeRoom() { fs::remove(path_ / "filler"); }
    [[nodiscard]] bool setReadOnly(bool readOnly) {
        return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0),
                       "size=64k") == 0;
    }

private:
    fs::path path_;
    bool mounted_ = false;
};

// A writer whose transcripts go to a small file system of their own, which the tests fill or
// make read-only.
class TranscriptWriterDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.mounted()) GTEST_SKIP() << "needs root and permission to mount a tmpfs";
    }
    // The file once the writes queued for it so far have run.
    std::string read(const fs::path& path) {
        queues.sync(path, [] {});
        return platform::system::readFile(path);
    }

    PinnedEnvironment environment;
    SmallFileSystem disk{environment.home() / "disk"};
    std::unique_ptr<TranscriberSettings> settings = environment.settings(disk.path() / "out");
    TranscriptFileQueues queues;
    TranscriptWriter writer{*settings, queues, environment.home() / "recordings"};
};

// Many lines across a full disk and a read-only spell: none lost, none glued to another, none
// half-written, and the status tells of the waiting lines and of their saving.
TEST_F(TranscriptWriterDisk, NoLineIsLostOrGluedAcrossWriteFailures) {
    std::vector<int64_t> statuses;
    writer.setWriteStatusHandler([&statuses](int64_t waiting) { statuses.push_back(waiting); });
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();

    std::string expected(kHeader);
    int64_t second = 0;
    const auto appendLines = [&](int64_t count) {
        for (int64_t i = 0; i < count; ++i, ++second) {
            const std::string text = "line " + std::to_string(second) + " " + std::string(60, 'w');
            const auto at =
                PinnedEnvironment::at(10, static_cast<int>(second / 60), static_cast<int>(second % 60));
            writer.append(line(at, text, AudioSource::system, "相手 A"));
            expected += writer.lineText(line(at, text, AudioSource::system, "相手 A"));
        }
        queues.sync(path, [] {});
    };
    const auto lastStatus = [&] {
        return queues.sync(path, [&] { return statuses.empty() ? -1 : statuses.back(); });
    };

    appendLines(3);
    disk.fill();
    appendLines(120); // more than fits in the file's last block
    EXPECT_GT(lastStatus(), 0) << "lines wait while the disk is full";
    disk.makeRoom();
    appendLines(1);
    EXPECT_EQ(lastStatus(), 0);
    EXPECT_EQ(platform::system::readFile(path), expected);

    ASSERT_TRUE(disk.setReadOnly(true));
    appendLines(20);
    EXPECT_EQ(lastStatus(), 20);
    ASSERT_TRUE(disk.setReadOnly(false));
    appendLines(1);
    EXPECT_EQ(lastStatus(), 0);
    writer.endSession();
    queues.sync(path, [] {});
    EXPECT_EQ(platform::system::readFile(path), expected);
    const auto document = TranscriptDocument::parse(expected);
    EXPECT_EQ(document.lines.size(), 145U);
}

// A rename the file cannot take (it is no longer UTF-8) leaves a waiting twin of the line it
// names alone: the line on disk may be the one meant.
TEST_F(TranscriptWriterDisk, RenameLeavesWaitingLinesAloneWhereTheFileCannotBeRead) {
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    const auto same = line(PinnedEnvironment::at(10, 0, 5), "same", AudioSource::system, "相手 A");
    writer.append(same);
    queues.sync(path, [&] { platform::system::appendToFile(path, "\xff\n"); });
    ASSERT_TRUE(disk.setReadOnly(true));
    writer.append(same); // waits
    rewriteTranscriptAfterRename(queues, {.filePath = path,
                                          .currentLabel = "相手 A",
                                          .newName = "佐藤",
                                          .changedLines = {{same.timestamp, same.text}}});
    queues.sync(path, [] {});
    ASSERT_TRUE(disk.setReadOnly(false));
    writer.endSession();
    queues.sync(path, [] {});
    EXPECT_EQ(platform::system::readFile(path),
              std::string(kHeader) + "[10:00:05] (相手 A) same\n\xff\n[10:00:05] (相手 A) same\n");
}

// The offline relabelling letters the file's lines and those still waiting for the disk as one
// transcript: the waiting ones go out with their new labels once the disk takes them.
TEST_F(TranscriptWriterDisk, OfflineRelabellingReachesTheLinesStillWaitingForTheDisk) {
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    writer.append(line(PinnedEnvironment::at(10, 0, 5), "one", AudioSource::system, "相手"));
    queues.sync(path, [] {});
    ASSERT_TRUE(disk.setReadOnly(true));
    writer.append(line(PinnedEnvironment::at(10, 0, 9), "two", AudioSource::system, "相手"));
    writer.endSession();
    queues.sync(path, [] {});
    ASSERT_TRUE(disk.setReadOnly(false));
    const std::vector<DiarizationSegment> segments{{"x", 0, 6}, {"y", 6, 10}};
    EXPECT_EQ(queues.rewriteWithHeldLines(path,
                                          [&](TranscriptDocument& document) {
                                              return document.applyDiarizationSegments(
                                                         TranscriptClock(PinnedEnvironment::at(10, 0, 0)),
                                                         "相手", segments) > 0;
                                          }),
              TranscriptFileQueues::RewriteOutcome::written);
    EXPECT_EQ(platform::system::readFile(path), std::string(kHeader) + "[10:00:05] (相手 A) one\n");
    writer.startSession(PinnedEnvironment::at(11, 0, 0)); // its first line saves the waiting one
    writer.append(line(PinnedEnvironment::at(11, 0, 5), "later", AudioSource::system, "相手"));
    queues.sync(path, [] {});
    EXPECT_EQ(platform::system::readFile(path),
              std::string(kHeader) + "[10:00:05] (相手 A) one\n[10:00:09] (相手 B) two\n");
}

// A rename whose rewrite the disk refuses is kept, told as kept, and made once the disk takes it:
// with the next line written or at the meeting's end. The file then shows the new name on every
// line, as the window does, also on lines that waited for the disk meanwhile.
TEST_F(TranscriptWriterDisk, ARenameTheDiskRefusesIsMadeOnceItCanBe) {
    const struct {
        const char* name;
        bool readOnly; // else full: lines still fit in the file's last block, a rewritten copy does not
        bool endMeeting;
    } cases[] = {
        {"disk full, then the next line", false, false},
        {"disk full, then the meeting's end", false, true},
        {"read-only, lines waiting, then the next line", true, false},
        {"read-only, lines waiting, then the meeting's end", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int64_t> kept; // written on the queue, read after it
        queues.setKeptRewritesHandler([&kept](int64_t count) { kept.push_back(count); });
        writer.startSession(PinnedEnvironment::at(10, 0, 0));
        const auto path = *writer.filePath();
        std::vector<TranscriptLine> lines;
        const auto add = [&](int second, const char* text, const char* label) {
            lines.push_back(line(PinnedEnvironment::at(10, 0, second), text, AudioSource::system, label));
            writer.append(lines.back());
        };
        add(5, "one", "相手 B");
        add(9, "two", "相手 A");
        queues.sync(path, [] {});
        if (c.readOnly) {
            ASSERT_TRUE(disk.setReadOnly(true));
        } else {
            disk.fill();
        }
        add(13, "three", "相手 B"); // waits for the disk when it is read-only
        std::vector<RenamedLine> renamed;
        for (const auto& l : lines)
            if (l.speakerLabel == "相手 B") renamed.push_back({l.timestamp, l.text});
        rewriteTranscriptAfterRename(
            queues,
            {.filePath = path, .currentLabel = "相手 B", .newName = "加藤 健太郎", .changedLines = renamed});
        add(17, "four", "加藤 健太郎"); // the diarizer names the speaker from now on
        EXPECT_EQ(queues.sync(path, [&] { return kept; }), std::vector<int64_t>{1});

        if (c.readOnly) {
            ASSERT_TRUE(disk.setReadOnly(false));
        } else {
            disk.makeRoom();
        }
        if (c.endMeeting) {
            writer.endSession();
        } else {
            add(21, "five", "相手 A");
        }
        EXPECT_EQ(read(path), std::string(kHeader) +
                                  "[10:00:05] (加藤 健太郎) one\n[10:00:09] (相手 A) two\n"
                                  "[10:00:13] (加藤 健太郎) three\n[10:00:17] (加藤 健太郎) four\n" +
                                  (c.endMeeting ? "" : "[10:00:21] (相手 A) five\n"));
        EXPECT_EQ(queues.sync(path, [&] { return kept; }), (std::vector<int64_t>{1, 0}));
        if (!c.endMeeting) writer.endSession();
        queues.sync(path, [&] { fs::remove(path); });
        queues.setKeptRewritesHandler({});
    }
}

// Changes kept for a file are made in their order and before any later rewrite of it, which they
// would otherwise find nothing to rename in, or undo; a rewrite that must wait for them says so.
TEST_F(TranscriptWriterDisk, KeptRenamesGoFirstAndInOrder) {
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    const auto one = line(PinnedEnvironment::at(10, 0, 5), "one", AudioSource::system, "相手");
    writer.append(one);
    queues.sync(path, [] {});
    ASSERT_TRUE(disk.setReadOnly(true));
    rewriteTranscriptAfterRename(queues, {.filePath = path,
                                          .currentLabel = "相手",
                                          .newName = "加藤",
                                          .changedLines = {{one.timestamp, one.text}}});
    queues.rewriteWithHeldLinesAsync(
        path, [](TranscriptDocument& document) { return document.renameAll("加藤", "加藤 健太郎") > 0; });
    EXPECT_EQ(queues.rewriteWithHeldLines(
                  path, [](TranscriptDocument& document) { return document.setSummary("予算"); }),
              TranscriptFileQueues::RewriteOutcome::refused);
    ASSERT_TRUE(disk.setReadOnly(false));
    EXPECT_TRUE(queues.rewrite(
        path, [](TranscriptDocument& document) { return document.renameAll("加藤 健太郎", "加藤 健") > 0; }));
    EXPECT_EQ(read(path), std::string(kHeader) + "[10:00:05] (加藤 健) one\n");
    writer.endSession();
}

// A rewrite the disk refuses leaves the file as it was, and the log tells of it.
TEST_F(TranscriptWriterDisk, ARewriteTheDiskRefusesIsLogged) {
    platform::system::LogCapture log;
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    writer.append(line(PinnedEnvironment::at(10, 0, 5), "one", AudioSource::system, "相手 A"));
    queues.sync(path, [] {});
    ASSERT_TRUE(disk.setReadOnly(true));
    EXPECT_FALSE(queues.rewrite(
        path, [](TranscriptDocument& document) { return document.renameAll("相手 A", "佐藤") > 0; }));
    ASSERT_TRUE(disk.setReadOnly(false));
    writer.endSession();
    queues.sync(path, [] {});
    EXPECT_EQ(platform::system::readFile(path), std::string(kHeader) + "[10:00:05] (相手 A) one\n");
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.starts_with("[TranscriptFileQueues] 書き換え失敗: " + path.string());
    }));
}

TEST_F(TranscriptWriterTest, LineBreaksInsideALineBecomeSpaces) {
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    writer.append(line(PinnedEnvironment::at(10, 0, 5),
                       "a\rb\nc\vd\fe\r\nf\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i", AudioSource::system,
                       "相\n手"));
    writer.append(line(PinnedEnvironment::at(10, 0, 9), "next", AudioSource::system, "相手 A"));
    const auto document = TranscriptDocument::parse(read(path));
    ASSERT_EQ(document.lines.size(), 2U);
    EXPECT_EQ(document.lines[0].text, "a b c d e f g h i");
    EXPECT_EQ(document.lines[0].label, "相 手");
    EXPECT_EQ(document.lines[1].text, "next");
}

TEST_F(TranscriptWriterTest, RewritesAndAppendsKeepEachOthersChanges) {
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    writer.append(line(PinnedEnvironment::at(10, 0, 5), "one", AudioSource::system, "相手 A"));
    rewriteTranscriptAfterRename(queues, {.filePath = path,
                                          .currentLabel = "相手 A",
                                          .newName = "佐藤",
                                          .changedLines = {{PinnedEnvironment::at(10, 0, 5), "one"}}});
    writer.append(line(PinnedEnvironment::at(10, 0, 9), "two", AudioSource::system, "相手 A"));
    queues.rewriteAsync(
        path, [](TranscriptDocument& document) { return document.renameAll("相手 A", "鈴木") > 0; });
    writer.append(line(PinnedEnvironment::at(10, 0, 13), "three", AudioSource::system, "相手 B"));
    TranscriptWriter::writeSummary("決めたこと: 予算", path, queues);
    writer.appendContextNotes({{.timestamp = PinnedEnvironment::at(10, 1, 0), .text = "note"}});
    writer.endSession();

    EXPECT_EQ(read(path), "---\n"
                          "date: 2025-03-01\n"
                          "type: meeting-transcript\n"
                          "summary: \"決めたこと: 予算\"\n"
                          "---\n"
                          "\n"
                          "# Meeting Transcript\n"
                          "\n"
                          "[10:00:05] (佐藤) one\n"
                          "[10:00:09] (鈴木) two\n"
                          "[10:00:13] (相手 B) three\n"
                          "\n"
                          "---\n"
                          "\n"
                          "## Context Notes\n"
                          "\n"
                          "### 10:01:00\n"
                          "note\n"
                          "\n");
}

TEST_F(TranscriptWriterTest, RenameRewriteChangesTheFirstLineOfEachChangedTimeAndText) {
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    writer.append(line(PinnedEnvironment::at(10, 0, 5), "same", AudioSource::system, "相手 A"));
    writer.append(line(PinnedEnvironment::at(10, 0, 5), "same", AudioSource::system, "相手 A"));
    writer.append(line(PinnedEnvironment::at(10, 0, 9), "same", AudioSource::system, "相手 A"));
    writer.append(line(PinnedEnvironment::at(10, 0, 13), "other", AudioSource::system, "Am\xc3\xa9lie"));
    writer.append(line(PinnedEnvironment::at(10, 0, 17), "two\nlines", AudioSource::system, "相手 A"));
    writer.append(line(PinnedEnvironment::at(10, 0, 21), "\n\u3000lead", AudioSource::system, "相手 A"));
    const auto rename = [&](std::string currentLabel, std::string newName, int seconds, std::string text) {
        rewriteTranscriptAfterRename(
            queues, {.filePath = path,
                     .currentLabel = std::move(currentLabel),
                     .newName = std::move(newName),
                     .changedLines = {{PinnedEnvironment::at(10, 0, seconds), std::move(text)}}});
    };
    rename("相手 A", "佐藤", 9, "same");           // the line at its time, not the first of its text
    rename("相手 A", "佐藤", 5, "same");           // the first of two equal lines only
    rename("Ame\xcc\x81lie", "鈴木", 13, "other"); // the label compared canonically
    rename("相手 A", "佐藤", 17, "two\nlines");    // the text as the file holds it
    rename("相手 A", "佐藤", 21, "\n\u3000lead");  // the spaces before the text read as the gap
    writer.endSession();

    const auto text = read(path);
    EXPECT_NE(text.find("[10:00:05] (佐藤) same\n[10:00:05] (相手 A) same\n[10:00:09] (佐藤) same\n"
                        "[10:00:13] (鈴木) other\n[10:00:17] (佐藤) two lines\n[10:00:21] (佐藤) lead\n"),
              std::string::npos)
        << text;
}

// Lines the disk refused are renamed where they wait, so that they go out with the new name: the
// first waiting line of each changed time and text, after the lines of the file.
TEST_F(TranscriptWriterTest, RenameReachesTheLinesStillWaitingForTheDisk) {
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    fs::create_directories(path); // a folder in the way: the lines wait in memory
    for (const int seconds : {5, 5, 9})
        writer.append(line(PinnedEnvironment::at(10, 0, seconds), "same", AudioSource::system, "相手 A"));
    rewriteTranscriptAfterRename(queues, {.filePath = path,
                                          .currentLabel = "相手 A",
                                          .newName = "佐藤",
                                          .changedLines = {{PinnedEnvironment::at(10, 0, 5), "same"},
                                                           {PinnedEnvironment::at(10, 0, 9), "same"}}});
    queues.sync(path, [&] { fs::remove(path); });
    writer.append(line(PinnedEnvironment::at(10, 0, 13), "next", AudioSource::system, "佐藤"));
    writer.endSession();
    EXPECT_EQ(read(path), std::string(kHeader) + "[10:00:05] (佐藤) same\n[10:00:05] (相手 A) same\n"
                                                 "[10:00:09] (佐藤) same\n[10:00:13] (佐藤) next\n");
}

// With no file yet, the relabelling works on the waiting lines alone; a file there that cannot be
// read leaves them as they are, since its lines may come first.
TEST_F(TranscriptWriterTest, OfflineRelabellingOfLinesThatOnlyWait) {
    const std::vector<DiarizationSegment> segments{{"x", 0, 6}, {"y", 6, 10}};
    const auto relabel = [&](const fs::path& path) {
        return queues.rewriteWithHeldLines(path, [&](TranscriptDocument& document) {
            return document.applyDiarizationSegments(TranscriptClock(PinnedEnvironment::at(10, 0, 0)), "相手",
                                                     segments) > 0;
        });
    };
    writer.startSession(PinnedEnvironment::at(10, 0, 0));
    const auto path = *writer.filePath();
    fs::create_directories(path); // a folder in the way: the lines wait in memory
    writer.append(line(PinnedEnvironment::at(10, 0, 5), "one", AudioSource::system, "相手"));
    writer.append(line(PinnedEnvironment::at(10, 0, 9), "two", AudioSource::system, "相手"));
    EXPECT_EQ(relabel(path), TranscriptFileQueues::RewriteOutcome::written);
    queues.sync(path, [&] { fs::remove(path); });
    writer.endSession();
    EXPECT_EQ(read(path), std::string(kHeader) + "[10:00:05] (相手 A) one\n[10:00:09] (相手 B) two\n");

    writer.startSession(PinnedEnvironment::at(12, 0, 0));
    const auto unreadable = *writer.filePath();
    fs::create_directories(unreadable);
    writer.append(line(PinnedEnvironment::at(12, 0, 5), "three", AudioSource::system, "相手"));
    queues.sync(unreadable, [&] {
        fs::remove(unreadable);
        platform::system::writeFileAtomically(unreadable, "\xff\n");
    });
    EXPECT_EQ(relabel(unreadable), TranscriptFileQueues::RewriteOutcome::unreadable);
    EXPECT_EQ(queues.sync(unreadable, [&] { return *queues.held(unreadable); }),
              TranscriptFileQueues::HeldText{"[12:00:05] (相手) three\n"});
    writer.endSession();
}

TEST_F(TranscriptWriterTest, SummaryLeavesFilesItCannotUseAlone) {
    fs::create_directories(output());
    const struct {
        const char* name;
        std::string content;
        std::string summary;
    } cases[] = {
        {"no front matter", "[10:00:00] (A) hi\n", "s"},
        {"empty summary", "---\ndate: 1\n---\n", ""},
        {"blank summary", "---\ndate: 1\n---\n", " \n "},
        {"not UTF-8", "---\ndate: \xff\n---\n", "s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = output() / "x_transcript.md";
        platform::system::writeFileAtomically(path, c.content);
        TranscriptWriter::writeSummary(c.summary, path, queues);
        EXPECT_EQ(platform::system::readFile(path), c.content);
    }
    TranscriptWriter::writeSummary("s", output() / "missing_transcript.md", queues);
    EXPECT_FALSE(fs::exists(output() / "missing_transcript.md"));
}

} // namespace
} // namespace sorabeni
