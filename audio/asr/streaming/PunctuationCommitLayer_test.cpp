/*
 * Drives the layer with a scheduler that stores its quiet periods, so the tests decide when a
 * period fires and need no sleeps. Table rows check the split into committed and ghost text and
 * the joining at an utterance end or on request. Further tests fire periods that are current,
 * outdated or left over from a destroyed layer, and count what the callback receives. The last one
 * uses the default threaded scheduler to show that a real period commits.
 */
#include "audio/asr/streaming/PunctuationCommitLayer.hpp"

#include "audio/asr/streaming/CommitLayerError.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>

namespace corvandeli {
namespace {

// Holds the quiet periods instead of sleeping; the test fires them.
class ManualScheduler final : public DebounceScheduler {
public:
    // Shared between the scheduler and the handle, so a test can still read `cancelled` after the
    // layer has dropped its handle.
    struct Pending {
        std::chrono::nanoseconds delay;
        std::function<void()> action;
        bool cancelled = false;
    };
    class ManualHandle final : public Handle {
    public:
        explicit ManualHandle(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
        void cancel() override { pending_->cancelled = true; }

    private:
        std::shared_ptr<Pending> pending_;
    };
    std::unique_ptr<Handle> schedule(std::chrono::nanoseconds delay, std::function<void()> action) override {
        pending.push_back(std::make_shared<Pending>(Pending{delay, std::move(action)}));
        return std::make_unique<ManualHandle>(pending.back());
    }
    // Runs every period, cancelled or not: a period that fires after its cancellation raced
    // with it and must find itself outdated.
    void fireAll() {
        // The list is moved out first, so an action that schedules another period appends to a
        // fresh list instead of disturbing this loop. clear() gives the moved-from vector a
        // definite state.
        auto due = std::move(pending);
        pending.clear();
        for (auto& p : due) p->action();
    }
    std::vector<std::shared_ptr<Pending>> pending;
};

const std::vector<std::string> marks{".", "?", "!"};

TEST(PunctuationCommitLayer, CommitsThroughTheLastMark) {
    struct Row {
        std::vector<std::string> inputs;
        std::string committed;
        std::string ghost;
        std::string total;
        std::optional<CommitReason> reason;
        bool quietPeriod;
    };
    using K = CommitReason::Kind;
    // A quiet period is expected exactly where the last input has no mark left after the committed
    // part is removed. That includes empty input and the repeated "Hello.", which is stripped down
    // to nothing.
    const std::vector<Row> rows{
        {{"Hello world. How are"},
         "Hello world. ",
         "How are",
         "Hello world. How are",
         CommitReason{K::punctuation, "."},
         false},
        {{"Done."}, "Done. ", "", "Done. ", CommitReason{K::punctuation, "."}, false},
        {{"a.  b"}, "a.  ", "b", "a.  b", CommitReason{K::punctuation, "."}, false},
        {{"One. Two. Three"},
         "One. Two. ",
         "Three",
         "One. Two. Three",
         CommitReason{K::punctuation, "."},
         false},
        {{"Why? No"}, "Why? ", "No", "Why? No", CommitReason{K::punctuation, "?"}, false},
        {{"no mark yet"}, "", "no mark yet", "no mark yet", std::nullopt, true},
        {{"First.", "then more"}, "First. ", "then more", "First. then more", std::nullopt, true},
        {{""}, "", "", "", std::nullopt, true},
        // An engine resending its whole transcript: the committed part is not committed again.
        {{"Hello. How", "Hello. How are you? Fine"},
         "Hello. How are you? ",
         "Fine",
         "Hello. How are you? Fine",
         CommitReason{K::punctuation, "?"},
         false},
        {{"Hello.", "Hello."}, "Hello. ", "", "Hello. ", std::nullopt, true},
        // Text beyond ASCII before the mark.
        {{"caf\xC3\xA9. x"},
         "caf\xC3\xA9. ",
         "x",
         "caf\xC3\xA9. x",
         CommitReason{K::punctuation, "."},
         false},
    };
    for (const auto& row : rows) {
        auto scheduler = std::make_shared<ManualScheduler>();
        PunctuationCommitLayer layer(1.0, marks, true, scheduler);
        CommitLayerUpdate update;
        // Only the last update is compared; the earlier inputs build up the committed text it
        // starts from.
        for (const auto& input : row.inputs) update = layer.processPartialText(input);
        const auto label = row.inputs.back();
        EXPECT_EQ(update.committedText, row.committed) << label;
        EXPECT_EQ(update.ghostText, row.ghost) << label;
        EXPECT_EQ(update.totalText, row.total) << label;
        EXPECT_EQ(update.lastCommitReason, row.reason) << label;
        // The newest period is enough to look at, because each call cancels the one before it.
        const bool pending = !scheduler->pending.empty() && !scheduler->pending.back()->cancelled;
        EXPECT_EQ(pending, row.quietPeriod) << label;
    }
}

TEST(PunctuationCommitLayer, EndOfUtteranceAndManualCommitJoinTheGhostText) {
    using K = CommitReason::Kind;
    struct Row {
        std::string input;
        bool endOfUtterance;
        std::string committed;
    };
    const std::vector<Row> rows{
        {"Hello.world", true, "Hello. world"}, // the inserted separator is kept, no second space
        {"Hello.  world", false, "Hello.  world"},
        {"world", true, "world"},
        {"Hello.", false, "Hello. "}, // nothing to commit: the update is still published
    };
    for (const auto& row : rows) {
        auto scheduler = std::make_shared<ManualScheduler>();
        PunctuationCommitLayer layer(1.0, marks, true, scheduler);
        std::vector<CommitLayerUpdate> published;
        layer.setUpdateCallback([&](const CommitLayerUpdate& u) { published.push_back(u); });
        layer.processPartialText(row.input);
        // Both operations share the same joining, so a row only selects which reason to expect.
        const auto update = row.endOfUtterance ? layer.processEOU() : layer.manualCommit();
        EXPECT_EQ(update.committedText, row.committed) << row.input;
        EXPECT_EQ(update.ghostText, "") << row.input;
        EXPECT_EQ(update.totalText, row.committed) << row.input;
        EXPECT_EQ(update.lastCommitReason->kind, row.endOfUtterance ? K::endOfUtterance : K::manualCommit);
        // One update comes from the partial text and one from the commit, even in the row where no
        // ghost text was left.
        ASSERT_EQ(published.size(), 2U);
        EXPECT_EQ(published.back().committedText, row.committed);
        // Only the row "world" starts a period; in the others the mark commits at once and the
        // list is empty.
        for (const auto& p : scheduler->pending) EXPECT_TRUE(p->cancelled) << row.input;
    }
}

TEST(PunctuationCommitLayer, QuietPeriodCommitsOnlyWhenAskedAndStillCurrent) {
    auto scheduler = std::make_shared<ManualScheduler>();
    PunctuationCommitLayer layer(1.5, marks, true, scheduler);
    std::vector<CommitLayerUpdate> published;
    layer.setUpdateCallback([&](const CommitLayerUpdate& u) { published.push_back(u); });

    layer.processPartialText("first");
    layer.processPartialText("first guess"); // outdates the first period
    ASSERT_EQ(scheduler->pending.size(), 2U);
    EXPECT_EQ(scheduler->pending.front()->delay, std::chrono::milliseconds(1500));
    published.clear();
    // Both periods run, but the first holds an older generation number and returns, so "first
    // guess" is published once.
    scheduler->fireAll();
    ASSERT_EQ(published.size(), 1U);
    EXPECT_EQ(published[0].committedText, "first guess");
    EXPECT_EQ(published[0].lastCommitReason, (CommitReason{CommitReason::Kind::debounceTimeout, {}}));
    EXPECT_EQ(layer.ghostText(), "");

    // A period outdated by an end of utterance, or one finding no ghost text, publishes nothing.
    layer.processPartialText("more");
    layer.processEOU();
    published.clear();
    // The utterance end has raised the generation number and emptied the ghost text, so the stored
    // action stops at its first check under the lock.
    scheduler->fireAll();
    EXPECT_TRUE(published.empty());

    // Shares the scheduler, whose list is empty again after the last firing. This layer still
    // schedules a period, but its action returns because committing on timeout is off.
    PunctuationCommitLayer passive(1.5, marks, false, scheduler);
    passive.processPartialText("stays ghost");
    scheduler->fireAll();
    EXPECT_EQ(passive.ghostText(), "stays ghost");
    EXPECT_EQ(passive.committedText(), "");
}

TEST(PunctuationCommitLayer, PeriodOutlivingItsLayerDoesNothing) {
    auto scheduler = std::make_shared<ManualScheduler>();
    std::vector<CommitLayerUpdate> published;
    {
        PunctuationCommitLayer layer(0.5, marks, true, scheduler);
        layer.setUpdateCallback([&](const CommitLayerUpdate& u) { published.push_back(u); });
        layer.processPartialText("ghost");
    }
    ASSERT_EQ(scheduler->pending.size(), 1U);
    // The single update is the one processPartialText() publishes for the new ghost text, before
    // the layer is destroyed.
    ASSERT_EQ(published.size(), 1U);
    // A live layer would commit "ghost" now; a gone one publishes nothing (and the sanitizer
    // watches for a touch of the destroyed layer).
    scheduler->fireAll();
    EXPECT_EQ(published.size(), 1U);
}

TEST(PunctuationCommitLayer, ResetPublishesEmptyTexts) {
    auto scheduler = std::make_shared<ManualScheduler>();
    PunctuationCommitLayer layer(1.0, marks, true, scheduler);
    std::vector<CommitLayerUpdate> published;
    layer.setUpdateCallback([&](const CommitLayerUpdate& u) { published.push_back(u); });
    layer.processPartialText("A. b");
    layer.reset();
    ASSERT_EQ(published.size(), 2U);
    EXPECT_EQ(published[1].committedText, "");
    EXPECT_EQ(published[1].ghostText, "");
    EXPECT_EQ(published[1].totalText, "");
    EXPECT_FALSE(published[1].lastCommitReason);
    // The total is "c" alone: nothing of the earlier "A. " is left to be put in front of it.
    EXPECT_EQ(layer.processPartialText("c").totalText, "c");
}

TEST(PunctuationCommitLayer, RefusesUnusableTimeouts) {
    // 1e12 seconds are 1e21 ns, far above the 64-bit limit of about 9.2e18. NaN needs the
    // finiteness test, since it compares false with any bound.
    for (const double seconds :
         {-0.1, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e12}) {
        try {
            PunctuationCommitLayer layer(seconds, marks, true);
            ADD_FAILURE() << seconds;
        } catch (const CommitLayerError& error) {
            EXPECT_EQ(error.kind(), CommitLayerError::Kind::invalidDebounceTimeout);
            EXPECT_TRUE(std::string(error.what()).starts_with("Invalid debounce timeout: "));
        }
    }
    // Zero is the lowest timeout accepted, and the threaded test below relies on it.
    EXPECT_NO_THROW(PunctuationCommitLayer(0.0, marks, true));
}

TEST(PunctuationCommitLayer, ThreadedQuietPeriodCommits) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<CommitLayerUpdate> fired;
    // Declared after the mutex, condition variable and result its callback uses, so it is
    // destroyed before them, and its destructor waits for a callback that is still running.
    PunctuationCommitLayer layer(0.0, marks, true);
    layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
        // Skips the update that processPartialText() publishes on this thread for the ghost text,
        // so only a commit can set the result.
        if (!u.lastCommitReason) return;
        const std::lock_guard lock(mutex);
        fired = u;
        done.notify_all();
    });
    layer.processPartialText("soon");
    std::unique_lock lock(mutex);
    // The predicate covers a commit that happened before the wait began. The minute is only an
    // upper limit for a slow machine; normally the notification ends the wait early.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::minutes(1), [&] { return fired.has_value(); }));
    EXPECT_EQ(fired->committedText, "soon");
}

} // namespace
} // namespace corvandeli
