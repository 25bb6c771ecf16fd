#include "platform/audio/DeviceWatcher.hpp"

#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::audio {
namespace {

using namespace std::chrono_literals;

// Counts the watcher's calls, for the test's thread to wait on.
class Calls {
public:
    DeviceWatcher::Handler handler() {
        return [this] {
            const std::scoped_lock lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    // Waits up to a minute for more than `seen` calls.
    bool waitBeyond(int seen) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 1min, [&] { return count_ > seen; });
    }
    int count() const {
        const std::scoped_lock lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_; // guards count_
    std::condition_variable changed_;
    int count_ = 0;
};

// Each device change is told, and so is the end of the server: whoever waits for a device looks
// again, and learns that the server itself is gone.
TEST(DeviceWatcher, TellsOfDevicesThatComeAndGoAndOfTheServersEnd) {
    testing::PulseCaptureTestDaemon daemon;
    Calls calls;
    const DeviceWatcher watcher(calls.handler());
    const struct {
        const char* name;
        std::vector<std::string> command;
    } changes[] = {
        {"an output comes", {"load-module", "module-null-sink", "sink_name=headphones"}},
        {"another default output", {"set-default-sink", "headphones"}},
        {"an input comes",
         {"load-module", "module-remap-source", "master=headphones.monitor", "source_name=headset"}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        const int before = calls.count();
        ASSERT_TRUE(daemon.pactlOutput(change.command));
        EXPECT_TRUE(calls.waitBeyond(before));
    }
    const int before = calls.count();
    daemon.stopServer();
    EXPECT_TRUE(calls.waitBeyond(before)) << "the end of the server went untold";
}

TEST(DeviceWatcher, FailsWhenTheServerCannotBeReached) {
    testing::PulseCaptureTestDaemon daemon;
    ::setenv("PULSE_SERVER", ("unix:" + (daemon.folder() / "nobody-listens").string()).c_str(), 1);
    try {
        const DeviceWatcher watcher([] {});
        FAIL() << "watching without a server";
    } catch (const AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), AudioCaptureError::Kind::serverUnavailable);
    }
}

} // namespace
} // namespace platform::audio
