/*
 * Hands tasks from calling threads to one worker: async pushes under mutex_ and signals queued_,
 * and run pops the front task and executes it through runGuarded. The order of the deque and the
 * single worker together give the serial order.
 */
#include "platform/system/SerialQueue.hpp"

#include "platform/system/SystemLog.hpp"

namespace platform::system {

// The worker may enter run() before this constructor returns, so the members it uses must be
// declared before worker_.
SerialQueue::SerialQueue(std::string name)
    : name_(std::move(name)), worker_([this](std::stop_token stop) { run(stop); }) {}

// worker_ is destroyed first (declared last): its stop request ends the wait in run() only once
// the queue is empty, so the queued tasks still run.
SerialQueue::~SerialQueue() = default;

void SerialQueue::async(std::function<void()> task) {
    {
        std::scoped_lock lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    queued_.notify_one();
}

bool SerialQueue::isCurrent() const noexcept {
    // Relaxed order is enough: the worker reads its own store, and another thread sees either the
    // empty id or the worker's, neither equal to its own.
    return workerId_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void SerialQueue::run(const std::stop_token& stop) {
    workerId_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // The stop-aware wait returns the predicate's value, so after a stop request it yields
            // false only when tasks_ is empty.
            if (!queued_.wait(lock, stop, [&] { return !tasks_.empty(); })) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs with mutex_ released, so a task can call async on its own queue.
        runGuarded(task);
    }
}

// An exception leaving the worker's thread function would end the process through std::terminate.
void SerialQueue::runGuarded(const std::function<void()>& task) const noexcept {
    try {
        task();
    } catch (const std::exception& error) {
        SystemLog("platform.system", "SerialQueue")
            .fault("task on queue " + name_ + " threw: " + error.what());
    } catch (...) {
        SystemLog("platform.system", "SerialQueue")
            .fault("task on queue " + name_ + " threw a non-standard exception");
    }
}

} // namespace platform::system
