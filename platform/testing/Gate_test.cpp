/*
 * Takes one gate through closed, open, closed and open again, with a second thread first as the
 * waiter and then as the opener.
 */
#include "platform/testing/Gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s; // only guards against a hang

TEST(Gate, HoldsUntilOpenedAndClosesAgain) {
    Gate gate;
    // A zero limit turns waitFor() into a poll of the current state.
    EXPECT_FALSE(gate.waitFor(0ms));

    std::promise<void> passed;
    auto outcome = passed.get_future();
    // Declared after the gate and the promise, so it is joined before they are destroyed.
    std::jthread waiter([&] {
        gate.wait();
        passed.set_value();
    });
    gate.open();
    ASSERT_EQ(outcome.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(gate.waitFor(0ms));

    // Closing only after the outcome is ready matters: earlier, it could hold the waiter again.
    gate.close();
    EXPECT_FALSE(gate.waitFor(0ms));
    std::jthread opener([&] { gate.open(); });
    // True whether the opener runs before or during the wait.
    EXPECT_TRUE(gate.waitFor(kLimit));
}

} // namespace
} // namespace platform::testing
