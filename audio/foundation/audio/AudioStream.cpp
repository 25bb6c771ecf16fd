/*
 * Keeps the newest samples in a linear buffer whose front has a known stream time, and cuts chunks
 * from it. A write turns the block's end time into a gap in samples, pads with zeros or rewinds
 * writeIndex_, lets fit make room, copies the block in, then hands out chunks while a callback is
 * bound and one is ready. When samples leave the front, dropFront moves writeIndex_ and
 * bufferStartTime_ together, so a buffer position still translates to a time.
 */
#include "audio/foundation/audio/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace corvandeli {

namespace {

// Beyond this many samples (centuries of audio) a gap only empties the buffer, however far it is.
constexpr double kFarAway = 9007199254740992.0; // 2^53

// Rounding to nearest keeps a product just under a whole number from losing a sample: 0.29 * 100
// comes out slightly below 29 in floating point and still gives 29.
int64_t roundToSamples(double value) {
    return static_cast<int64_t>(std::llround(value));
}

const char* kindText(AudioStreamError::Kind kind) {
    switch (kind) {
    case AudioStreamError::Kind::bufferTooSmall:
        return "bufferTooSmall";
    case AudioStreamError::Kind::invalidChunkSkip:
        return "invalidChunkSkip";
    case AudioStreamError::Kind::invalidChunkDuration:
        return "invalidChunkDuration";
    }
    return "";
}

} // namespace

AudioStreamError::AudioStreamError(Kind kind) : std::runtime_error(kindText(kind)), kind_(kind) {}

// skipSize_ is computed from the member chunkSkip_, which must stay declared before it. At 10
// samples per second, a 1 s chunk with a 0.5 s skip gives sizes 10 and 5 and a default capacity of
// 15.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy,
                         AudioStreamStartupStrategy startupStrategy, double sampleRate,
                         std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate), chunkDuration_(chunkDuration), chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(roundToSamples(chunkDuration * sampleRate)),
      skipSize_(roundToSamples(chunkSkip_ * sampleRate)), chunkingStrategy_(chunkingStrategy),
      converter_(sampleRate) {
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    // A skip of 0 samples would hand out the same chunk forever; one longer than the chunk would
    // make the overlap chunkSize_ - skipSize_ negative.
    if (skipSize_ < 1 || chunkSize_ < skipSize_)
        throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    const int64_t capacity =
        roundToSamples(bufferCapacitySeconds.value_or(chunkSkip_ + chunkDuration) * sampleRate);
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0F);
    switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
        // Zeros already in the buffer stand in for the overlap with an earlier chunk, so skipSize_
        // real samples complete the first one; the start time moves back by the same overlap.
        writeIndex_ = chunkSize_ - skipSize_;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
        break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
        temporaryChunkSize_ = skipSize_;
        bufferStartTime_ = streamStartTime;
        break;
    case AudioStreamStartupStrategy::waitForFullChunk:
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime;
        break;
    }
}

void AudioStream::bind(Callback callback) {
    std::unique_lock lock(mutex_);
    callback_ = std::move(callback);
}

void AudioStream::bindAsync(platform::system::ThreadPool& pool,
                            std::function<void(std::vector<float>, double)> callback) {
    bind([&pool, callback = std::move(callback)](std::vector<float> chunk, double start) {
        // Nothing reports back to the stream: the job's outcome is the callback's own business.
        (void)pool.submit(
            [callback, chunk = std::move(chunk), start]() mutable { callback(std::move(chunk), start); });
    });
}

// A write that has already copied the callback still makes that one call after this returns.
void AudioStream::unbind() {
    std::unique_lock lock(mutex_);
    callback_ = nullptr;
}

bool AudioStream::isChunkReady() const {
    std::shared_lock lock(mutex_);
    return writeIndex_ >= temporaryChunkSize_;
}

// Callers pass a count of at least 1. When it exceeds writeIndex_, nothing is copied and
// writeIndex_ goes negative, which fit reads as the number of incoming values to leave out.
void AudioStream::dropFront(int64_t count) {
    if (count < writeIndex_) {
        std::copy(buffer_.begin() + count, buffer_.begin() + writeIndex_, buffer_.begin());
    }
    writeIndex_ -= count;
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

// Overflow past length cuts the content to its last limit values, oldest first. The result is how
// many of the final incoming values belong at writeIndex_. With nothing stored, length 15 and
// limit 10, a count of 30 drops 20, takes writeIndex_ to -20, then returns 10 with writeIndex_ at
// 0.
int64_t AudioStream::fit(int64_t count, int64_t length, int64_t limit) {
    int64_t end = writeIndex_ + count;
    if (end > length) {
        dropFront(end - limit);
        end = limit;
    }
    if (end <= 0) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    const int64_t placed = count + writeIndex_;
    writeIndex_ = 0;
    return placed;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    const auto n = std::ssize(samples);
    if (n == 0) return;
    {
        std::unique_lock lock(mutex_);
        const auto length = std::ssize(buffer_);
        // On overflow useMostRecent keeps one chunk's worth, useFixedSkip a full buffer.
        const int64_t limit =
            chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : length;
        if (atTime && std::isfinite(*atTime)) {
            // In floating point, where a time or start far outside the range of samples cannot
            // overflow; exact for every distance a buffer could hold.
            const double expectedEnd = std::round(bufferStartTime_ * sampleRate_) +
                                       static_cast<double>(writeIndex_) + static_cast<double>(n);
            const double distance = std::round(sampleRate_ * *atTime) - expectedEnd;
            const int64_t gap =
                std::isnan(distance) ? 0 : static_cast<int64_t>(std::clamp(distance, -kFarAway, kFarAway));
            if (gap > 0) {
                // Silence for the missing audio, never taking the room the new samples need.
                const int64_t zeros = fit(gap, length - n, limit - n);
                std::fill_n(buffer_.begin() + writeIndex_, zeros, 0.0F);
                writeIndex_ += zeros;
            } else if (gap < 0) {
                // Rewinding discards everything stored from that point on, even what lies past the
                // end of a shorter new block.
                writeIndex_ += gap;
                if (writeIndex_ < 0) {
                    // The block begins before buffer_[0], so the front takes over the block's own
                    // start time.
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        const int64_t placed = fit(n, length, limit);
        // If fit left no room for the whole block, its newest samples are the ones copied.
        std::copy(samples.end() - placed, samples.end(), buffer_.begin() + writeIndex_);
        writeIndex_ += placed;
    }
    while (true) {
        Callback callback;
        std::optional<Chunk> chunk;
        {
            std::unique_lock lock(mutex_);
            if (!callback_) return;
            // Copied afresh for each chunk, so a bind or unbind made meanwhile, even by the
            // callback itself, applies from the next one.
            callback = callback_;
            chunk = takeChunkLocked();
        }
        if (!chunk) return;
        callback(std::move(chunk->chunk), chunk->chunkStartTime);
    }
}

// The time passes through unchanged: it marks when the block ends, which does not depend on its
// sample count.
void AudioStream::write(const platform::audio::AudioPCMBuffer& buffer, std::optional<double> atTime) {
    write(converter_.resampleBuffer(buffer), atTime);
}

void AudioStream::write(const platform::audio::SampleBuffer& buffer, std::optional<double> atTime) {
    write(converter_.resampleSampleBuffer(buffer), atTime);
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    std::unique_lock lock(mutex_);
    return takeChunkLocked();
}

std::optional<AudioStream::Chunk> AudioStream::takeChunkLocked() {
    const int64_t size = temporaryChunkSize_;
    if (writeIndex_ < size) return std::nullopt;
    const int64_t first =
        chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? writeIndex_ - size : 0;
    Chunk chunk{.chunk = std::vector<float>(buffer_.begin() + first, buffer_.begin() + first + size),
                .chunkStartTime = bufferStartTime_ + static_cast<double>(first) / sampleRate_};
    // Only a full-size chunk removes samples. Ramp-up chunks leave the buffer alone and raise the
    // next size by one skip: with skip 5 and chunk 10 the sizes run 5, 10, 10.
    if (size == chunkSize_) {
        dropFront(chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent
                      ? writeIndex_ - (chunkSize_ - skipSize_)
                      : skipSize_);
    } else {
        temporaryChunkSize_ = std::min(chunkSize_, size + skipSize_);
    }
    return chunk;
}

} // namespace corvandeli
