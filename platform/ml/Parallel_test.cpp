#include "platform/ml/Parallel.hpp"
#include "platform/ml/testing/ParallelTesting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace platform::ml {
namespace {

using testing::ThreadCountGuard;

// How often each index was visited; every range is disjoint, so plain ints suffice.
std::vector<int> visits(std::int64_t count, std::int64_t grain) {
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
    });
    return seen;
}

TEST(Parallel, EveryIndexRunsExactlyOnce) {
    const ThreadCountGuard guard;
    struct Case {
        const char* name;
        int threads;
        std::int64_t count, grain;
    };
    const Case cases[] = {
        {"nothing to do", 4, 0, 1},
        {"one element", 4, 1, 1},
        {"grain above the count", 4, 10, 100},
        {"uneven split", 3, 1001, 7},
        {"one thread", 1, 500, 1},
        {"more threads than work", 16, 5, 1},
        {"zero grain counts as one", 4, 64, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setKernelThreadCount(c.threads);
        EXPECT_EQ(kernelThreadCount(), c.threads);
        EXPECT_EQ(visits(c.count, c.grain), std::vector<int>(static_cast<std::size_t>(c.count), 1));
    }
}

TEST(Parallel, ChunkedLoopsRunRangesOfTheGivenSize) {
    const ThreadCountGuard guard;
    struct Case {
        const char* name;
        int threads;
        std::int64_t count, size, expectedSize;
    };
    const Case cases[] = {
        {"nothing to do", 4, 0, 1, 1},
        {"ranges of one", 4, 37, 1, 1},
        {"a shorter last range", 3, 100, 7, 7},
        {"one range", 4, 5, 8, 8},
        {"one thread runs all as one range", 1, 50, 3, 50},
        {"zero size counts as one", 2, 9, 0, 1},
        // The pool holds at most 65535 ranges: more would be made longer.
        {"more ranges than the pool holds", 2, 200000, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setKernelThreadCount(c.threads);
        std::mutex mutex;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        parallelForChunks(c.count, c.size, [&](std::int64_t begin, std::int64_t end) {
            const std::scoped_lock lock(mutex);
            ranges.emplace_back(begin, end);
        });
        std::sort(ranges.begin(), ranges.end());
        std::int64_t next = 0;
        for (const auto& [begin, end] : ranges) {
            EXPECT_EQ(begin, next);
            EXPECT_EQ(end - begin, std::min(c.expectedSize, c.count - begin));
            next = end;
        }
        EXPECT_EQ(next, c.count);
    }
}

// A small loop's threads: never more than its limit, however many ranges it has, and every range
// still runs once (the limited threads take the ranges of the others).
TEST(Parallel, AThreadLimitCapsTheThreadsALoopEngages) {
    const ThreadCountGuard guard;
    setKernelThreadCount(6);
    for (const int limit : {1, 2, 5, 0, 9}) {
        SCOPED_TRACE(limit);
        std::mutex mutex;
        std::vector<std::thread::id> threads;
        std::vector<int> seen(300, 0);
        parallelForChunks(
            300, 1,
            [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t i = begin; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
                const std::scoped_lock lock(mutex);
                if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end())
                    threads.push_back(std::this_thread::get_id());
            },
            {}, limit);
        EXPECT_EQ(seen, std::vector<int>(300, 1));
        EXPECT_LE(std::ssize(threads), limit > 0 ? std::min(limit, 6) : 6);
        if (limit == 1) {
            EXPECT_EQ(threads, std::vector{std::this_thread::get_id()});
        }
    }
}

// Never 0, which a loop would read as no limit; never more than the kernel threads.
TEST(Parallel, SmallStreamsTakeFewerThreads) {
    const ThreadCountGuard guard;
    setStreamBytesPerThread(0);
    const struct {
        int threads;
        std::int64_t bytes;
        int expected;
    } cases[] = {
        {8, 0, 1},         {8, 100 << 10, 1},  {8, 300 << 10, 2},
        {8, 600 << 10, 4}, {8, 1200 << 10, 8}, {2, 80 << 20, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        setKernelThreadCount(c.threads);
        EXPECT_EQ(streamThreads(c.bytes), c.expected);
    }
}

TEST(Parallel, ZeroThreadsMeansOnePerProcessor) {
    const ThreadCountGuard guard;
    setKernelThreadCount(0);
    EXPECT_GE(kernelThreadCount(), 1);
}

TEST(Parallel, AnErrorReachesTheCallerAndThePoolKeepsWorking) {
    const ThreadCountGuard guard;
    setKernelThreadCount(4);
    EXPECT_THROW(parallelFor(100, 1,
                             [](std::int64_t begin, std::int64_t end) {
                                 if (begin <= 50 && 50 < end) throw std::runtime_error("bad range");
                             }),
                 std::runtime_error);
    EXPECT_EQ(visits(100, 1), std::vector<int>(100, 1));
}

TEST(Parallel, NestedAndConcurrentLoopsComplete) {
    const ThreadCountGuard guard;
    setKernelThreadCount(4);
    // A loop inside a loop runs on the thread that reaches it.
    std::vector<int> cells(40 * 30, 0);
    parallelFor(40, 1, [&](std::int64_t b0, std::int64_t e0) {
        for (std::int64_t i = b0; i < e0; ++i)
            parallelFor(30, 1, [&](std::int64_t b1, std::int64_t e1) {
                for (std::int64_t j = b1; j < e1; ++j) ++cells[static_cast<std::size_t>(i * 30 + j)];
            });
    });
    EXPECT_EQ(cells, std::vector<int>(40 * 30, 1));
    // Two models running at once each finish their own loops.
    bool allRight[2] = {true, true};
    {
        std::vector<std::jthread> callers;
        for (bool& ok : allRight)
            callers.emplace_back([&ok] {
                for (int round = 0; round < 20; ++round)
                    ok = ok && visits(300, 3) == std::vector<int>(300, 1);
            });
    }
    EXPECT_TRUE(allRight[0]);
    EXPECT_TRUE(allRight[1]);
}

TEST(Parallel, BackToBackLoopsNeverMixTheirRanges) {
    const ThreadCountGuard guard;
    setKernelThreadCount(4);
    // Loops follow each other faster than a worker may notice the last one ended: a worker late
    // for one loop must never run a range of the next with the old body, or skip one. Loops
    // with fewer ranges than threads leave workers out, which must not keep them out of the next.
    struct Case {
        const char* name;
        std::size_t first, second;
    };
    const Case cases[] = {
        {"more ranges than threads", 7, 5},
        {"fewer ranges than threads, then more", 2, 9},
        {"fewer ranges than threads", 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> first(c.first, 0), second(c.second, 0);
        for (int round = 0; round < 2000; ++round) {
            std::vector<int>& cells = round % 2 ? second : first;
            parallelFor(static_cast<std::int64_t>(cells.size()), 1, [&cells](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) ++cells[static_cast<std::size_t>(i)];
            });
        }
        EXPECT_EQ(first, std::vector<int>(c.first, 1000));
        EXPECT_EQ(second, std::vector<int>(c.second, 1000));
    }
}

// Runs a loop of `count` indices, one per range, and counts the visits. With `holdFirst`, the
// range holding index 0 waits (up to a minute) until every other index is done; `finished`
// tells whether they all were. The last range first pauses for `lastPause`.
struct HeldLoop {
    bool finished = true;
    std::vector<int> seen;

    HeldLoop(std::int64_t count, bool holdFirst, std::chrono::milliseconds lastPause)
        : seen(static_cast<std::size_t>(count), 0) {
        std::mutex mutex;
        std::condition_variable changed;
        std::int64_t done = 0;
        parallelFor(count, 1, [&](std::int64_t b, std::int64_t e) {
            if (e == count) std::this_thread::sleep_for(lastPause);
            std::unique_lock lock(mutex);
            if (holdFirst && b == 0)
                finished = changed.wait_for(lock, std::chrono::minutes(1), [&] { return done == count - e; });
            for (std::int64_t i = b; i < e; ++i) ++seen[static_cast<std::size_t>(i)];
            done += e - b;
            changed.notify_all();
        });
    }
};

TEST(Parallel, LoopsAfterIdleTimeAndRangesOutlastingTheWaitComplete) {
    const ThreadCountGuard guard;
    setKernelThreadCount(4);
    // Idle workers, and a caller waiting long for a slow range, go to sleep: whichever side
    // sleeps first, the wake-up must not be missed. In even rounds index 0 is held until every
    // other index is done, which only woken workers can do; in odd rounds the last range
    // outlasts the caller's wait. The pauses only make the sleeps likely.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const bool even = round % 2 == 0;
        const HeldLoop loop(8, even, std::chrono::milliseconds(even ? 0 : 1));
        EXPECT_TRUE(loop.finished);
        EXPECT_EQ(loop.seen, std::vector<int>(8, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(Parallel, AThreadHeldUpInALoopLeavesItsRestToTheOthers) {
    const ThreadCountGuard guard;
    setKernelThreadCount(4);
    // The range holding index 0 waits until every other index is done: the rest of the held
    // thread's share must be taken up by the others, or the loop never ends.
    const HeldLoop loop(64, true, std::chrono::milliseconds(0));
    EXPECT_TRUE(loop.finished);
    EXPECT_EQ(loop.seen, std::vector<int>(64, 1));
}

// Workers bring hinted memory into their caches while they wait, or once their part of the loop
// that gave the hint is done; a hint changes nothing a loop does and never holds one up, whatever
// it names: even memory given back before they get to it.
TEST(Parallel, HintsNeverChangeOrHoldUpLoops) {
    const ThreadCountGuard guard;
    setKernelThreadCount(4);
    std::vector<char> read(std::size_t{1} << 20, 1), large(std::size_t{64} << 20, 2);
    const auto released = [] {
        std::vector<char> gone(std::size_t{64} << 20, 3);
        return StreamSpan{gone.data(), gone.size()};
    }();
    struct Case {
        const char* name;
        std::vector<StreamSpan> spans;
    };
    const Case cases[] = {
        {"what the loop reads", {{read.data(), read.size()}}},
        {"more than the threads' caches hold", {{large.data(), large.size()}}},
        {"empty spans among others", {{nullptr, 0}, {read.data(), read.size()}, {nullptr, 0}}},
        {"more spans than are taken",
         {{read.data(), 64},
          {read.data(), 64},
          {read.data(), 64},
          {read.data(), 64},
          {large.data(), large.size()}}},
        {"memory already given back", {released}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 400; ++round) {
            std::vector<int> seen(97, 0);
            const auto body = [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) ++seen[static_cast<std::size_t>(i)];
            };
            // Hinted between loops, or by a loop for the one after it while it runs.
            if (round % 2 == 0) {
                prefetchForNextLoop(c.spans.data(), c.spans.size());
                parallelForChunks(97, 3, body);
            } else {
                parallelForChunks(97, 3, body, c.spans);
            }
            ASSERT_EQ(seen, std::vector<int>(97, 1));
        }
    }
    // Callers hinting while another's loop runs are ignored; every loop still finishes.
    bool allRight[2] = {true, true};
    {
        std::vector<std::jthread> callers;
        for (bool& ok : allRight)
            callers.emplace_back([&ok, &large] {
                const StreamSpan span{large.data(), large.size()};
                for (int round = 0; round < 50; ++round) {
                    prefetchForNextLoop(&span, 1);
                    ok = ok && visits(300, 3) == std::vector<int>(300, 1);
                }
            });
    }
    EXPECT_TRUE(allRight[0]);
    EXPECT_TRUE(allRight[1]);
}

TEST(Parallel, ChangingTheThreadCountBetweenLoops) {
    const ThreadCountGuard guard;
    for (const int threads : {2, 6, 1, 3}) {
        SCOPED_TRACE(threads);
        setKernelThreadCount(threads);
        EXPECT_EQ(visits(257, 4), std::vector<int>(257, 1));
    }
}

} // namespace
} // namespace platform::ml
