#pragma once

// Test support: a latch that lets one thread hold others at a chosen point.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::testing {

// Closed at first. wait() blocks until another thread calls open(); close() arms it again for a
// next round. Thread-safe.
class Gate {
public:
    void open();
    void close();
    void wait();
    // Whether the gate was open within `limit` (the limit only guards against a hang).
    [[nodiscard]] bool waitFor(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false; // guarded by mutex_
};

} // namespace platform::testing
