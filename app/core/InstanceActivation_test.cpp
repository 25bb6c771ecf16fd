#include "app/core/InstanceActivation.hpp"

#include "app/core/InstanceLock.hpp"
#include "app/testing/QtTesting.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using HandOver = InstanceActivation::HandOver;
using Outcome = InstanceLock::Outcome;
using testing::waitUntil;

// A second start of the program on a thread of its own: it takes the lock as the program does,
// keeps what it took, and hands over to the instance that holds it.
class Launch {
public:
    Launch(const std::filesystem::path& lockPath, const std::filesystem::path& socket) : lock_(lockPath) {
        EXPECT_EQ(lock_.outcome(), Outcome::heldElsewhere);
        thread_.reset(QThread::create([this, socket] {
            result_ = InstanceActivation::handOver(lock_, socket);
            done_ = true;
        }));
        thread_->start();
    }
    ~Launch() { thread_->wait(); }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    [[nodiscard]] bool done() const { return done_; }
    // Once done.
    [[nodiscard]] HandOver result() const { return result_; }
    [[nodiscard]] Outcome lock() const { return lock_.outcome(); }

private:
    InstanceLock lock_;
    HandOver result_ = HandOver::unreachable; // written before done_
    std::atomic<bool> done_ = false;
    std::unique_ptr<QThread> thread_;
};

struct Paths {
    platform::testing::TemporaryFolder folder{"sorabeni-activation"};
    std::filesystem::path lock = folder.path() / "instance.lock";
    std::filesystem::path socket = folder.path() / "instance.socket";
};

TEST(InstanceActivationTest, ASecondLaunchBringsTheRunningWindowForward) {
    const Paths paths;
    {
        // An instance that could not listen: the launch learns so at once, and ends.
        const InstanceLock held(paths.lock);
        InstanceLock second(paths.lock);
        ASSERT_EQ(second.outcome(), Outcome::heldElsewhere);
        EXPECT_EQ(InstanceActivation::handOver(second, paths.socket), HandOver::unreachable);
    }

    // A crashed instance's socket file is in the way of nothing, and an instance that ended
    // removes nothing of its successor's as it closes.
    platform::system::writeFileAtomically(paths.socket, "left by a crash");
    std::vector<std::unique_ptr<Launch>> launches; // end after the instance, which they may wait for
    auto ended = std::make_unique<InstanceActivation>(paths.socket);
    ASSERT_TRUE(ended->listen());
    const InstanceLock held(paths.lock);
    InstanceActivation running(paths.socket);
    ASSERT_TRUE(running.listen());
    ended.reset();
    int requests = 0;
    QObject::connect(&running, &InstanceActivation::activationRequested, [&] { ++requests; });

    for (int launch = 1; launch <= 2; ++launch) {
        launches.push_back(std::make_unique<Launch>(paths.lock, paths.socket));
        ASSERT_TRUE(waitUntil([&] { return launches.back()->done(); }));
        EXPECT_EQ(launches.back()->result(), HandOver::shown);
        EXPECT_EQ(requests, launch);
        EXPECT_EQ(launches.back()->lock(), Outcome::heldElsewhere);
    }
}

// A launch while the running instance ends (its window gone, its last files still written) shows
// nothing there: it waits until that instance has ended and released its lock, and then runs,
// opening a window of its own. Of launches that waited together, one runs.
TEST(InstanceActivationTest, ALaunchDuringTheEndRunsOnceTheInstanceHasEnded) {
    const struct {
        const char* name;
        int launches;
        bool eventLoopRuns; // false: the instance's last steps, after its event loop
    } cases[] = {
        {"a launch once the window has gone", 1, true},
        {"two launches at once", 2, true},
        {"a launch in the instance's last steps", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Paths paths;
        std::vector<std::unique_ptr<Launch>> launches; // end after the instance
        auto held = std::make_unique<InstanceLock>(paths.lock);
        auto running = std::make_unique<InstanceActivation>(paths.socket);
        ASSERT_TRUE(running->listen());
        int requests = 0;
        int waiting = 0;
        QObject::connect(running.get(), &InstanceActivation::activationRequested, [&] { ++requests; });
        QObject::connect(running.get(), &InstanceActivation::launchWaiting, [&] { ++waiting; });

        running->setEnding();
        for (int launch = 0; launch < c.launches; ++launch)
            launches.push_back(std::make_unique<Launch>(paths.lock, paths.socket));
        if (c.eventLoopRuns) {
            ASSERT_TRUE(waitUntil([&] { return waiting == c.launches; }));
            for (const auto& launch : launches)
                EXPECT_FALSE(launch->done()) << "a launch went on before the instance had ended";
        }
        running->finish(*held);
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(launches.begin(), launches.end(),
                               [](const auto& launch) { return launch->done(); });
        }));

        EXPECT_EQ(requests, 0) << "an ending instance brought its window forward";
        const auto runs = std::count_if(launches.begin(), launches.end(),
                                        [](const auto& launch) { return launch->result() == HandOver::run; });
        EXPECT_EQ(runs, 1);
        for (const auto& launch : launches) {
            EXPECT_EQ(launch->lock(),
                      launch->result() == HandOver::run ? Outcome::acquired : Outcome::heldElsewhere);
            if (launch->result() != HandOver::run) {
                EXPECT_EQ(launch->result(), HandOver::anotherLaunchRuns);
            }
        }
        EXPECT_EQ(InstanceLock(paths.lock).outcome(), Outcome::heldElsewhere)
            << "held by the launch that runs";
    }
}

} // namespace
} // namespace sorabeni
