#pragma once

// Multi-arrays: typed, shaped, strided element storage handed to and returned by models.
// An MLMultiArray is a handle: copies share the same elements (as the platform's reference type
// does). Element access by multi-index or by logical row-major position honours the strides.
// Not synchronised: concurrent writers of one array must be ordered by the caller.

#include "platform/ml/Float16.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform::ml {

enum class MLMultiArrayDataType : std::int32_t {
    float64 = 65600,
    float32 = 65568,
    float16 = 65552,
    int32 = 131104,
    int8 = 131080,
};

[[nodiscard]] std::int64_t elementSize(MLMultiArrayDataType type) noexcept;
[[nodiscard]] std::optional<MLMultiArrayDataType> multiArrayDataTypeFromRaw(std::int64_t raw) noexcept;
// "Float64", "Float32", "Float16", "Int32", "Int8" (the metadata names; Float64 is also read as "Double").
[[nodiscard]] std::string_view toString(MLMultiArrayDataType type) noexcept;

// Row-major strides of a shape, in elements. Throws MLModelError (parameters) when they overflow.
[[nodiscard]] std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape);

// A two-dimensional buffer of half floats whose rows are padded to 64 bytes: what stands in for
// the platform's pixel buffers behind half-precision arrays. Copies share the memory.
class Float16PixelBuffer {
public:
    // Nothing when a side is not positive or the size overflows.
    [[nodiscard]] static std::optional<Float16PixelBuffer> make(std::int64_t width, std::int64_t height);

    [[nodiscard]] std::int64_t width() const noexcept { return width_; }
    [[nodiscard]] std::int64_t height() const noexcept { return height_; }
    [[nodiscard]] std::int64_t bytesPerRow() const noexcept { return bytesPerRow_; }
    [[nodiscard]] void* baseAddress() const noexcept { return storage_.get(); }

private:
    Float16PixelBuffer() = default;
    std::shared_ptr<std::byte> storage_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::int64_t bytesPerRow_ = 0;
};

class MLMultiArray {
public:
    using Deallocator = std::function<void(void*)>;

    // Owned, zero-filled, 64-byte-aligned, contiguous. Throws MLModelError (parameters) on a
    // negative dimension or a size that overflows.
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type);
    // Owned, zero-filled, 64-byte-aligned, with the given strides (e.g. rows padded to 16
    // elements); the allocation covers the furthest element.
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                 std::vector<std::int64_t> strides);
    // Over caller memory, no copy. `deallocator` (may be empty) runs once when the last handle goes.
    MLMultiArray(void* data, std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                 std::vector<std::int64_t> strides, Deallocator deallocator);
    // Half precision over a pixel buffer: the last dimension must equal the width and the product
    // of the others the height. Throws MLModelError (parameters) otherwise.
    MLMultiArray(const Float16PixelBuffer& buffer, std::vector<std::int64_t> shape);

    [[nodiscard]] const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
    [[nodiscard]] const std::vector<std::int64_t>& strides() const noexcept { return strides_; }
    [[nodiscard]] MLMultiArrayDataType dataType() const noexcept { return dataType_; }
    [[nodiscard]] std::int64_t count() const noexcept { return count_; }
    [[nodiscard]] void* dataPointer() const noexcept { return data_; }
    [[nodiscard]] const std::optional<Float16PixelBuffer>& pixelBuffer() const noexcept {
        return pixelBuffer_;
    }
    [[nodiscard]] bool isContiguous() const noexcept;
    // Whether both handles share the same elements.
    [[nodiscard]] bool sharesStorageWith(const MLMultiArray& other) const noexcept {
        return data_ == other.data_;
    }

    // Typed pointer to the first element; throws MLModelError (parameters) when T does not match
    // the element type (double, float, Float16, int32_t, int8_t).
    template <class T>
    [[nodiscard]] T* data() const;

    // Storage offset (in elements) of a multi-index; throws std::out_of_range outside the shape.
    [[nodiscard]] std::int64_t storageOffset(std::span<const std::int64_t> index) const;
    [[nodiscard]] std::int64_t storageOffset(std::initializer_list<std::int64_t> index) const {
        return storageOffset(std::span<const std::int64_t>(index.begin(), index.size()));
    }
    // Storage offset of the element at logical row-major position `linearIndex`.
    [[nodiscard]] std::int64_t storageOffsetOfLinear(std::int64_t linearIndex) const;

    // Element values converted to and from double; bounds checked (std::out_of_range).
    [[nodiscard]] double value(std::span<const std::int64_t> index) const;
    [[nodiscard]] double value(std::initializer_list<std::int64_t> index) const {
        return value(std::span<const std::int64_t>(index.begin(), index.size()));
    }
    void setValue(std::span<const std::int64_t> index, double value) const;
    void setValue(std::initializer_list<std::int64_t> index, double value) const {
        setValue(std::span<const std::int64_t>(index.begin(), index.size()), value);
    }
    [[nodiscard]] double valueAt(std::int64_t linearIndex) const;
    void setValueAt(std::int64_t linearIndex, double value) const;

    // All elements in logical row-major order as float (rounded from double/int where needed).
    [[nodiscard]] std::vector<float> floatValues() const;

    // The element at storage offset `offset` (in elements) as double; unchecked: the caller
    // got the offset from storageOffset or by walking shape and strides.
    [[nodiscard]] double readStorage(std::int64_t offset) const noexcept;
    // Stores `value` at storage offset `offset`, rounded to half or saturated to the integer
    // range as the element type needs; unchecked like readStorage.
    void writeStorage(std::int64_t offset, double value) const noexcept;

private:
    std::shared_ptr<void> owner_;
    std::byte* data_ = nullptr;
    std::vector<std::int64_t> shape_;
    std::vector<std::int64_t> strides_;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
    std::int64_t count_ = 0;
    std::optional<Float16PixelBuffer> pixelBuffer_;
};

} // namespace platform::ml
