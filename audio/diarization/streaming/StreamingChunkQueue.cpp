/*
 * Buffers streamed floats in one vector and cuts them into fixed-length chunks that carry context
 * on both sides. Appends go to the end, while pops copy from `head_` and then move it on by whole
 * chunks only, so the context stays unread for the next pop. Popped floats remain in the vector
 * until `makeRoom` erases them, which is why positions count from `head_`.
 */
#include "audio/diarization/streaming/StreamingChunkQueue.hpp"

#include <algorithm>

namespace corvandeli {

StreamingChunkQueue::StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength,
                                         int64_t rightContextLength, int64_t stride)
    : stride_(stride), contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride), paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(leftContextLength * stride) {
    // Room for two padded chunks lets early appends run without reallocating.
    buffer_.reserve(static_cast<size_t>(std::max<int64_t>(2 * paddedChunkFloats_, leftContextFloats_)));
    buffer_.assign(static_cast<size_t>(std::max<int64_t>(leftContextFloats_, 0)), 0.0f);
}

void StreamingChunkQueue::makeRoom(int64_t count) {
    // Consumed floats go only when the storage would otherwise grow: appends stay amortised
    // constant time without moving data for every chunk.
    if (std::ssize(buffer_) + count > static_cast<int64_t>(buffer_.capacity()) && head_ > 0) {
        // Erasing keeps the capacity; the insert that follows still reallocates if the unread
        // floats plus `count` exceed it.
        buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
        head_ = 0;
    }
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(std::ssize(values));
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::append(float value, int64_t count) {
    if (count <= 0) return;
    makeRoom(count);
    buffer_.insert(buffer_.end(), static_cast<size_t>(count), value);
}

std::optional<std::vector<float>> StreamingChunkQueue::popNextChunk() {
    // With a padded length of 0, `hasChunk` would be true even on an empty queue.
    if (!hasChunk() || paddedChunkFloats_ <= 0) return std::nullopt;
    std::vector<float> chunk(buffer_.begin() + head_, buffer_.begin() + head_ + paddedChunkFloats_);
    head_ += chunkFloats_;
    return chunk;
}

std::optional<std::vector<float>> StreamingChunkQueue::popAllChunks() {
    if (!hasChunk() || chunkFloats_ <= 0) return std::nullopt;
    // With 15 unread, context 3 and chunks of 4, this gives 3 chunks and a run of 15; 3 floats
    // stay unread.
    const int64_t chunks = (unreadFloats() - contextFloats_) / chunkFloats_;
    const int64_t length = chunks * chunkFloats_ + contextFloats_;
    std::vector<float> run(buffer_.begin() + head_, buffer_.begin() + head_ + length);
    head_ += chunks * chunkFloats_;
    return run;
}

void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.assign(static_cast<size_t>(std::max<int64_t>(leftContextFloats_, 0)), 0.0f);
}

int64_t StreamingChunkQueue::readyChunks() const noexcept {
    if (chunkFloats_ <= 0) return 0;
    // Fewer unread floats than the context would give a negative count.
    return std::max<int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

} // namespace corvandeli
