#pragma once

// Reads an audio file (any format the platform decodes) as blocks of one channel of 32-bit float
// samples at the file's own rate, never holding the whole file. Several channels of uncompressed
// files are averaged; compressed ones are mixed down by the decoder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace corvandeli::detail {

// Calls start(rate, channels) once, then consume(block) for every block of at most `blockFrames`
// mono samples, in order. Throws platform::audio::AudioFileError.
void readMonoBlocks(const std::filesystem::path& path, int64_t blockFrames,
                    const std::function<void(double sampleRate, int64_t channels)>& start,
                    const std::function<void(std::span<const float> block)>& consume);

} // namespace corvandeli::detail
