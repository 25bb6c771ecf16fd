/*
 * Drives the coordinator with an operation held open by a gate, so that the order of starts, joins
 * and endings is fixed rather than left to timing. The concurrent tests wait until the load is
 * running, then until the expected number of callers has joined, and only then cancel or open the
 * gate.
 */
#include "speech/core/LoadModelsCoordinator.hpp"

#include "platform/system/Cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace quorincore::detail {
namespace {

using namespace std::chrono_literals;

// An operation that runs until the test opens the gate, then succeeds or fails.
struct GatedOperation {
    // Members are initialized in declaration order, so each promise has to stand before the future
    // taken from it.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> started;
    std::future<void> running = started.get_future();
    std::atomic<int> runs = 0;
    bool fail = false;

    void operator()() {
        // A promise can be set only once, so only the first run signals; the counter still records
        // further runs for the checks.
        if (++runs == 1) started.set_value();
        opened.wait();
        if (fail) throw std::runtime_error("load failed");
    }
};

TEST(LoadModelsCoordinator, EveryWaiterGetsTheSameOutcome) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failure" : "success");
        LoadModelsCoordinator coordinator;
        GatedOperation operation;
        operation.fail = fail;
        // Each caller reports the address of the error it caught: one shared load means one error
        // object. (Only the address: the object is shared, and its refcount lives in the runtime.)
        const auto call = [&]() -> const void* {
            try {
                coordinator.run([&] { operation(); }, {});
                return nullptr;
            } catch (const std::runtime_error& error) {
                return &error;
            }
        };
        auto first = std::async(std::launch::async, call);
        // Only start the others once the first one's load is running.
        ASSERT_EQ(operation.running.wait_for(30s), std::future_status::ready);
        auto second = std::async(std::launch::async, call);
        auto third = std::async(std::launch::async, call);
        // Both later callers must be waiting before the gate opens. One that arrived after the
        // load had ended would start a second run and break the expected count of 1.
        ASSERT_TRUE(coordinator.awaitWaitingCallers(2, 30s));
        operation.gate.set_value();
        std::vector<const void*> errors;
        for (auto* caller : {&first, &second, &third}) {
            ASSERT_EQ(caller->wait_for(30s), std::future_status::ready);
            errors.push_back(caller->get());
        }
        // Success gives three null pointers; failure gives one non-null address, the same for all
        // three callers.
        EXPECT_EQ(errors[0] != nullptr, fail);
        EXPECT_EQ(errors[1], errors[0]);
        EXPECT_EQ(errors[2], errors[0]);
        EXPECT_EQ(operation.runs.load(), 1);
    }
}

TEST(LoadModelsCoordinator, TheNextCallAfterALoadEndsStartsANewOne) {
    LoadModelsCoordinator coordinator;
    int runs = 0;
    // The comma operator counts the run before throwing. The failure must also free the slot, so
    // that the next call runs its own operation and the count reaches 2.
    EXPECT_THROW(coordinator.run([&] { ++runs, throw std::runtime_error("first"); }, {}), std::runtime_error);
    coordinator.run([&] { ++runs; }, {});
    EXPECT_EQ(runs, 2);
}

TEST(LoadModelsCoordinator, CancellingAWaiterLeavesTheLoadRunning) {
    LoadModelsCoordinator coordinator;
    GatedOperation operation;
    auto first = std::async(std::launch::async, [&] { coordinator.run([&] { operation(); }, {}); });
    ASSERT_EQ(operation.running.wait_for(30s), std::future_status::ready);
    std::stop_source stop;
    // This empty operation must not run: the caller has to join the gated load. If it started its
    // own, it would return normally and the CancellationError check would fail.
    auto waiter = std::async(std::launch::async, [&] { coordinator.run([] {}, stop.get_token()); });
    ASSERT_TRUE(coordinator.awaitWaitingCallers(1, 30s));
    stop.request_stop();
    // The gate is still shut here, so the waiter must end through its stop token and not because
    // the load finished.
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(waiter.get(), platform::system::CancellationError);
    operation.gate.set_value();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    // The starter passed no stop token and must finish normally, unaffected by the cancelled
    // waiter.
    EXPECT_NO_THROW(first.get());
    EXPECT_EQ(operation.runs.load(), 1);
}

} // namespace
} // namespace quorincore::detail
