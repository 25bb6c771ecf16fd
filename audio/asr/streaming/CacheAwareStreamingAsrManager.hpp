#pragma once

// What the cache-aware engines (end-of-utterance and Nemotron) share around their models: the
// pending 16 kHz audio, the tokens of the stream so far and the vocabulary that spells them, the
// partial-transcript callback and the count of processed windows, all under one lock that the
// callback may re-enter; and the finish, which flushes the pending audio the same way for both.
// An engine adds its models and caches and decodes one window at a time.

#include "audio/asr/streaming/StreamingAsrManager.hpp"
#include "audio/asr/streaming/Tokenizer.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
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
    // Runs every complete window, then the rest zero-padded to one window (no sample is dropped),
    // and returns and clears the transcript ("" without a vocabulary, the token ids kept).
    std::string finish() final;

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

    // What an engine needs before it finishes; nothing unless the engine says otherwise.
    virtual void requireFinishableLocked() const {}
    // Runs every complete window of the pending audio, oldest first, and drops what it used.
    virtual void runCompleteWindowsLocked() = 0;
    // Decodes one window of exactly windowSamplesLocked() samples.
    virtual void processWindowLocked(std::span<const float> window) = 0;
    [[nodiscard]] virtual int64_t windowSamplesLocked() const = 0;

    mutable std::recursive_mutex mutex_; // guards everything below and the engines' own state
    AudioConverter audioConverter_;
    std::vector<float> audioBuffer_;
    std::vector<int64_t> accumulatedTokenIds_;
    std::optional<Tokenizer> tokenizer_;
    PartialCallback partialCallback_;
    int64_t processedChunks_ = 0;
};

} // namespace corvandeli
