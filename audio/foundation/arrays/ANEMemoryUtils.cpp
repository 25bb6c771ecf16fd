/*
 * Computes padded strides and uses them to allocate, view, copy and convert model arrays. The last
 * dimension is rounded up to a tile, so an array's storage can be larger than its element count.
 * Bulk operations therefore work either on the whole span, padding included, or on runs of logical
 * elements mapped to storage offsets. Invalid requests are reported as `ANEMemoryError`.
 */
#include "audio/foundation/arrays/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/ml/Float16.hpp"

namespace corvandeli {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

const char* kindText(ANEMemoryError::Kind kind) {
    switch (kind) {
    case ANEMemoryError::Kind::allocationFailed:
        return "allocationFailed";
    case ANEMemoryError::Kind::invalidShape:
        return "invalidShape";
    case ANEMemoryError::Kind::unsupportedDataType:
        return "unsupportedDataType";
    }
    return "";
}

// Byte pointers need element offsets multiplied by the element size first.
std::byte* bytesOf(const MLMultiArray& array) {
    return static_cast<std::byte*>(array.dataPointer());
}

} // namespace

ANEMemoryError::ANEMemoryError(Kind kind) : std::runtime_error(kindText(kind)), kind_(kind) {}

namespace ANEMemoryUtils {

// Works from the last dimension outwards, and only the innermost length is padded. With a tile of
// 16, shape {2, 3, 10} would give a row of 16 and strides {48, 16, 1}.
std::vector<int64_t> calculateOptimalStrides(std::span<const int64_t> shape) {
    std::vector<int64_t> strides(shape.size(), 1);
    if (shape.empty()) return strides;
    int64_t product = (shape.back() + aneTileSize - 1) / aneTileSize * aneTileSize;
    for (auto i = static_cast<int64_t>(shape.size()) - 2; i >= 0; --i) {
        strides[static_cast<std::size_t>(i)] = product;
        product *= shape[static_cast<std::size_t>(i)];
    }
    return strides;
}

int64_t getElementSize(MLMultiArrayDataType dataType) noexcept {
    switch (dataType) {
    case MLMultiArrayDataType::float16:
        return 2;
    case MLMultiArrayDataType::float64:
        return 8;
    default:
        return 4;
    }
}

// Counts storage elements, padding included, as outermost stride times outermost length. This
// relies on the first dimension having the largest stride.
int64_t spanElements(const MLMultiArray& array) noexcept {
    if (array.shape().empty()) return 1;
    return array.strides().front() * array.shape().front();
}

MLMultiArray createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                bool zeroClear) {
    if (std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; }))
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    auto strides = calculateOptimalStrides(shape);
    const int64_t elementSize = getElementSize(dataType);
    int64_t span = shape.empty() ? 0 : strides.front();
    if (!shape.empty()) {
        // Dividing the limit avoids overflowing in the test itself; a zero first dimension is
        // excluded because it would be a divisor.
        if (shape.front() != 0 && span > std::numeric_limits<int64_t>::max() / elementSize / shape.front())
            throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
        span *= shape.front();
    }
    // `aligned_alloc` expects a size that is a multiple of the alignment, so the byte count is
    // rounded up.
    int64_t bytes = (span * elementSize + aneAlignment - 1) / aneAlignment * aneAlignment;
    // A shape with a zero dimension still gets one alignment unit, so the allocation never asks
    // for 0 bytes.
    bytes = std::max(bytes, aneAlignment);
    void* memory =
        std::aligned_alloc(static_cast<std::size_t>(aneAlignment), static_cast<std::size_t>(bytes));
    if (memory == nullptr) throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    if (zeroClear) std::memset(memory, 0, static_cast<std::size_t>(bytes));
    try {
        // The array takes over the memory and releases it with `free`, the counterpart of
        // `aligned_alloc`.
        return MLMultiArray(memory, shape, dataType, std::move(strides), [](void* p) { std::free(p); });
    } catch (...) {
        // If building the array throws, nothing owns the block yet, so it is released here before
        // the exception goes on.
        std::free(memory);
        throw;
    }
}

MLMultiArray createZeroCopyView(const MLMultiArray& source, int64_t offset, const std::vector<int64_t>& shape,
                                std::optional<std::vector<int64_t>> strides) {
    auto viewStrides = strides ? std::move(*strides) : calculateOptimalStrides(shape);
    if (viewStrides.size() != shape.size() || offset < 0 ||
        std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; }))
        throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    const int64_t viewSpan = shape.empty() ? 1 : viewStrides.front() * shape.front();
    // Both sides count storage elements. With a tile of 16, a {4, 10} source spans 64, so a {2,
    // 10} view spanning 32 fits at offset 32 but not at 33.
    if (offset + viewSpan > spanElements(source)) throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
    // The empty deleter means the view does not own the memory, so the source has to outlive it.
    return MLMultiArray(bytesOf(source) + offset * getElementSize(source.dataType()), shape,
                        source.dataType(), std::move(viewStrides), {});
}

// Expects both arrays to have the same shape and element type, since the sizes are taken from the
// source alone.
void strideAwareCopy(const MLMultiArray& source, const MLMultiArray& destination) {
    const auto& shape = source.shape();
    if (shape.empty()) return;
    const int64_t elementSize = getElementSize(source.dataType());
    // Equal strides mean equal layouts, so one block copy does it, padding included.
    if (source.strides() == destination.strides()) {
        std::memcpy(destination.dataPointer(), source.dataPointer(),
                    static_cast<std::size_t>(spanElements(source) * elementSize));
        return;
    }
    // With different strides the same logical element lies at different offsets, so each run's
    // target is looked up from its logical index.
    forEachRowRun(source, 0, source.count(), [&](int64_t sourceOffset, int64_t logical, int64_t length) {
        std::memcpy(bytesOf(destination) + destination.storageOffsetOfLinear(logical) * elementSize,
                    bytesOf(source) + sourceOffset * elementSize,
                    static_cast<std::size_t>(length * elementSize));
    });
}

MLMultiArray convertToFloat16(const MLMultiArray& source) {
    if (source.dataType() != MLMultiArrayDataType::float32)
        throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
    // Clearing is skipped because the loop below writes each logical element; padding between rows
    // stays unset.
    auto result = createAlignedArray(source.shape(), MLMultiArrayDataType::float16, false);
    const float* from = source.data<float>();
    platform::ml::Float16* to = result.data<platform::ml::Float16>();
    forEachRowRun(source, 0, source.count(), [&](int64_t sourceOffset, int64_t logical, int64_t length) {
        platform::ml::Float16* row = to + result.storageOffsetOfLinear(logical);
        for (int64_t i = 0; i < length; ++i) row[i] = platform::ml::Float16(from[sourceOffset + i]);
    });
    return result;
}

} // namespace ANEMemoryUtils

void prefetchToNeuralEngine(const MLMultiArray& array) {
    // An empty array has no first element, and the last index would be -1.
    if (array.count() == 0) return;
    // Reading the first and last elements touches the memory at both ends; `volatile` keeps the
    // unused values from being optimised away.
    [[maybe_unused]] volatile double first = array.valueAt(0);
    [[maybe_unused]] volatile double last = array.valueAt(array.count() - 1);
}

} // namespace corvandeli
