/*
 * Queues incoming audio, collects decoded token ids and turns them into partial and final text,
 * with one lock around all of it. appendAudio only adds samples; decoding happens when an engine
 * takes windows off audioBuffer_ and passes their tokens to acceptTokensLocked. Methods ending in
 * Locked take no lock themselves, so their caller must already hold mutex_.
 */
#include "audio/asr/streaming/CacheAwareStreamingAsrManager.hpp"

#include "audio/asr/streaming/StreamingAsrUtils.hpp"

namespace corvandeli {

void CacheAwareStreamingAsrManager::appendAudio(const platform::audio::AudioPCMBuffer& buffer) {
    std::scoped_lock lock(mutex_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

void CacheAwareStreamingAsrManager::setPartialTranscriptCallback(PartialCallback callback) {
    std::scoped_lock lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string CacheAwareStreamingAsrManager::getPartialTranscript() const {
    std::scoped_lock lock(mutex_);
    return tokenizer_ ? transcriptLocked() : std::string();
}

int64_t CacheAwareStreamingAsrManager::processedChunks() const {
    std::scoped_lock lock(mutex_);
    return processedChunks_;
}

int64_t CacheAwareStreamingAsrManager::pendingSamples() const {
    std::scoped_lock lock(mutex_);
    return std::ssize(audioBuffer_);
}

std::string CacheAwareStreamingAsrManager::finish() {
    std::scoped_lock lock(mutex_);
    // Asked before any audio is consumed, so an engine that refuses by throwing leaves the pending
    // samples and tokens as they were.
    requireFinishableLocked();
    runCompleteWindowsLocked();
    // What is left is less than one window (an engine whose windows overlap may leave a whole
    // shift): one padded window takes all of it.
    (void)StreamingAsrUtils::processRemainingAudio(
        audioBuffer_, windowSamplesLocked(),
        [this](std::span<const float> window) { processWindowLocked(window); });
    return tokenizer_ ? takeTranscriptLocked() : std::string();
}

void CacheAwareStreamingAsrManager::acceptTokensLocked(const std::vector<int64_t>& tokenIds) {
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), tokenIds.begin(), tokenIds.end());
    // Runs with mutex_ held, on the thread that processes the window: the callback may call back
    // into the engine, but other threads wait until it returns. It receives the whole transcript,
    // not just the new words.
    if (!tokenIds.empty() && partialCallback_ && tokenizer_) partialCallback_(transcriptLocked());
}

std::string CacheAwareStreamingAsrManager::transcriptLocked() const {
    // Dereferences tokenizer_ unchecked, so every caller tests it first.
    return StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_);
}

std::string CacheAwareStreamingAsrManager::takeTranscriptLocked() {
    // The text must be built before the ids it comes from are cleared.
    auto text = transcriptLocked();
    accumulatedTokenIds_.clear();
    return text;
}

void CacheAwareStreamingAsrManager::resetStreamLocked() noexcept {
    // The vocabulary, the callback and the converter are not passed here, so they carry over into
    // the next stream.
    StreamingAsrUtils::resetSharedState(audioBuffer_, accumulatedTokenIds_, processedChunks_);
}

} // namespace corvandeli
