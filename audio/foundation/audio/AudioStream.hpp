#pragma once

// Cuts audio that arrives in blocks of any size, at irregular times and possibly with gaps, into
// fixed-length chunks (chunkDuration long, starting chunkSkip apart, so they overlap when the skip
// is shorter). Each block is placed by the stream time at which it ends: gaps become silence,
// overlaps overwrite. Complete chunks go to the bound callback, or wait for readChunkIfAvailable.
//
//   AudioStream stream(1.0, 0.5, 0.0, AudioStreamChunkingStrategy::useFixedSkip,
//                      AudioStreamStartupStrategy::waitForFullChunk, 16'000);
//   stream.bind([](std::vector<float> chunk, double start) { ... });
//   stream.write(samples, arrivalTime);
//
// Readers may run in parallel; one writer at a time is the caller's duty. The callback runs on the
// writer's thread with no lock held.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "audio/foundation/audio/AudioConverter.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/audio/SampleBuffer.hpp"
#include "platform/system/ThreadPool.hpp"

namespace corvandeli {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public std::runtime_error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Kind kind);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

class AudioStream {
public:
    // May throw; the error ends the write that called it (the chunk it was given is consumed).
    using Callback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0.0;
    };

    // chunkSkip absent: equal to chunkDuration; bufferCapacitySeconds absent: skip + duration.
    // Throws AudioStreamError.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                double sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);

    void bind(Callback callback);
    // The same, with each chunk turned into the collection the callback takes (a deque, a list...).
    template <class Collection>
    void bind(std::function<void(Collection chunk, double chunkStartTime)> callback) {
        bind([callback = std::move(callback)](std::vector<float> chunk, double start) {
            callback(Collection(chunk.begin(), chunk.end()), start);
        });
    }
    // Each chunk starts a job on `pool` that calls `callback`; the stream does not wait for it, and
    // jobs may run concurrently and in any order. The pool must outlive the binding.
    void bindAsync(platform::system::ThreadPool& pool,
                   std::function<void(std::vector<float>, double)> callback);
    void unbind();

    // `atTime`: the stream time at which the samples end; one that is not a finite number places
    // nothing (the samples continue the stream). Throws the callback's error.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    // Converted to mono at the stream's rate first (AudioConverterError).
    void write(const platform::audio::AudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const platform::audio::SampleBuffer& buffer, std::optional<double> atTime = std::nullopt);

    [[nodiscard]] std::optional<Chunk> readChunkIfAvailable();
    template <class Function>
    auto withChunkIfAvailable(Function&& function)
        -> std::optional<decltype(function(std::vector<float>{}, 0.0))> {
        auto chunk = readChunkIfAvailable();
        if (!chunk) return std::nullopt;
        return function(std::move(chunk->chunk), chunk->chunkStartTime);
    }

    [[nodiscard]] bool isChunkReady() const;
    [[nodiscard]] int64_t chunkSize() const noexcept { return chunkSize_; }
    [[nodiscard]] int64_t skipSize() const noexcept { return skipSize_; }
    [[nodiscard]] double overlapSeconds() const noexcept { return chunkDuration_ - chunkSkip_; }
    [[nodiscard]] int64_t overlapSamples() const noexcept { return chunkSize_ - skipSize_; }
    [[nodiscard]] int64_t capacity() const noexcept { return std::ssize(buffer_); }

private:
    // Under the writer lock: how many of n' new values to place, moving writeIndex_ as needed.
    int64_t fit(int64_t count, int64_t length, int64_t limit);
    void dropFront(int64_t count);
    std::optional<Chunk> takeChunkLocked();

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const int64_t chunkSize_;
    const int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;
    const AudioConverter converter_;
    mutable std::shared_mutex
        mutex_; // guards writeIndex_, callback_, temporaryChunkSize_, bufferStartTime_, buffer_
    int64_t writeIndex_ = 0;
    Callback callback_;
    int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0.0;
    std::vector<float> buffer_;
};

} // namespace corvandeli
