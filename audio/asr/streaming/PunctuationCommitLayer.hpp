#pragma once

// Stabilises a streaming recognizer's running text for display: text up to the last
// punctuation mark is committed and never changes again; the rest is ghost text that the next
// hypothesis may rewrite. The ghost text is also committed at the end of an utterance, on
// request, and (optionally) after a quiet period without new text.
//
//   PunctuationCommitLayer layer(1.5, {".", "?", "!"}, true);
//   layer.processPartialText("Hello world. How are");  // committed "Hello world. ", ghost "How are"
//
// Operations run one at a time (a mutex); the callback runs inside that section, before the
// operation returns, and must not call back into the layer. The quiet period runs on a
// DebounceScheduler, a thread of its own by default, injectable so tests need no sleeps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvandeli {

struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    std::string mark{}; // the one character that ended the committed text; punctuation only
    bool operator==(const CommitReason&) const = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText; // what to display
    std::optional<CommitReason> lastCommitReason{};
    std::chrono::system_clock::time_point timestamp{};
};

// Runs an action once after a delay unless the returned handle is cancelled (or destroyed).
class DebounceScheduler {
public:
    class Handle {
    public:
        virtual ~Handle() = default;
        virtual void cancel() = 0;
    };
    virtual ~DebounceScheduler() = default;
    [[nodiscard]] virtual std::unique_ptr<Handle> schedule(std::chrono::nanoseconds delay,
                                                           std::function<void()> action) = 0;
    // A thread per pending period, sleeping on a condition variable it can be woken from.
    [[nodiscard]] static std::shared_ptr<DebounceScheduler> threaded();
};

class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // `punctuationMarks` holds single characters. Throws CommitLayerError (invalidDebounceTimeout)
    // for a timeout that is not finite, negative, or whose nanoseconds overflow 64 bits.
    PunctuationCommitLayer(double debounceTimeout, std::vector<std::string> punctuationMarks,
                           bool commitOnTimeout,
                           std::shared_ptr<DebounceScheduler> scheduler = DebounceScheduler::threaded());
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // Commits through the last mark of `text`, or holds the whole text as ghost text and
    // restarts the quiet period. A text that starts with what is already committed (an engine
    // resending its whole transcript) is taken from the end of that part on, so nothing is
    // committed twice.
    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

    [[nodiscard]] std::string committedText() const;
    [[nodiscard]] std::string ghostText() const;

private:
    struct Core; // shared with a pending quiet period, which holds it weakly
    std::shared_ptr<Core> core_;
};

} // namespace corvandeli
