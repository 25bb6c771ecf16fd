#include "app/transcripts/TranscriptWriter.hpp"

#include "app/core/AppLog.hpp"
#include "app/transcripts/TextSupport.hpp"
#include "app/transcripts/TranscriptDocument.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Normalization.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>

namespace sorabeni {

// What the queue knows of a session's file; touched on the path's queue only.
struct TranscriptWriter::OpenFile {
    std::filesystem::path path;
    bool headerWritten = false;
    std::string header; // made by the first append
    // Texts not on disk yet, in order; held for the path's rewrites too, which reach them.
    std::shared_ptr<TranscriptFileQueues::HeldText> waiting =
        std::make_shared<TranscriptFileQueues::HeldText>();
    int64_t waitingBytes = 0;
    int64_t waitingLines = 0;
    int64_t droppedLines = 0; // beyond the memory bound
    bool failing = false;     // the last write failed
    WriteStatusHandler status;
    // Set on the queue once an ended session has nothing waiting; read on the main thread.
    std::atomic<bool> saved = false;
    // What follows the waiting texts onto the disk, in order: each mark follows the first `pieces`
    // of them (0 once they are written and wait only for the flush to the disk).
    struct PendingMark {
        std::size_t pieces = 0;
        TranscriptWriter::SaveMark mark;
    };
    std::vector<PendingMark> marks;
};

namespace {

constexpr std::string_view kSuffix = "_transcript.md";
constexpr std::string_view kCategory = "TranscriptWriter";

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Lines kept in memory while the disk refuses them; beyond this a line is dropped (and logged)
// rather than the program running out of memory in a very long outage.
constexpr int64_t kMaxWaitingBytes = 16 * 1024 * 1024;

// The text of a written line as the file reads it back: the gap after the label also takes the
// white space that begins the text.
std::string textAsReadBack(std::string_view text) {
    const std::string written = withLineBreaksAsSpaces(text);
    TranscriptDocument::Line read;
    if (parseTranscriptLine("[00:00:00] (-) " + written, read)) return read.text;
    return written;
}

// Whether the file is empty or ends with a line feed; a file a user saved without its final line
// feed would otherwise glue the next line to its last one.
bool endsAtLineStart(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file.seekg(-1, std::ios::end)) return true;
    char last = '\n';
    file.get(last);
    return last == '\n';
}

// The line break of the file: "\r\n" where its first line ends so (a user's editor saved it with
// CR LF), else "\n". Appends follow it, so that the file keeps one kind of line end.
std::string lineBreakOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string first;
    if (!std::getline(file, first) || file.eof()) return "\n";
    return !first.empty() && first.back() == '\r' ? "\r\n" : "\n";
}

// `text` with each line feed written as `lineBreak`.
std::string withLineBreak(std::string_view text, std::string_view lineBreak) {
    if (lineBreak == "\n") return std::string(text);
    std::string result;
    result.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') {
            result += lineBreak;
        } else {
            result += c;
        }
    }
    return result;
}

} // namespace

int64_t removeStaleTranscriptTemporaries(const std::filesystem::path& folder) {
    int64_t removed = 0;
    std::error_code error;
    for (const auto& leftover : platform::system::atomicWriteLeftovers(folder, kSuffix)) {
        if (std::filesystem::remove(leftover, error)) {
            ++removed;
            logMessage(kCategory, "中断された書き換えの一時ファイルを削除: " + leftover.string());
        }
    }
    return removed;
}

std::string sessionIdentifier(const std::filesystem::path& transcriptPath) {
    std::string name = transcriptPath.filename().string();
    if (endsWith(name, kSuffix)) name.resize(name.size() - kSuffix.size());
    return name;
}

TranscriptWriter::TranscriptWriter(TranscriberSettings& settings, TranscriptFileQueues& queues,
                                   std::filesystem::path recordingsRoot)
    : settings_(settings), queues_(queues), recordingsRoot_(std::move(recordingsRoot)),
      timeFormatter_("HH:mm:ss"), dateFormatter_("yyyy-MM-dd") {}

bool TranscriptWriter::hasWrittenHeader() const {
    if (!openFile_) return false;
    const auto file = openFile_;
    return queues_.sync(file->path, [file] { return file->headerWritten; });
}

std::filesystem::path TranscriptWriter::unusedPath(std::filesystem::path candidate) {
    const std::string base = candidate.filename().string();
    const std::string stem = endsWith(base, kSuffix) ? base.substr(0, base.size() - kSuffix.size()) : base;
    for (int64_t n = 1;; ++n) {
        const std::string id = n == 1 ? stem : stem + "_" + std::to_string(n);
        const auto path = candidate.parent_path() / (id + std::string(kSuffix));
        // Behind the queued writes of an earlier session, which may still create the file; an
        // ended session whose lines still wait will create it later.
        const bool taken =
            queues_.sync(path, [&path] { return pathExists(path); }) || pathExists(recordingsRoot_ / id) ||
            std::any_of(endedFiles_.begin(), endedFiles_.end(),
                        [&path](const auto& file) { return file->path == path && !file->saved; }) ||
            std::any_of(asideFiles_.begin(), asideFiles_.end(),
                        [&path](const auto& file) { return file->path == path; });
        if (!taken) return path;
    }
}

void TranscriptWriter::startSession(std::chrono::system_clock::time_point date) {
    const auto path = unusedPath(settings_.transcriptPath(date));
    filePath_ = path;
    sessionStartedAt_ = date;
    openFile_ = std::make_shared<OpenFile>();
    openFile_->path = path;
    openFile_->status = writeStatusHandler_;
    queues_.hold(path, openFile_->waiting);
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    logMessage(kCategory, "出力先: " + path.string());
}

std::string transcriptHeader(std::string_view date) {
    return "---\ndate: " + std::string(date) + "\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";
}

std::string TranscriptWriter::headerText(std::chrono::system_clock::time_point firstLine) const {
    return transcriptHeader(dateFormatter_.string(firstLine));
}

std::string TranscriptWriter::lineText(const TranscriptLine& line) const {
    return "[" + timeFormatter_.string(line.timestamp) + "] (" + withLineBreaksAsSpaces(shownLabel(line)) +
           ") " + withLineBreaksAsSpaces(line.text) + "\n";
}

std::string TranscriptWriter::contextNotesText(const std::vector<ContextEntry>& entries) const {
    std::string text = "\n---\n\n## Context Notes\n\n";
    for (const auto& entry : entries) {
        text += "### ";
        if (entry.startTime && entry.endTime) {
            text += timeFormatter_.string(*entry.startTime) + " 〜 " + timeFormatter_.string(*entry.endTime);
        } else {
            text += timeFormatter_.string(entry.timestamp);
        }
        text += "\n" + entry.text + "\n\n";
    }
    return text;
}

void TranscriptWriter::flush(OpenFile& file) {
    if (file.waiting->empty()) {
        // Written, but not yet flushed to the disk: what the marks say next waits for that.
        if (!file.marks.empty()) syncAndMark(file);
        return;
    }
    std::error_code ignored;
    const bool exists = std::filesystem::is_regular_file(file.path, ignored);
    const std::string lineBreak = exists ? lineBreakOf(file.path) : "\n";
    int64_t size = 0;
    if (exists) {
        std::error_code sizeError;
        const auto bytes = std::filesystem::file_size(file.path, sizeError);
        size = sizeError ? 0 : static_cast<int64_t>(bytes);
    }
    // One write per piece, each flushed to the disk and told to its marks before the next begins:
    // a kill inside one leaves at most that piece cut, which the start after it finds by the marks'
    // sizes, and the pieces before it are held by then.
    bool first = true;
    try {
        while (!file.waiting->empty()) {
            std::string text;
            if (first) {
                // A file deleted or moved away during the session is made again, header first, so
                // that the summary still finds its front matter.
                if (!exists || !file.headerWritten) text = file.header;
                if (exists && !endsAtLineStart(file.path)) text.insert(0, "\n");
            }
            text += file.waiting->front();
            text = withLineBreak(text, lineBreak);
            const int64_t to = size + std::ssize(text);
            for (const auto& pending : file.marks)
                if (pending.pieces == 1 && pending.mark.before) pending.mark.before(size, to);
            if (first && !exists) {
                std::filesystem::create_directories(file.path.parent_path(), ignored);
                platform::system::writeFileAtomically(file.path, text);
            } else {
                platform::system::appendToFile(file.path, text);
            }
            first = false;
            file.headerWritten = true;
            size = to;
            forgetWritten(file, 1);
            syncAndMark(file);
        }
    } catch (const std::exception& error) {
        if (!file.failing) logError(kCategory, "書き込み失敗", error);
        file.failing = true;
        if (file.status) file.status(file.waitingLines);
        return;
    }
    if (file.failing) {
        file.failing = false;
        logMessage(kCategory, "書き込み再開: " + file.path.string());
        if (file.status) file.status(0);
    }
}

void TranscriptWriter::forgetWritten(OpenFile& file, std::size_t written) {
    for (std::size_t piece = 0; piece < written; ++piece) {
        file.waitingBytes -= std::ssize((*file.waiting)[piece]);
        --file.waitingLines;
    }
    file.waiting->erase(file.waiting->begin(), file.waiting->begin() + static_cast<std::ptrdiff_t>(written));
    for (auto& pending : file.marks) pending.pieces -= std::min(pending.pieces, written);
}

void TranscriptWriter::syncAndMark(OpenFile& file) {
    const auto ready = std::find_if(file.marks.begin(), file.marks.end(),
                                    [](const OpenFile::PendingMark& pending) { return pending.pieces > 0; });
    if (ready == file.marks.begin()) return;
    // What the marks say next holds only once the lines are on the disk, whatever ends the
    // program; a flush that fails leaves them for the next write's.
    try {
        platform::system::syncToDisk(file.path);
    } catch (const std::exception& error) {
        logError(kCategory, "ディスクへの書き出しに失敗", error);
        return;
    }
    std::vector<OpenFile::PendingMark> done(std::make_move_iterator(file.marks.begin()),
                                            std::make_move_iterator(ready));
    file.marks.erase(file.marks.begin(), ready);
    for (auto& pending : done)
        if (pending.mark.after) pending.mark.after();
}

void TranscriptWriter::retryEndedSessions() {
    std::erase_if(endedFiles_, [](const auto& file) { return file->saved.load(); });
    for (const auto& file : endedFiles_) {
        queues_.async(file->path, [file] {
            flush(*file);
            if (file->waiting->empty()) file->saved = true;
        });
    }
}

void TranscriptWriter::setSessionAside() {
    if (openFile_) asideFiles_.push_back(std::move(openFile_));
    openFile_.reset();
    filePath_.reset();
    sessionStartedAt_.reset();
}

void TranscriptWriter::append(const TranscriptLine& line) {
    append(openFile_, line);
}

void TranscriptWriter::append(const SessionFile& openFile, const TranscriptLine& line) {
    append(openFile, line, {});
}

void TranscriptWriter::append(const SessionFile& openFile, const TranscriptLine& line, SaveMark mark) {
    if (!openFile) return;
    retryEndedSessions();
    queues_.async(openFile->path, [file = openFile, header = headerText(line.timestamp),
                                   text = lineText(line), mark = std::move(mark)]() mutable {
        if (file->header.empty()) file->header = header;
        if (file->waitingBytes + std::ssize(text) > kMaxWaitingBytes) {
            if (file->droppedLines++ == 0)
                logMessage(kCategory, "書き込み待ちが上限を超えたため行を破棄: " + file->path.string());
        } else {
            file->waiting->push_back(text);
            file->waitingBytes += std::ssize(text);
            ++file->waitingLines;
            // What follows a dropped line would claim it saved.
            if (file->droppedLines == 0 && (mark.before || mark.after))
                file->marks.push_back({.pieces = file->waiting->size(), .mark = std::move(mark)});
        }
        flush(*file);
    });
    // Behind this line's write: a change the disk refused before goes in with the next write.
    queues_.retryKeptRewrites();
}

void TranscriptWriter::appendContextNotes(const std::vector<ContextEntry>& entries) {
    appendContextNotes(openFile_, entries);
}

void TranscriptWriter::appendContextNotes(const SessionFile& openFile,
                                          const std::vector<ContextEntry>& entries) {
    if (!openFile || entries.empty()) return;
    queues_.async(openFile->path, [file = openFile, text = contextNotesText(entries)] {
        // The notes never make a transcript of their own: not before the first line, and not
        // again once the file was deleted or moved away. Lines still waiting make the file, and
        // the notes go with them; something in the file's way is a failed write, which waits.
        if (file->waiting->empty() && (!file->headerWritten || !pathExists(file->path))) return;
        file->waiting->push_back(text);
        file->waitingBytes += std::ssize(text);
        // Counted like a line, so that notes the disk refuses are never reported as saved.
        ++file->waitingLines;
        flush(*file);
    });
}

void TranscriptWriter::endSession() {
    endSession(openFile_);
}

void TranscriptWriter::endSession(const SessionFile& openFile) {
    const SessionFile ended = openFile; // `openFile` may be the member reset below
    if (ended) {
        queues_.async(ended->path, [file = ended] {
            flush(*file);
            if (!file->waiting->empty()) {
                logMessage(kCategory, "保存できなかった行: " + std::to_string(file->waitingLines) + " " +
                                          file->path.string());
            } else {
                file->saved = true;
            }
            if (file->headerWritten) logMessage(kCategory, "セッション終了: " + file->path.string());
        });
        endedFiles_.push_back(ended);
        std::erase(asideFiles_, ended);
    }
    queues_.retryKeptRewrites();
    if (ended != openFile_) return;
    filePath_.reset();
    sessionStartedAt_.reset();
    openFile_.reset();
}

void TranscriptWriter::whenSaved(const SessionFile& openFile, SaveMark mark) {
    if (!openFile || (!mark.before && !mark.after)) return;
    queues_.async(openFile->path, [file = openFile, mark = std::move(mark)]() mutable {
        // What comes after a dropped line would claim it saved.
        if (file->droppedLines > 0) return;
        if (!file->waiting->empty() || !file->marks.empty()) {
            file->marks.push_back({.pieces = file->waiting->size(), .mark = std::move(mark)});
            // Only a flush to the disk may be missing: try it now.
            if (file->waiting->empty()) syncAndMark(*file);
        } else if (mark.after) {
            mark.after();
        }
    });
}

void TranscriptWriter::writeSummary(std::string_view summary, const std::filesystem::path& path,
                                    TranscriptFileQueues& queues) {
    if (summary.empty()) return;
    const std::string text(summary);
    queues.rewrite(path, [&text](TranscriptDocument& document) { return document.setSummary(text); });
}

void rewriteTranscriptAfterRename(TranscriptFileQueues& queues, const TranscriptRenameRewrite& rename) {
    if (!isWritableLabel(rename.newName)) return;
    const platform::system::DateFormatter timeFormatter("HH:mm:ss");
    // Time, label and text as the file reads back what lineText wrote: line breaks as spaces, the
    // label trimmed, no white space before the text.
    std::vector<std::pair<std::string, std::string>> changed; // time text, line text
    for (const auto& line : rename.changedLines)
        changed.emplace_back(timeFormatter.string(line.timestamp), textAsReadBack(line.text));
    // Each change renames the first of `lines` with its time, the old label and its text, and is
    // done. A rewrite may make its change again, on contents a user saved meanwhile, or later when
    // the disk refused it: each call starts from every change.
    auto renameIn = [changed = std::move(changed),
                     oldLabel = trimSpacesAndTabs(withLineBreaksAsSpaces(rename.currentLabel)),
                     newName = rename.newName](TranscriptDocument& document) {
        auto& lines = document.lines;
        auto remaining = changed;
        const std::size_t before = remaining.size();
        for (auto change = remaining.begin(); change != remaining.end();) {
            const auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) {
                return l.timestamp == change->first && platform::text::canonicallyEqual(l.label, oldLabel) &&
                       platform::text::canonicallyEqual(l.text, change->second);
            });
            if (line == lines.end()) {
                ++change;
                continue;
            }
            line->label = newName;
            change = remaining.erase(change);
        }
        return remaining.size() < before;
    };
    // Lines the disk refused so far come after the file's: they would go out later with the old
    // label.
    queues.rewriteWithHeldLinesAsync(rename.filePath, std::move(renameIn));
}

} // namespace sorabeni
