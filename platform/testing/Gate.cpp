/*
 * Implements the gate as a flag under a mutex, with a condition variable to wake the waiters.
 */
#include "platform/testing/Gate.hpp"

namespace platform::testing {

void Gate::open() {
    {
        const std::scoped_lock lock(mutex_);
        // Set under the mutex so that a waiter between its check and its sleep cannot miss the
        // notification.
        open_ = true;
    }
    changed_.notify_all();
}

void Gate::close() {
    const std::scoped_lock lock(mutex_);
    open_ = false;
}

void Gate::wait() {
    std::unique_lock lock(mutex_);
    // The flag is read again after waking, so a spurious wake-up, or a close() that got in first,
    // keeps the caller waiting.
    changed_.wait(lock, [this] { return open_; });
}

bool Gate::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
}

} // namespace platform::testing
