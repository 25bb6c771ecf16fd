/*
 * Turns PCM buffers, plain samples, audio files and sample buffers into mono float samples at the
 * target rate. Input that needs converting ends up in convertBuffer, which averages the channels
 * and then changes the rate: one or two channels go through the platform resampler, three or more
 * through linear interpolation done here. Sample buffers are first decoded to planar floats, and
 * files are read completely before they are resampled. The methods are const and carry no audio
 * over between calls, so each call treats its input as a complete signal. Failures detected here
 * are thrown as AudioConverterError.
 */
#include "audio/foundation/audio/AudioConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/foundation/audio/MonoFileReader.hpp"
#include "platform/audio/AudioResampler.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/NumberText.hpp"

using platform::audio::kSpeechSampleRate;

namespace corvandeli {

using platform::audio::AudioFormat;
using platform::audio::AudioPCMBuffer;

namespace {

// The status a sample buffer reports when its data block is missing or shorter than its frames.
constexpr int32_t kSampleBufferDataMissing = -12731;
// About a second of audio per read.
constexpr int64_t kFileBlockFrames = 48'000;

// `underlying` appears only in the text for conversionFailed and `status` only in the one for
// sampleBufferCopyFailed; for the other kinds both are ignored.
std::string describe(AudioConverterError::Kind kind, const std::optional<std::string>& underlying,
                     int32_t status) {
    switch (kind) {
    case AudioConverterError::Kind::conversionFailed:
        return "Audio conversion failed: " + underlying.value_or("Unknown error");
    case AudioConverterError::Kind::sampleBufferCopyFailed:
        return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")";
    case AudioConverterError::Kind::failedToCreateConverter:
        return "Failed to create audio converter";
    case AudioConverterError::Kind::failedToCreateBuffer:
        return "Failed to create conversion buffer";
    case AudioConverterError::Kind::sampleBufferFormatMissing:
        return "Sample buffer is missing a valid audio format description.";
    case AudioConverterError::Kind::failedToCreateSourceFormat:
        return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    return {};
}

// 32-bit float with one plane per channel. With one channel this is the default target, and
// matchesTargetFormat tests for these same properties.
AudioFormat floatFormat(double sampleRate, uint32_t channels) {
    return AudioFormat{.sampleRate = sampleRate,
                       .formatFlags = platform::audio::kAudioFormatFlagIsFloat |
                                      platform::audio::kAudioFormatFlagIsPacked |
                                      platform::audio::kAudioFormatFlagIsNonInterleaved,
                       .bitsPerChannel = 32,
                       .channelsPerFrame = channels};
}

// Copies the samples, so the buffer does not depend on the caller's memory. With a single channel
// the interleaved and planar layouts are the same.
AudioPCMBuffer monoBuffer(std::span<const float> samples, double rate) {
    return AudioPCMBuffer{.sampleRate = rate,
                          .channelCount = 1,
                          .frameLength = std::ssize(samples),
                          .samples = std::vector<float>(samples.begin(), samples.end())};
}

// An output length computed in floating point; one no vector could hold (a rate ratio that is
// extreme, or not a number) is refused before it reaches an integer conversion.
int64_t outputLength(double frames) {
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // bound lies just under the int64_t maximum of about 9.22e18, beyond which the cast would be
    // undefined.
    if (!(frames >= 0 && frames < 9.2e18))
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    return static_cast<int64_t>(frames);
}

// Sample i of channel c, whatever the layout.
float sampleAt(const AudioPCMBuffer& buffer, int64_t channel, int64_t frame) {
    // With 2 channels and 100 frames, channel 1 of frame 5 is at 5 x 2 + 1 = 11 when interleaved
    // and at 1 x 100 + 5 = 105 when planar. Nothing is range-checked here; the callers test
    // hasFloatData first and stay within frameLength and channelCount.
    const auto index =
        buffer.interleaved ? frame * buffer.channelCount + channel : channel * buffer.frameLength + frame;
    return buffer.samples[static_cast<std::size_t>(index)];
}

} // namespace

AudioConverterError::AudioConverterError(Kind kind, std::optional<std::string> underlying, int32_t status)
    : std::runtime_error(describe(kind, underlying, status)), kind_(kind), status_(status) {}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(floatFormat(kSpeechSampleRate, 1))),
      debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : AudioConverter(floatFormat(sampleRate, 1), debug) {}

// Decides whether resampleBuffer may skip the conversion. Rates are compared exactly, so even a
// tiny difference leads to resampling. Interleaving counts only with more than one channel, since
// a mono buffer is laid out the same either way.
bool AudioConverter::matchesTargetFormat(const AudioPCMBuffer& buffer) const noexcept {
    const bool targetFloat = (targetFormat_.formatFlags & platform::audio::kAudioFormatFlagIsFloat) != 0 &&
                             targetFormat_.bitsPerChannel == 32;
    const bool targetInterleaved =
        (targetFormat_.formatFlags & platform::audio::kAudioFormatFlagIsNonInterleaved) == 0 &&
        targetFormat_.channelsPerFrame > 1;
    const bool bufferInterleaved = buffer.interleaved && buffer.channelCount > 1;
    return buffer.sampleRate == targetFormat_.sampleRate &&
           buffer.channelCount == static_cast<int64_t>(targetFormat_.channelsPerFrame) && targetFloat &&
           bufferInterleaved == targetInterleaved;
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPCMBuffer& buffer) const {
    if (matchesTargetFormat(buffer)) {
        // On this path a buffer without float data or frames gives an empty result, where
        // convertBuffer would throw for missing float data.
        if (!buffer.hasFloatData() || buffer.frameLength <= 0) return {};
        std::vector<float> first(static_cast<std::size_t>(buffer.frameLength));
        // Takes channel 0 as it is. If the target has two channels, a matching stereo buffer is
        // therefore not mixed down, unlike one that goes through convertBuffer.
        for (int64_t i = 0; i < buffer.frameLength; ++i)
            first[static_cast<std::size_t>(i)] = sampleAt(buffer, 0, i);
        return first;
    }
    return convertBuffer(buffer, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double from) const {
    // Empty input returns before the rates are looked at, so no rate can make it throw.
    if (samples.empty()) return {};
    if (from == targetFormat_.sampleRate) return {samples.begin(), samples.end()};
    return resampleSamples(samples, from, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resampleSamples(std::span<const float> samples, double from,
                                                   double to) const {
    // The negated tests also catch NaN. A bad rate is reported here as a missing source format,
    // before convertBuffer could report it as a failed converter.
    if (!(std::isfinite(from) && from > 0) || !(std::isfinite(to) && to > 0))
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    // Keeps the frame count within 32 unsigned bits, the same limit extractAVAudioPCMBuffer
    // applies.
    if (std::ssize(samples) > int64_t{0xFFFFFFFF})
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    return convertBuffer(monoBuffer(samples, from), to);
}

std::vector<float> AudioConverter::convertBuffer(const AudioPCMBuffer& buffer, double destinationRate) const {
    // Both rates are checked before any path: each sizes its output by their ratio.
    if (!(std::isfinite(buffer.sampleRate) && buffer.sampleRate > 0) ||
        !(std::isfinite(destinationRate) && destinationRate > 0) || buffer.channelCount < 1)
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateConverter);
    // Must come before the loop below, which reads at most two channels. The callee makes its own
    // check for float data.
    if (buffer.channelCount >= 3) return averageAndInterpolate(buffer, destinationRate);
    if (!buffer.hasFloatData()) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);

    const int64_t frames = buffer.frameLength;
    std::vector<float> mono(static_cast<std::size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        // Two channels are mixed down to their mean, as the platform converter does.
        mono[static_cast<std::size_t>(i)] = buffer.channelCount == 1
                                                ? sampleAt(buffer, 0, i)
                                                : (sampleAt(buffer, 0, i) + sampleAt(buffer, 1, i)) * 0.5F;
    }
    std::vector<float> result;
    // Equal rates need no resampler, so the mixed samples are passed on unchanged.
    if (buffer.sampleRate == destinationRate) {
        result = std::move(mono);
    } else {
        // Rounded to the nearest frame: 1000 frames from 44100 to 16000 Hz give 362.8, so 363. The
        // path for three or more channels truncates instead and would give 362.
        const auto outputFrames =
            outputLength(std::round(static_cast<double>(frames) * destinationRate / buffer.sampleRate));
        result.resize(static_cast<std::size_t>(outputFrames));
        try {
            platform::audio::resampleBlock(mono, buffer.sampleRate, destinationRate, 1, result);
        } catch (const platform::audio::AudioResamplerError& error) {
            // Wraps the resampler's error so that callers deal with one error type; its text
            // becomes the detail of the message.
            throw AudioConverterError(AudioConverterError::Kind::conversionFailed, error.what());
        }
    }
    // The frame count is the divisor of the logged ratio, so empty input is not logged.
    if (debug_ && frames > 0) {
        logger_.debug("Audio conversion: " + std::to_string(frames) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " +
                      platform::system::swiftDescription(static_cast<double>(result.size()) /
                                                         static_cast<double>(frames)));
    }
    return result;
}

// Averages the channels, then reads the mono signal at evenly spaced fractional positions. There
// is no low-pass filter before the rate is lowered. It relies on convertBuffer having checked both
// rates and the channel count, as it divides by the destination rate and by the number of
// channels.
std::vector<float> AudioConverter::averageAndInterpolate(const AudioPCMBuffer& buffer,
                                                         double destinationRate) const {
    if (!buffer.hasFloatData()) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    const int64_t channels = buffer.channelCount;
    const int64_t n = buffer.frameLength;
    std::vector<float> mono(static_cast<std::size_t>(n));
    const float scale = 1.0F / static_cast<float>(channels);
    for (int64_t i = 0; i < n; ++i) {
        float sum = 0.0F;
        for (int64_t c = 0; c < channels; ++c) sum += sampleAt(buffer, c, i);
        mono[static_cast<std::size_t>(i)] = scale * sum;
    }
    if (buffer.sampleRate == destinationRate) return mono;
    // Source frames per output frame: 2.75625 from 44100 to 16000 Hz, 0.5 when the rate doubles.
    const double ratio = buffer.sampleRate / destinationRate;
    const int64_t outputCount = outputLength(std::trunc(static_cast<double>(n) / ratio));
    std::vector<float> out(static_cast<std::size_t>(std::max<int64_t>(outputCount, 0)), 0.0F);
    for (int64_t i = 0; i < outputCount; ++i) {
        // Computed from i each time instead of adding up the ratio, so rounding errors do not
        // accumulate over a long signal.
        const double position = ratio * static_cast<double>(i);
        const auto k = static_cast<int64_t>(position);
        // Weight of the later neighbour. With ratio 2.75625, output 2 lies at 5.5125, so it is
        // 0.4875 x mono[5] + 0.5125 x mono[6].
        const auto fraction = static_cast<float>(position - static_cast<double>(k));
        // Interpolation needs a frame k + 1. When 4 frames are doubled to 8, output 7 lies at 3.5
        // and has no later neighbour, so the branch below repeats frame 3. A position beyond the
        // last frame would keep the zero from the initialization.
        if (k < n - 1) {
            out[static_cast<std::size_t>(i)] = (1.0F - fraction) * mono[static_cast<std::size_t>(k)] +
                                               mono[static_cast<std::size_t>(k + 1)] * fraction;
        } else if (k < n) {
            out[static_cast<std::size_t>(i)] = mono[static_cast<std::size_t>(k)];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " +
                      platform::system::swiftDescription(buffer.sampleRate) + "Hz → " +
                      platform::system::swiftDescription(destinationRate) + "Hz");
    }
    return out;
}

// Collects the blocks into one signal before resampling. Resampling block by block would treat
// each block as a separate signal and leave seams between them.
std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    std::vector<float> samples;
    double rate = 0.0;
    detail::readMonoBlocks(
        path, kFileBlockFrames,
        [&](double sampleRate, int64_t) {
            // Kept for the step after reading. An unusable rate is refused here by throwing out of
            // the reader.
            rate = sampleRate;
            if (!std::isfinite(rate) || rate <= 0)
                throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
        },
        [&](std::span<const float> block) { samples.insert(samples.end(), block.begin(), block.end()); });
    // A file without samples gives an empty result, before its rate matters.
    if (samples.empty()) return {};
    if (rate != targetFormat_.sampleRate) return resampleSamples(samples, rate, targetFormat_.sampleRate);
    return samples;
}

// Decodes a sample buffer into planar floats. The checks run from the format to the frame count to
// the data size, and the read loop depends on them: the format fixes the bytes per sample, and the
// size check keeps each read inside the block.
AudioPCMBuffer
AudioConverter::extractAVAudioPCMBuffer(const platform::audio::SampleBuffer& sampleBuffer) const {
    if (!sampleBuffer.formatDescription)
        throw AudioConverterError(AudioConverterError::Kind::sampleBufferFormatMissing);
    const AudioFormat& format = *sampleBuffer.formatDescription;
    const bool isFloat = (format.formatFlags & platform::audio::kAudioFormatFlagIsFloat) != 0;
    const bool isSigned = (format.formatFlags & platform::audio::kAudioFormatFlagIsSignedInteger) != 0;
    const bool bigEndian = (format.formatFlags & platform::audio::kAudioFormatFlagIsBigEndian) != 0;
    // Accepts 32-bit float and signed 16-bit or 32-bit integers, without the big-endian flag,
    // because the loop below copies the bytes into host values without swapping them.
    const bool known =
        !bigEndian && ((isFloat && format.bitsPerChannel == 32) ||
                       (isSigned && (format.bitsPerChannel == 16 || format.bitsPerChannel == 32)));
    if (!known || format.channelsPerFrame < 1 || !(std::isfinite(format.sampleRate) && format.sampleRate > 0))
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    const int64_t n = sampleBuffer.numSamples;
    if (n < 0 || n > int64_t{0xFFFFFFFF})
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);

    const auto channels = static_cast<int64_t>(format.channelsPerFrame);
    AudioPCMBuffer buffer{.sampleRate = format.sampleRate, .channelCount = channels, .frameLength = n};
    // Returns before the data block is required, so a buffer of zero frames may come without one.
    if (n == 0) return buffer;
    const int64_t bytesPerSample = format.bitsPerChannel / 8;
    // 100 stereo frames of 16-bit samples need 100 x 2 x 2 = 400 bytes. A larger block is accepted
    // and its tail ignored.
    if (!sampleBuffer.dataBuffer || std::ssize(*sampleBuffer.dataBuffer) < n * channels * bytesPerSample)
        throw AudioConverterError(AudioConverterError::Kind::sampleBufferCopyFailed, std::nullopt,
                                  kSampleBufferDataMissing);
    const bool planarSource = (format.formatFlags & platform::audio::kAudioFormatFlagIsNonInterleaved) != 0;
    const std::byte* bytes = sampleBuffer.dataBuffer->data();
    buffer.samples.resize(static_cast<std::size_t>(n * channels));
    for (int64_t c = 0; c < channels; ++c) {
        for (int64_t i = 0; i < n; ++i) {
            // The source may be planar or interleaved, but the result is written as planar, at c *
            // n + i. In interleaved stereo, channel 1 of frame 3 is read from index 7, which is
            // byte 14 for 16-bit samples.
            const int64_t index = planarSource ? c * n + i : i * channels + c;
            const std::byte* at = bytes + index * bytesPerSample;
            float value = 0.0F;
            if (isFloat) {
                // memcpy because the address in the byte block need not be aligned for the sample
                // type.
                std::memcpy(&value, at, sizeof value);
            } else if (format.bitsPerChannel == 16) {
                int16_t raw = 0;
                std::memcpy(&raw, at, sizeof raw);
                // Maps the 16-bit range to [-1, 1): -32768 becomes -1 and 16384 becomes 0.5.
                value = static_cast<float>(raw) / 32768.0F;
            } else {
                int32_t raw = 0;
                std::memcpy(&raw, at, sizeof raw);
                // A double holds all 32 bits, so rounding happens once, in the final cast to
                // float. The largest integers round up to exactly 1.
                value = static_cast<float>(static_cast<double>(raw) / 2147483648.0);
            }
            buffer.samples[static_cast<std::size_t>(c * n + i)] = value;
        }
    }
    return buffer;
}

std::vector<float>
AudioConverter::resampleSampleBuffer(const platform::audio::SampleBuffer& sampleBuffer) const {
    // Goes to convertBuffer without asking matchesTargetFormat, so stereo input is averaged here
    // even when it has the target's format.
    return convertBuffer(extractAVAudioPCMBuffer(sampleBuffer), targetFormat_.sampleRate);
}

} // namespace corvandeli
