/*
 * Answers each request over a PulseAudio context of its own, which lives only as long as the call,
 * so no state is shared between calls.
 */
#include "platform/audio/InputDevices.hpp"

#include "platform/audio/PulseCaptureContext.hpp"

#include <utility>

namespace platform::audio {

namespace {

constexpr const char* kClientName = "Sorabeni input devices";

} // namespace

std::vector<InputDevice> inputDevices() {
    detail::PulseCaptureContext context(kClientName);
    std::vector<InputDevice> devices;
    // A non-const reference, so that the name and description can be moved out instead of copied.
    for (auto& source : context.sources()) {
        // A monitor source carries what an output plays, so it is left out.
        if (source.isMonitor) continue;
        devices.push_back({.index = source.index,
                           .name = std::move(source.name),
                           .description = std::move(source.description)});
    }
    return devices;
}

std::string defaultInputDeviceName() {
    detail::PulseCaptureContext context(kClientName);
    return context.defaultSourceName();
}

void setDefaultInputDevice(const std::string& name) {
    detail::PulseCaptureContext context(kClientName);
    context.setDefaultSource(name);
}

} // namespace platform::audio
