#pragma once

// Uncompressed audio files: float CAF for writing (the recording format), and any file that the
// uncompressed reader knows (CAF, WAV, AIFF, FLAC...) for reading, always as 32-bit float.
// Samples of several channels are interleaved in the spans.
//
//   auto file = AudioFile::createFloatCaf(dir / "mic.caf", floatAudioFormat(16'000, 1));
//   file.write(block);
//   file.close();

#include "platform/audio/AudioFileError.hpp"
#include "platform/audio/AudioFormat.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace platform::audio {

// 32-bit float samples, packed, interleaved: the form in which files are read and written.
[[nodiscard]] AudioFormat floatAudioFormat(double sampleRate, uint32_t channels);

// One open file, for reading or for writing. Not thread-safe: one thread at a time. The file is
// closed (and a written file's header completed) by close() or the destructor.
class AudioFile {
public:
    // Creates, or replaces, a CAF file of 32-bit float samples at the format's rate and channel
    // count (its other fields are not used). Throws AudioFileError (cannotCreate;
    // unsupportedFormat for a rate that is not a whole number of at least 1, or no channel).
    [[nodiscard]] static AudioFile createFloatCaf(const std::filesystem::path& path, AudioFormat format);
    // Opens a file for reading. Throws AudioFileError (cannotOpen for a missing or damaged file,
    // or one that does not state its length, which decodeAudioFile reads whole).
    [[nodiscard]] static AudioFile openForReading(const std::filesystem::path& path);

    // Makes a CAF file whose writer ended without closing it (a crash) readable: the data size
    // in its header is set to the whole frames present, and a partial last frame is cut off.
    // Returns the frames. Throws AudioFileError (cannotOpen for a file that is not CAF,
    // cannotWrite when the header cannot be updated).
    static int64_t repairFloatCafLength(const std::filesystem::path& path);

    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;
    ~AudioFile();

    [[nodiscard]] const std::filesystem::path& path() const noexcept;
    // Always floatAudioFormat(rate, channels) of the file.
    [[nodiscard]] AudioFormat processingFormat() const noexcept;
    // Frames in a file opened for reading; frames written so far in a file being written.
    [[nodiscard]] int64_t lengthFrames() const noexcept;

    // Appends whole frames (samples.size() must be a multiple of the channel count). Throws
    // AudioFileError (cannotWrite); a write that fails (a full disk) adds no frame, and later
    // writes follow the frames written before it.
    void write(std::span<const float> samples);
    // Reads up to into.size() / channelsPerFrame frames from the current position; returns the frames
    // read, 0 at the end. Throws AudioFileError (cannotRead).
    int64_t read(std::span<float> into);
    // Moves the read position. Throws AudioFileError (cannotRead).
    void seek(int64_t frame);
    // Completes and closes the file; later calls do nothing. Throws AudioFileError (cannotWrite)
    // when the header cannot be completed.
    void close();

private:
    struct Impl;
    explicit AudioFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::audio
