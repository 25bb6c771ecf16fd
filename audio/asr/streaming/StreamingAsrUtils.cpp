/*
 * Moves converted samples into a caller's pending buffer and flushes the rest of it at the end of
 * a stream. The functions hold no state: buffer, tokens and counter belong to the caller and come
 * in by reference, so the caller also has to do the locking.
 */
#include "audio/asr/streaming/StreamingAsrUtils.hpp"

#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"

namespace corvandeli {

void StreamingAsrUtils::appendAudio(const platform::audio::AudioPCMBuffer& buffer,
                                    const AudioConverter& converter, std::vector<float>& audioBuffer) {
    const auto samples = converter.resampleBuffer(buffer);
    // Refused before it joins the pending audio: the encoder's caches would carry NaN into every
    // later chunk.
    if (const auto bad = findNonFinite(samples)) throw ASRError(ASRError::Kind::invalidAudioData, *bad);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer,
                                         std::vector<int64_t>& accumulatedTokenIds,
                                         int64_t& processedChunks) noexcept {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(
    std::vector<float>& audioBuffer, int64_t chunkSamples,
    const std::function<void(std::span<const float>)>& processChunk) {
    if (audioBuffer.empty()) return false;
    // Tested after the empty check, so a bad size with nothing pending returns false instead of
    // throwing.
    if (chunkSamples <= 0)
        throw ASRError(ASRError::Kind::processingFailed,
                       "Invalid chunk size: " + std::to_string(chunkSamples));
    if (std::ssize(audioBuffer) < chunkSamples)
        audioBuffer.resize(static_cast<std::size_t>(chunkSamples), 0.0F);
    // first() needs chunkSamples elements, which the padding guarantees. With a window of 2,560,
    // 100 pending samples grow to 2,560; of 3,000, the last 440 go unprocessed.
    processChunk(std::span<const float>(audioBuffer).first(static_cast<std::size_t>(chunkSamples)));
    audioBuffer.clear();
    return true;
}

} // namespace corvandeli
