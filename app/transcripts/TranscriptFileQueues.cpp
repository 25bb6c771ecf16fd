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

// A user's editor may save the file while a rewrite reads, changes and writes it: each rewrite
// checks right before its rename that the file is still what it read, and otherwise makes its
// change again on the new contents, this many times at most.
constexpr int kRewriteAttempts = 20;

// The text of the file at `path`; none where it cannot be read or is not UTF-8.
std::optional<std::string> readTranscriptText(const std::filesystem::path& path) {
    std::string text;
    try {
        text = platform::system::readFile(path);
    } catch (const platform::system::FileError&) {
        return std::nullopt;
    }
    if (!platform::text::isValidUtf8(text)) return std::nullopt;
    return text;
}

enum class WriteOutcome { written, failed, changedMeanwhile };

// Writes `document` over the file at `path`, whole or not at all, unless the file is no longer
// `readText`; a failure is logged.
WriteOutcome writeTranscript(const std::filesystem::path& path, const TranscriptDocument& document,
                             const std::optional<std::string>& readText) {
    try {
        if (!readText) {
            platform::system::writeFileAtomically(path, document.serialize());
        } else if (!platform::system::replaceFileIfUnchanged(path, document.serialize(), *readText)) {
            return WriteOutcome::changedMeanwhile;
        }
    } catch (const platform::system::FileError& error) {
        // The old file stays in place; the change (a rename, a summary...) is not made.
        logError("TranscriptFileQueues", "書き換え失敗: " + path.string(), error);
        return WriteOutcome::failed;
    }
    return WriteOutcome::written;
}

void logGivenUp(const std::filesystem::path& path) {
    logMessage("TranscriptFileQueues", "書き換え中止 (ファイルが変更され続けている): " + path.string());
}

// The rewrite of the file alone, on its queue.
bool rewriteTranscriptFile(const std::filesystem::path& path,
                           const std::function<bool(TranscriptDocument&)>& change) {
    for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
        const auto text = readTranscriptText(path);
        if (!text) return false;
        auto document = TranscriptDocument::parse(*text);
        if (!change(document)) return false;
        switch (writeTranscript(path, document, text)) {
        case WriteOutcome::written:
            return true;
        case WriteOutcome::failed:
            return false;
        case WriteOutcome::changedMeanwhile:
            break;
        }
    }
    logGivenUp(path);
    return false;
}

} // namespace

TranscriptFileQueues::~TranscriptFileQueues() {
    // The queues run what is queued as they end; a task may still queue more for its own path.
    for (;;) {
        std::map<std::filesystem::path, Entry> ending;
        {
            std::scoped_lock lock(mutex_);
            ending.swap(queues_);
        }
        if (ending.empty()) return;
        ending.clear();
    }
}

TranscriptFileQueues::Use::Use(TranscriptFileQueues& owner, const std::filesystem::path& path)
    : owner_(owner), key_(keyOf(path)), queue_(&owner.acquire(key_)) {}

TranscriptFileQueues::Use::~Use() {
    owner_.release(key_);
}

platform::system::SerialQueue& TranscriptFileQueues::acquire(const std::filesystem::path& key) {
    std::vector<std::unique_ptr<platform::system::SerialQueue>> idle;
    platform::system::SerialQueue* queue = nullptr;
    {
        std::scoped_lock lock(mutex_);
        for (auto it = queues_.begin(); it != queues_.end();) {
            if (it->second.users == 0 && it->first != key) {
                idle.push_back(std::move(it->second.queue));
                it = queues_.erase(it);
            } else {
                ++it;
            }
        }
        auto& entry = queues_[key];
        if (!entry.queue)
            entry.queue =
                std::make_unique<platform::system::SerialQueue>("transcript " + key.filename().string());
        ++entry.users;
        queue = entry.queue.get();
    }
    // Idle queues end outside the lock: ending joins their thread.
    idle.clear();
    return *queue;
}

void TranscriptFileQueues::release(const std::filesystem::path& key) {
    std::scoped_lock lock(mutex_);
    if (const auto it = queues_.find(key); it != queues_.end()) --it->second.users;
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
    const auto key = keyOf(path);
    acquire(key).async([this, key, task = std::move(task)] {
        // Released however the task ends.
        struct Release {
            TranscriptFileQueues& owner;
            const std::filesystem::path& key;
            ~Release() { owner.release(key); }
        } release{*this, key};
        task();
    });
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
    const auto sameBytes = [](const TranscriptDocument::Line& a, const TranscriptDocument::Line& b) {
        return a.timestamp == b.timestamp && a.label == b.label && a.text == b.text;
    };
    for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
        TranscriptDocument document;
        std::error_code ignored;
        const bool inFile = std::filesystem::is_regular_file(path, ignored);
        std::optional<std::string> read;
        if (inFile) {
            read = readTranscriptText(path);
            if (!read) return false;
            document = TranscriptDocument::parse(*read);
        }
        const std::vector<TranscriptDocument::Line> fileLines = document.lines;
        std::vector<TranscriptDocument> pieces;
        for (const std::string& piece : *text) {
            pieces.push_back(TranscriptDocument::parse(piece));
            document.lines.insert(document.lines.end(), pieces.back().lines.begin(),
                                  pieces.back().lines.end());
        }
        const std::size_t lineCount = document.lines.size();
        if (!change(document) || document.lines.size() != lineCount) return false;
        // Each line back where it came from; a piece is made again only where one of its lines changed.
        std::vector<std::optional<std::string>> newPieces(pieces.size());
        auto changed = document.lines.begin() + static_cast<std::ptrdiff_t>(fileLines.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            bool differs = false;
            for (auto& line : pieces[i].lines) {
                differs = differs || !sameBytes(line, *changed);
                line = *changed++;
            }
            if (differs) newPieces[i] = pieces[i].serialize();
        }
        document.lines.resize(fileLines.size());
        const bool fileDiffers =
            !std::equal(fileLines.begin(), fileLines.end(), document.lines.begin(), sameBytes);
        bool result = true;
        if (inFile && fileDiffers) {
            const auto outcome = writeTranscript(path, document, read);
            if (outcome == WriteOutcome::changedMeanwhile) continue; // made again on the new contents
            result = outcome == WriteOutcome::written;
        }
        // The held lines keep their change even where the file's could not be written.
        for (std::size_t i = 0; i < pieces.size(); ++i)
            if (newPieces[i]) (*text)[i] = std::move(*newPieces[i]);
        return result;
    }
    logGivenUp(path);
    return false;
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
