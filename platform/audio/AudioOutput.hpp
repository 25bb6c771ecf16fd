#pragma once

// A playback device that pulls mono float samples from a render function, at its own pace, on
// its own thread.

#include <cstdint>
#include <functional>
#include <span>

namespace platform::audio {

class AudioOutput {
public:
    // Fills every sample of `out` (one channel at sampleRate()); called on the output's thread,
    // never concurrently with itself. Must not throw.
    using Render = std::function<void(std::span<float> out)>;

    virtual ~AudioOutput() = default;
    [[nodiscard]] virtual int64_t sampleRate() const = 0;
    // Starts pulling from `render`; replaces a running render function. Throws on failure (the
    // implementation's error).
    virtual void start(Render render) = 0;
    // Stops pulling; once it returns, the render function is not called again.
    virtual void stop() = 0;
    // Whether the output stopped pulling on its own since its start (its device or sound server
    // went away); false when stopped by stop() or never started.
    [[nodiscard]] virtual bool hasFailed() const { return false; }
};

} // namespace platform::audio
