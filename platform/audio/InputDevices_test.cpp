/*
 * Checks the listing of inputs and the reading and setting of the default input against a sound
 * server with a known device set. Each test creates its daemon first, because the calls under test
 * take no server argument and find theirs through the environment. The failure tests catch
 * AudioCaptureError themselves in order to compare its kind, which tells a refused request from a
 * server that can't be reached.
 */
#include "platform/audio/InputDevices.hpp"

#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::audio {
namespace {

// PulseAudio gives every null sink a monitor source, so the server also holds meeting.monitor and
// micsink.monitor: four sources, of which two are inputs. micsink has to be loaded before the
// remapped sources, which name its monitor as their master.
constexpr const char* kTwoInputs =
    "load-module module-null-sink sink_name=meeting\n"
    "load-module module-null-sink sink_name=micsink\n"
    "load-module module-remap-source master=micsink.monitor source_name=mic "
    "source_properties=device.description=TestMic\n"
    "load-module module-remap-source master=micsink.monitor source_name=headset "
    "source_properties=device.description=Headset\n"
    "set-default-source mic\n";

std::vector<std::string> names(const std::vector<InputDevice>& devices) {
    std::vector<std::string> result;
    for (const auto& device : devices) result.push_back(device.name);
    return result;
}

TEST(InputDevices, ListsInputsButNoMonitors) {
    testing::PulseCaptureTestDaemon daemon(kTwoInputs);
    const auto devices = inputDevices();
    EXPECT_EQ(names(devices), (std::vector<std::string>{"mic", "headset"}));
    // Ends the test on a wrong count, since the next lines index devices[0] and devices[1].
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].description, "TestMic");
    EXPECT_EQ(devices[1].description, "Headset");
    EXPECT_NE(devices[0].index, devices[1].index);
}

TEST(InputDevices, DefaultSourceIsReadAndSet) {
    testing::PulseCaptureTestDaemon daemon(kTwoInputs);
    EXPECT_EQ(defaultInputDeviceName(), "mic");
    setDefaultInputDevice("headset");
    EXPECT_EQ(defaultInputDeviceName(), "headset");
}

TEST(InputDevices, AnUnknownSourceIsRefusedAndTheDefaultStays) {
    testing::PulseCaptureTestDaemon daemon(kTwoInputs);
    try {
        setDefaultInputDevice("unplugged");
        FAIL() << "an unknown source was accepted";
    } catch (const AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), AudioCaptureError::Kind::requestFailed);
    }
    // Asks the server again: a refused name must not have replaced the default.
    EXPECT_EQ(defaultInputDeviceName(), "mic");
}

TEST(InputDevices, NoServerIsAnError) {
    testing::PulseCaptureTestDaemon daemon(kTwoInputs);
    ::setenv("PULSE_SERVER", ("unix:" + (daemon.folder() / "nobody-listens").string()).c_str(), 1);
    try {
        (void)inputDevices();
        FAIL() << "listed without a server";
    } catch (const AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), AudioCaptureError::Kind::serverUnavailable);
    }
}

} // namespace
} // namespace platform::audio
