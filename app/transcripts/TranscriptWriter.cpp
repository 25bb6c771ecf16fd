#include "app/transcripts/TranscriptWriter.hpp"

#include "app/core/AppLog.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Normalization.hpp"

#include <system_error>

namespace sorabeni {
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

// Appends to an existing file only: the notes never create a transcript of their own.
void appendToExistingFile(const std::filesystem::path& path, std::string_view text) {
    if (!std::filesystem::is_regular_file(path)) return;
    platform::system::appendToFile(path, text);
}

} // namespace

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
        // Behind the queued writes of an earlier session, which may still create the file.
        const bool taken =
            queues_.sync(path, [&path] { return pathExists(path); }) || pathExists(recordingsRoot_ / id);
        if (!taken) return path;
    }
}

void TranscriptWriter::startSession(std::chrono::system_clock::time_point date) {
    const auto path = unusedPath(settings_.transcriptPath(date));
    filePath_ = path;
    sessionStartedAt_ = date;
    openFile_ = std::make_shared<OpenFile>(OpenFile{.path = path});
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    logMessage(kCategory, "出力先: " + path.string());
}

std::string TranscriptWriter::headerText(std::chrono::system_clock::time_point firstLine) const {
    return "---\ndate: " + dateFormatter_.string(firstLine) +
           "\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";
}

std::string TranscriptWriter::lineText(const TranscriptLine& line) const {
    return "[" + timeFormatter_.string(line.timestamp) + "] (" + shownLabel(line) + ") " + line.text + "\n";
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

void TranscriptWriter::append(const TranscriptLine& line) {
    if (!openFile_) return;
    queues_.async(openFile_->path,
                  [file = openFile_, header = headerText(line.timestamp), text = lineText(line)] {
                      const std::string pending = file->headerWritten ? text : header + text;
                      try {
                          if (std::filesystem::is_regular_file(file->path)) {
                              platform::system::appendToFile(file->path, pending);
                          } else {
                              platform::system::writeFileAtomically(file->path, pending);
                          }
                          // Only once it is on disk: a failed first write tries the header again.
                          file->headerWritten = true;
                      } catch (const std::exception& error) {
                          logError(kCategory, "書き込み失敗", error);
                      }
                  });
}

void TranscriptWriter::appendContextNotes(const std::vector<ContextEntry>& entries) {
    if (!openFile_ || entries.empty()) return;
    queues_.async(openFile_->path, [file = openFile_, text = contextNotesText(entries)] {
        if (!file->headerWritten) return;
        try {
            appendToExistingFile(file->path, text);
        } catch (const std::exception& error) {
            logError(kCategory, "書き込み失敗", error);
        }
    });
}

void TranscriptWriter::endSession() {
    if (openFile_) {
        queues_.async(openFile_->path, [file = openFile_] {
            if (file->headerWritten) logMessage(kCategory, "セッション終了: " + file->path.string());
        });
    }
    filePath_.reset();
    sessionStartedAt_.reset();
    openFile_.reset();
}

void TranscriptWriter::writeSummary(std::string_view summary, const std::filesystem::path& path,
                                    TranscriptFileQueues& queues) {
    if (summary.empty()) return;
    const std::string text(summary);
    queues.rewrite(path, [&text](TranscriptDocument& document) { return document.setSummary(text); });
}

void rewriteTranscriptAfterRename(TranscriptFileQueues& queues, const TranscriptRenameRewrite& rename) {
    const platform::system::DateFormatter timeFormatter("HH:mm:ss");
    std::vector<std::pair<std::string, std::string>> changed; // time text, line text
    for (const auto& line : rename.changedLines)
        changed.emplace_back(timeFormatter.string(line.timestamp), line.text);
    queues.rewriteAsync(rename.filePath, [changed = std::move(changed), oldLabel = rename.currentLabel,
                                          newName = rename.newName](TranscriptDocument& document) {
        if (document.lines.empty() || !isWritableLabel(newName)) return false;
        bool any = false;
        for (const auto& [time, text] : changed) {
            for (auto& line : document.lines) {
                if (line.timestamp == time && platform::text::canonicallyEqual(line.label, oldLabel) &&
                    platform::text::canonicallyEqual(line.text, text)) {
                    line.label = newName;
                    any = true;
                    break;
                }
            }
        }
        return any;
    });
}

} // namespace sorabeni
