/*
 * Runs the file functions against a real file system and compares the content, folder listings and
 * error codes they leave with what the header promises. The folder lookups are tested under scoped
 * environment variables, and the disk tests work inside a TemporaryFolder of their own. Tables
 * name their row through SCOPED_TRACE, because the rows share the same expectation lines. Two
 * tests need a second actor: a thread that renames a file while a replacement is running, and a
 * forked child that appends under a file size limit.
 */
#include "platform/system/Files.hpp"

#include "platform/testing/FileContent.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::writeFileBytes;

// Names are sorted because directory_iterator gives no particular order. Hidden entries are listed
// too, so a forgotten ".<name>.tmp-…" file makes a comparison with the expected names fail.
std::vector<std::string> folderListing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Files, StandardFoldersFollowTheEnvironment) {
    const struct {
        const char* name;
        // One value goes to the data, cache and configuration variables alike. The "documents" row
        // uses this to show that ~/Documents is derived from HOME even while the XDG variables
        // hold a usable absolute path.
        std::optional<std::string> xdgValue;
        std::optional<std::string> tmpdir;
        StandardFolder folder;
        fs::path expected;
    } cases[] = {
        {"data from XDG", "/xdg/data", std::nullopt, StandardFolder::applicationSupport, "/xdg/data"},
        {"data default", std::nullopt, std::nullopt, StandardFolder::applicationSupport,
         "/home/tester/.local/share"},
        {"data relative is ignored", "relative/data", std::nullopt, StandardFolder::applicationSupport,
         "/home/tester/.local/share"},
        {"caches from XDG", "/xdg/cache", std::nullopt, StandardFolder::caches, "/xdg/cache"},
        {"caches default", "", std::nullopt, StandardFolder::caches, "/home/tester/.cache"},
        {"configuration from XDG", "/xdg/config", std::nullopt, StandardFolder::configuration, "/xdg/config"},
        {"configuration default", std::nullopt, std::nullopt, StandardFolder::configuration,
         "/home/tester/.config"},
        {"documents", "/ignored", std::nullopt, StandardFolder::documents, "/home/tester/Documents"},
        {"temporary from TMPDIR", std::nullopt, "/scratch", StandardFolder::temporary, "/scratch"},
        {"temporary default", std::nullopt, std::nullopt, StandardFolder::temporary, "/tmp"},
        {"home", std::nullopt, std::nullopt, StandardFolder::home, "/home/tester"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The guards last for one round of the loop. standardFolder reads the environment when
        // called, so the call has to stay inside their scope.
        const ScopedEnvironmentVariable home("HOME", "/home/tester");
        const ScopedEnvironmentVariable data("XDG_DATA_HOME", c.xdgValue);
        const ScopedEnvironmentVariable caches("XDG_CACHE_HOME", c.xdgValue);
        const ScopedEnvironmentVariable configuration("XDG_CONFIG_HOME", c.xdgValue);
        const ScopedEnvironmentVariable tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(standardFolder(c.folder), c.expected);
    }
}

// Callers compare paths with the home folder and cut it from them: one folder, one spelling.
TEST(Files, TheHomeFolderHasOneSpellingHoweverHomeIsWritten) {
    for (const char* spelling : {"/home/tester", "/home/tester/", "/home/tester//", "/home/./tester/."}) {
        SCOPED_TRACE(spelling);
        const ScopedEnvironmentVariable home("HOME", spelling);
        // The text is compared, not the path objects: path equality goes by components and would
        // accept a doubled separator, while callers that cut the home folder off as a prefix
        // depend on the exact characters.
        EXPECT_EQ(standardFolder(StandardFolder::home).string(), "/home/tester");
        EXPECT_EQ(standardFolder(StandardFolder::documents).string(), "/home/tester/Documents");
    }
    // Dropping final slashes has to stop at the root. Otherwise "/" would shrink to an empty path.
    const ScopedEnvironmentVariable root("HOME", "/");
    EXPECT_EQ(standardFolder(StandardFolder::home).string(), "/");
}

TEST(Files, FileErrorTextNamesOperationPathAndCause) {
    const FileError error("read", "/no/such/file",
                          std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_STREQ(error.what(), "Could not read \"/no/such/file\": No such file or directory");
    EXPECT_TRUE(error.isNotFound());
    // ENOTDIR means that a parent is a regular file. It counts as a failure, not as absence, and
    // removeItem draws the same line.
    EXPECT_FALSE(FileError("read", "/x", std::make_error_code(std::errc::not_a_directory)).isNotFound());
}

TEST(Files, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
    const TemporaryFolder folder("sorabeni-files");
    const auto target = folder.path() / "settings.json";
    writeFileAtomically(target, "first");
    // The length is given because a view built from the bare literal would end at the NUL, after 3
    // of the 6 bytes. The test thereby shows that binary content survives.
    writeFileAtomically(target, std::string_view("sec\0nd", 6));
    EXPECT_EQ(readFile(target), std::string_view("sec\0nd", 6));
    EXPECT_EQ(folderListing(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST(Files, AtomicWriteTakesNamesUpToTheLongestAFolderHolds) {
    const TemporaryFolder folder("sorabeni-files");
    // 255 bytes is the longest name of the usual file systems; 85 kana are 255 bytes of UTF-8.
    std::string kana;
    for (int i = 0; i < 85; ++i) kana += "\u3042";
    // The temporary name ".<name>.tmp-<16 hex digits>" is 22 bytes longer than the target's. The
    // first name has 233 bytes and just fits with 255; the others have 254 and 255, so their
    // temporary names must be shortened for the write to succeed.
    for (const std::string& name : {std::string(230, 'a') + ".md", std::string(251, 'b') + ".md", kana}) {
        SCOPED_TRACE(name.size());
        const auto target = folder.path() / name;
        writeFileAtomically(target, "first");
        // The second write meets an existing file, so both creating and replacing are tried with
        // the long name.
        writeFileAtomically(target, "second");
        EXPECT_EQ(readFile(target), "second");
        EXPECT_EQ(folderListing(folder.path()), std::vector<std::string>{name});
        // Clears the folder for the next row, whose listing must show its own name and nothing
        // else.
        fs::remove(target);
    }
}

TEST(Files, AtomicWriteKeepsThePermissionsOfTheReplacedFile) {
    const TemporaryFolder folder("sorabeni-files");
    const auto target = folder.path() / "private";
    writeFileBytes(target, "old");
    // Mode 0600 differs from the 0644 a new file gets under the common umask 022, so a replacement
    // that took the default mode would be noticed.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    writeFileAtomically(target, "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Files, AtomicWriteFailuresLeaveNothingBehind) {
    const TemporaryFolder folder("sorabeni-files");
    {
        SCOPED_TRACE("missing folder is not created");
        try {
            writeFileAtomically(folder.path() / "missing" / "file", "data");
            ADD_FAILURE() << "no error";
        } catch (const FileError& error) {
            EXPECT_TRUE(error.isNotFound());
            // The error carries the path the caller passed, not that of the temporary file beside
            // it, whose name would mean nothing to the caller.
            EXPECT_EQ(error.path(), folder.path() / "missing" / "file");
        }
        EXPECT_FALSE(fs::exists(folder.path() / "missing"));
    }
    {
        SCOPED_TRACE("rename over a folder fails and the temporary file goes");
        fs::create_directory(folder.path() / "taken");
        try {
            // The target is an existing folder, and rename refuses to put a regular file over a
            // folder (EISDIR). By then the temporary file exists, which makes this the case that
            // tests its removal.
            writeFileAtomically(folder.path() / "taken", "data");
            ADD_FAILURE() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.code(), std::errc::is_a_directory);
        }
        EXPECT_EQ(folderListing(folder.path()), std::vector<std::string>{"taken"});
    }
}

// A replacement made only while the file still holds what its caller read: otherwise the other
// writer's content stays.
TEST(Files, ReplaceIfUnchangedReplacesOnlyWhatTheCallerRead) {
    const struct {
        const char* name;
        // Stands for what another program left on disk after the caller had read "read". "daer"
        // has the same four bytes in another order, so a comparison by size alone would wrongly
        // replace it.
        std::optional<std::string> onDisk; // when the replacement runs; none: removed
        bool replaced;
        std::optional<std::string> after;
    } cases[] = {
        {"unchanged", "read", true, "new"},
        {"saved meanwhile", "saved by an editor", false, "saved by an editor"},
        {"saved with the same size", "daer", false, "daer"},
        {"removed meanwhile", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryFolder folder("sorabeni-files");
        const auto target = folder.path() / "notes.md";
        if (c.onDisk) writeFileBytes(target, *c.onDisk);
        EXPECT_EQ(replaceFileIfUnchanged(target, "new", "read"), c.replaced);
        // In the "removed meanwhile" row the file must stay absent: a replacement must not bring
        // back what somebody deleted.
        EXPECT_EQ(fs::exists(target), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(readFile(target), *c.after);
        }
        EXPECT_EQ(folderListing(folder.path()).size(), c.after ? 1U : 0U) << "no temporary file is left";
    }
}

// An editor's save that lands after the check and before the new file takes its place (here: while
// the check reads a large file) is put back, never replaced: the editor renames its saved copy
// over the file as soon as the check opens it.
TEST(Files, ReplaceIfUnchangedKeepsASaveThatLandsWhileItChecks) {
    const TemporaryFolder folder("sorabeni-files");
    const auto target = folder.path() / "notes.md";
    // 32 MiB take long enough to read that the rename can land during the comparison. A descriptor
    // opened before the rename goes on reading the old file, so the comparison may succeed
    // although the name already leads to the editor's copy.
    const std::string read(32 << 20, 'r');
    writeFileBytes(target, read);
    const auto saved = folder.path() / "editor copy";
    writeFileBytes(saved, "saved by the editor");

    // The watch is set up after both files are written and before the replacement starts. Earlier,
    // the test's own writes would trigger the rename; later, the opening it waits for could be
    // missed.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.path().c_str(), IN_OPEN), 0);
    std::atomic<bool> renamed = false;
    std::thread editor([&] {
        // The buffer is read as inotify_event records, hence the alignment. One read may deliver
        // several of them.
        alignas(inotify_event) char events[4096];
        pollfd waiting{.fd = watch, .events = POLLIN, .revents = 0};
        // The timeout of 60 seconds lets the thread end when no event comes, so that join()
        // returns and the test fails on `renamed` instead of hanging.
        while (::poll(&waiting, 1, 60'000) == 1) {
            const ssize_t got = ::read(watch, events, sizeof events);
            // Records vary in length: a fixed header, then `len` bytes of padded name. A failed
            // read gives -1 and skips the loop.
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // An event for the folder itself has no name. Other names, such as that of the
                // temporary file, are passed over, since the save must wait for the target to be
                // opened.
                if (event->len > 0 && std::string_view(event->name) == "notes.md") {
                    renamed = ::rename(saved.c_str(), target.c_str()) == 0;
                    return;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    });
    // The result is left open because it depends on timing: if the thread wakes up after the swap,
    // the replacement has succeeded before the save. In both orders the editor's text must be what
    // remains.
    static_cast<void>(replaceFileIfUnchanged(target, "relabelled", read));
    // Joining first settles `renamed` and the file's content, and keeps the watch open for as long
    // as the thread polls it.
    editor.join();
    ::close(watch);
    // Without a successful rename there was no competing save, and the checks below would say
    // nothing about one.
    ASSERT_TRUE(renamed);
    EXPECT_EQ(readFile(target), "saved by the editor");
    EXPECT_EQ(folderListing(folder.path()), std::vector<std::string>{"notes.md"});
}

TEST(Files, AppendCreatesThenAppends) {
    const TemporaryFolder folder("sorabeni-files");
    const auto log = folder.path() / "transcript.md";
    appendToFile(log, "line 1\n");
    appendToFile(log, "line 2\n");
    EXPECT_EQ(readFile(log), "line 1\nline 2\n");
    // Appending creates a missing file but not a missing folder.
    EXPECT_THROW(appendToFile(folder.path() / "missing" / "x", "y"), FileError);
}

// A size limit lets the first bytes of an append through and refuses the rest, as a disk that
// fills up mid-write does; the limit is set in a child so the test process keeps its own.
TEST(Files, AppendIsWholeOrNothing) {
    const TemporaryFolder folder("sorabeni-files");
    const auto log = folder.path() / "transcript.md";
    appendToFile(log, "line 1\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The branch ends in _exit: returning from the test body would let the child run the rest of
    // the test program as a second process.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The file already has 7 bytes, so 3 of the 19 new ones fit below the limit of 10. With
        // SIGXFSZ ignored, writing beyond it fails with EFBIG instead of killing the child.
        const rlimit limit{.rlim_cur = 10, .rlim_max = 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            appendToFile(log, "line 2 is too long\n");
        } catch (const FileError& error) {
            ::_exit(error.code() == std::errc::file_too_large ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to look at, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: another error";
    // Without the cut the file would hold 10 bytes and end in "lin".
    EXPECT_EQ(readFile(log), "line 1\n") << "the part that fitted is cut off again";
    // The parent has no such limit. Its append must start right behind the first line, at byte 7.
    appendToFile(log, "line 3\n");
    EXPECT_EQ(readFile(log), "line 1\nline 3\n");
}

// On Linux a folder can be opened for reading, so the second row covers an error that shows up
// after a successful open.
TEST(Files, ReadFileErrors) {
    const TemporaryFolder folder("sorabeni-files");
    const struct {
        const char* name;
        fs::path path;
        std::errc code;
    } cases[] = {
        {"missing", folder.path() / "missing", std::errc::no_such_file_or_directory},
        {"folder", folder.path(), std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)readFile(c.path);
            ADD_FAILURE() << "no error";
        } catch (const FileError& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.path(), c.path);
        }
    }
}

TEST(Files, SyncToDiskFlushesAFileOrNamesWhyNot) {
    const TemporaryFolder folder("sorabeni-files");
    writeFileAtomically(folder.path() / "kept", "text");
    // Whether the bytes reached the disk cannot be seen from here. The test settles for the
    // absence of an error on a file and folder that exist.
    EXPECT_NO_THROW(syncToDisk(folder.path() / "kept"));
    try {
        syncToDisk(folder.path() / "missing");
        ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
        EXPECT_TRUE(error.isNotFound());
        EXPECT_EQ(error.path(), folder.path() / "missing");
    }
}

TEST(Files, RemoveTellsNotFoundFromFailure) {
    const TemporaryFolder folder("sorabeni-files");
    writeFileBytes(folder.path() / "file", "x");
    fs::create_directories(folder.path() / "tree" / "inner");
    writeFileBytes(folder.path() / "tree" / "inner" / "leaf", "x");
    fs::create_directory(folder.path() / "target");
    writeFileBytes(folder.path() / "target" / "kept", "x");
    fs::create_directory_symlink(folder.path() / "target", folder.path() / "link");
    // A second link is needed because the row for the first one removes it.
    fs::create_directory_symlink(folder.path() / "target", folder.path() / "other link");

    const struct {
        const char* name;
        fs::path path;
        std::optional<RemoveResult> result; // nullopt: throws
        std::errc code;
    } cases[] = {
        {"file", folder.path() / "file", RemoveResult::removed, {}},
        {"folder with content", folder.path() / "tree", RemoveResult::removed, {}},
        {"link to a folder", folder.path() / "link", RemoveResult::removed, {}},
        {"link to a folder written with a final slash",
         folder.path() / "other link" / "",
         RemoveResult::removed,
         {}},
        {"missing", folder.path() / "missing", RemoveResult::notFound, {}},
        {"missing under a missing folder", folder.path() / "a" / "b", RemoveResult::notFound, {}},
        // Fails for root too: the parent is a regular file.
        {"parent is a file", folder.path() / "target" / "kept" / "child", std::nullopt,
         std::errc::not_a_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.result) {
            EXPECT_EQ(removeItem(c.path), *c.result);
            // symlink_status looks at the link itself. A plain exists() would follow it and could
            // not tell a removed link from one whose target is gone.
            EXPECT_FALSE(fs::exists(fs::symlink_status(c.path)));
        } else {
            try {
                (void)removeItem(c.path);
                ADD_FAILURE() << "no error";
            } catch (const FileError& error) {
                EXPECT_EQ(error.code(), c.code);
                EXPECT_FALSE(error.isNotFound());
            }
        }
    }
    EXPECT_TRUE(fs::exists(folder.path() / "target" / "kept")); // the link went, not its target
}

TEST(Files, MappedFileShowsTheBytes) {
    const TemporaryFolder folder("sorabeni-files");
    const struct {
        const char* name;
        // The sizes cover the page boundaries: 3 * 4096 + 5 bytes end inside a fourth page, and 5
        // MiB + 7 bytes fill two large pages of 2 MiB and part of a third.
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"text", "hello"},
        {"binary", std::string("\0\x01\xFF", 3)},
        {"several pages", std::string(3 * 4096 + 5, 'z')},
        {"past two large pages", std::string((std::size_t{5} << 20) + 7, 'q')},
    };
    for (const auto& c : cases)
        for (const auto pages : {MappedFile::Pages::file, MappedFile::Pages::large}) {
            SCOPED_TRACE(std::string(c.name) + (pages == MappedFile::Pages::large ? ", large pages" : ""));
            const auto path = folder.path() / c.name;
            // The second round writes the same file again. The mapping of the first round has
            // ended with its scope, so no live mapping sees its file change.
            writeFileBytes(path, c.content);
            auto opened = MappedFile::open(path, pages);
            const MappedFile mapped = std::move(opened); // a move keeps the mapping
            EXPECT_EQ(mapped.path(), path);
            // Stops here on a wrong size, since the next check reads that many bytes from the
            // mapping.
            ASSERT_EQ(mapped.size(), c.content.size());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.bytes().data()), mapped.size()),
                      c.content);
        }
}

TEST(Files, MappedFileErrors) {
    const TemporaryFolder folder("sorabeni-files");
    const struct {
        const char* name;
        fs::path path;
        std::errc code;
    } cases[] = {
        {"missing", folder.path() / "missing", std::errc::no_such_file_or_directory},
        {"folder", folder.path(), std::errc::is_a_directory},
    };
    // Both ways of holding the bytes must report the same cause. For a folder, mmap itself would
    // fail with ENODEV, so EISDIR has to be established before mapping.
    for (const auto& c : cases)
        for (const auto pages : {MappedFile::Pages::file, MappedFile::Pages::large}) {
            SCOPED_TRACE(std::string(c.name) + (pages == MappedFile::Pages::large ? ", large pages" : ""));
            try {
                (void)MappedFile::open(c.path, pages);
                ADD_FAILURE() << "no error";
            } catch (const FileError& error) {
                EXPECT_EQ(error.code(), c.code);
            }
        }
}

} // namespace
} // namespace platform::system
