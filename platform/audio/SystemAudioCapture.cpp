/*
 * Records the monitor of the sound server's default output and hands each piece to the handler as
 * a SampleBuffer. start() opens a context, looks up the default sink and its monitor, and opens
 * the stream, whose callback leads to deliver(). An engaged `stream` marks the capture as started,
 * and it stays engaged after the stream ends by itself, so a new start() takes effect only after
 * stop(). Teardown drops the stream before the context it was opened on.
 */
#include "platform/audio/SystemAudioCapture.hpp"

#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/PulseCaptureContext.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

namespace platform::audio {

namespace {

// About 21 ms at 48 kHz: small blocks keep the capture latency low.
constexpr int64_t kFragmentFrames = 1'024;

} // namespace

void SystemAudioCaptureConfiguration::validate() const {
    // Negating the range check also refuses NaN, which fails every comparison. A whole rate in
    // this range loses nothing in start()'s cast to uint32_t.
    if (!(sampleRate >= 1 && sampleRate <= 384'000) || std::floor(sampleRate) != sampleRate) {
        throw AudioCaptureError(AudioCaptureError::Kind::invalidFormat, "sampleRate");
    }
    if (channelCount < 1 || channelCount > 32) {
        throw AudioCaptureError(AudioCaptureError::Kind::invalidFormat, "channelCount");
    }
}

struct SystemAudioCapture::Impl {
    SystemAudioCaptureConfiguration configuration;
    Handler handler;
    // The stream is declared after its context, so it is destroyed first.
    std::optional<detail::PulseCaptureContext> context;
    std::optional<detail::PulseCaptureRecordStream> stream;

    void deliver(std::span<const std::byte> bytes) const {
        const auto frameBytes = static_cast<int64_t>(sizeof(float)) * configuration.channelCount;
        SampleBuffer buffer;
        // Frames, not single samples: 8,192 bytes of stereo are 8,192 / (4 × 2) = 1,024.
        buffer.numSamples = std::ssize(bytes) / frameBytes;
        buffer.formatDescription = AudioFormat{
            .sampleRate = configuration.sampleRate,
            .formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
            .bitsPerChannel = 32,
            .channelsPerFrame = static_cast<uint32_t>(configuration.channelCount),
        };
        buffer.dataBuffer.emplace(bytes.begin(), bytes.end());
        handler(buffer);
    }
};

SystemAudioCapture::SystemAudioCapture(SystemAudioCaptureConfiguration configuration, Handler handler)
    : impl_(std::make_unique<Impl>()) {
    configuration.validate();
    impl_->configuration = configuration;
    impl_->handler = std::move(handler);
}

SystemAudioCapture::~SystemAudioCapture() {
    impl_->stream.reset();
    impl_->context.reset();
}

void SystemAudioCapture::start(EndHandler ended) {
    if (impl_->stream) return;
    // Outside the try, as a context that fails to open leaves the optional empty.
    impl_->context.emplace("Sorabeni system audio");
    try {
        const std::string sink = impl_->context->defaultSinkName();
        const std::string monitor = impl_->context->monitorOfSink(sink);
        if (monitor.empty()) throw AudioCaptureError(AudioCaptureError::Kind::noMonitorSource, {});
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = static_cast<uint32_t>(impl_->configuration.sampleRate);
        spec.channels = static_cast<uint8_t>(impl_->configuration.channelCount);
        // At 4 bytes a sample, this is 4,096 bytes for mono and 8,192 for stereo.
        const auto fragmentBytes =
            static_cast<uint32_t>(kFragmentFrames * impl_->configuration.channelCount * sizeof(float));
        // The callback holds the bare Impl, which keeps its heap address and owns the stream, so
        // it outlives it.
        Impl* impl = impl_.get();
        // When the output goes, the server would move the stream to its default source, a
        // microphone: the capture ends instead. It also ends when another output becomes the
        // default, which is where the desktop then plays.
        impl_->stream.emplace(
            *impl_->context, "System audio", spec, monitor, fragmentBytes,
            [impl](std::span<const std::byte> bytes) { impl->deliver(bytes); }, std::move(ended),
            detail::PulseCaptureRecordStream::WhenSourceGoes::end, sink);
    } catch (...) {
        impl_->context.reset();
        throw;
    }
}

void SystemAudioCapture::stop() {
    if (!impl_->stream) return;
    // Fetched before the stream is destroyed and rethrown last, so even a stop() that throws
    // leaves the capture ready for another start().
    const std::exception_ptr failure = impl_->stream->disconnect();
    impl_->stream.reset();
    impl_->context.reset();
    if (failure) std::rethrow_exception(failure);
}

} // namespace platform::audio
