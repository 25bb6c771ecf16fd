#pragma once

// The machine's audio inputs as the settings window lists them, and the choice of the default
// input that capture follows. Plain blocking calls; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sorabeni {

// An audio input device. Identified in lists by `id`.
struct MicDevice {
    uint32_t id = 0;  // the sound server's number for the device
    std::string uid;  // persistent and unique: the value stored in selectedMicDeviceUID
    std::string name; // shown to the user

    bool operator==(const MicDevice&) const = default;
};

// The input-capable devices in the system's order, without the monitors of outputs. A device
// without a name is listed as "Unknown". An empty list on any failure.
[[nodiscard]] std::vector<MicDevice> listInputDevices();

// Makes the listed device whose `uid` equals `uid` the system-wide default input (not undone
// when capture stops). Does nothing when no listed device matches; a failure of the request is
// ignored.
void setSystemDefaultInputDevice(const std::string& uid);

} // namespace sorabeni

template <>
struct std::hash<sorabeni::MicDevice> {
    size_t operator()(const sorabeni::MicDevice& device) const noexcept {
        size_t seed = std::hash<uint32_t>{}(device.id);
        const auto combine = [&seed](size_t value) {
            seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        };
        combine(std::hash<std::string>{}(device.uid));
        combine(std::hash<std::string>{}(device.name));
        return seed;
    }
};
