/*
 * Settles a SharedResult from one thread while others wait on it, and checks what present and
 * later callers get. The cases cover a value, an error, a refused second settlement, cancellation
 * and the void form. The tests do not depend on whether a waiter is already blocked when the
 * result settles, as get() checks the state before it sleeps. Waiters run through std::async,
 * whose futures carry their value or exception back to the test thread.
 */
#include "platform/system/SharedResult.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::system {
namespace {

using namespace std::chrono_literals;

constexpr int kWaiters = 4;

// Starts kWaiters threads blocked in get(); each future holds what its waiter got.
std::vector<std::future<std::string>> startWaiters(SharedResult<std::string>& result) {
    std::vector<std::future<std::string>> got;
    for (int i = 0; i < kWaiters; ++i) {
        // launch::async forces a real thread; a deferred call would not start until its future is
        // read, and wait_for would report deferred instead of ready. The empty stop token can
        // never be stopped, so only settling ends this wait.
        got.push_back(std::async(std::launch::async, [&result] { return result.get({}); }));
    }
    return got;
}

TEST(SharedResult, EveryWaiterGetsTheValue) {
    SharedResult<std::string> result;
    auto got = startWaiters(result);
    EXPECT_TRUE(result.setValue("model"));
    for (auto& waiter : got) {
        ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
        // This get() is the future's and takes that waiter's own copy, leaving the stored value
        // for the others.
        EXPECT_EQ(waiter.get(), "model");
    }
    EXPECT_EQ(result.get({}), "model"); // a later caller too
}

TEST(SharedResult, EveryWaiterGetsTheError) {
    SharedResult<std::string> result;
    auto got = startWaiters(result);
    EXPECT_TRUE(result.setError(std::make_exception_ptr(std::runtime_error("load failed"))));
    for (auto& waiter : got) {
        ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
        try {
            // The stored error is rethrown inside the waiter, caught by its future and thrown
            // again here.
            waiter.get();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "load failed");
        }
    }
    // A set error is rethrown by tryGet too, not reported as nullopt, which means unsettled.
    EXPECT_THROW(result.tryGet(), std::runtime_error);
}

// Both orders are tried because value and error are stored separately: a late value must not hide
// an error, nor a late error replace a value.
TEST(SharedResult, FirstSettlementWins) {
    const struct {
        const char* name;
        bool errorFirst;
    } cases[] = {{"value first", false}, {"error first", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedResult<int> result;
        EXPECT_FALSE(result.isReady());
        EXPECT_EQ(result.tryGet(), std::nullopt);
        if (c.errorFirst) {
            EXPECT_TRUE(result.setError(std::make_exception_ptr(std::logic_error("first"))));
        } else {
            EXPECT_TRUE(result.setValue(1));
        }
        EXPECT_TRUE(result.isReady());
        // Each refused call returns false and must leave the first outcome in place, which the
        // reads below confirm.
        EXPECT_FALSE(result.setValue(2));
        EXPECT_FALSE(result.setError(std::make_exception_ptr(std::logic_error("second"))));
        if (c.errorFirst) {
            EXPECT_THROW(result.get({}), std::logic_error);
        } else {
            EXPECT_EQ(result.get({}), 1);
            EXPECT_EQ(result.tryGet(), 1);
        }
    }
}

TEST(SharedResult, GetThrowsCancellationWhenStopped) {
    SharedResult<int> result;
    std::stop_source early;
    early.request_stop();
    // The stop is already requested and the result unsettled, so get() throws without blocking and
    // needs no second thread.
    EXPECT_THROW(result.get(early.get_token()), CancellationError);

    std::stop_source late;
    auto waiter = std::async(std::launch::async, [&] { return result.get(late.get_token()); });
    // The request may come before or during the wait; both end in CancellationError, as nothing
    // settles this result.
    late.request_stop();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(waiter.get(), CancellationError);
}

TEST(SharedResult, VoidResultSignalsCompletion) {
    SharedResult<void> result;
    // With no value to return, tryGet gives a plain bool: false while unsettled, true once set.
    EXPECT_FALSE(result.tryGet());
    auto waiter = std::async(std::launch::async, [&] { result.get({}); });
    EXPECT_TRUE(result.setValue());
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(waiter.get());
    EXPECT_TRUE(result.tryGet());
}

} // namespace
} // namespace platform::system
