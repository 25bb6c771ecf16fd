#include "app/transcripts/TranscriptFileQueues.hpp"

#include "app/core/AppLog.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Utf8.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace sorabeni {

namespace {

std::filesystem::path keyOf(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// The transcript at `path`; none where it cannot be read or is not UTF-8.
std::optional<TranscriptDocument> readTranscript(const std::filesystem::path& path) {
    std::string text;
    try {
        text = platform::system::readFile(path);
    } catch (const platform::system::FileError&) {
        return std::nullopt;
    }
    if (!platform::text::isValidUtf8(text)) return std::nullopt;
    return TranscriptDocument::parse(text);
}

// Writes `document` over the file at `path`, whole or not at all; a failure is logged.
bool writeTranscript(const std::filesystem::path& path, const TranscriptDocument& document) {
    try {
        platform::system::writeFileAtomically(path, document.serialize());
    } catch (const platform::system::FileError& error) {
        // The old file stays in place; the change (a rename, a summary...) is not made.
        logError("TranscriptFileQueues", "書き換え失敗: " + path.string(), error);
        return false;
    }
    return true;
}

// The rewrite of the file alone, on its queue.
bool rewriteTranscriptFile(const std::filesystem::path& path,
                           const std::function<bool(TranscriptDocument&)>& change) {
    auto document = readTranscript(path);
    return document && change(*document) && writeTranscript(path, *document);
}

} // namespace

platform::system::SerialQueue& TranscriptFileQueues::queueFor(const std::filesystem::path& path) {
    const auto key = keyOf(path);
    std::scoped_lock lock(mutex_);
    auto& queue = queues_[key];
    if (!queue)
        queue = std::make_unique<platform::system::SerialQueue>("transcript " + key.filename().string());
    return *queue;
}

void TranscriptFileQueues::hold(const std::filesystem::path& path, std::weak_ptr<HeldText> text) {
    const auto key = keyOf(path);
    std::scoped_lock lock(mutex_);
    std::erase_if(held_, [](const auto& entry) { return entry.second.expired(); });
    held_[key] = std::move(text);
}

std::shared_ptr<TranscriptFileQueues::HeldText>
TranscriptFileQueues::held(const std::filesystem::path& path) {
    const auto key = keyOf(path);
    std::scoped_lock lock(mutex_);
    const auto it = held_.find(key);
    return it == held_.end() ? nullptr : it->second.lock();
}

void TranscriptFileQueues::async(const std::filesystem::path& path, std::function<void()> task) {
    queueFor(path).async(std::move(task));
}

bool TranscriptFileQueues::rewrite(const std::filesystem::path& path,
                                   const std::function<bool(TranscriptDocument&)>& change) {
    return sync(path, [&] { return rewriteTranscriptFile(path, change); });
}

bool TranscriptFileQueues::rewriteWithHeldLines(const std::filesystem::path& path,
                                                const std::function<bool(TranscriptDocument&)>& change) {
    return sync(path, [&] { return rewriteWithHeldLinesOnQueue(path, change); });
}

bool TranscriptFileQueues::rewriteWithHeldLinesOnQueue(
    const std::filesystem::path& path, const std::function<bool(TranscriptDocument&)>& change) {
    const auto text = held(path);
    if (!text || text->empty()) return rewriteTranscriptFile(path, change);
    TranscriptDocument document;
    std::error_code ignored;
    const bool inFile = std::filesystem::is_regular_file(path, ignored);
    if (inFile) {
        auto read = readTranscript(path);
        if (!read) return false;
        document = std::move(*read);
    }
    const std::vector<TranscriptDocument::Line> fileLines = document.lines;
    std::vector<TranscriptDocument> pieces;
    for (const std::string& piece : *text) {
        pieces.push_back(TranscriptDocument::parse(piece));
        document.lines.insert(document.lines.end(), pieces.back().lines.begin(), pieces.back().lines.end());
    }
    const std::size_t lineCount = document.lines.size();
    if (!change(document) || document.lines.size() != lineCount) return false;
    const auto sameBytes = [](const TranscriptDocument::Line& a, const TranscriptDocument::Line& b) {
        return a.timestamp == b.timestamp && a.label == b.label && a.text == b.text;
    };
    // Each line back where it came from; a piece is made again only where one of its lines changed.
    auto changed = document.lines.begin() + static_cast<std::ptrdiff_t>(fileLines.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        bool differs = false;
        for (auto& line : pieces[i].lines) {
            differs = differs || !sameBytes(line, *changed);
            line = *changed++;
        }
        if (differs) (*text)[i] = pieces[i].serialize();
    }
    document.lines.resize(fileLines.size());
    const bool fileDiffers =
        !std::equal(fileLines.begin(), fileLines.end(), document.lines.begin(), sameBytes);
    return !inFile || !fileDiffers || writeTranscript(path, document);
}

void TranscriptFileQueues::rewriteWithHeldLinesAsync(const std::filesystem::path& path,
                                                     std::function<bool(TranscriptDocument&)> change) {
    // The queues run their tasks before they end, so `this` outlives the task.
    async(path, [this, path, change = std::move(change)] { rewriteWithHeldLinesOnQueue(path, change); });
}

void TranscriptFileQueues::rewriteAsync(const std::filesystem::path& path,
                                        std::function<bool(TranscriptDocument&)> change,
                                        std::function<void(bool)> done) {
    async(path, [path, change = std::move(change), done = std::move(done)] {
        const bool rewritten = rewriteTranscriptFile(path, change);
        if (done) done(rewritten);
    });
}

} // namespace sorabeni
