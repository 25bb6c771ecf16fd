#include "app/core/MainThread.hpp"

#include "app/testing/QtTesting.hpp"

#include <gtest/gtest.h>

#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace sorabeni {
namespace {

using sorabeni::testing::waitUntil;

TEST(MainThread, BackgroundResultComesBackOnTheMainThread) {
    QObject context;
    bool workOnMain = true;
    std::optional<int> result;
    bool doneOnMain = false;
    runInBackground(
        &context,
        [&] {
            workOnMain = isMainThread();
            return 42;
        },
        [&](int value) {
            doneOnMain = isMainThread();
            result = value;
        },
        [](const std::exception_ptr&) { ADD_FAILURE() << "no failure expected"; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, 42);
    EXPECT_FALSE(workOnMain);
    EXPECT_TRUE(doneOnMain);
}

TEST(MainThread, BackgroundFailureComesBackOnTheMainThread) {
    QObject context;
    std::string message;
    runInBackground(
        &context, []() -> int { throw std::runtime_error("load failed"); },
        [](int) { ADD_FAILURE() << "no result expected"; },
        [&](const std::exception_ptr& error) {
            EXPECT_TRUE(isMainThread());
            try {
                std::rethrow_exception(error);
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
        });
    ASSERT_TRUE(waitUntil([&] { return !message.empty(); }));
    EXPECT_EQ(message, "load failed");
}

TEST(MainThread, ResultForADestroyedContextIsDropped) {
    auto context = std::make_unique<QObject>();
    std::promise<void> release;
    auto released = release.get_future().share();
    bool delivered = false;
    runInBackground(
        context.get(), [released] { released.wait(); }, [&] { delivered = true; },
        [&](const std::exception_ptr&) { delivered = true; });
    context.reset();
    release.set_value();
    // Once the pool is idle the job has posted its result; a marker posted now arrives after it.
    QThreadPool::globalInstance()->waitForDone();
    bool markerSeen = false;
    QObject marker;
    postToMainThread(&marker, [&] { markerSeen = true; });
    ASSERT_TRUE(waitUntil([&] { return markerSeen; }));
    EXPECT_FALSE(delivered);
}

// The pool's one thread is busy, so the second job waits in the pool's queue and that thread takes
// it next: only the hand-off orders the job's captures before its run. Under ThreadSanitizer a
// hand-off it cannot see is reported as a race.
TEST(MainThread, AJobQueuedBehindABusyPoolThreadSeesWhatItCaptured) {
    auto* pool = QThreadPool::globalInstance();
    pool->waitForDone();
    struct RestoredThreadCount {
        QThreadPool* pool;
        int count;
        ~RestoredThreadCount() {
            pool->waitForDone();
            pool->setMaxThreadCount(count);
        }
    } restore{pool, pool->maxThreadCount()};
    pool->setMaxThreadCount(1);

    // Relaxed on purpose: a release and acquire here would order the captures themselves.
    std::atomic<bool> go{false};
    startOnThreadPool([&go] {
        while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
    });
    std::promise<std::string> seen;
    auto result = seen.get_future();
    startOnThreadPool([&seen, captured = std::string(64, 'x')] { seen.set_value(captured); });
    go.store(true, std::memory_order_relaxed);
    ASSERT_TRUE(
        waitUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(result.get(), std::string(64, 'x'));
}

TEST(MainThread, PostedJobRunsLaterOnTheMainThread) {
    QObject context;
    bool ran = false;
    bool onMain = false;
    postToMainThread(&context, [&] {
        ran = true;
        onMain = isMainThread();
    });
    EXPECT_FALSE(ran);
    ASSERT_TRUE(waitUntil([&] { return ran; }));
    EXPECT_TRUE(onMain);
}

} // namespace
} // namespace sorabeni
