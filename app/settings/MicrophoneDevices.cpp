#include "app/settings/MicrophoneDevices.hpp"

#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/InputDevices.hpp"

#include <utility>

namespace sorabeni {

std::vector<MicDevice> listInputDevices() {
    std::vector<MicDevice> devices;
    try {
        for (auto& input : platform::audio::inputDevices()) {
            devices.push_back(
                {.id = input.index,
                 .uid = std::move(input.name),
                 .name = input.description ? std::move(*input.description) : std::string("Unknown")});
        }
    } catch (const platform::audio::AudioCaptureError&) {
        return {}; // no server, no devices: the picker shows none
    }
    return devices;
}

void setSystemDefaultInputDevice(const std::string& uid) {
    for (const MicDevice& device : listInputDevices()) {
        if (device.uid != uid) continue;
        try {
            platform::audio::setDefaultInputDevice(device.uid);
        } catch (const platform::audio::AudioCaptureError&) {
            // The default stays as it was; capture goes on with it.
        }
        return;
    }
}

} // namespace sorabeni
