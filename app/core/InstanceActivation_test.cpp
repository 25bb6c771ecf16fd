#include "app/core/InstanceActivation.hpp"

#include "app/testing/QtTesting.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;

TEST(InstanceActivationTest, ASecondLaunchBringsTheRunningWindowForward) {
    const platform::testing::TemporaryFolder folder("sorabeni-activation");
    const auto socket = folder.path() / "instance.socket";
    // Nobody listens yet: the second launch learns so at once.
    EXPECT_FALSE(InstanceActivation::activateRunning(socket, 1s));

    // A crashed instance's socket file is in the way of nothing.
    platform::system::writeFileAtomically(socket, "left by a crash");
    InstanceActivation running(socket);
    ASSERT_TRUE(running.listen());
    int requests = 0;
    QObject::connect(&running, &InstanceActivation::activationRequested, [&] { ++requests; });

    for (int launch = 1; launch <= 2; ++launch) {
        EXPECT_TRUE(InstanceActivation::activateRunning(socket));
        EXPECT_TRUE(testing::waitUntil([&] { return requests == launch; }));
    }
}

} // namespace
} // namespace sorabeni
