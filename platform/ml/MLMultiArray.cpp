/*
 * Allocates or wraps element memory and maps logical positions to places in it. A constructor
 * checks shape and strides and then sets data_, so later accesses rely on a layout already proven
 * to fit in 64-bit arithmetic. Reads and writes take two steps: storageOffset or
 * storageOffsetOfLinear checks the position and yields an offset in elements, then readStorage or
 * writeStorage turns it into bytes and converts through double. The memory lives as long as owner_
 * or pixelBuffer_ holds it. Bad layouts throw MLModelError, while bad positions throw
 * std::out_of_range.
 */
#include "platform/ml/MLMultiArray.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/Tensor.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace platform::ml {
namespace {

// Bytes, used both as the alignment of allocations and as the row padding of pixel buffers. It
// must stay a power of two for aligned new, and even so that a padded row holds a whole number of
// half floats.
constexpr std::int64_t kAlignment = 64;

[[noreturn]] void badParameter(const std::string& text) {
    throw MLModelError(MLModelError::Kind::parameters, text);
}

// Negative sizes are refused first, so the product check and elementCount see only sizes of zero
// or more.
std::int64_t checkedCount(std::span<const std::int64_t> shape) {
    for (const auto d : shape)
        if (d < 0) badParameter("Multi-array shape has a negative dimension");
    // The non-zero sizes too, which strides and offsets multiply even in an empty array.
    if (!shapeWithin(shape, std::numeric_limits<std::int64_t>::max()))
        badParameter("Multi-array shape is too large");
    return elementCount(shape);
}

// Elements spanned by a strided layout: the furthest offset plus one.
std::int64_t spanOf(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
    // An empty array touches no element, and returning here keeps the (shape[i] - 1) factor below
    // from becoming -1.
    if (checkedCount(shape) == 0) return 0;
    std::int64_t furthest = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (strides[i] < 0) badParameter("Multi-array strides must not be negative");
        // The limit is tested by division before multiplying, so the sum itself cannot overflow. A
        // size of 1 is skipped because it adds nothing and would divide by zero.
        if (shape[i] > 1 &&
            strides[i] > (std::numeric_limits<std::int64_t>::max() - furthest) / (shape[i] - 1))
            badParameter("Multi-array strides are too large");
        furthest += (shape[i] - 1) * strides[i];
    }
    // Shape {2, 3} with strides {16, 1} reaches 1 * 16 + 2 * 1 = 18, so 19 elements are needed
    // although only 6 are addressed.
    return furthest + 1;
}

// `size` is the bytes per element and must not be zero. Subtracting kAlignment from the limit
// leaves room for the rounding up below.
std::shared_ptr<std::byte> allocateZeroed(std::int64_t elements, std::int64_t size) {
    if (elements > std::numeric_limits<std::int64_t>::max() / size - kAlignment)
        badParameter("Multi-array is too large");
    std::int64_t bytes = elements * size;
    // Rounds up to whole 64-byte blocks with at least one: 24 bytes become 64 and 80 become 128.
    // The minimum gives even an empty array a real, aligned pointer.
    bytes = std::max<std::int64_t>(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment);
    auto* raw = static_cast<std::byte*>(
        ::operator new (static_cast<std::size_t>(bytes), std::align_val_t{kAlignment}));
    std::memset(raw, 0, static_cast<std::size_t>(bytes));
    // Memory from aligned new must go back through delete with the same alignment, which the
    // default deleter for std::byte would not do.
    return std::shared_ptr<std::byte>(
        raw, [](std::byte* p) { ::operator delete (p, std::align_val_t{kAlignment}); });
}

// A T outside the five element types matches nothing, so data() would throw for it.
template <class T>
constexpr bool matches(MLMultiArrayDataType type) {
    if constexpr (std::is_same_v<T, double>) return type == MLMultiArrayDataType::float64;
    if constexpr (std::is_same_v<T, float>) return type == MLMultiArrayDataType::float32;
    if constexpr (std::is_same_v<T, Float16>) return type == MLMultiArrayDataType::float16;
    if constexpr (std::is_same_v<T, std::int32_t>) return type == MLMultiArrayDataType::int32;
    if constexpr (std::is_same_v<T, std::int8_t>) return type == MLMultiArrayDataType::int8;
    return false;
}

} // namespace

std::int64_t elementSize(MLMultiArrayDataType type) noexcept {
    switch (type) {
    case MLMultiArrayDataType::float64:
        return 8;
    case MLMultiArrayDataType::float32:
        return 4;
    case MLMultiArrayDataType::float16:
        return 2;
    case MLMultiArrayDataType::int32:
        return 4;
    case MLMultiArrayDataType::int8:
        return 1;
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return 4;
}

// Checks a raw number before it becomes an enum value, so an unknown code gives nothing. The cases
// repeat the enum's values and must change with them.
std::optional<MLMultiArrayDataType> multiArrayDataTypeFromRaw(std::int64_t raw) noexcept {
    switch (raw) {
    case 65600:
        return MLMultiArrayDataType::float64;
    case 65568:
        return MLMultiArrayDataType::float32;
    case 65552:
        return MLMultiArrayDataType::float16;
    case 131104:
        return MLMultiArrayDataType::int32;
    case 131080:
        return MLMultiArrayDataType::int8;
    default:
        return std::nullopt;
    }
}

std::string_view toString(MLMultiArrayDataType type) noexcept {
    switch (type) {
    case MLMultiArrayDataType::float64:
        return "Float64";
    case MLMultiArrayDataType::float32:
        return "Float32";
    case MLMultiArrayDataType::float16:
        return "Float16";
    case MLMultiArrayDataType::int32:
        return "Int32";
    case MLMultiArrayDataType::int8:
        return "Int8";
    }
    return "Float32";
}

// Works from the last dimension outwards, each stride being the product of the sizes to its right:
// {2, 3, 4} gives {12, 4, 1}. An empty shape gives no strides.
std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i > 1; --i) {
        // A zero size counts as 1, so {2, 0, 3} gives {3, 3, 1} and no stride collapses to zero. A
        // negative size also passes here; the constructor refuses it through checkedCount.
        const std::int64_t d = std::max<std::int64_t>(shape[i - 1], 1);
        if (strides[i - 1] > std::numeric_limits<std::int64_t>::max() / d)
            badParameter("Multi-array shape is too large");
        strides[i - 2] = strides[i - 1] * d;
    }
    return strides;
}

std::optional<Float16PixelBuffer> Float16PixelBuffer::make(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    // With both sides at most 2^30, a row takes at most 2^31 bytes and the whole buffer 2^61, so
    // the products below fit in 64 bits.
    constexpr std::int64_t maxSide = std::int64_t{1} << 30;
    if (width > maxSide || height > maxSide) return std::nullopt;
    Float16PixelBuffer buffer;
    buffer.width_ = width;
    buffer.height_ = height;
    // Width 5 needs 10 bytes and gets a 64-byte row, which is 32 half floats.
    buffer.bytesPerRow_ = (width * 2 + kAlignment - 1) / kAlignment * kAlignment;
    try {
        buffer.storage_ = allocateZeroed(buffer.bytesPerRow_ * height, 1);
    } catch (const std::exception&) {
        // A failed allocation also ends here, so callers get an empty result for it rather than an
        // exception.
        return std::nullopt;
    }
    return buffer;
}

// The shape is copied rather than moved because contiguousStrides reads it in the same call, and
// the order in which arguments are evaluated is unspecified.
MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type)
    : MLMultiArray(shape, type, contiguousStrides(shape)) {}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                           std::vector<std::int64_t> strides)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(type) {
    // Must come before spanOf, which indexes the strides by the shape's positions.
    if (strides_.size() != shape_.size()) badParameter("Multi-array strides and shape differ in length");
    count_ = checkedCount(shape_);
    // Sized by the span, not by count_, so that the gaps between padded rows are allocated too.
    auto storage = allocateZeroed(spanOf(shape_, strides_), elementSize(type));
    data_ = storage.get();
    owner_ = std::move(storage);
}

MLMultiArray::MLMultiArray(void* data, std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                           std::vector<std::int64_t> strides, Deallocator deallocator)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(type) {
    if (strides_.size() != shape_.size()) badParameter("Multi-array strides and shape differ in length");
    count_ = checkedCount(shape_);
    (void)spanOf(shape_, strides_);
    // Null is accepted only when there are no elements to reach.
    if (data == nullptr && count_ > 0) badParameter("Multi-array memory is null");
    data_ = static_cast<std::byte*>(data);
    // Ownership is taken after every check, so when one of them throws the deallocator has not run
    // and the memory is still the caller's. Without a deallocator owner_ stays empty, and the
    // caller must keep the memory alive longer than all handles.
    if (deallocator) {
        owner_ = std::shared_ptr<void>(data, [d = std::move(deallocator)](void* p) { d(p); });
    }
}

// owner_ stays empty here: the copy in pixelBuffer_ shares the buffer's memory and keeps it alive.
MLMultiArray::MLMultiArray(const Float16PixelBuffer& buffer, std::vector<std::int64_t> shape)
    : shape_(std::move(shape)), dataType_(MLMultiArrayDataType::float16), pixelBuffer_(buffer) {
    if (shape_.empty()) badParameter("Multi-array shape must not be empty");
    count_ = checkedCount(shape_);
    // All dimensions but the last fold into rows: {2, 3, 5} has 30 / 5 = 6 of them. The max avoids
    // dividing by a zero last size, which the next check then refuses.
    const std::int64_t height = shape_.size() == 1 ? 1 : count_ / std::max<std::int64_t>(shape_.back(), 1);
    if (shape_.back() != buffer.width() || height != buffer.height() || count_ == 0)
        badParameter("Multi-array shape does not match the pixel buffer");
    strides_.assign(shape_.size(), 1);
    if (shape_.size() >= 2) {
        // The row stride comes from the padded row, in elements: 64 bytes make 32. Outer
        // dimensions build on it, so {2, 3, 5} gets {96, 32, 1}.
        strides_[shape_.size() - 2] = buffer.bytesPerRow() / 2;
        for (std::size_t i = shape_.size() - 2; i > 0; --i) strides_[i - 1] = strides_[i] * shape_[i];
    }
    data_ = static_cast<std::byte*>(buffer.baseAddress());
}

bool MLMultiArray::isContiguous() const noexcept {
    std::int64_t expected = 1;
    for (std::size_t i = shape_.size(); i > 0; --i) {
        // A dimension of size 1 is only ever indexed with 0, so its stride has no effect: {1, 5}
        // with strides {99, 1} is contiguous.
        if (shape_[i - 1] != 1 && strides_[i - 1] != expected) return false;
        expected *= shape_[i - 1];
    }
    return true;
}

template <class T>
T* MLMultiArray::data() const {
    if (!matches<T>(dataType_)) badParameter("Multi-array element type does not match the requested type");
    return reinterpret_cast<T*>(data_);
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here. A new element type needs a line here and a case in matches.
template double* MLMultiArray::data<double>() const;
template float* MLMultiArray::data<float>() const;
template Float16* MLMultiArray::data<Float16>() const;
template std::int32_t* MLMultiArray::data<std::int32_t>() const;
template std::int8_t* MLMultiArray::data<std::int8_t>() const;

std::int64_t MLMultiArray::storageOffset(std::span<const std::int64_t> index) const {
    if (index.size() != shape_.size()) throw std::out_of_range("Multi-array index has the wrong rank");
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        // Each index is checked by itself, since a wrong one could still give an offset inside the
        // storage, in row padding or another row.
        if (index[i] < 0 || index[i] >= shape_[i]) throw std::out_of_range("Multi-array index out of range");
        offset += index[i] * strides_[i];
    }
    return offset;
}

std::int64_t MLMultiArray::storageOffsetOfLinear(std::int64_t linearIndex) const {
    if (linearIndex < 0 || linearIndex >= count_)
        throw std::out_of_range("Multi-array position out of range");
    std::int64_t offset = 0;
    // Peels off the last dimension first. Position 5 in shape {2, 3} with strides {16, 1} gives 5
    // % 3 = 2, then 5 / 3 = 1 row, so the offset is 2 + 16 = 18. The check above means no size is
    // zero here, so the division is defined.
    for (std::size_t i = shape_.size(); i > 0; --i) {
        const std::int64_t d = shape_[i - 1];
        offset += (linearIndex % d) * strides_[i - 1];
        linearIndex /= d;
    }
    return offset;
}

// memcpy reads the element without needing an aligned pointer, which caller memory may not
// provide.
double MLMultiArray::readStorage(std::int64_t offset) const noexcept {
    const std::byte* p = data_ + offset * elementSize(dataType_);
    switch (dataType_) {
    case MLMultiArrayDataType::float64: {
        double v;
        std::memcpy(&v, p, 8);
        return v;
    }
    case MLMultiArrayDataType::float32: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case MLMultiArrayDataType::float16: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return halfBitsToFloat(v);
    }
    case MLMultiArrayDataType::int32: {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case MLMultiArrayDataType::int8: {
        std::int8_t v;
        std::memcpy(&v, p, 1);
        return v;
    }
    }
    return 0.0;
}

namespace {
template <class I>
I saturate(double value) {
    if (value != value) return 0;
    if (value <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (value >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(value);
}
} // namespace

// Const because only the shared elements change, not the handle, so a const array can still be
// written through.
void MLMultiArray::writeStorage(std::int64_t offset, double value) const noexcept {
    std::byte* p = data_ + offset * elementSize(dataType_);
    switch (dataType_) {
    case MLMultiArrayDataType::float64:
        std::memcpy(p, &value, 8);
        break;
    case MLMultiArrayDataType::float32: {
        const float v = static_cast<float>(value);
        std::memcpy(p, &v, 4);
        break;
    }
    case MLMultiArrayDataType::float16: {
        const std::uint16_t v = floatToHalfBits(static_cast<float>(value));
        std::memcpy(p, &v, 2);
        break;
    }
    case MLMultiArrayDataType::int32: {
        const auto v = saturate<std::int32_t>(value);
        std::memcpy(p, &v, 4);
        break;
    }
    case MLMultiArrayDataType::int8: {
        const auto v = saturate<std::int8_t>(value);
        std::memcpy(p, &v, 1);
        break;
    }
    }
}

double MLMultiArray::value(std::span<const std::int64_t> index) const {
    return readStorage(storageOffset(index));
}
void MLMultiArray::setValue(std::span<const std::int64_t> index, double v) const {
    writeStorage(storageOffset(index), v);
}
double MLMultiArray::valueAt(std::int64_t linearIndex) const {
    return readStorage(storageOffsetOfLinear(linearIndex));
}
void MLMultiArray::setValueAt(std::int64_t linearIndex, double v) const {
    writeStorage(storageOffsetOfLinear(linearIndex), v);
}

std::vector<float> MLMultiArray::floatValues() const {
    std::vector<float> out(static_cast<std::size_t>(count_));
    // Goes through logical positions, so row padding never appears in the result. The offset is
    // worked out afresh for each element, at a cost that grows with the rank.
    for (std::int64_t i = 0; i < count_; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<float>(readStorage(storageOffsetOfLinear(i)));
    return out;
}

} // namespace platform::ml
