/*
 * Takes each sample buffer through a chain of early returns: check it, log the format once, decode
 * to floats, downmix, hand over. The format is read anew from every buffer, so decoding follows a
 * change in mid-stream, while the log shows only the first format. The handler runs inside the
 * callback, before it returns to the stream.
 */
#include "app/session/AudioStreamOutput.hpp"

#include "app/core/SampleConversion.hpp"
#include "app/session/AudioCaptureLog.hpp"
#include "platform/system/NumberText.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace sorabeni {

namespace {

using platform::audio::AudioFormat;

// Reads `bytes` as native-order samples of type T, each scaled by `scale`.
template <typename T>
std::vector<float> decode(const std::vector<std::byte>& bytes, float scale) {
    // Integer division drops trailing bytes that fill no whole sample: 5 bytes of 4-byte floats
    // give 1 sample.
    std::vector<float> samples(bytes.size() / sizeof(T));
    for (size_t i = 0; i < samples.size(); ++i) {
        T value;
        // Copied rather than read through a cast pointer, which would break the aliasing rules.
        std::memcpy(&value, bytes.data() + i * sizeof(T), sizeof(T));
        samples[i] = static_cast<float>(value) * scale;
    }
    return samples;
}

} // namespace

void AudioStreamOutput::didOutputSampleBuffer(const platform::audio::SampleBuffer& buffer) {
    if (!buffer.isValid || buffer.numSamples < 1 || !buffer.formatDescription) return;
    const AudioFormat& format = *buffer.formatDescription;

    // Comes before the data check, so a buffer with a format but no data already uses up the one
    // line.
    if (!loggedFormat_) {
        logAudioCapture(
            "[AudioCapture] フォーマット: rate=" + platform::system::swiftDescription(format.sampleRate) +
            " bits=" + std::to_string(format.bitsPerChannel) + " ch=" +
            std::to_string(format.channelsPerFrame) + " flags=" + std::to_string(format.formatFlags));
        loggedFormat_ = true;
    }

    if (!buffer.dataBuffer || buffer.dataBuffer->empty()) return;
    const std::vector<std::byte>& bytes = *buffer.dataBuffer;

    // The big-endian and non-interleaved flags are not consulted: the stream always hands out
    // interleaved frames in the machine's order.
    const bool isFloat = (format.formatFlags & platform::audio::kAudioFormatFlagIsFloat) != 0;
    const bool isSignedInteger = (format.formatFlags & platform::audio::kAudioFormatFlagIsSignedInteger) != 0;
    std::vector<float> samples;
    if (isFloat && format.bitsPerChannel == 32) {
        samples = decode<float>(bytes, 1.0f);
    } else if (isSignedInteger && format.bitsPerChannel == 32) {
        // Dividing by 2^31 maps INT32_MIN to exactly -1 and 2^30 to 0.5.
        samples = decode<int32_t>(bytes, 1.0f / 2'147'483'648.0f);
    } else if (isSignedInteger && format.bitsPerChannel == 16) {
        samples = decode<int16_t>(bytes, 1.0f / 32'768.0f);
    } else {
        return;
    }

    if (format.channelsPerFrame >= 2) {
        samples = downmixInterleavedToMono(samples, format.channelsPerFrame);
    }
    // A block shorter than one frame is empty after the downmix. Calling an empty std::function
    // would throw.
    if (!samples.empty() && handler_) handler_(std::move(samples), format.sampleRate);
}

} // namespace sorabeni
