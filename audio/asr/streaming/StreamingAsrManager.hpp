#pragma once

// The interface of the cache-aware streaming engines, so that a caller drives either engine the
// same way: load the models, append audio, process what is complete, receive the running
// transcript through a callback, finish, reset and clean up. Implementations serialise their
// operations: each may be called from any thread, and the callback runs on the processing
// caller's thread, before that call returns.

#include "platform/audio/AudioPCMBuffer.hpp"

#include <functional>
#include <string>

namespace corvandeli {

class StreamingAsrManager {
public:
    using PartialCallback = std::function<void(const std::string& transcript)>;

    virtual ~StreamingAsrManager() = default;

    // "Parakeet EOU 120M (160ms)", "Nemotron 0.6B (1120ms)".
    [[nodiscard]] virtual std::string displayName() const = 0;
    // Finds (downloading when missing) and loads the models and creates fresh streaming state.
    virtual void loadModels() = 0;
    // Converts the buffer to 16 kHz mono and appends it to the pending audio; runs no model. Audio
    // holding a NaN or infinite sample is refused with ASRError invalidAudioData and not appended.
    virtual void appendAudio(const platform::audio::AudioPCMBuffer& buffer) = 0;
    // Runs every complete window of pending audio, oldest first.
    virtual void processBufferedAudio() = 0;
    // Flushes what is pending and returns the transcript since the last reset or finish.
    virtual std::string finish() = 0;
    // A fresh stream: audio, tokens, counters, caches and decoder state; models stay. Never fails.
    virtual void reset() = 0;
    // reset(), then drops the models. Never fails.
    virtual void cleanup() = 0;
    // Receives the whole transcript so far after each window that added tokens.
    virtual void setPartialTranscriptCallback(PartialCallback callback) = 0;
    [[nodiscard]] virtual std::string getPartialTranscript() const = 0;
};

} // namespace corvandeli
