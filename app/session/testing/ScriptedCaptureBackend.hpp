#pragma once

// A capture backend whose two streams the test feeds (header-only, for *_test.cpp files): the
// real capture manager runs over it as over the sound server, and the test hands in each source's
// audio as fast as it likes, as mono float blocks at 48 kHz.
//
//   auto feed = std::make_shared<ScriptedCaptureFeed>();
//   LiveAudioCaptureManager capture(std::make_unique<ScriptedCaptureBackend>(feed));
//   capture.start(onChunk);
//   feed->deliver(AudioSource::system, samples);   // on a thread of the test's own

#include "app/core/SessionTypes.hpp"
#include "app/session/AudioCaptureBackend.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

namespace sorabeni::testing {

class ScriptedCaptureFeed {
public:
    static constexpr double kSampleRate = 48'000;

    // Hands `samples` to the running stream of `source`: the system stream takes them as one
    // block, the microphone in blocks of at most the size the manager asked for. False when that
    // stream is not running.
    bool deliver(AudioSource source, std::span<const float> samples) {
        namespace pa = platform::audio;
        const pa::AudioFormat format{kSampleRate, pa::kAudioFormatFlagIsFloat, 32, 1};
        std::scoped_lock lock(mutex_);
        if (source == AudioSource::system) {
            if (!system_) return false;
            pa::SampleBuffer buffer;
            buffer.numSamples = std::ssize(samples);
            buffer.formatDescription = format;
            buffer.dataBuffer.emplace(samples.size_bytes());
            std::memcpy(buffer.dataBuffer->data(), samples.data(), samples.size_bytes());
            system_(buffer);
            return true;
        }
        if (!microphone_) return false;
        for (std::size_t at = 0; at < samples.size(); at += microphoneFrames_) {
            const auto block = samples.subspan(at, std::min(microphoneFrames_, samples.size() - at));
            microphone_(pa::PcmBuffer{format, std::ssize(block), {block.begin(), block.end()}});
        }
        return true;
    }

private:
    friend class ScriptedCaptureBackend;

    std::mutex mutex_; // guards every field; held while a block is delivered
    std::function<void(const platform::audio::SampleBuffer&)> system_;
    std::function<void(const platform::audio::PcmBuffer&)> microphone_;
    std::size_t microphoneFrames_ = 0;
};

class ScriptedCaptureBackend : public AudioCaptureBackend {
public:
    explicit ScriptedCaptureBackend(std::shared_ptr<ScriptedCaptureFeed> feed) : feed_(std::move(feed)) {}

    std::unique_ptr<SystemAudioStream>
    startSystemAudio(const platform::audio::SystemAudioCaptureConfiguration&,
                     std::function<void(const platform::audio::SampleBuffer&)> output,
                     CaptureEndHandler) override {
        std::scoped_lock lock(feed_->mutex_);
        feed_->system_ = std::move(output);
        return std::make_unique<SystemStream>(feed_);
    }
    std::unique_ptr<MicrophoneEngine> makeMicrophoneEngine() override {
        return std::make_unique<Microphone>(feed_);
    }
    void setSystemDefaultInputDevice(const std::string&) override {}
    std::unique_ptr<DeviceWatch> watchDevices(std::function<void()>) override {
        return std::make_unique<DeviceWatch>();
    }

private:
    class SystemStream : public SystemAudioStream {
    public:
        explicit SystemStream(std::shared_ptr<ScriptedCaptureFeed> feed) : feed_(std::move(feed)) {}
        ~SystemStream() override { stop(); }
        void stop() override {
            std::scoped_lock lock(feed_->mutex_);
            feed_->system_ = nullptr;
        }

    private:
        std::shared_ptr<ScriptedCaptureFeed> feed_;
    };

    class Microphone : public MicrophoneEngine {
    public:
        explicit Microphone(std::shared_ptr<ScriptedCaptureFeed> feed) : feed_(std::move(feed)) {}
        ~Microphone() override { stop(); }
        platform::audio::AudioFormat inputFormat() override {
            return {ScriptedCaptureFeed::kSampleRate, platform::audio::kAudioFormatFlagIsFloat, 32, 1};
        }
        void start(int64_t bufferFrames, std::function<void(const platform::audio::PcmBuffer&)> tap,
                   CaptureEndHandler) override {
            std::scoped_lock lock(feed_->mutex_);
            feed_->microphone_ = std::move(tap);
            feed_->microphoneFrames_ = static_cast<std::size_t>(bufferFrames);
        }
        void stop() override {
            std::scoped_lock lock(feed_->mutex_);
            feed_->microphone_ = nullptr;
        }

    private:
        std::shared_ptr<ScriptedCaptureFeed> feed_;
    };

    std::shared_ptr<ScriptedCaptureFeed> feed_;
};

} // namespace sorabeni::testing
