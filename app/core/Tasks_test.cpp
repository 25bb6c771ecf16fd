/*
 * These tests check where launched tasks run, that none runs inside the launching call, that the
 * final drain serves both threads, and that exceptions reach the log. The four launch functions
 * are wrapped to one signature so that the same table and observer can drive them. Results come
 * back through promises and atomics, since the operations may run on pool threads.
 */
#include "app/core/Tasks.hpp"

#include "app/core/MainThread.hpp"
#include "app/testing/QtTesting.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using sorabeni::testing::waitUntil;

// Where an operation ran, and whether it ran inside the launching call (on the launching thread
// before the call returned).
struct Observation {
    bool onMainThread = false;
    bool insideLaunchCall = false;
};

using Launcher = std::function<void(std::function<void()>)>;

// The operation refers to locals of this function, so the function must not return before the
// operation has run; the final get() ensures that.
Observation launchAndObserve(const Launcher& launch) {
    std::atomic<bool> returned{false};
    std::promise<Observation> ran;
    auto result = ran.get_future();
    // A pool job may well start before the launch returns, which is allowed. Only running on the
    // main thread before `returned` is set counts as inside the call.
    launch([&] { ran.set_value({isMainThread(), isMainThread() && !returned.load()}); });
    returned = true;
    // Inheriting tasks started here need the main thread's events to be processed, so blocking on
    // the future alone would never let them run.
    EXPECT_TRUE(waitUntil([&] { return result.wait_for(0s) == std::future_status::ready; }));
    return result.get();
}

const Launcher detached = [](std::function<void()> op) { launchDetachedTask(std::move(op)); };
// The two optional wrappers end differently, this one with nullopt and the inheriting one with a
// value, so both results are covered.
const Launcher detachedOptional = [](std::function<void()> op) {
    launchDetachedOptionalTask([op]() -> std::optional<std::monostate> {
        op();
        return std::nullopt;
    });
};
const Launcher inheriting = [](std::function<void()> op) { launchTask(std::move(op)); };
const Launcher inheritingOptional = [](std::function<void()> op) {
    launchOptionalVoidTask([op]() -> std::optional<std::monostate> {
        op();
        return std::monostate{};
    });
};

TEST(Tasks, RunWhereTheirKindSaysAndNeverInsideTheCall) {
    const struct {
        const char* name;
        Launcher launch;
        bool onMainThread;
    } cases[] = {
        {"detached", detached, false},
        {"detached optional", detachedOptional, false},
        {"inheriting from the main thread", inheriting, true},
        {"inheriting optional from the main thread", inheritingOptional, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seen = launchAndObserve(c.launch);
        EXPECT_EQ(seen.onMainThread, c.onMainThread);
        EXPECT_FALSE(seen.insideLaunchCall);
    }
}

TEST(Tasks, InheritingTaskStartedOffTheMainThreadRunsOnThePool) {
    std::promise<bool> ranOnMain;
    auto result = ranOnMain.get_future();
    // The outer job only serves to make the inner launch happen on a pool thread.
    launchDetachedTask([&] { launchTask([&] { ranOnMain.set_value(isMainThread()); }); });
    ASSERT_TRUE(waitUntil([&] { return result.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(result.get());
}

// At the program's end the event loop no longer runs: jobs waiting for the main thread must still
// be served, and the jobs the main thread starts then waited for too.
TEST(Tasks, FinishingBackgroundTasksServesTheMainThreadTheJobsWaitFor) {
    std::atomic<bool> answered{false}, followerRan{false};
    launchDetachedTask([&] {
        std::promise<void> served;
        auto reply = served.get_future();
        // The follower is started before the reply is given, so the pool already holds it when the
        // first job can finish.
        postToMainThread(QCoreApplication::instance(), [&] {
            launchDetachedTask([&] { followerRan = true; });
            served.set_value();
        });
        // If the drain only waited for the pool, this wait would run out and `answered` would stay
        // false.
        answered = reply.wait_for(60s) == std::future_status::ready;
    });
    // The jobs refer to this test's locals, and both have finished once this returns.
    finishBackgroundTasks();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(followerRan);
}

TEST(Tasks, AThrowingOperationIsLoggedNotLost) {
    const struct {
        const char* name;
        Launcher launch;
        std::function<void()> operation;
        const char* logged;
    } cases[] = {
        {"a standard error on the pool", detached, [] { throw std::runtime_error("boom"); },
         "[Task] task failed \u2014 boom"},
        {"any other exception on the pool", detached, [] { throw 42; }, "[Task] task failed"},
        {"any other exception on the main thread", inheriting, [] { throw 42; }, "[Task] task failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture starts before the launch so that a quick failure on the pool is not missed,
        // and each case gets its own so that the first message belongs to it.
        platform::system::LogCapture capture;
        c.launch(c.operation);
        ASSERT_TRUE(waitUntil([&] { return !capture.messages().empty(); }));
        // A standard exception adds its what() text after the dash; the thrown 42 has none, so
        // only the fixed text is logged.
        EXPECT_EQ(capture.messages().front(), c.logged);
    }
}

} // namespace
} // namespace sorabeni
