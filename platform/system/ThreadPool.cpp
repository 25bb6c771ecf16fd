/*
 * Worker threads take jobs from one locked queue in the order they were queued, and on destruction
 * they empty it before leaving.
 */
#include "platform/system/ThreadPool.hpp"

namespace platform::system {

int64_t ThreadPool::defaultThreadCount() noexcept {
    // The library may report 0 when the count is unknown.
    return std::max<int64_t>(std::thread::hardware_concurrency(), 1);
}

ThreadPool::ThreadPool(int64_t threadCount) {
    const int64_t n = std::max<int64_t>(threadCount, 1);
    workers_.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        workers_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
}

ThreadPool::~ThreadPool() {
    // Stop requests first, then joins: each worker leaves once the queue is empty.
    for (auto& worker : workers_) worker.request_stop();
    for (auto& worker : workers_) worker.join();
}

void ThreadPool::enqueue(std::function<void()> job) {
    {
        std::scoped_lock lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    queued_.notify_one();
}

void ThreadPool::run(const std::stop_token& stop) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // After a stop request the wait returns whether a job is left, so false means stopped
            // and empty.
            if (!queued_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so a job can enqueue more.
        job(); // submit() and parallelMap() jobs keep their exceptions themselves
    }
}

} // namespace platform::system
