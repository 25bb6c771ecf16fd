#pragma once

// Makes concurrent load requests share one load; private to the model runtime core (used by
// ModelManager). The first caller runs the operation on its own thread; callers that arrive while
// it runs wait for its outcome (nothing, or the same error rethrown); the first caller after it
// ends starts a new one. Thread-safe.

#include "platform/system/SharedResult.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace quorincore::detail {

class LoadModelsCoordinator {
public:
    // Runs `operation`, or waits for the one already running. `stop` ends only this caller's
    // wait (CancellationError); it never reaches the operation.
    void run(const std::function<void()>& operation, std::stop_token stop);

    // For tests: waits until `count` callers are waiting for a running load; false after `limit`.
    [[nodiscard]] bool awaitWaitingCallers(int64_t count, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable waitersChanged_;
    std::shared_ptr<platform::system::SharedResult<void>> inflightLoad_; // guarded by mutex_
    int64_t waitingCallers_ = 0;                                         // guarded by mutex_
};

} // namespace quorincore::detail
