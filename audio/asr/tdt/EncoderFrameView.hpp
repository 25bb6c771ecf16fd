#pragma once

// A checked, strided view over an encoder output ([1, hidden, frames] or [1, frames, hidden],
// Float32), from which one frame at a time is copied into the joint model's input. Nothing is
// copied until a frame is asked for.

#include <cstdint>

#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class EncoderFrameView {
public:
    // Throws ASRError (processingFailed) for a shape of another rank, a batch other than 1, no axis
    // of `hiddenSize`, no usable frame (`validLength` below 1) or an element type other than Float32.
    EncoderFrameView(platform::ml::MLMultiArray array, int64_t validLength, int64_t hiddenSize);

    [[nodiscard]] int64_t hiddenSize() const noexcept { return hiddenSize_; }
    // Usable frames: the smaller of the array's frame count and the valid length.
    [[nodiscard]] int64_t count() const noexcept { return count_; }
    [[nodiscard]] int64_t timeAxis() const noexcept { return timeAxis_; }
    [[nodiscard]] int64_t hiddenAxis() const noexcept { return hiddenAxis_; }
    [[nodiscard]] int64_t timeStride() const noexcept { return timeStride_; }
    [[nodiscard]] int64_t hiddenStride() const noexcept { return hiddenStride_; }
    [[nodiscard]] int64_t timeBaseOffset() const noexcept { return timeBaseOffset_; }

    // Copies frame `index` (hiddenSize values) to `destination`, whose values lie
    // `destinationStride` elements apart. Throws ASRError (processingFailed) for an index outside
    // 0 ..< count() and for strides out of the 32-bit range.
    void copyFrame(int64_t index, float* destination, int64_t destinationStride) const;

private:
    platform::ml::MLMultiArray array_;
    int64_t hiddenSize_;
    int64_t count_ = 0;
    int64_t timeAxis_ = 2;
    int64_t hiddenAxis_ = 1;
    int64_t timeStride_ = 0;
    int64_t hiddenStride_ = 0;
    int64_t timeBaseOffset_ = 0;
    const float* basePointer_ = nullptr;
};

} // namespace corvandeli
