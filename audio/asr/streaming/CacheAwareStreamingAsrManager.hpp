#pragma once

// What the cache-aware engines (end-of-utterance and Nemotron) share around their models: the
// pending 16 kHz audio, the tokens of the stream so far and the vocabulary that spells them, the
// partial-transcript callback and the count of processed windows, all under one lock that the
// callback may re-enter. An engine adds its models and caches and decodes one window at a time.

#include "audio/asr/streaming/StreamingAsrManager.hpp"
#include "audio/asr/streaming/Tokenizer.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvandeli {

class CacheAwareStreamingAsrManager : public StreamingAsrManager {
public:
    void appendAudio(const platform::audio::AudioPCMBuffer& buffer) override;
    void setPartialTranscriptCallback(PartialCallback callback) override;
    void setPartialCallback(PartialCallback callback) { setPartialTranscriptCallback(std::move(callback)); }
    // "" without a vocabulary.
    [[nodiscard]] std::string getPartialTranscript() const override;
    [[nodiscard]] int64_t processedChunks() const;
    [[nodiscard]] int64_t pendingSamples() const;

protected:
    // Takes a window's tokens: the partial callback hears the transcript when they are some and
    // a vocabulary spells them.
    void acceptTokensLocked(const std::vector<int64_t>& tokenIds);
    // The transcript so far; needs the vocabulary.
    [[nodiscard]] std::string transcriptLocked() const;
    // The transcript so far, after which the stream holds no tokens; needs the vocabulary.
    [[nodiscard]] std::string takeTranscriptLocked();
    // No pending audio, no tokens, no processed windows.
    void resetStreamLocked() noexcept;

    mutable std::recursive_mutex mutex_; // guards everything below and the engines' own state
    AudioConverter audioConverter_;
    std::vector<float> audioBuffer_;
    std::vector<int64_t> accumulatedTokenIds_;
    std::optional<Tokenizer> tokenizer_;
    PartialCallback partialCallback_;
    int64_t processedChunks_ = 0;
};

} // namespace corvandeli
