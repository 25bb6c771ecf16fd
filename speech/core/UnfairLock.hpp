#pragma once

// A plain, non-recursive mutual-exclusion lock for very short critical sections (one copy or one
// assignment). Shared by reference between the copies of a PropertyLock, never copied itself.
//
//   auto lock = std::make_shared<quorincore::UnfairLock>();
//   const int n = lock->withLock([&] { return ++counter; });

#include <mutex>
#include <utility>

namespace quorincore {

class UnfairLock {
public:
    UnfairLock() = default;
    UnfairLock(const UnfairLock&) = delete;
    UnfairLock& operator=(const UnfairLock&) = delete;
    UnfairLock(UnfairLock&&) = delete;
    UnfairLock& operator=(UnfairLock&&) = delete;
    ~UnfairLock() = default;

    // Runs `body` with the lock held and returns its result. The lock is released on both ways
    // out; an exception from `body` reaches the caller unchanged. `body` must not take this lock
    // again: the lock is not recursive.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        const std::scoped_lock guard(mutex_);
        return std::forward<Body>(body)();
    }

private:
    std::mutex mutex_;
};

} // namespace quorincore
