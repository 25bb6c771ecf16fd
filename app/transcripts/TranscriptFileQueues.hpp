#pragma once

// One write queue per transcript file. The writer's appends and every whole-file rewrite
// (renames, live label repair, summary, offline relabelling) of one path run on that path's
// queue, one after the other, so a rewrite never loses a line appended meanwhile and never
// undoes another rewrite. The application makes one of these and hands it to every writer of
// transcripts; each operation may be called from any thread.

#include "app/transcripts/TranscriptDocument.hpp"
#include "platform/system/SerialQueue.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace sorabeni {

class TranscriptFileQueues {
public:
    TranscriptFileQueues() = default;
    // Runs every queued write, then ends the queues.
    ~TranscriptFileQueues() = default;
    TranscriptFileQueues(const TranscriptFileQueues&) = delete;
    TranscriptFileQueues& operator=(const TranscriptFileQueues&) = delete;

    // Queues `task` behind the earlier writes of `path` and returns at once.
    void async(const std::filesystem::path& path, std::function<void()> task);

    // Runs `fn` after the earlier writes of `path` and returns its result (or rethrows).
    template <typename F>
    auto sync(const std::filesystem::path& path, F&& fn) {
        return queueFor(path).sync(std::forward<F>(fn));
    }

    // Reads the file, lets `change` edit its document and writes it back atomically when
    // `change` returns true; all on the path's queue, waiting for it. Returns whether the file
    // was rewritten. A file that cannot be read, or is not UTF-8, is left as it is (false).
    bool rewrite(const std::filesystem::path& path, const std::function<bool(TranscriptDocument&)>& change);
    // The same, queued; `done` (may be empty) receives the result on the queue's thread.
    void rewriteAsync(const std::filesystem::path& path, std::function<bool(TranscriptDocument&)> change,
                      std::function<void(bool)> done = {});

private:
    platform::system::SerialQueue& queueFor(const std::filesystem::path& path);

    std::mutex mutex_; // guards queues_ (the map, not the queues)
    std::map<std::filesystem::path, std::unique_ptr<platform::system::SerialQueue>> queues_;
};

// The rewrite of one path as a plain function, for callers that are on its queue already.
bool rewriteTranscriptFile(const std::filesystem::path& path,
                           const std::function<bool(TranscriptDocument&)>& change);

} // namespace sorabeni
