/*
 * Connects the capture interfaces to the platform's sound server classes. Each adapter owns one
 * platform object and forwards to it, so threads, failures and callbacks are those of that object.
 * System audio and the device watch come back from the backend already set up, while a microphone
 * engine waits for its own start call.
 */
#include "app/session/AudioCaptureBackend.hpp"

#include "app/settings/MicrophoneDevices.hpp"
#include "platform/audio/DeviceWatcher.hpp"

#include <optional>
#include <utility>

namespace sorabeni {

namespace {

class SoundServerSystemAudioStream : public SystemAudioStream {
public:
    SoundServerSystemAudioStream(const platform::audio::SystemAudioCaptureConfiguration& configuration,
                                 std::function<void(const platform::audio::SampleBuffer&)> output,
                                 CaptureEndHandler ended)
        : capture_(configuration, std::move(output)) {
        // Starting here means that a stream that exists has been started. If start throws, the
        // constructor fails, capture_ is destroyed and the caller gets the exception instead of a
        // stream.
        capture_.start(std::move(ended));
    }
    void stop() override { capture_.stop(); }

private:
    // The adapter has no destructor of its own, so stopping on destruction rests on this member's.
    platform::audio::SystemAudioCapture capture_;
};

class SoundServerMicrophoneEngine : public MicrophoneEngine {
public:
    platform::audio::AudioFormat inputFormat() override { return capture_.inputFormat(); }
    void start(int64_t bufferFrames, std::function<void(const platform::audio::PcmBuffer&)> tap,
               CaptureEndHandler ended) override {
        capture_.start(bufferFrames, std::move(tap), std::move(ended));
    }
    void stop() override { capture_.stop(); }

private:
    platform::audio::MicrophoneCapture capture_;
};

class SoundServerDeviceWatch : public DeviceWatch {
public:
    explicit SoundServerDeviceWatch(std::function<void()> changed) : watcher_(std::move(changed)) {}

private:
    // The watch lasts exactly as long as this member.
    platform::audio::DeviceWatcher watcher_;
};

class SoundServerCaptureBackend : public AudioCaptureBackend {
public:
    std::unique_ptr<SystemAudioStream>
    startSystemAudio(const platform::audio::SystemAudioCaptureConfiguration& configuration,
                     std::function<void(const platform::audio::SampleBuffer&)> output,
                     CaptureEndHandler ended) override {
        return std::make_unique<SoundServerSystemAudioStream>(configuration, std::move(output),
                                                              std::move(ended));
    }

    std::unique_ptr<MicrophoneEngine> makeMicrophoneEngine() override {
        // Not started yet, so the caller can read the input format before it chooses the block
        // size for start.
        return std::make_unique<SoundServerMicrophoneEngine>();
    }

    void setSystemDefaultInputDevice(const std::string& uid) override {
        // The qualified name is needed: unqualified, it would find this method and recurse without
        // end.
        sorabeni::setSystemDefaultInputDevice(uid);
    }

    std::unique_ptr<DeviceWatch> watchDevices(std::function<void()> changed) override {
        return std::make_unique<SoundServerDeviceWatch>(std::move(changed));
    }
};

} // namespace

// The only way to the adapters, whose types are local to this source file.
std::unique_ptr<AudioCaptureBackend> makeSoundServerCaptureBackend() {
    return std::make_unique<SoundServerCaptureBackend>();
}

} // namespace sorabeni
