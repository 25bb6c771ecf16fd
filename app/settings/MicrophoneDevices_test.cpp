/*
 * Runs the microphone list and the choice of the default input against a test sound server that
 * offers two inputs and two sinks with monitors. The server tests start daemons of their own, so a
 * default set in one does not reach another. The last test checks MicDevice's equality and hash
 * without a server.
 */
#include "app/settings/MicrophoneDevices.hpp"

#include "platform/audio/InputDevices.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace sorabeni {
namespace {

namespace pa = platform::audio;

// Two inputs (one without a description), and outputs whose monitors must not be listed.
constexpr const char* kDevices =
    "load-module module-null-sink sink_name=meeting\n"
    "load-module module-null-sink sink_name=micsink\n"
    "load-module module-remap-source master=micsink.monitor source_name=mic "
    "source_properties=device.description=TestMic\n"
    "load-module module-remap-source master=micsink.monitor source_name=headset\n"
    "set-default-source mic\n";

TEST(MicrophoneDevices, ListsInputsWithTheirIdentifiersAndNames) {
    pa::testing::PulseCaptureTestDaemon daemon(kDevices);
    const auto devices = listInputDevices();
    // Fatal, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].uid, "mic");
    EXPECT_EQ(devices[0].name, "TestMic");
    EXPECT_EQ(devices[1].uid, "headset");
    EXPECT_FALSE(devices[1].name.empty());
    EXPECT_NE(devices[0].id, devices[1].id);
}

TEST(MicrophoneDevices, NoServerMeansNoDevices) {
    pa::testing::PulseCaptureTestDaemon daemon(kDevices);
    ::setenv("PULSE_SERVER", ("unix:" + (daemon.folder() / "nobody-listens").string()).c_str(), 1);
    // listInputDevices turns the connection error into an empty list, so the setter below finds no
    // match and sends no request.
    EXPECT_TRUE(listInputDevices().empty());
    setSystemDefaultInputDevice("mic"); // nothing to do, and no failure
}

TEST(MicrophoneDevices, SettingTheDefaultInputFollowsTheList) {
    const struct {
        const char* uid;
        const char* defaultAfter;
    } cases[] = {
        {"headset", "headset"},
        {"unplugged", "mic"}, // no such device: the default stays
        {"", "mic"},
        {"micsink.monitor", "mic"}, // a monitor is no input device
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        // A new daemon for each case starts with "mic" as the default, so finding "mic" afterwards
        // means that nothing was changed.
        pa::testing::PulseCaptureTestDaemon daemon(kDevices);
        setSystemDefaultInputDevice(c.uid);
        EXPECT_EQ(pa::defaultInputDeviceName(), c.defaultAfter);
    }
}

TEST(MicDevice, EqualityAndHashCoverAllFields) {
    const MicDevice device{.id = 3, .uid = "mic", .name = "TestMic"};
    // Each differs from `device` in one field: id, then uid, then name.
    const MicDevice others[] = {
        {.id = 4, .uid = "mic", .name = "TestMic"},
        {.id = 3, .uid = "mic2", .name = "TestMic"},
        {.id = 3, .uid = "mic", .name = "Other"},
    };
    // A lookup hashes before it compares, so the equal device is found only if equal values give
    // equal hashes.
    std::unordered_set<MicDevice> set{device};
    EXPECT_EQ(set.count(MicDevice{.id = 3, .uid = "mic", .name = "TestMic"}), 1u);
    for (const auto& other : others) {
        SCOPED_TRACE(other.uid + other.name);
        EXPECT_NE(device, other);
        EXPECT_EQ(set.count(other), 0u);
    }
}

} // namespace
} // namespace sorabeni
