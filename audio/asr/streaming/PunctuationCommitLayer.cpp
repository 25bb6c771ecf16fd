/*
 * Splits a running transcript into committed text, which only grows until a reset, and ghost text,
 * which each new hypothesis replaces. Every operation that changes the texts locks the shared
 * Core, cancels the pending quiet period, makes its change and publishes the result before
 * unlocking. A punctuation mark moves the border forward at once; text without one starts a quiet
 * period whose action may commit later from the scheduler's thread. That action holds Core weakly
 * and compares a generation number, so it does nothing after the layer is gone or a newer call has
 * come in.
 */
#include "audio/asr/streaming/PunctuationCommitLayer.hpp"

#include "audio/asr/streaming/CommitLayerError.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Normalization.hpp"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace corvandeli {

namespace {

namespace text = platform::text;

// Control is shared by the thread and the handle, so either may end first. Cancelling stops only a
// wait that is still going on: an action already past it runs regardless, and whoever scheduled it
// must be able to tell that it is outdated.
class ThreadedScheduler final : public DebounceScheduler {
    struct Control {
        std::mutex mutex;
        std::condition_variable wake;
        bool cancelled = false;
    };
    class ThreadHandle final : public Handle {
    public:
        explicit ThreadHandle(std::shared_ptr<Control> control) : control_(std::move(control)) {}
        ~ThreadHandle() override { cancel(); }
        void cancel() override {
            {
                const std::lock_guard lock(control_->mutex);
                control_->cancelled = true;
            }
            control_->wake.notify_all();
        }

    private:
        std::shared_ptr<Control> control_;
    };

public:
    std::unique_ptr<Handle> schedule(std::chrono::nanoseconds delay, std::function<void()> action) override {
        auto control = std::make_shared<Control>();
        // Detached: a cancelling caller may hold the lock the action waits for, so it must not join.
        std::thread([control, delay, action = std::move(action)] {
            {
                std::unique_lock lock(control->mutex);
                // With a predicate, the wait resumes after a spurious wake-up for the time that is
                // left, and a cancellation made before the thread got here is noticed at once.
                if (control->wake.wait_for(lock, delay, [&] { return control->cancelled; })) return;
            }
            // Runs after the control mutex is released. The action may destroy its own handle, as
            // the layer's does, and the handle's cancel() locks that same mutex.
            action();
        }).detach();
        return std::make_unique<ThreadHandle>(std::move(control));
    }
};

bool isWhitespace(const std::string& character) {
    return !character.empty() &&
           text::containsOnlyScalars(character, text::CharacterSet::whitespacesAndNewlines());
}

std::string joined(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += characters[i];
    return out;
}

// What follows the committed text's leading part when `incoming` repeats it, leading white
// space dropped; the whole text otherwise.
std::string withoutCommittedPrefix(const std::string& incoming, const std::string& committed) {
    // Trailing white space is ignored because the separator may have been inserted by the layer.
    // "Hello." is stored as "Hello. ", and a resent "Hello.world" must still match, leaving
    // "world".
    auto committedCharacters = text::characters(committed);
    while (!committedCharacters.empty() && isWhitespace(committedCharacters.back()))
        committedCharacters.pop_back();
    if (committedCharacters.empty()) return incoming;
    const auto characters = text::characters(incoming);
    if (characters.size() < committedCharacters.size()) return incoming;
    // Canonical equality lets a composed and a decomposed accent match. A single difference
    // returns the input whole, to be treated as new text.
    for (std::size_t i = 0; i < committedCharacters.size(); ++i)
        if (!text::canonicallyEqual(characters[i], committedCharacters[i])) return incoming;
    std::size_t start = committedCharacters.size();
    while (start < characters.size() && isWhitespace(characters[start])) ++start;
    return joined(characters, start, characters.size());
}

} // namespace

std::shared_ptr<DebounceScheduler> DebounceScheduler::threaded() {
    return std::make_shared<ThreadedScheduler>();
}

struct PunctuationCommitLayer::Core : std::enable_shared_from_this<Core> {
    double debounceTimeout = 0.0;
    std::vector<std::string> punctuationMarks;
    bool commitOnTimeout = false;
    std::shared_ptr<DebounceScheduler> scheduler;
    // Taken by the public operations and by a period that fires. The helper methods below do not
    // lock and rely on their caller holding it.
    std::recursive_mutex mutex;
    std::string committedText;
    std::string ghostText;
    std::chrono::system_clock::time_point lastUpdateTime = std::chrono::system_clock::now();
    std::unique_ptr<DebounceScheduler::Handle> debounceTask;
    uint64_t debounceGeneration = 0; // a period that fires commits only while it is the latest
    UpdateCallback updateCallback;

    [[nodiscard]] std::string totalText() const {
        if (ghostText.empty()) return committedText;
        if (committedText.empty()) return ghostText;
        return committedText + ghostText;
    }

    // Raising the number comes on top of cancelling the handle, because an action that has
    // finished its wait and is blocked on the mutex can no longer be stopped, only outdated.
    void cancelDebounce() {
        ++debounceGeneration;
        if (debounceTask) debounceTask->cancel();
        debounceTask.reset();
    }

    void publish(const CommitLayerUpdate& update) const {
        if (updateCallback) updateCallback(update);
    }

    // The ghost text joins the committed text, one space between them unless the committed
    // text already ends in white space.
    void appendGhost() {
        if (ghostText.empty()) return;
        if (!committedText.empty()) {
            // "Hello. " and "world" join without a second space, while "first guess" and "more"
            // become "first guess more".
            const auto last = text::suffixCharacters(committedText, 1);
            if (!isWhitespace(last)) committedText += ' ';
        }
        committedText += ghostText;
        ghostText.clear();
    }

    // With no ghost text this still returns an update carrying the reason, the committed text
    // unchanged. Total and committed text are equal because nothing is left as ghost.
    CommitLayerUpdate commitAll(CommitReason reason) {
        appendGhost();
        return {committedText, ghostText, committedText, std::move(reason), std::chrono::system_clock::now()};
    }

    void startDebounceTimer() {
        cancelDebounce();
        // Read after cancelDebounce() has raised it, so it stays current until the next
        // cancellation.
        const uint64_t generation = debounceGeneration;
        const bool commit = commitOnTimeout;
        // 1.5 seconds become 1500000000 ns. The constructor's limit on the timeout keeps this cast
        // in range.
        const auto delay = std::chrono::nanoseconds(static_cast<int64_t>(debounceTimeout * 1e9));
        std::weak_ptr<Core> weak = weak_from_this();
        // The caller holds the mutex until the handle is stored, so on another thread even a zero
        // delay cannot reach the reset below before this assignment.
        debounceTask = scheduler->schedule(delay, [weak, generation, commit] {
            // The strong reference keeps Core, and the mutex locked below, alive until the action
            // ends.
            const auto core = weak.lock();
            if (!core || !commit) return;
            const std::lock_guard lock(core->mutex);
            if (core->debounceGeneration != generation) return;
            core->debounceTask.reset();
            if (core->ghostText.empty()) return;
            core->publish(core->commitAll({CommitReason::Kind::debounceTimeout, {}}));
        });
    }
};

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout,
                                               std::vector<std::string> punctuationMarks,
                                               bool commitOnTimeout,
                                               std::shared_ptr<DebounceScheduler> scheduler)
    : core_(std::make_shared<Core>()) {
    // As a double the 64-bit maximum rounds up to 2^63, one too many, so the limit itself is
    // refused with >=. It is about 9.2 billion seconds.
    constexpr double maxSeconds = static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9;
    if (!std::isfinite(debounceTimeout) || debounceTimeout < 0.0 || debounceTimeout >= maxSeconds)
        throw CommitLayerError(CommitLayerError::Kind::invalidDebounceTimeout, debounceTimeout);
    core_->debounceTimeout = debounceTimeout;
    core_->punctuationMarks = std::move(punctuationMarks);
    core_->commitOnTimeout = commitOnTimeout;
    core_->scheduler = scheduler ? std::move(scheduler) : DebounceScheduler::threaded();
}

// Locking waits for a period that is in the middle of its commit; one that gets the mutex later
// finds a newer number. Once this returns, no quiet period calls the callback any more.
PunctuationCommitLayer::~PunctuationCommitLayer() {
    const std::lock_guard lock(core_->mutex);
    core_->cancelDebounce();
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& incoming) {
    auto& core = *core_;
    const std::lock_guard lock(core.mutex);
    core.cancelDebounce();
    core.lastUpdateTime = std::chrono::system_clock::now();
    const auto characters = text::characters(withoutCommittedPrefix(incoming, core.committedText));

    std::optional<std::size_t> markAt;
    // The index is tested before it is decremented, so empty input ends the loop without wrapping.
    // Scanning backwards finds the last mark first: in "One. Two. Three" that is index 8.
    for (std::size_t i = characters.size(); i-- > 0 && !markAt;)
        for (const auto& mark : core.punctuationMarks)
            if (text::canonicallyEqual(characters[i], mark)) {
                markAt = i;
                break;
            }

    CommitLayerUpdate update;
    if (markAt) {
        const std::size_t after = *markAt + 1;
        std::size_t next = after;
        while (next < characters.size() && isWhitespace(characters[next])) ++next;
        // The white space after the mark goes to the committed side, so the ghost text starts with
        // a visible character. "a.  b" keeps both spaces; "Hello.world" and "Done." each get one.
        std::string separator = joined(characters, after, next);
        if (separator.empty()) separator = " ";
        core.committedText += joined(characters, 0, after) + separator;
        core.ghostText = joined(characters, next, characters.size());
        update.lastCommitReason = CommitReason{CommitReason::Kind::punctuation, characters[*markAt]};
    } else {
        // The previous ghost text is replaced, not extended, since the new hypothesis stands in
        // for it.
        core.ghostText = joined(characters, 0, characters.size());
        core.startDebounceTimer();
    }
    update.committedText = core.committedText;
    update.ghostText = core.ghostText;
    update.totalText = core.totalText();
    update.timestamp = std::chrono::system_clock::now();
    core.publish(update);
    return update;
}

// Publishes even when there is no ghost text, so a listener learns of each utterance end.
CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    const std::lock_guard lock(core_->mutex);
    core_->cancelDebounce();
    core_->lastUpdateTime = std::chrono::system_clock::now();
    auto update = core_->commitAll({CommitReason::Kind::endOfUtterance, {}});
    core_->publish(update);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    const std::lock_guard lock(core_->mutex);
    core_->cancelDebounce();
    core_->lastUpdateTime = std::chrono::system_clock::now();
    auto update = core_->commitAll({CommitReason::Kind::manualCommit, {}});
    core_->publish(update);
    return update;
}

void PunctuationCommitLayer::reset() {
    const std::lock_guard lock(core_->mutex);
    // Without this, a pending period would stay current and could commit text that arrives after
    // the reset.
    core_->cancelDebounce();
    core_->committedText.clear();
    core_->ghostText.clear();
    core_->lastUpdateTime = std::chrono::system_clock::now();
    core_->publish({{}, {}, {}, std::nullopt, std::chrono::system_clock::now()});
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    // Waits for a publication in progress on another thread, so the old callback is not replaced
    // while it runs. An empty function turns publishing off.
    const std::lock_guard lock(core_->mutex);
    core_->updateCallback = std::move(callback);
}

std::string PunctuationCommitLayer::committedText() const {
    const std::lock_guard lock(core_->mutex);
    // Returns a copy made under the lock, as another thread may change the text right after.
    return core_->committedText;
}

std::string PunctuationCommitLayer::ghostText() const {
    const std::lock_guard lock(core_->mutex);
    return core_->ghostText;
}

} // namespace corvandeli
