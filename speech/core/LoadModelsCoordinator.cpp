/*
 * The first caller publishes a shared result under the mutex, runs the operation unlocked and
 * stores the outcome; callers that find a published result block on it instead.
 */
#include "speech/core/LoadModelsCoordinator.hpp"

#include <exception>

namespace quorincore::detail {

void LoadModelsCoordinator::run(const std::function<void()>& operation, std::stop_token stop) {
    std::shared_ptr<platform::system::SharedResult<void>> load;
    bool starts = false;
    {
        const std::scoped_lock lock(mutex_);
        if (!inflightLoad_) {
            inflightLoad_ = std::make_shared<platform::system::SharedResult<void>>();
            starts = true;
        } else {
            ++waitingCallers_;
        }
        // This copy keeps the result alive for the caller after the starter clears the slot.
        load = inflightLoad_;
    }
    if (!starts) {
        waitersChanged_.notify_all();
        struct LeaveWaiters {
            LoadModelsCoordinator& coordinator;
            // Runs on normal return and when get throws, so the waiting count also drops after a
            // cancellation or a failed load.
            ~LeaveWaiters() {
                const std::scoped_lock lock(coordinator.mutex_);
                --coordinator.waitingCallers_;
            }
        } leave{*this};
        load->get(stop);
        return;
    }
    std::exception_ptr failure;
    try {
        operation();
    } catch (...) {
        failure = std::current_exception(); // handed to every sharer, then rethrown below
    }
    // The outcome is stored before the slot is cleared, so a caller arriving in between joins a
    // finished load and returns at once.
    if (failure) {
        load->setError(failure);
    } else {
        load->setValue();
    }
    {
        const std::scoped_lock lock(mutex_);
        inflightLoad_.reset();
    }
    if (failure) std::rethrow_exception(failure);
}

bool LoadModelsCoordinator::awaitWaitingCallers(int64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return waitersChanged_.wait_for(lock, limit, [&] { return waitingCallers_ >= count; });
}

} // namespace quorincore::detail
