#pragma once

// Tells when the sound server's devices change: an input or output comes or goes or changes, or
// another one becomes the default. A capture that lost its device waits on it to look again.
//
//   DeviceWatcher watcher([&] { wake(); });   // until the watcher is destroyed

#include <functional>
#include <memory>

namespace platform::audio {

class DeviceWatcher {
public:
    // Called on the watcher's own thread after each change, and once when the connection to the
    // sound server ends (it went away); it must return at once and must not destroy the watcher.
    using Handler = std::function<void()>;

    // Connects and starts watching; throws AudioCaptureError serverUnavailable.
    explicit DeviceWatcher(Handler handler);
    // Ends the watch: no handler call runs after it returns.
    ~DeviceWatcher();
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::audio
