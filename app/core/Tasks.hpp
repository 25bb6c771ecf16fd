#pragma once

// Fire-and-forget background work. A detached task is a job on the global thread pool. A task
// that inherits the caller's context runs on the main thread when started from the main thread
// (through its event loop), and otherwise on the pool. No helper runs the operation inside the
// call, and none returns a handle: nothing awaits or cancels these tasks.
//
// An operation should not throw; if it does, the exception is logged as an error under the
// category "Task" and dropped, since nobody waits for the result.

#include <functional>
#include <optional>
#include <variant>

namespace sorabeni {

// Priorities of the pool's queue, lowest first.
enum class TaskPriority { background, utility, medium, userInitiated };

// An operation that may end early without a value.
using OptionalVoidOperation = std::function<std::optional<std::monostate>()>;

// Detached: nothing is taken from the caller; without a priority, `medium` applies.
void launchDetachedTask(std::function<void()> operation, std::optional<TaskPriority> priority = {});
void launchDetachedOptionalTask(OptionalVoidOperation operation, std::optional<TaskPriority> priority = {});

// Inheriting: the caller's thread kind (main or pool) and, without a priority, the caller's
// task priority (`medium` outside any task).
void launchTask(std::function<void()> operation, std::optional<TaskPriority> priority = {});
void launchOptionalVoidTask(OptionalVoidOperation operation, std::optional<TaskPriority> priority = {});

// Returns once the thread pool has no job left, running the main thread's events meanwhile: a job
// may wait for the main thread (to read its state or hand back its result), and the event loop no
// longer runs when the program waits for its background work at the end. Call on the main thread.
void finishBackgroundTasks();

} // namespace sorabeni
