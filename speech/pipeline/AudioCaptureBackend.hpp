#pragma once

// What live capture needs of the machine: the list of input devices and an engine that records
// one of them in blocks. The default backend records through the sound server; tests use a fake.

#include "speech/pipeline/AudioBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velonskrit {

struct AudioDevice {
    uint32_t id = 0;  // the system's number for the input
    std::string name; // empty when the system gives none
    bool operator==(const AudioDevice&) const = default;
};

// One capture engine bound to one input. Blocks arrive on the engine's capture thread, one at a
// time, in the format that inputFormat() reported.
class AudioCaptureEngine {
public:
    using BufferHandler = std::function<void(const AVAudioPCMBuffer&)>;
    virtual ~AudioCaptureEngine() = default;
    // The input's own format (rate 0 when the device cannot record).
    [[nodiscard]] virtual AVAudioFormat inputFormat() = 0;
    // Sets the block size and handler for start(); called once, before the first start().
    virtual void installTap(int64_t bufferFrames, BufferHandler handler) = 0;
    // Begins (or, after pause(), continues) delivery; throws the platform's error on failure.
    virtual void start() = 0;
    // Stops delivery until start(); no handler call runs after it returns.
    virtual void pause() = 0;
    // Ends delivery for good; no handler call runs after it returns.
    virtual void stop() = 0;
};

class AudioCaptureBackend {
public:
    virtual ~AudioCaptureBackend() = default;
    // Input-capable devices in the system's order; empty (after an error log) when they cannot be listed.
    [[nodiscard]] virtual std::vector<AudioDevice> audioDevices() = 0;
    // An engine on the device, or on the default input when none is given. Throws the platform's error.
    [[nodiscard]] virtual std::unique_ptr<AudioCaptureEngine>
    makeEngine(std::optional<uint32_t> deviceID) = 0;
};

// The sound server's sources (monitors of outputs excluded by the server's own flags).
[[nodiscard]] std::shared_ptr<AudioCaptureBackend> makeDefaultAudioCaptureBackend();

} // namespace velonskrit
