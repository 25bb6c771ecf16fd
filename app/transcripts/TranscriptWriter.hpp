#pragma once

// The Markdown transcript of the running session: created with its header when the first line
// arrives, appended to line by line, closed with the meeting-context notes. Lives on the main
// thread; the file itself is written on the path's queue of TranscriptFileQueues, so appends
// never wait for the disk and never overtake or get lost behind a whole-file rewrite.

#include "app/core/ContextEntry.hpp"
#include "app/core/SessionTypes.hpp"
#include "app/settings/TranscriberSettings.hpp"
#include "app/transcripts/TranscriptFileQueues.hpp"
#include "platform/system/DateFormatter.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

class TranscriptWriter {
public:
    // One session's file, for the calls that name it: a session set aside (setSessionAside)
    // still takes its lines and notes through it while the next session writes its own.
    struct OpenFile;
    using SessionFile = std::shared_ptr<OpenFile>;

    // `settings` and `queues` must outlive the writer. `recordingsRoot` holds the sessions'
    // recording folders: a session whose transcript or recording folder name is taken already
    // gets the next free suffix ("_2", "_3"...), so two sessions never share either.
    TranscriptWriter(TranscriberSettings& settings, TranscriptFileQueues& queues,
                     std::filesystem::path recordingsRoot);
    // Virtual so that the session's tests can stand in a writer with a file of their choosing.
    virtual ~TranscriptWriter() = default;
    TranscriptWriter(const TranscriptWriter&) = delete;
    TranscriptWriter& operator=(const TranscriptWriter&) = delete;

    // The current session's transcript file; nullopt while no session is open.
    [[nodiscard]] virtual std::optional<std::filesystem::path> filePath() const { return filePath_; }
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point> sessionStartedAt() const {
        return sessionStartedAt_;
    }
    // Whether the current file has its header on disk; waits for the queued writes.
    [[nodiscard]] bool hasWrittenHeader() const;

    // Told, on the file's queue, how many lines wait for the disk after a write failed (the text
    // is kept in memory, in order, and written with the next append that succeeds), and 0 once
    // they are saved. Set before startSession; the session keeps the handler it started with.
    using WriteStatusHandler = std::function<void(int64_t waitingLines)>;
    void setWriteStatusHandler(WriteStatusHandler handler) { writeStatusHandler_ = std::move(handler); }

    // Opens the file of a session that starts at `date` (the file is made by the first append)
    // and creates its folder.
    void startSession(std::chrono::system_clock::time_point date);
    // Queues the line, after the header when the file has none yet. Each write starts on a line
    // of its own and is whole or nothing; a file that disappeared is made again with its header.
    void append(const TranscriptLine& line);
    // Queues the context-notes section; only into a file that has its header (or lines waiting).
    void appendContextNotes(const std::vector<ContextEntry>& entries);
    // Tries the lines still waiting once more, then closes the session. Lines the disk still
    // refuses stay in memory and are tried again with each append of the sessions that follow,
    // until they are saved; their file name is not given to another session meanwhile. Each
    // append and the end also try again the rewrites the queues keep (renames the disk refused).
    void endSession();

    // The open session's file; null while none is open.
    [[nodiscard]] SessionFile sessionFile() const { return openFile_; }
    // The open session stops being the writer's own: filePath() and sessionStartedAt() are empty
    // and startSession may open the next one, while the session's file still takes lines and
    // notes through the calls below until it ends. Its file name is not given to another session
    // meanwhile, also while it has no line yet.
    void setSessionAside();
    // append, appendContextNotes and endSession of the session whose file `file` is (the open one
    // or one set aside). Null does nothing.
    void append(const SessionFile& file, const TranscriptLine& line);
    void appendContextNotes(const SessionFile& file, const std::vector<ContextEntry>& entries);
    void endSession(const SessionFile& file);
    // What follows a line onto the disk, on the file's queue: `before` runs right before the write
    // that puts it there, with the size the file has before that write and once it has landed
    // (again before each later try when the disk refused it), and `after` once it has landed and
    // is flushed to the disk (when the flush fails, with the next write's flush that succeeds).
    // Either may be empty. Each line is a write of its own, and its `after` runs before the next
    // line's `before`, so that a kill inside one cuts no other and leaves those before it held.
    struct SaveMark {
        std::function<void(int64_t fromBytes, int64_t toBytes)> before;
        std::function<void()> after;
    };
    // append, with `mark` following the line (and those queued before it) onto the disk.
    void append(const SessionFile& file, const TranscriptLine& line, SaveMark mark);
    // `mark` follows every line and note queued for `file` so far onto the disk: when they are
    // there already, only its `after` runs, at once; else it goes with the write that saves them
    // (which may come with a later session's append). Never when one of them was dropped beyond
    // the memory bound, nor when the program ends first. Null does nothing.
    void whenSaved(const SessionFile& file, SaveMark mark);

    // Sets the front-matter summary of the transcript at `path` (read, change, write back on the
    // path's queue; waits for it). An empty summary, an unreadable file or one without front
    // matter stay untouched.
    static void writeSummary(std::string_view summary, const std::filesystem::path& path,
                             TranscriptFileQueues& queues);

    // The header text: front matter with the date of `firstLine`, the heading, an empty line.
    [[nodiscard]] std::string headerText(std::chrono::system_clock::time_point firstLine) const;
    [[nodiscard]] std::string lineText(const TranscriptLine& line) const;
    [[nodiscard]] std::string contextNotesText(const std::vector<ContextEntry>& entries) const;

private:
    // Writes what waits, after the header when the file lacks it; on failure keeps what the disk
    // refused waiting.
    static void flush(OpenFile& file);
    // Drops the first `written` waiting pieces, which are on the disk now.
    static void forgetWritten(OpenFile& file, std::size_t written);
    // Flushes the file to the disk and runs the `after` of the marks whose pieces are written.
    static void syncAndMark(OpenFile& file);
    // Queues another try for the ended sessions whose lines still wait.
    void retryEndedSessions();

    [[nodiscard]] std::filesystem::path unusedPath(std::filesystem::path candidate);

    TranscriberSettings& settings_;
    TranscriptFileQueues& queues_;
    std::filesystem::path recordingsRoot_;
    std::optional<std::filesystem::path> filePath_;
    std::optional<std::chrono::system_clock::time_point> sessionStartedAt_;
    SessionFile openFile_;
    // Sessions set aside and not ended yet.
    std::vector<SessionFile> asideFiles_;
    // Ended sessions whose lines may still wait for the disk.
    std::vector<SessionFile> endedFiles_;
    WriteStatusHandler writeStatusHandler_;
    platform::system::DateFormatter timeFormatter_;
    platform::system::DateFormatter dateFormatter_;
};

// The header of a transcript whose first line is of `date` ("yyyy-MM-dd"): front matter, the
// heading, an empty line.
[[nodiscard]] std::string transcriptHeader(std::string_view date);

// Removes from `folder` the temporary files that rewrites of its transcripts left when the program
// was killed before their rename (".<name>_transcript.md.tmp-<16 hex digits>", each a whole copy).
// For start-up, before any rewrite runs. Returns how many it removed.
int64_t removeStaleTranscriptTemporaries(const std::filesystem::path& folder);

// The session identifier of a transcript path: its file name less "_transcript.md".
[[nodiscard]] std::string sessionIdentifier(const std::filesystem::path& transcriptPath);

// Rewrites the labels that a rename changed in the live session, on the file's queue (returns
// at once): for each changed line, the first file line with its time, the old label and its text
// gets the new name. The lines a writer still holds for the file, which the disk refused, count as
// its last lines. A rewrite the disk refuses is kept and made later, so that the file ends up with
// the names the window shows (TranscriptFileQueues::rewriteWithHeldLinesAsync).
void rewriteTranscriptAfterRename(TranscriptFileQueues& queues, const TranscriptRenameRewrite& rename);

} // namespace sorabeni
