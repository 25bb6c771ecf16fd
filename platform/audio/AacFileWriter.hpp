#pragma once

// AAC in an MPEG-4 audio file (".m4a"), from float samples.
//
//   auto out = AacFileWriter::create(dir / "mic.m4a", floatAudioFormat(16'000, 1), 32'000);
//   out.write(block);      // interleaved float frames, any number per call
//   out.finish();          // flushes the encoder and completes the file

#include "platform/audio/AudioFile.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace platform::audio {

// Not thread-safe. A writer destroyed before finish() leaves an incomplete file behind (no
// index), which no reader accepts: callers remove it.
class AacFileWriter {
public:
    // Creates, or replaces, the file for float samples at the format's rate and channel count.
    // Throws AudioFileError (cannotCreate; unsupportedFormat when the encoder refuses the rate,
    // the channel count or the bit rate).
    [[nodiscard]] static AacFileWriter create(const std::filesystem::path& path, AudioFormat format,
                                              int64_t bitRate);

    AacFileWriter(AacFileWriter&&) noexcept;
    AacFileWriter& operator=(AacFileWriter&&) noexcept;
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;
    ~AacFileWriter();

    // Interleaved frames; size must be a multiple of the channel count. A NaN sample is encoded
    // as silence, and samples far beyond full scale (infinities included) as the largest value
    // kept. Throws AudioFileError (cannotWrite).
    void write(std::span<const float> samples);
    // Encodes what is buffered and writes the index. Throws AudioFileError (cannotWrite).
    // Later calls, and write() after it, are errors.
    void finish();

private:
    struct Impl;
    explicit AacFileWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::audio
