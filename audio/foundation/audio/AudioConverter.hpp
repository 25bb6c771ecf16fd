#pragma once

// Turns the audio the package receives (platform buffers, captured sample buffers, audio files,
// sample arrays at some rate) into its sample form: 32-bit float, one channel, at the target rate
// (16 kHz unless the owner chose another). Every call returns the whole input, converted and
// flushed to its last frame; nothing stays in the converter between calls, so one converter may
// serve several threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/audio/SampleBuffer.hpp"

namespace corvandeli {

class AudioConverterError : public std::runtime_error {
public:
    enum class Kind {
        conversionFailed,       // the underlying error's description, or none
        sampleBufferCopyFailed, // status
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };
    explicit AudioConverterError(Kind kind, std::optional<std::string> underlying = std::nullopt,
                                 int32_t status = 0);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] int32_t status() const noexcept { return status_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    int32_t status_;
};

class AudioConverter {
public:
    // Float 32, the format's rate and channel count; 16 kHz mono, not interleaved, when absent.
    explicit AudioConverter(std::optional<platform::audio::AudioFormat> targetFormat = std::nullopt,
                            bool debug = false);
    // Float 32 at `sampleRate` (above 0), mono, not interleaved.
    explicit AudioConverter(double sampleRate, bool debug = false);

    [[nodiscard]] const platform::audio::AudioFormat& targetFormat() const noexcept { return targetFormat_; }

    // The buffer's first channel when it already has the target format, else converted.
    [[nodiscard]] std::vector<float> resampleBuffer(const platform::audio::AudioPCMBuffer& buffer) const;
    // Mono samples at rate `from` to the target rate; at the target rate they come back unchanged.
    [[nodiscard]] std::vector<float> resample(std::span<const float> samples, double from) const;
    // All of a file's audio (any format the platform decodes). File errors are
    // platform::audio::AudioFileError, passed on unchanged.
    [[nodiscard]] std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // A captured sample buffer, always through the converter.
    [[nodiscard]] std::vector<float>
    resampleSampleBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;
    // The sample buffer's frames as a planar float buffer (16- and 32-bit integers scaled to -1...1).
    [[nodiscard]] platform::audio::AudioPCMBuffer
    extractAVAudioPCMBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;

private:
    [[nodiscard]] bool matchesTargetFormat(const platform::audio::AudioPCMBuffer& buffer) const noexcept;
    [[nodiscard]] std::vector<float> convertBuffer(const platform::audio::AudioPCMBuffer& buffer,
                                                   double destinationRate) const;
    [[nodiscard]] std::vector<float> averageAndInterpolate(const platform::audio::AudioPCMBuffer& buffer,
                                                           double destinationRate) const;
    [[nodiscard]] std::vector<float> resampleSamples(std::span<const float> samples, double from,
                                                     double to) const;

    AppLogger logger_;
    platform::audio::AudioFormat targetFormat_;
    bool debug_;
};

} // namespace corvandeli
