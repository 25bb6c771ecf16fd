#pragma once

// A fixed set of worker threads for background jobs, and a bounded parallel map over it (the
// stand-in for a task group with a bound: results by index, the first error cancels the rest).

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/system/Cancellation.hpp"

namespace platform::system {

class ThreadPool {
public:
    // Hardware concurrency, at least 1.
    [[nodiscard]] static int64_t defaultThreadCount() noexcept;

    // A threadCount below 1 counts as 1.
    explicit ThreadPool(int64_t threadCount = defaultThreadCount());
    ~ThreadPool(); // runs every queued job, then joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    [[nodiscard]] int64_t threadCount() const noexcept { return std::ssize(workers_); }

    // Queues `job`; its result or exception arrives through the future (dropping the future
    // does not cancel the job).
    template <typename F>
    std::future<std::invoke_result_t<F&>> submit(F&& job) {
        using R = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
        auto result = task->get_future();
        enqueue([task] { (*task)(); });
        return result;
    }

    // Runs fn(index, stopToken) for every index in [0, count), at most maxConcurrent at a time
    // (a bound below 1 counts as 1), and returns the results by index (nothing for a void fn).
    //
    // The calling thread takes part and pool threads help as they become free, so a call from
    // inside a pool job cannot deadlock: with every pool thread busy the caller does all the
    // work itself. A helper that starts after the call has returned does nothing.
    //
    // The first exception thrown by fn requests stop on the token the other calls see, waits
    // until every running call has returned, starts no further index, and is rethrown. A stop
    // request on `stop` reaches the running calls the same way; when it leaves indices
    // undone (and no call threw), the map throws CancellationError. It also throws
    // CancellationError without running anything when `stop` is already requested.
    template <typename F>
    auto parallelMap(int64_t count, int64_t maxConcurrent, F&& fn, std::stop_token stop);

    // The same over the items of `input`: fn(item, stopToken), results in input order.
    template <typename T, typename F>
    auto parallelMap(std::span<const T> input, int64_t maxConcurrent, F&& fn, std::stop_token stop) {
        return parallelMap(
            std::ssize(input), maxConcurrent,
            [&input, &fn](int64_t index, std::stop_token itemStop) {
                return fn(input[static_cast<size_t>(index)], std::move(itemStop));
            },
            std::move(stop));
    }

private:
    void enqueue(std::function<void()> job);
    void run(const std::stop_token& stop);

    std::mutex mutex_; // guards jobs_
    std::condition_variable_any queued_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::jthread> workers_;
};

namespace detail {

// State shared by the caller of a parallel map and its helper jobs. Helpers hold it through a
// shared_ptr because they may start after the call has returned; they touch `fn` and the
// results only for an index they claimed while the call was open.
template <typename R>
struct ParallelMapState {
    // No slots for a void map; not std::vector<bool>, whose neighbouring bits share a word.
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

    std::mutex mutex; // guards next, active, closed, firstError
    std::condition_variable idle;
    int64_t count = 0;
    int64_t next = 0;
    int64_t active = 0;
    bool closed = false;
    std::exception_ptr firstError;
    std::stop_source stopSource;
    std::function<R(int64_t, std::stop_token)> fn;
    std::vector<Slot> slots; // each written by the one thread that claimed its index

    // Claims and runs indices until none is left, stop is requested or the call is closed.
    void work() {
        const std::stop_token token = stopSource.get_token();
        for (;;) {
            int64_t index = 0;
            {
                std::scoped_lock lock(mutex);
                if (closed || next >= count || token.stop_requested()) return;
                index = next++;
                ++active;
            }
            try {
                if constexpr (std::is_void_v<R>) {
                    fn(index, token);
                } else {
                    slots[static_cast<size_t>(index)].emplace(fn(index, token));
                }
            } catch (...) {
                // Edge of a worker: the error is kept and rethrown by the caller.
                std::scoped_lock lock(mutex);
                if (!firstError) firstError = std::current_exception();
                stopSource.request_stop();
            }
            {
                std::scoped_lock lock(mutex);
                --active;
            }
            idle.notify_all();
        }
    }
};

} // namespace detail

template <typename F>
auto ThreadPool::parallelMap(int64_t count, int64_t maxConcurrent, F&& fn, std::stop_token stop) {
    using R = std::invoke_result_t<F&, int64_t, std::stop_token>;
    throwIfCancelled(stop);
    auto state = std::make_shared<detail::ParallelMapState<R>>();
    state->count = std::max<int64_t>(count, 0);
    state->fn = [&fn](int64_t index, std::stop_token token) -> R { return fn(index, std::move(token)); };
    if constexpr (!std::is_void_v<R>) state->slots.resize(static_cast<size_t>(state->count));

    const std::stop_callback forwardStop(stop, [&shared = *state] { shared.stopSource.request_stop(); });
    const int64_t helpers = std::min(std::max<int64_t>(maxConcurrent, 1), state->count) - 1;
    for (int64_t i = 0; i < helpers; ++i) enqueue([state] { state->work(); });
    state->work();

    bool complete = false;
    std::exception_ptr error;
    {
        std::unique_lock lock(state->mutex);
        state->idle.wait(lock, [&] { return state->active == 0; });
        state->closed = true; // from here on, late helpers leave fn alone
        complete = state->next >= state->count;
        error = std::exchange(state->firstError, nullptr); // a late helper may free the state
    }
    if (error) std::rethrow_exception(error);
    // An index claimed before the stop request has finished (active == 0); one never claimed
    // means the map was cancelled.
    if (!complete) throw CancellationError();

    if constexpr (std::is_void_v<R>) {
        return;
    } else {
        std::vector<R> results;
        results.reserve(state->slots.size());
        for (auto& slot : state->slots) results.push_back(std::move(*slot));
        return results;
    }
}

} // namespace platform::system
