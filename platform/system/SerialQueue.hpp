#pragma once

// A serial queue: one worker thread runs the queued tasks one at a time, in the order they were
// queued. Destruction drains: every task queued before (or by a task during) destruction still
// runs, then the worker is joined, so work handed to a store's queue is never lost.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform::system {

class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    ~SerialQueue(); // drains, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    SerialQueue(SerialQueue&&) = delete;
    SerialQueue& operator=(SerialQueue&&) = delete;

    [[nodiscard]] const std::string& name() const noexcept { return name_; }

    // Queues `task` and returns at once. Nobody waits for an async task, so an exception escaping
    // it is reported to the system log (fault level) and the queue goes on with the next task.
    void async(std::function<void()> task);

    // Runs `fn` on the queue after everything queued before it and returns its result, or
    // rethrows its exception, to the caller. Called from a task of this queue, it runs `fn`
    // inline: waiting for the queue from inside it would never end.
    template <typename F>
    std::invoke_result_t<F&> sync(F&& fn) {
        using R = std::invoke_result_t<F&>;
        if (isCurrent()) return fn();
        // The outcome lives on the caller's stack, so the caller alone owns the result and any
        // exception once the task has signalled.
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
        std::exception_ptr error;
        std::mutex mutex; // guards done
        std::condition_variable finished;
        bool done = false;
        async([&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                } else {
                    result.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception(); // handed to the caller below
            }
            std::scoped_lock lock(mutex);
            done = true;
            finished.notify_one(); // under the lock: the caller's stack may go once it is released
        });
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return done; });
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }

    // True on the queue's own worker thread.
    [[nodiscard]] bool isCurrent() const noexcept;

private:
    void run(const std::stop_token& stop);
    void runGuarded(const std::function<void()>& task) const noexcept;

    const std::string name_;
    std::mutex mutex_; // guards tasks_
    std::condition_variable_any queued_;
    std::deque<std::function<void()>> tasks_;
    // Set by the worker itself: the std::jthread's own id is written after the thread starts.
    std::atomic<std::thread::id> workerId_;
    std::jthread worker_;
};

} // namespace platform::system
