#include "app/settings/MicTester.hpp"

#include "app/testing/QtTesting.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace sorabeni {
namespace {

namespace pa = platform::audio;
using sorabeni::testing::waitUntil;

constexpr const char* kStereoInput =
    "load-module module-null-sink sink_name=micsink rate=48000 channels=2 format=float32le\n"
    "load-module module-remap-source master=micsink.monitor source_name=mic\n"
    "set-default-source mic\n";

constexpr const char* kNoInput =
    "load-module module-null-sink sink_name=out\nset-default-source out.monitor\n";

// A full-scale square wave of `seconds` on the first of `channels` channels, the others silent.
std::vector<float> squareOnFirstChannel(int64_t channels, int64_t seconds) {
    std::vector<float> samples(static_cast<size_t>(48'000 * seconds * channels), 0.0f);
    for (int64_t frame = 0; frame < 48'000 * seconds; ++frame) {
        samples[static_cast<size_t>(frame * channels)] = (frame / 24) % 2 == 0 ? 1.0f : -1.0f;
    }
    return samples;
}

TEST(MicTester, LevelIsTheRootMeanSquareOfTheChannelsAverage) {
    const struct {
        const char* name;
        const char* devices;
        const char* sink;
        int64_t channels;
        float level;
    } cases[] = {
        {"one channel", pa::testing::kDefaultTestDevices, "micsink", 1, 1.0f},
        {"left of two", kStereoInput, "micsink", 2, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pa::testing::PulseCaptureTestDaemon daemon(c.devices);
        MicTester tester;
        std::vector<float> levels;
        QObject::connect(&tester, &MicTester::levelChanged, [&] { levels.push_back(tester.level()); });
        tester.start();
        ASSERT_TRUE(waitUntil([&] { return tester.isTesting(); }));
        EXPECT_TRUE(tester.errorMessage().isEmpty());

        std::jthread player([&] {
            EXPECT_EQ(daemon.play(c.sink, squareOnFirstChannel(c.channels, 2), 48'000, c.channels), 0);
        });
        // Blocks at the edges of the wave are partly silent; the steady level shows in between.
        EXPECT_TRUE(waitUntil([&] {
            for (const float level : levels) {
                if (std::abs(level - c.level) < 1e-5f) return true;
            }
            return false;
        }));
        player.join();
        tester.stop();
        EXPECT_TRUE(waitUntil([&] { return !tester.isTesting() && tester.level() == 0.0f; }));
    }
}

TEST(MicTester, WithoutAnInputTheErrorShowsAndNoTestRuns) {
    pa::testing::PulseCaptureTestDaemon daemon(kNoInput);
    MicTester tester;
    tester.start();
    ASSERT_TRUE(waitUntil([&] { return !tester.errorMessage().isEmpty(); }));
    EXPECT_EQ(tester.errorMessage(), qtTrId("mic.notFound"));
    EXPECT_FALSE(tester.isTesting());

    // A stop keeps the error; the next successful start clears it.
    tester.stop();
    EXPECT_TRUE(waitUntil([&] { return !tester.isTesting() && tester.level() == 0.0f; }));
    EXPECT_EQ(tester.errorMessage(), qtTrId("mic.notFound"));
    ASSERT_EQ(daemon.pactl({"set-default-source", "out.monitor"}), 0);
    ASSERT_EQ(daemon.pactl({"load-module", "module-remap-source", "master=out.monitor", "source_name=mic"}),
              0);
    ASSERT_EQ(daemon.pactl({"set-default-source", "mic"}), 0);
    tester.start();
    EXPECT_TRUE(waitUntil([&] { return tester.isTesting() && tester.errorMessage().isEmpty(); }));
}

TEST(MicTester, StartingTwiceKeepsOneTestAndStopWithoutATestIsHarmless) {
    pa::testing::PulseCaptureTestDaemon daemon;
    MicTester tester;
    tester.stop();
    EXPECT_TRUE(waitUntil([&] { return !tester.isTesting() && tester.level() == 0.0f; }));

    tester.start();
    tester.start();
    ASSERT_TRUE(waitUntil([&] { return tester.isTesting(); }));
    // The first engine was stopped before the second started: the server records one stream for
    // a client (the remapped input's own stream belongs to a module).
    const auto outputs = daemon.pactlOutput({"list", "short", "source-outputs"});
    ASSERT_TRUE(outputs.has_value());
    int clientStreams = 0;
    for (size_t at = outputs->find("protocol-native"); at != std::string::npos;
         at = outputs->find("protocol-native", at + 1)) {
        ++clientStreams;
    }
    EXPECT_EQ(clientStreams, 1) << *outputs;
    tester.stop();
    EXPECT_TRUE(waitUntil([&] { return !tester.isTesting(); }));
}

TEST(MicTester, AStreamThatEndsEndsTheTest) {
    pa::testing::PulseCaptureTestDaemon daemon;
    MicTester tester;
    tester.start();
    ASSERT_TRUE(waitUntil([&] { return tester.isTesting(); }));
    std::jthread player([&] { daemon.play("micsink", squareOnFirstChannel(1, 2), 48'000, 1); });
    ASSERT_TRUE(waitUntil([&] { return tester.level() > 0.5f; }));
    player.join();

    // The sound server goes away mid-test: no level arrives any more, so the meter must not
    // keep the last one and the button must offer a new test.
    daemon.stopServer();
    EXPECT_TRUE(waitUntil([&] { return !tester.isTesting() && tester.level() == 0.0f; }));
}

} // namespace
} // namespace sorabeni
