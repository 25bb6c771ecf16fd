/*
 * Records microphone input and hands it on as blocks with one storage area per channel. The
 * backend lists the devices and turns a device number into the source name that an engine needs.
 * The engine keeps the block size and handler given to installTap, and start passes them to the
 * platform capture, whose callback splits each interleaved block and calls the handler. installTap
 * therefore has to come before start for a handler to receive anything.
 */
#include "speech/pipeline/AudioCaptureBackend.hpp"

#include "speech/core/Logging.hpp"

#include "platform/audio/InputDevices.hpp"
#include "platform/audio/MicrophoneCapture.hpp"

#include <mutex>

namespace velonskrit {

namespace {

// Records one source of the sound server. Pausing ends the record stream; starting again opens a
// new one on the same source.
class PulseCaptureEngine : public AudioCaptureEngine {
public:
    explicit PulseCaptureEngine(std::string sourceName) : capture_(std::move(sourceName)) {}
    // The capture callback uses this object's members, so capture is stopped before they are
    // destroyed.
    ~PulseCaptureEngine() override { capture_.stop(); }
    PulseCaptureEngine(const PulseCaptureEngine&) = delete;
    PulseCaptureEngine& operator=(const PulseCaptureEngine&) = delete;

    // Reports separate channels because start() splits the blocks that way, so the format matches
    // what the handler receives.
    AVAudioFormat inputFormat() override {
        const auto format = capture_.inputFormat();
        return {
            .sampleRate = format.sampleRate, .channelCount = format.channelsPerFrame, .isInterleaved = false};
    }

    void installTap(int64_t bufferFrames, BufferHandler handler) override {
        // Both values are just stored here and take effect at the next start().
        bufferFrames_ = bufferFrames;
        handler_ = std::move(handler);
    }

    void start() override {
        capture_.start(bufferFrames_, [this](const platform::audio::PcmBuffer& block) {
            const int64_t channels = block.format.channelsPerFrame;
            // The buffer lives for one callback, so a handler that needs the samples later must
            // copy them.
            AVAudioPCMBuffer buffer(
                {.sampleRate = block.format.sampleRate, .channelCount = block.format.channelsPerFrame},
                block.frameLength);
            for (int64_t c = 0; c < channels; ++c) {
                auto data = buffer.channelData(c);
                for (int64_t f = 0; f < block.frameLength; ++f) {
                    // Frames arrive interleaved: in stereo, frame 3 of channel 1 is sample 3 * 2 +
                    // 1 = 7.
                    data[static_cast<size_t>(f)] = block.samples[static_cast<size_t>(f * channels + c)];
                }
            }
            buffer.setFrameLength(block.frameLength);
            // Calling an empty std::function would throw inside the callback, so blocks are
            // dropped when no handler is set.
            if (handler_) handler_(buffer);
        });
    }

    // The handler and block size survive a pause, which is why start() can resume without another
    // installTap().
    void pause() override { capture_.stop(); }
    void stop() override { capture_.stop(); }

private:
    int64_t bufferFrames_ = 1'600;
    BufferHandler handler_;
    platform::audio::MicrophoneCapture capture_;
};

class PulseCaptureBackend : public AudioCaptureBackend {
public:
    std::vector<AudioDevice> audioDevices() override {
        std::vector<AudioDevice> devices;
        try {
            for (const auto& device : platform::audio::inputDevices()) {
                // The name offered to users is the description, while makeEngine binds by the
                // device's own name and finds it again through the index.
                devices.push_back({.id = device.index, .name = device.description.value_or("")});
            }
        } catch (const std::exception& error) {
            quorincore::Logging::error(std::string("Error: Unable to get the audio device IDs. ") +
                                       error.what());
            return {};
        }
        return devices;
    }

    // Unlike audioDevices(), this lets an error from listing the devices reach the caller.
    std::unique_ptr<AudioCaptureEngine> makeEngine(std::optional<uint32_t> deviceID) override {
        std::string sourceName;
        if (deviceID) {
            for (const auto& device : platform::audio::inputDevices()) {
                if (device.index == *deviceID) sourceName = device.name;
            }
            // An empty name at this point means that no device had the number. It is passed on as
            // it is, just as when no device was asked for, and selects the default input.
            if (sourceName.empty()) {
                // The device is gone; capture goes on from the default input, as when binding fails.
                quorincore::Logging::error({"Input device", static_cast<int64_t>(*deviceID),
                                            "not found; recording from the default input."});
            } else {
                quorincore::Logging::info("Successfully set input device.");
            }
        }
        return std::make_unique<PulseCaptureEngine>(std::move(sourceName));
    }
};

} // namespace

std::shared_ptr<AudioCaptureBackend> makeDefaultAudioCaptureBackend() {
    return std::make_shared<PulseCaptureBackend>();
}

} // namespace velonskrit
