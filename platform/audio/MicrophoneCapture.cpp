#include "platform/audio/MicrophoneCapture.hpp"

#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/PulseCaptureContext.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace platform::audio {

namespace {

AudioFormat floatFormat(uint32_t sampleRate, uint32_t channels) {
    return AudioFormat{
        .sampleRate = static_cast<double>(sampleRate),
        .formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
        .bitsPerChannel = 32,
        .channelsPerFrame = channels,
    };
}

} // namespace

struct MicrophoneCapture::Impl {
    std::string sourceName;
    detail::PulseCaptureContext context{"Sorabeni microphone"};
    // Written by start() before the stream runs, then read and written on the capture thread
    // only.
    Handler handler;
    PcmBuffer block;
    int64_t filledFrames = 0;
    // The last format inputFormat() answered, which its caller takes the blocks to have.
    std::optional<AudioFormat> answered;
    std::optional<detail::PulseCaptureRecordStream> stream; // destroyed before the context

    // The source to record and its format; nullopt when there is no usable input.
    std::optional<detail::PulseCaptureSource> resolve() {
        const std::string name = sourceName.empty() ? context.defaultSourceName() : sourceName;
        auto source = context.source(name);
        if (!source || source->isMonitor || source->sampleSpec.rate == 0 ||
            source->sampleSpec.channels == 0) {
            return std::nullopt;
        }
        return source;
    }

    // Copies the fragment into the current block, handing out every block that fills.
    void receive(std::span<const std::byte> bytes) {
        const auto channels = static_cast<int64_t>(block.format.channelsPerFrame);
        const auto frameBytes = channels * static_cast<int64_t>(sizeof(float));
        const std::byte* next = bytes.data();
        int64_t framesLeft = std::ssize(bytes) / frameBytes;
        while (framesLeft > 0) {
            const int64_t take = std::min(framesLeft, block.frameLength - filledFrames);
            std::memcpy(block.samples.data() + filledFrames * channels, next,
                        static_cast<size_t>(take * frameBytes));
            next += take * frameBytes;
            framesLeft -= take;
            filledFrames += take;
            if (filledFrames == block.frameLength) {
                filledFrames = 0;
                handler(block);
            }
        }
    }
};

MicrophoneCapture::MicrophoneCapture(std::string sourceName) : impl_(std::make_unique<Impl>()) {
    impl_->sourceName = std::move(sourceName);
}

MicrophoneCapture::~MicrophoneCapture() {
    impl_->stream.reset();
}

AudioFormat MicrophoneCapture::inputFormat() {
    const auto source = impl_->resolve();
    impl_->answered.reset();
    if (!source) return floatFormat(0, 0);
    impl_->answered = floatFormat(source->sampleSpec.rate, source->sampleSpec.channels);
    return *impl_->answered;
}

void MicrophoneCapture::start(int64_t bufferFrames, Handler handler, EndHandler ended) {
    if (impl_->stream) return;
    if (bufferFrames < 1) throw AudioCaptureError(AudioCaptureError::Kind::invalidFormat, "bufferFrames");
    const auto source = impl_->resolve();
    if (!source) throw AudioCaptureError(AudioCaptureError::Kind::noInputSource, {});

    // The default input may have changed since inputFormat() answered (another device plugged
    // in): the server converts to the answered format, which the caller resamples from.
    const AudioFormat format = impl_->answered
                                   ? *impl_->answered
                                   : floatFormat(source->sampleSpec.rate, source->sampleSpec.channels);
    impl_->handler = std::move(handler);
    impl_->block.format = format;
    impl_->block.frameLength = bufferFrames;
    impl_->block.samples.assign(static_cast<size_t>(bufferFrames * format.channelsPerFrame), 0.0f);
    impl_->filledFrames = 0;

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<uint32_t>(format.sampleRate);
    spec.channels = static_cast<uint8_t>(format.channelsPerFrame);
    const auto fragmentBytes =
        static_cast<uint32_t>(bufferFrames * static_cast<int64_t>(spec.channels * sizeof(float)));
    Impl* impl = impl_.get();
    // An input that goes away (a headset unplugged) may be followed to another input, but never
    // to the monitor of an output, which the server falls back to when no input is left.
    impl_->stream.emplace(
        impl_->context, "Microphone", spec, source->name, fragmentBytes,
        [impl](std::span<const std::byte> bytes) { impl->receive(bytes); }, std::move(ended),
        detail::PulseCaptureRecordStream::WhenSourceGoes::followToInput);
}

void MicrophoneCapture::stop() {
    if (!impl_->stream) return;
    const std::exception_ptr failure = impl_->stream->disconnect();
    impl_->stream.reset();
    if (failure) std::rethrow_exception(failure);
}

} // namespace platform::audio
