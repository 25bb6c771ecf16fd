/*
 * Exercises job submission and the parallel map: results, concurrency bound, errors, cancellation
 * and nested use. Rendezvous makes calls overlap on purpose, and waitForStop holds a call open
 * until its token asks to stop, so the outcomes don't depend on lucky timing. Waits are limited to
 * 10 seconds, which turns a missing signal into a failed check.
 */
#include "platform/system/ThreadPool.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

using namespace std::chrono_literals;

// Lets a test hold calls of a parallel map until a given number of them run at once.
class Rendezvous {
public:
    // Enters; true once `count` calls are inside together (false after the generous limit).
    bool arriveAndWaitFor(int count) {
        std::unique_lock lock(mutex_);
        ++inside_;
        peak_ = std::max(peak_, inside_);
        changed_.notify_all();
        // Waits on the peak, which never falls, rather than on inside_. A call that arrives and
        // leaves quickly therefore can't strand a slower one that has yet to wake.
        return changed_.wait_for(lock, 10s, [&] { return peak_ >= count; });
    }
    void leave() {
        std::scoped_lock lock(mutex_);
        --inside_;
    }
    int peak() const {
        std::scoped_lock lock(mutex_);
        return peak_;
    }

private:
    mutable std::mutex mutex_; // guards inside_, peak_
    std::condition_variable changed_;
    int inside_ = 0;
    int peak_ = 0;
};

// Waits, up to the generous limit, until `token` asks to stop; true when it did.
bool waitForStop(const std::stop_token& token) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is never true, so only a stop request or the time limit ends the wait. The
    // wait itself then returns false, and the token tells which of the two it was.
    return never.wait_for(lock, token, 10s, [] { return false; }) || token.stop_requested();
}

TEST(ThreadPool, SubmitDeliversResultOrError) {
    ThreadPool pool(2);
    auto ok = pool.submit([] { return 6 * 7; });
    auto failed = pool.submit([]() -> int { throw std::runtime_error("job failed"); });
    ASSERT_EQ(ok.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ok.get(), 42);
    ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST(ThreadPool, ParallelMapReturnsResultsByIndex) {
    ThreadPool pool(4);
    const struct {
        int64_t count;
        int64_t maxConcurrent;
    } cases[] = {{0, 4}, {1, 4}, {37, 1}, {37, 3}, {37, 64}, {5, 0}};
    // The edges of the helper count, min(bound, count) - 1: {0, 4} gives -1 and starts none, {37,
    // 64} queues 36 helpers for 4 threads, and {5, 0} treats the bound as 1, so the caller works
    // alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " items, bound " << c.maxConcurrent);
        const auto results = pool.parallelMap(
            c.count, c.maxConcurrent, [](int64_t i, std::stop_token) { return std::to_string(i * i); }, {});
        std::vector<std::string> expected;
        for (int64_t i = 0; i < c.count; ++i) expected.push_back(std::to_string(i * i));
        EXPECT_EQ(results, expected);
    }
}

TEST(ThreadPool, ParallelMapOverItemsKeepsInputOrder) {
    ThreadPool pool(3);
    const std::vector<std::string> words{"alpha", "be", "c", "delta", ""};
    const auto lengths = pool.parallelMap(std::span<const std::string>(words), 2,
                                          [](const std::string& w, std::stop_token) { return w.size(); }, {});
    EXPECT_EQ(lengths, (std::vector<size_t>{5, 2, 1, 5, 0}));

    std::vector<int> doubled(words.size(), -1);
    // The void form returns nothing, so fn writes its own output. Each index has its own int
    // element, so no lock is needed.
    pool.parallelMap(std::ssize(words), 2, [&](int64_t i, std::stop_token) { doubled[i] = 2 * int(i); }, {});
    EXPECT_EQ(doubled, (std::vector<int>{0, 2, 4, 6, 8}));
}

TEST(ThreadPool, ParallelMapRunsUpToTheBoundAtOnce) {
    ThreadPool pool(4);
    constexpr int kBound = 3;
    Rendezvous rendezvous;
    pool.parallelMap(12, kBound,
                     [&](int64_t i, std::stop_token) {
                         // The first kBound calls meet, which needs kBound threads at once.
                         if (i < kBound) {
                             // Indices are handed out in ascending order, so 0, 1 and 2 are
                             // claimed first. They meet only if the caller and both helpers run
                             // together.
                             EXPECT_TRUE(rendezvous.arriveAndWaitFor(kBound));
                         } else {
                             // Waiting for 0 returns at once, but the arrival still counts, so a
                             // fourth call running at the same time would raise the peak above the
                             // bound.
                             rendezvous.arriveAndWaitFor(0);
                         }
                         rendezvous.leave();
                     },
                     {});
    EXPECT_EQ(rendezvous.peak(), kBound);
}

TEST(ThreadPool, FirstErrorStopsTheOthersAndIsRethrownAfterTheyReturned) {
    ThreadPool pool(4);
    Rendezvous rendezvous;
    std::mutex mutex;
    std::set<int64_t> started, sawStop, returned; // guarded by mutex
    try {
        pool.parallelMap(100, 3,
                         [&](int64_t i, std::stop_token token) {
                             {
                                 std::scoped_lock lock(mutex);
                                 started.insert(i);
                             }
                             // Holds the first three calls until all have started. Without it,
                             // index 1 could throw before 0 or 2 was claimed, and the expected
                             // sets would vary.
                             rendezvous.arriveAndWaitFor(3);
                             if (i == 1) throw std::runtime_error("decode failed");
                             const bool stopped = waitForStop(token);
                             std::scoped_lock lock(mutex);
                             if (stopped) sawStop.insert(i);
                             returned.insert(i);
                             return i;
                         },
                         {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "decode failed");
    }
    std::scoped_lock lock(mutex);
    // Index 3 is never claimed: stop is requested before the throwing thread looks for more work,
    // and the other two return only after seeing that stop.
    EXPECT_EQ(started, (std::set<int64_t>{0, 1, 2}));
    EXPECT_EQ(sawStop, (std::set<int64_t>{0, 2}));
    // Complete at this point because the map rethrows only once no call is active. Index 1 is
    // absent since it threw before the insert.
    EXPECT_EQ(returned, (std::set<int64_t>{0, 2}));
}

TEST(ThreadPool, OuterStopThrowsCancellationError) {
    ThreadPool pool(2);
    {
        SCOPED_TRACE("stopped before the call");
        std::stop_source stop;
        stop.request_stop();
        bool ran = false;
        EXPECT_THROW(pool.parallelMap(
                         5, 2, [&](int64_t, std::stop_token) { ran = true; }, stop.get_token()),
                     CancellationError);
        EXPECT_FALSE(ran);
    }
    {
        SCOPED_TRACE("stopped while running");
        std::stop_source stop;
        std::mutex mutex;
        std::set<int64_t> sawStop; // guarded by mutex
        // With a bound of 1 the caller runs the indices in order. Index 2 requests the outer stop,
        // which is forwarded to the map's token, and its wait ends. Index 3 is then refused,
        // leaving 47 of 50 undone, hence the CancellationError.
        EXPECT_THROW(pool.parallelMap(
                         50, 1,
                         [&](int64_t i, std::stop_token token) {
                             if (i == 2) stop.request_stop();
                             if (i >= 2 && waitForStop(token)) {
                                 std::scoped_lock lock(mutex);
                                 sawStop.insert(i);
                             }
                             return i;
                         },
                         stop.get_token()),
                     CancellationError);
        std::scoped_lock lock(mutex);
        EXPECT_EQ(sawStop, std::set<int64_t>{2});
    }
}

// Four jobs share two threads and each asks for three helpers, so the helpers may find no free
// thread. Each job still finishes, because the calling thread works through the indices itself.
TEST(ThreadPool, ParallelMapInsidePoolJobsDoesNotDeadlock) {
    ThreadPool pool(2);
    std::vector<std::future<int64_t>> outer;
    for (int job = 0; job < 4; ++job) {
        outer.push_back(pool.submit([&pool] {
            const auto parts = pool.parallelMap(10, 4, [](int64_t i, std::stop_token) { return i; }, {});
            int64_t sum = 0;
            for (const auto part : parts) sum += part;
            return sum;
        }));
    }
    for (auto& result : outer) {
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        // 0 + 1 + ... + 9 = 45, so no index was lost or run into another job's results.
        EXPECT_EQ(result.get(), 45);
    }
}

} // namespace
} // namespace platform::system
