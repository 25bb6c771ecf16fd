/*
 * Exercises the queue's promises: order across async and sync, results and errors handed back by
 * sync, inline re-entry, logging of escaped exceptions and draining on destruction. A final sync
 * often serves as the barrier that makes earlier async work visible to the test thread.
 */
#include "platform/system/SerialQueue.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/SystemLog.hpp"

namespace platform::system {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInTheOrderTheyWereQueued) {
    SerialQueue queue("test.order");
    std::vector<int> seen; // touched only on the queue
    std::vector<int> expected;
    for (int i = 0; i < 200; ++i) {
        expected.push_back(i);
        // Every third task goes through sync, which must take its place behind the async tasks
        // already queued instead of overtaking them.
        if (i % 3 == 0) {
            queue.sync([&seen, i] { seen.push_back(i); });
        } else {
            queue.async([&seen, i] { seen.push_back(i); });
        }
    }
    // The copy is made on the queue, behind the 200 pushes, so seen needs no lock.
    EXPECT_EQ(queue.sync([&] { return seen; }), expected);
}

TEST(SerialQueue, SyncReturnsTheResultOrRethrowsTheError) {
    SerialQueue queue("test.sync");
    EXPECT_EQ(queue.sync([] { return std::string("done"); }), "done");
    try {
        // The explicit int return type takes sync's non-void path; a lambda that only throws would
        // be deduced as void.
        queue.sync([]() -> int { throw std::invalid_argument("bad chunk"); });
        ADD_FAILURE() << "sync did not rethrow";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "bad chunk");
    }
    EXPECT_EQ(queue.sync([] { return 3; }), 3); // the queue goes on after a failed task
}

TEST(SerialQueue, SyncFromItsOwnTaskRunsInline) {
    SerialQueue queue("test.reentrant");
    EXPECT_FALSE(queue.isCurrent());
    const auto inner = queue.sync([&queue] {
        EXPECT_TRUE(queue.isCurrent());
        // If this were queued, the worker would wait for itself and the test would hang.
        return queue.sync([] { return 42; });
    });
    EXPECT_EQ(inner, 42);
}

TEST(SerialQueue, ThrowingAsyncTaskIsLoggedAndTheQueueGoesOn) {
    const LogCapture log;
    SerialQueue queue("test.async-error");
    queue.async([] { throw std::runtime_error("lost"); });
    // Queued behind the throwing task, so its return means that the fault line has already been
    // logged.
    EXPECT_EQ(queue.sync([] { return 1; }), 1);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"task on queue test.async-error threw: lost"});
}

TEST(SerialQueue, DestructionRunsEveryQueuedTask) {
    auto results = std::make_shared<std::vector<int>>(); // written only by the queue's thread
    std::promise<void> gate;
    {
        SerialQueue queue("test.drain");
        // Holds the worker so that the tasks below pile up behind it. The future is shared because
        // std::function needs a copyable callable.
        queue.async([opened = gate.get_future().share()] { opened.wait_for(10s); });
        for (int i = 0; i < 5; ++i) queue.async([results, i] { results->push_back(i); });
        // A task queued by a task while the queue is being destroyed runs too.
        queue.async([results, &queue] { queue.async([results] { results->push_back(99); }); });
        gate.set_value();
    }
    // 99 is last because its push is queued only when the task after the five pushes runs. The
    // destructor has joined the worker, so this read needs no lock.
    EXPECT_EQ(*results, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

} // namespace
} // namespace platform::system
