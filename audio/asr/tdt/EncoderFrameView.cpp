/*
 * Finds out how an encoder output is laid out and copies single frames out of it by pointer
 * arithmetic. The constructor does the checks on shape, layout and element type once and keeps the
 * axes, strides and base pointer; copyFrame then relies on them and checks only the index and the
 * strides. Frames beyond the valid length count as absent even where the array holds them.
 */
#include "audio/asr/tdt/EncoderFrameView.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "audio/asr/tdt/TdtJointStep.hpp"
#include "audio/foundation/common/ASRTypes.hpp"

namespace corvandeli {

namespace {

bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

} // namespace

EncoderFrameView::EncoderFrameView(platform::ml::MLMultiArray array, int64_t validLength, int64_t hiddenSize)
    : array_(std::move(array)), hiddenSize_(hiddenSize) {
    // Refers to the member, because the parameter has been moved from. The rank is checked first,
    // since the lines below index three dimensions.
    const auto& shape = array_.shape();
    if (shape.size() != 3)
        throw TdtJoint::failure("Invalid encoder output shape: " + TdtJoint::shapeText(shape));
    if (shape[0] != 1) throw TdtJoint::failure("Unsupported batch dimension: " + std::to_string(shape[0]));
    // Where both axes have the hidden size, as in [1, 512, 512], this branch wins and axis 1 is
    // taken as hidden.
    if (shape[1] == hiddenSize) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (shape[2] == hiddenSize) {
        hiddenAxis_ = 2;
        timeAxis_ = 1;
    } else {
        throw TdtJoint::failure("Encoder hidden size mismatch: " + TdtJoint::shapeText(shape) +
                                ", expected " + std::to_string(hiddenSize));
    }
    const auto& strides = array_.strides();
    timeStride_ = strides[static_cast<std::size_t>(timeAxis_)];
    hiddenStride_ = strides[static_cast<std::size_t>(hiddenAxis_)];
    const int64_t frames = shape[static_cast<std::size_t>(timeAxis_)];
    // An array of 200 frames with a valid length of 188 gives 188, which keeps the padding out of
    // reach.
    count_ = std::min(frames, validLength);
    if (count_ < 1) throw TdtJoint::failure("Encoder output has no frames");
    // Must precede the cast below, which reads the storage as 32-bit floats.
    if (array_.dataType() != platform::ml::MLMultiArrayDataType::float32)
        throw TdtJoint::failure("Unsupported encoder output type: " +
                                std::string(platform::ml::toString(array_.dataType())));
    basePointer_ = static_cast<const float*>(array_.dataPointer());
    timeBaseOffset_ = timeStride_ < 0 ? (frames - 1) * timeStride_ : 0;
}

void EncoderFrameView::copyFrame(int64_t index, float* destination, int64_t destinationStride) const {
    if (index < 0 || index >= count_)
        throw TdtJoint::failure("Encoder frame index out of range: " + std::to_string(index));
    // In a packed [1, 1024, 200] array frame 5 starts at element 5 and its values lie 200 apart;
    // in [1, 200, 1024] it starts at 5,120 and is contiguous.
    const float* source = basePointer_ + index * timeStride_ + timeBaseOffset_;
    // A zero stride would repeat one value for the whole frame. These checks come before both copy
    // paths, so the same strides are refused on either.
    if (hiddenStride_ == 0) throw TdtJoint::failure("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize_)) throw TdtJoint::failure("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_)) throw TdtJoint::failure("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw TdtJoint::failure("Destination stride exceeds supported range");
    // With both sides contiguous the frame moves as one block; memmove also allows the two ranges
    // to overlap.
    if (hiddenStride_ == 1 && destinationStride == 1) {
        if (source != destination)
            std::memmove(destination, source, static_cast<std::size_t>(hiddenSize_) * sizeof(float));
        return;
    }
    // A negative stride walks from the far end, as the vector copy routine does.
    const int64_t firstSource = hiddenStride_ < 0 ? -(hiddenSize_ - 1) * hiddenStride_ : 0;
    // For 4 values at stride -2 the first lands at element 6, then 4, 2 and 0, so `destination` is
    // the lowest address written.
    const int64_t firstDestination = destinationStride < 0 ? -(hiddenSize_ - 1) * destinationStride : 0;
    for (int64_t i = 0; i < hiddenSize_; ++i)
        destination[firstDestination + i * destinationStride] = source[firstSource + i * hiddenStride_];
}

} // namespace corvandeli
