#pragma once

// One write queue per transcript file. The writer's appends and every whole-file rewrite
// (renames, live label repair, summary, offline relabelling) of one path run on that path's
// queue, one after the other, so a rewrite never loses a line appended meanwhile and never
// undoes another rewrite. The application makes one of these and hands it to every writer of
// transcripts; each operation may be called from any thread.

#include "app/transcripts/TranscriptDocument.hpp"
#include "platform/system/SerialQueue.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorabeni {

class TranscriptFileQueues {
public:
    TranscriptFileQueues() = default;
    // Runs every queued write, then ends the queues.
    ~TranscriptFileQueues();
    TranscriptFileQueues(const TranscriptFileQueues&) = delete;
    TranscriptFileQueues& operator=(const TranscriptFileQueues&) = delete;

    // Queues `task` behind the earlier writes of `path` and returns at once.
    void async(const std::filesystem::path& path, std::function<void()> task);

    // Runs `fn` after the earlier writes of `path` and returns its result (or rethrows).
    template <typename F>
    auto sync(const std::filesystem::path& path, F&& fn) {
        const Use use(*this, path);
        return use.queue().sync(std::forward<F>(fn));
    }

    // Reads the file, lets `change` edit its document and writes it back atomically when
    // `change` returns true; all on the path's queue, waiting for it. Returns whether the file
    // was rewritten. A file that cannot be read, or is not UTF-8, is left as it is (false). The
    // changes kept for the path (below) are made first; while one of them is still refused, this
    // one is not made either (false).
    bool rewrite(const std::filesystem::path& path, const std::function<bool(TranscriptDocument&)>& change);
    // The same, queued; `done` (may be empty) receives the result on the queue's thread. Where the
    // disk refuses the new text (or other writers keep changing the file), the change is kept for
    // the path and made later (see retryKeptRewrites), so that the file ends up as the user saw.
    void rewriteAsync(const std::filesystem::path& path, std::function<bool(TranscriptDocument&)> change,
                      std::function<void(bool)> done = {});
    // How a rewrite ended.
    enum class RewriteOutcome {
        written,    // the change is made (in the file, and in the held lines)
        unchanged,  // `change` returned false: nothing to write
        unreadable, // the file cannot be read, or is not UTF-8: left as it is
        refused,    // the disk refused the new text, other writers kept changing the file, or a
                    // change kept before it is still refused: nothing is changed
    };
    // rewrite, where the document `change` edits holds after the file's lines those still held
    // for the path (see hold), so that they go out changed too. With lines held, `change` may
    // change lines but not add or remove any (else unchanged), a missing file counts as one
    // without lines, and a file there that cannot be read still leaves everything as it is. The
    // held lines change only with the file: where its new text is refused they stay as they were
    // too. Without lines held it is rewrite.
    RewriteOutcome rewriteWithHeldLines(const std::filesystem::path& path,
                                        const std::function<bool(TranscriptDocument&)>& change);
    // The same, queued; a change the disk refuses is kept, as with rewriteAsync.
    void rewriteWithHeldLinesAsync(const std::filesystem::path& path,
                                   std::function<bool(TranscriptDocument&)> change);

    // Queues another try of the changes kept for every path, in order, each on its path's queue.
    // The writer calls it with each append and at a session's end; any later rewrite of a path
    // makes its kept changes first too.
    void retryKeptRewrites();
    // Told how many changes are kept (0 once all are written), each time that number changes, on
    // the queue of the path concerned, in order. It must return at once and call nothing of this.
    using KeptRewritesHandler = std::function<void(int64_t keptChanges)>;
    void setKeptRewritesHandler(KeptRewritesHandler handler);

    // What a writer keeps in memory for a path while the disk refuses it: the pieces it will
    // append (lines, the notes), in order. Registered by the writer for as long as it keeps
    // them; the pieces are read and changed only on the path's queue.
    using HeldText = std::vector<std::string>;
    void hold(const std::filesystem::path& path, std::weak_ptr<HeldText> text);
    // The text held for `path`, or null; for a task on the path's queue.
    [[nodiscard]] std::shared_ptr<HeldText> held(const std::filesystem::path& path);

private:
    // A path's queue, with a thread of its own, lives while a task of it is queued or runs or a
    // caller waits for it; an idle one ends when the next queue is asked for, so that a long run
    // of meetings does not keep a thread for every transcript it wrote.
    struct Entry {
        std::unique_ptr<platform::system::SerialQueue> queue;
        int64_t users = 0;
    };
    // The queue of `path`, kept while this lives.
    class Use {
    public:
        Use(TranscriptFileQueues& owner, const std::filesystem::path& path);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        [[nodiscard]] platform::system::SerialQueue& queue() const noexcept { return *queue_; }

    private:
        TranscriptFileQueues& owner_;
        std::filesystem::path key_;
        platform::system::SerialQueue* queue_;
    };

    platform::system::SerialQueue& acquire(const std::filesystem::path& key);
    void release(const std::filesystem::path& key);

    // A queued change the disk refused, to be made again in its turn.
    struct KeptChange {
        std::function<bool(TranscriptDocument&)> change;
        bool withHeldLines = false;
    };
    // The rewrite of one change on the path's queue.
    RewriteOutcome rewriteOnQueue(const std::filesystem::path& path,
                                  const std::function<bool(TranscriptDocument&)>& change, bool withHeldLines,
                                  bool quiet);
    // Makes the changes kept for `path`, in order, on its queue; returns whether none is left.
    bool makeKeptChanges(const std::filesystem::path& path);
    // A queued change of a path: made after those kept before it, or kept itself when refused.
    bool rewriteInTurn(const std::filesystem::path& path,
                       const std::function<bool(TranscriptDocument&)>& change, bool withHeldLines);
    void keep(const std::filesystem::path& path, KeptChange change);
    void reportKept();

    std::mutex mutex_; // guards queues_ (the map and the counts, not the queues), held_ and kept_
    // Before queues_: the tasks that the queues run as they end may still look here.
    std::map<std::filesystem::path, std::weak_ptr<HeldText>> held_;
    // Changed on the path's queue only.
    std::map<std::filesystem::path, std::vector<KeptChange>> kept_;
    // Held while the number of kept changes is read and told, so that the handler hears the
    // counts in the order they were reached.
    std::mutex reportMutex_;
    KeptRewritesHandler keptHandler_; // guarded by reportMutex_
    std::map<std::filesystem::path, Entry> queues_;
};

} // namespace sorabeni
