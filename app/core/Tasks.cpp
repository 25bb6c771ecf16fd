/*
 * Each launch ends up in one guarded runner, which records the task's priority for its thread,
 * runs the operation and logs whatever it throws. Detached launches go straight to the pool, while
 * inheriting ones first look at the calling thread and the priority recorded there. The drain at
 * the end alternates between main-thread events and short waits for the pool, because each side
 * can give the other new work.
 */
#include "app/core/Tasks.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/MainThread.hpp"

#include <QCoreApplication>
#include <QThreadPool>

#include <cassert>
#include <exception>
#include <utility>

namespace sorabeni {

namespace {

// The priority of the task that runs on this thread now, for inheriting tasks started inside it.
thread_local std::optional<TaskPriority> currentTaskPriority;

// The enum's order is the queue's order: background is 0 and userInitiated is 3, so reordering the
// enumerators changes scheduling.
int poolPriority(TaskPriority priority) {
    return static_cast<int>(priority);
}

// The pool's entry point for an operation: nothing may escape into the thread pool.
void runGuarded(const std::function<void()>& operation, TaskPriority priority) {
    // The previous value is put back at the end because pool threads are reused, and a task on the
    // main thread may run another one inside it by processing events.
    const auto outer = std::exchange(currentTaskPriority, priority);
    try {
        operation();
    } catch (const std::exception& error) {
        logError("Task", "task failed", error);
    } catch (...) {
        // Anything escaping into the pool or the event loop ends the program.
        logError("Task", "task failed");
    }
    currentTaskPriority = outer;
}

void startOnPool(std::function<void()> operation, TaskPriority priority) {
    startOnThreadPool([operation = std::move(operation), priority] { runGuarded(operation, priority); },
                      poolPriority(priority));
}

// The priority does not order the main thread's events; it is only recorded, for tasks started
// inside this one. The application object must already exist.
void startOnMainThread(std::function<void()> operation, TaskPriority priority) {
    auto* application = QCoreApplication::instance();
    assert(application != nullptr);
    postToMainThread(application,
                     [operation = std::move(operation), priority] { runGuarded(operation, priority); });
}

void startInherited(std::function<void()> operation, std::optional<TaskPriority> priority) {
    // An explicit priority wins, then that of the running task, then medium. It is read here, on
    // the launching thread, since the value is thread-local and would be lost after the switch.
    const TaskPriority chosen = priority.value_or(currentTaskPriority.value_or(TaskPriority::medium));
    if (isMainThread()) {
        startOnMainThread(std::move(operation), chosen);
    } else {
        startOnPool(std::move(operation), chosen);
    }
}

std::function<void()> discardingResult(OptionalVoidOperation operation) {
    return [operation = std::move(operation)] { static_cast<void>(operation()); };
}

} // namespace

void launchDetachedTask(std::function<void()> operation, std::optional<TaskPriority> priority) {
    startOnPool(std::move(operation), priority.value_or(TaskPriority::medium));
}

void launchDetachedOptionalTask(OptionalVoidOperation operation, std::optional<TaskPriority> priority) {
    launchDetachedTask(discardingResult(std::move(operation)), priority);
}

void launchTask(std::function<void()> operation, std::optional<TaskPriority> priority) {
    startInherited(std::move(operation), priority);
}

void launchOptionalVoidTask(OptionalVoidOperation operation, std::optional<TaskPriority> priority) {
    startInherited(discardingResult(std::move(operation)), priority);
}

void finishBackgroundTasks() {
    auto* pool = QThreadPool::globalInstance();
    constexpr int kLookMilliseconds = 10;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // The wait is short so that a job blocked on the main thread is served again after about
        // 10 ms at most.
        if (!pool->waitForDone(kLookMilliseconds)) continue;
        // What the last jobs handed back may start more.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Only an idle pool after a further round of events ends the loop; a job started by that
        // round sends it back to the top.
        if (pool->waitForDone(0)) return;
    }
}

} // namespace sorabeni
