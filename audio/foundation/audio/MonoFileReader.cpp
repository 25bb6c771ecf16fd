/*
 * Tries to open the file as uncompressed audio first and falls back to the decoder when that fails
 * with cannotOpen. Both paths announce the format through start before handing mono blocks to
 * consume.
 */
#include "audio/foundation/audio/MonoFileReader.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/AudioFile.hpp"

namespace corvandeli::detail {

void readMonoBlocks(const std::filesystem::path& path, int64_t blockFrames,
                    const std::function<void(double sampleRate, int64_t channels)>& start,
                    const std::function<void(std::span<const float> block)>& consume) {
    std::optional<platform::audio::AudioFile> file;
    try {
        file.emplace(platform::audio::AudioFile::openForReading(path));
    } catch (const platform::audio::AudioFileError& error) {
        // Other kinds of error go to the caller instead of starting a decode.
        if (error.kind() != platform::audio::AudioFileError::Kind::cannotOpen) throw;
    }
    if (!file) {
        // Compressed files: decoded (and mixed down) block by block as well.
        bool started = false;
        const auto rate = platform::audio::decodeAudioFile(
            path, 0, [&](std::span<const float> samples, int64_t sampleRate) {
                if (!started) start(static_cast<double>(sampleRate), 1);
                started = true;
                // Decoded pieces may exceed blockFrames: 10000 samples with blocks of 4096 give
                // 4096, 4096 and 1808. blockFrames must be positive, or the loop would not
                // advance.
                for (int64_t at = 0; at < std::ssize(samples); at += blockFrames) {
                    consume(samples.subspan(
                        static_cast<std::size_t>(at),
                        static_cast<std::size_t>(std::min(blockFrames, std::ssize(samples) - at))));
                }
            });
        // Nothing was decoded, so start is still owed its one call.
        if (!started) start(static_cast<double>(rate), 1);
        return;
    }
    const auto format = file->processingFormat();
    const auto channels = static_cast<int64_t>(format.channelsPerFrame);
    start(format.sampleRate, channels);
    std::vector<float> block(static_cast<std::size_t>(blockFrames * channels));
    std::vector<float> mono(static_cast<std::size_t>(blockFrames));
    const float scale = 1.0F / static_cast<float>(channels);
    while (true) {
        const int64_t frames = file->read(block);
        if (frames <= 0) break;
        for (int64_t i = 0; i < frames; ++i) {
            float sum = 0.0F;
            // Samples are interleaved: channel c of frame i sits at i * channels + c.
            for (int64_t c = 0; c < channels; ++c) sum += block[static_cast<std::size_t>(i * channels + c)];
            mono[static_cast<std::size_t>(i)] = scale * sum;
        }
        // `mono` is reused for the next block, so a consumer that keeps samples must copy them.
        consume(std::span<const float>(mono).first(static_cast<std::size_t>(frames)));
    }
}

} // namespace corvandeli::detail
