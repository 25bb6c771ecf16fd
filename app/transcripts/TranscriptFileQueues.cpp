#include "app/transcripts/TranscriptFileQueues.hpp"

#include "app/core/AppLog.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Utf8.hpp"

namespace sorabeni {

namespace {

std::filesystem::path keyOf(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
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

bool rewriteTranscriptFile(const std::filesystem::path& path,
                           const std::function<bool(TranscriptDocument&)>& change) {
    std::string text;
    try {
        text = platform::system::readFile(path);
    } catch (const platform::system::FileError&) {
        return false;
    }
    if (!platform::text::isValidUtf8(text)) return false;
    auto document = TranscriptDocument::parse(text);
    if (!change(document)) return false;
    try {
        platform::system::writeFileAtomically(path, document.serialize());
    } catch (const platform::system::FileError& error) {
        // The old file stays in place; the change (a rename, a summary...) is not made.
        logError("TranscriptFileQueues", "書き換え失敗: " + path.string(), error);
        return false;
    }
    return true;
}

bool TranscriptFileQueues::rewrite(const std::filesystem::path& path,
                                   const std::function<bool(TranscriptDocument&)>& change) {
    return sync(path, [&] { return rewriteTranscriptFile(path, change); });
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
