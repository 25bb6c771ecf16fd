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
// `readText`; a failure is logged unless `quiet` (a kept change tried again).
WriteOutcome writeTranscript(const std::filesystem::path& path, const TranscriptDocument& document,
                             const std::optional<std::string>& readText, bool quiet) {
    try {
        if (!readText) {
            platform::system::writeFileAtomically(path, document.serialize());
        } else if (!platform::system::replaceFileIfUnchanged(path, document.serialize(), *readText)) {
            return WriteOutcome::changedMeanwhile;
        }
    } catch (const platform::system::FileError& error) {
        // The old file stays in place; the change (a rename, a summary...) is not made.
        if (!quiet) logError("TranscriptFileQueues", "書き換え失敗: " + path.string(), error);
        return WriteOutcome::failed;
    }
    return WriteOutcome::written;
}

void logGivenUp(const std::filesystem::path& path) {
    logMessage("TranscriptFileQueues", "書き換え中止 (ファイルが変更され続けている): " + path.string());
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

TranscriptFileQueues::RewriteOutcome
TranscriptFileQueues::rewriteOnQueue(const std::filesystem::path& path,
                                     const std::function<bool(TranscriptDocument&)>& change,
                                     bool withHeldLines, bool quiet) {
    const auto text = withHeldLines ? held(path) : nullptr;
    const bool withHeld = text && !text->empty();
    const auto sameBytes = [](const TranscriptDocument::Line& a, const TranscriptDocument::Line& b) {
        return a.timestamp == b.timestamp && a.label == b.label && a.text == b.text;
    };
    for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
        TranscriptDocument document;
        std::error_code ignored;
        // With lines held, a file not there yet is one without lines.
        const bool inFile = !withHeld || std::filesystem::is_regular_file(path, ignored);
        std::optional<std::string> read;
        if (inFile) {
            read = readTranscriptText(path);
            if (!read) return RewriteOutcome::unreadable;
            document = TranscriptDocument::parse(*read);
        }
        const std::vector<TranscriptDocument::Line> fileLines =
            withHeld ? document.lines : std::vector<TranscriptDocument::Line>{};
        std::vector<TranscriptDocument> pieces;
        if (withHeld) {
            for (const std::string& piece : *text) {
                pieces.push_back(TranscriptDocument::parse(piece));
                document.lines.insert(document.lines.end(), pieces.back().lines.begin(),
                                      pieces.back().lines.end());
            }
        }
        const std::size_t lineCount = document.lines.size();
        // Added or removed lines cannot be put back where the held ones came from.
        if (!change(document) || (withHeld && document.lines.size() != lineCount))
            return RewriteOutcome::unchanged;
        if (!withHeld) {
            switch (writeTranscript(path, document, read, quiet)) {
            case WriteOutcome::written:
                return RewriteOutcome::written;
            case WriteOutcome::failed:
                return RewriteOutcome::refused;
            case WriteOutcome::changedMeanwhile:
                continue; // made again on the new contents
            }
        }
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
        if (inFile && fileDiffers) {
            const auto outcome = writeTranscript(path, document, read, quiet);
            if (outcome == WriteOutcome::changedMeanwhile) continue;
            // The held lines stay as they are too: the change is made whole or not at all.
            if (outcome == WriteOutcome::failed) return RewriteOutcome::refused;
        }
        for (std::size_t i = 0; i < pieces.size(); ++i)
            if (newPieces[i]) (*text)[i] = std::move(*newPieces[i]);
        return RewriteOutcome::written;
    }
    if (!quiet) logGivenUp(path);
    return RewriteOutcome::refused;
}

bool TranscriptFileQueues::makeKeptChanges(const std::filesystem::path& path) {
    const auto key = keyOf(path);
    for (;;) {
        std::optional<KeptChange> next;
        {
            std::scoped_lock lock(mutex_);
            const auto it = kept_.find(key);
            if (it == kept_.end()) return true;
            next = it->second.front();
        }
        if (rewriteOnQueue(path, next->change, next->withHeldLines, true) == RewriteOutcome::refused)
            return false;
        bool done = false;
        {
            std::scoped_lock lock(mutex_);
            auto& changes = kept_.at(key);
            changes.erase(changes.begin());
            if (changes.empty()) {
                kept_.erase(key);
                done = true;
            }
        }
        reportKept();
        if (done) {
            logMessage("TranscriptFileQueues", "保留していた書き換えを反映: " + path.string());
            return true;
        }
    }
}

bool TranscriptFileQueues::rewriteInTurn(const std::filesystem::path& path,
                                         const std::function<bool(TranscriptDocument&)>& change,
                                         bool withHeldLines) {
    // Behind those kept before it: made on a file without them, a rename would find nothing to
    // rename, or they would undo it.
    if (!makeKeptChanges(path)) {
        keep(path, {change, withHeldLines});
        return false;
    }
    switch (rewriteOnQueue(path, change, withHeldLines, false)) {
    case RewriteOutcome::written:
        return true;
    case RewriteOutcome::refused:
        keep(path, {change, withHeldLines});
        return false;
    case RewriteOutcome::unchanged:
    case RewriteOutcome::unreadable:
        return false;
    }
    return false;
}

void TranscriptFileQueues::keep(const std::filesystem::path& path, KeptChange change) {
    {
        std::scoped_lock lock(mutex_);
        kept_[keyOf(path)].push_back(std::move(change));
    }
    logMessage("TranscriptFileQueues", "書き換えを保留 (書き込めるようになったら反映): " + path.string());
    reportKept();
}

void TranscriptFileQueues::reportKept() {
    std::scoped_lock report(reportMutex_);
    if (!keptHandler_) return;
    int64_t count = 0;
    {
        std::scoped_lock lock(mutex_);
        for (const auto& [path, changes] : kept_) count += std::ssize(changes);
    }
    keptHandler_(count);
}

void TranscriptFileQueues::setKeptRewritesHandler(KeptRewritesHandler handler) {
    std::scoped_lock report(reportMutex_);
    keptHandler_ = std::move(handler);
}

void TranscriptFileQueues::retryKeptRewrites() {
    std::vector<std::filesystem::path> paths;
    {
        std::scoped_lock lock(mutex_);
        for (const auto& [path, changes] : kept_) paths.push_back(path);
    }
    for (const auto& path : paths) async(path, [this, path] { makeKeptChanges(path); });
}

bool TranscriptFileQueues::rewrite(const std::filesystem::path& path,
                                   const std::function<bool(TranscriptDocument&)>& change) {
    return sync(path, [&] {
        return makeKeptChanges(path) && rewriteOnQueue(path, change, false, false) == RewriteOutcome::written;
    });
}

TranscriptFileQueues::RewriteOutcome
TranscriptFileQueues::rewriteWithHeldLines(const std::filesystem::path& path,
                                           const std::function<bool(TranscriptDocument&)>& change) {
    return sync(path, [&] {
        return makeKeptChanges(path) ? rewriteOnQueue(path, change, true, false) : RewriteOutcome::refused;
    });
}

void TranscriptFileQueues::rewriteWithHeldLinesAsync(const std::filesystem::path& path,
                                                     std::function<bool(TranscriptDocument&)> change) {
    // The queues run their tasks before they end, so `this` outlives the task.
    async(path, [this, path, change = std::move(change)] { rewriteInTurn(path, change, true); });
}

void TranscriptFileQueues::rewriteAsync(const std::filesystem::path& path,
                                        std::function<bool(TranscriptDocument&)> change,
                                        std::function<void(bool)> done) {
    async(path, [this, path, change = std::move(change), done = std::move(done)] {
        const bool rewritten = rewriteInTurn(path, change, false);
        if (done) done(rewritten);
    });
}

} // namespace sorabeni
