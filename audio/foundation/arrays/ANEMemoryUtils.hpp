#pragma once

// Model arrays whose memory this package allocates: 64-byte aligned, the innermost dimension
// padded to whole tiles of 16 elements (only the innermost), freed with the last handle. Because
// rows are padded, every copy into or out of such an array follows its strides.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class ANEMemoryError : public std::runtime_error {
public:
    enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Kind kind);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    bool operator==(const ANEMemoryError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

namespace ANEMemoryUtils {

inline constexpr int64_t aneAlignment = 64; // bytes
inline constexpr int64_t aneTileSize = 16;  // elements

// Shape [2, 3, 20] gives [96, 32, 1]; [1, 256] gives [256, 1]; [] gives [].
[[nodiscard]] std::vector<int64_t> calculateOptimalStrides(std::span<const int64_t> shape);
// 2 (float16), 8 (float64), 4 otherwise.
[[nodiscard]] int64_t getElementSize(platform::ml::MLMultiArrayDataType dataType) noexcept;
// Elements the array's memory spans from its first element, padding included:
// strides[0] x shape[0] (1 for a scalar).
[[nodiscard]] int64_t spanElements(const platform::ml::MLMultiArray& array) noexcept;

// A new array with the optimal strides over at least 64 bytes. Throws ANEMemoryError
// (allocationFailed; invalidShape for a negative dimension or a size that overflows).
[[nodiscard]] platform::ml::MLMultiArray createAlignedArray(const std::vector<int64_t>& shape,
                                                            platform::ml::MLMultiArrayDataType dataType,
                                                            bool zeroClear);

// A view over the source's memory starting `offset` elements in, with the given strides (the
// optimal ones when absent). The view must lie inside the memory the source spans; otherwise
// ANEMemoryError (invalidShape). The source must outlive the view.
[[nodiscard]] platform::ml::MLMultiArray createZeroCopyView(const platform::ml::MLMultiArray& source,
                                                            int64_t offset, const std::vector<int64_t>& shape,
                                                            std::optional<std::vector<int64_t>> strides = {});

// Copies every element of `source` to the same index of `destination`; both must have the same
// shape and type and innermost stride 1. One block copy when the strides agree, row by row
// otherwise.
void strideAwareCopy(const platform::ml::MLMultiArray& source, const platform::ml::MLMultiArray& destination);

// A new aligned float16 array of the same shape holding the source's elements, element by element
// along both arrays' strides. Throws ANEMemoryError (unsupportedDataType for a source that is not
// float32; allocationFailed).
[[nodiscard]] platform::ml::MLMultiArray convertToFloat16(const platform::ml::MLMultiArray& source);

// Calls body(storageOffset, firstLogicalIndex, length) for each run of consecutive logical
// (row-major) elements in [begin, end) that are adjacent in storage (one innermost row at most).
// Requires 0 <= begin <= end <= count.
template <class Body>
void forEachRowRun(const platform::ml::MLMultiArray& array, int64_t begin, int64_t end, Body&& body) {
    const auto& shape = array.shape();
    // An array whose innermost stride is not 1 is walked element by element.
    const int64_t rowLength = shape.empty() || array.strides().back() != 1 ? 1 : shape.back();
    if (rowLength <= 0) return;
    for (int64_t at = begin; at < end;) {
        const int64_t inRow = at % rowLength;
        const int64_t length = std::min(rowLength - inRow, end - at);
        body(array.storageOffsetOfLinear(at), at, length);
        at += length;
    }
}

} // namespace ANEMemoryUtils

// Reads the first and the last element of a non-empty array (to fault its pages in).
void prefetchToNeuralEngine(const platform::ml::MLMultiArray& array);

} // namespace corvandeli
