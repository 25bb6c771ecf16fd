#include "app/core/InstanceLock.hpp"

#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace sorabeni {
namespace {

using Outcome = InstanceLock::Outcome;

// The outcome of taking the lock in a child process, which then ends without releasing it, as a
// crashed instance would.
int outcomeInChild(const std::filesystem::path& path) {
    int code = -1;
    EXPECT_EXIT(
        {
            const InstanceLock lock(path);
            std::_Exit(static_cast<int>(lock.outcome()));
        },
        [&code](int status) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        },
        "");
    return code;
}

TEST(InstanceLock, ASecondInstanceIsRefusedWhileTheFirstRuns) {
    const platform::testing::TemporaryFolder folder;
    const auto path = folder.path() / "Sorabeni" / "instance.lock";
    {
        const InstanceLock first(path);
        ASSERT_EQ(first.outcome(), Outcome::acquired) << "the folder is made when missing";
        EXPECT_EQ(InstanceLock(path).outcome(), Outcome::heldElsewhere);
        EXPECT_EQ(outcomeInChild(path), static_cast<int>(Outcome::heldElsewhere));
    }
    EXPECT_EQ(InstanceLock(path).outcome(), Outcome::acquired) << "released when the first ends";
}

TEST(InstanceLock, ALockLeftByAnInstanceThatIsGoneIsTakenOver) {
    const platform::testing::TemporaryFolder folder;
    const auto path = folder.path() / "instance.lock";
    ASSERT_EQ(outcomeInChild(path), static_cast<int>(Outcome::acquired));
    ASSERT_TRUE(std::filesystem::exists(path)) << "the file stays: only its lock ends with the child";
    EXPECT_EQ(InstanceLock(path).outcome(), Outcome::acquired);
}

// A launch that waited for the running instance's end takes the lock once the holder has let it
// go, and not before; another one that asks afterwards finds it held by that launch.
TEST(InstanceLock, AWaitingLaunchTakesTheLockOnceItsHolderLetsItGo) {
    const platform::testing::TemporaryFolder folder;
    const auto path = folder.path() / "instance.lock";
    InstanceLock holder(path);
    ASSERT_EQ(holder.outcome(), Outcome::acquired);
    InstanceLock waiting(path);
    InstanceLock late(path);
    ASSERT_EQ(waiting.outcome(), Outcome::heldElsewhere);
    EXPECT_EQ(waiting.tryAgain(), Outcome::heldElsewhere);

    holder.release();
    EXPECT_EQ(waiting.tryAgain(), Outcome::acquired);
    EXPECT_EQ(late.tryAgain(), Outcome::heldElsewhere);
}

TEST(InstanceLock, AFolderThatCannotHoldTheLockIsNotTakenForAnotherInstance) {
    const platform::testing::TemporaryFolder folder;
    const auto blocker = folder.path() / "file";
    { std::ofstream(blocker) << "not a folder"; }
    EXPECT_EQ(InstanceLock(blocker / "instance.lock").outcome(), Outcome::unavailable);
}

} // namespace
} // namespace sorabeni
