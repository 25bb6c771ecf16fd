#pragma once

// Stateless helpers of the cache-aware streaming engines around their pending-audio buffers.

#include "audio/asr/streaming/Tokenizer.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace platform::audio {
struct AudioPCMBuffer;
}

namespace corvandeli {

class AudioConverter;

struct StreamingAsrUtils {
    // Converts the buffer to 16 kHz mono samples and appends them; a conversion error, or ASRError
    // invalidAudioData for a sample that is not finite, is passed on and nothing is appended.
    static void appendAudio(const platform::audio::AudioPCMBuffer& buffer, const AudioConverter& converter,
                            std::vector<float>& audioBuffer);

    static void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                                 int64_t& processedChunks) noexcept;

    // Flushes pending audio as one window of `chunkSamples` (zero-padded when shorter): false,
    // without a call, when nothing is pending. When `processChunk` throws, the error is passed on
    // and the (padded) audio stays; a window of no samples throws ASRError processingFailed; otherwise the
    // whole buffer is emptied, samples beyond the window included.
    static bool processRemainingAudio(std::vector<float>& audioBuffer, int64_t chunkSamples,
                                      const std::function<void(std::span<const float>)>& processChunk);

    [[nodiscard]] static std::string decodeTokens(std::span<const int64_t> ids, const Tokenizer& tokenizer) {
        return tokenizer.decode(ids);
    }
};

} // namespace corvandeli
