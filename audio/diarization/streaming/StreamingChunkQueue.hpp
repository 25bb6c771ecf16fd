#pragma once

// An append-only float buffer with a read position that hands out chunks of a fixed length plus
// context on both sides and advances by the chunk length, so that consecutive chunks overlap by
// the context. It starts with the left context as zeros. `stride` floats make one frame.
//
//   StreamingChunkQueue samples(1600, 256, 96, 1);
//   samples.append(block);
//   while (auto chunk = samples.popNextChunk()) use(*chunk);   // 1952 floats each
//
// A value: copies are independent. Not synchronised.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvandeli {

class StreamingChunkQueue {
public:
    StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength,
                        int64_t stride);

    void append(std::span<const float> values);
    void append(float value, int64_t count);

    // The next chunk with its context, or nothing when fewer floats are unread.
    [[nodiscard]] std::optional<std::vector<float>> popNextChunk();
    // Every whole chunk at once, with one context around the run.
    [[nodiscard]] std::optional<std::vector<float>> popAllChunks();
    // Back to the left-context zeros; the storage is kept.
    void reset();

    [[nodiscard]] int64_t readyChunks() const noexcept;
    [[nodiscard]] int64_t unreadFloats() const noexcept { return std::ssize(buffer_) - head_; }
    [[nodiscard]] bool hasChunk() const noexcept { return unreadFloats() >= paddedChunkFloats_; }
    // No float at all, consumed ones included.
    [[nodiscard]] bool isEmpty() const noexcept { return buffer_.empty(); }

    [[nodiscard]] int64_t stride() const noexcept { return stride_; }
    [[nodiscard]] int64_t contextFloats() const noexcept { return contextFloats_; }
    [[nodiscard]] int64_t chunkFloats() const noexcept { return chunkFloats_; }
    [[nodiscard]] int64_t paddedChunkFloats() const noexcept { return paddedChunkFloats_; }
    [[nodiscard]] int64_t leftContextFloats() const noexcept { return leftContextFloats_; }

private:
    void makeRoom(int64_t count);

    int64_t stride_;
    int64_t contextFloats_;
    int64_t chunkFloats_;
    int64_t paddedChunkFloats_;
    int64_t leftContextFloats_;
    int64_t head_ = 0; // first unread float
    std::vector<float> buffer_;
};

} // namespace corvandeli
