#pragma once

// The sound server's input devices: its sources that are not the monitor of an output, and the
// default source that recording follows. Each call connects, asks and disconnects; call from
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::audio {

struct InputDevice {
    uint32_t index = 0;                     // the server's number for the source
    std::string name;                       // unique and persistent: what a choice stores
    std::optional<std::string> description; // shown to people; absent when the server has none

    bool operator==(const InputDevice&) const = default;
};

// The input devices in the server's order. Throws AudioCaptureError serverUnavailable or
// requestFailed.
[[nodiscard]] std::vector<InputDevice> inputDevices();

// The name of the default source; empty when there is none. Throws like inputDevices().
[[nodiscard]] std::string defaultInputDeviceName();

// Makes the source named `name` the server's default source, for every program and beyond this
// process. Throws AudioCaptureError serverUnavailable, or requestFailed when the server refuses
// (an unknown name, for one).
void setDefaultInputDevice(const std::string& name);

} // namespace platform::audio
