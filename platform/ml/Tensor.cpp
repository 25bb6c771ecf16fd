/*
 * Implements tensors as a type, a shape and a pointer into storage that several tensors can share,
 * plus element access through double or int64. New numeric tensors draw their memory from
 * recycledBuffer and keep it alive through owner_; views move data_ within the same storage.
 * String tensors keep their elements in strings_ instead, so the byte-based accessors yield 0 or
 * do nothing for them. Shapes from outside are meant to pass shapeWithin before elementCount
 * multiplies them. Element types are described by one table, which also drives the pointer
 * arithmetic.
 */
#include "platform/ml/Tensor.hpp"

#include "platform/ml/Float16.hpp"
#include "platform/ml/KernelSupport.hpp"
#include "platform/ml/MLModelError.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace platform::ml {
namespace {

// `size` is the bytes one element takes in memory, 0 for strings. `bits` is non-zero only for
// types narrower than a byte, which still occupy a whole byte per element.
struct DTypeInfo {
    DType type;
    std::string_view name;
    std::int64_t size;
    int bits;
};

constexpr std::array<DTypeInfo, 20> kTypes{{
    {DType::boolean, "bool", 1, 0},  {DType::string, "string", 0, 0}, {DType::fp16, "fp16", 2, 0},
    {DType::fp32, "fp32", 4, 0},     {DType::fp64, "fp64", 8, 0},     {DType::bf16, "bf16", 2, 0},
    {DType::int4, "int4", 1, 4},     {DType::int8, "int8", 1, 0},     {DType::int16, "int16", 2, 0},
    {DType::int32, "int32", 4, 0},   {DType::int64, "int64", 8, 0},   {DType::uint1, "uint1", 1, 1},
    {DType::uint2, "uint2", 1, 2},   {DType::uint3, "uint3", 1, 3},   {DType::uint4, "uint4", 1, 4},
    {DType::uint6, "uint6", 1, 6},   {DType::uint8, "uint8", 1, 0},   {DType::uint16, "uint16", 2, 0},
    {DType::uint32, "uint32", 4, 0}, {DType::uint64, "uint64", 8, 0},
}};

const DTypeInfo& info(DType t) noexcept {
    // Indexes by the enum's numeric value, so the rows of kTypes must stay in the order of DType
    // and a new type needs its row at the matching place.
    return kTypes[static_cast<std::size_t>(t)];
}

template <class I>
I saturateTo(double v) noexcept {
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases
    // are settled before the cast. For int8, 300.7 gives 127 and -1.9 gives -1, as the cast drops
    // the fraction.
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<I>::lowest())) return std::numeric_limits<I>::lowest();
    // The int64 maximum rounds up to 2^63 as a double, so the comparison must include equality:
    // 2^63 itself does not fit.
    if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

} // namespace

std::optional<DType> dtypeFromName(std::string_view name) noexcept {
    for (const auto& t : kTypes)
        if (t.name == name) return t.type;
    return std::nullopt;
}

std::string_view dtypeName(DType type) noexcept {
    return info(type).name;
}
std::int64_t storageSize(DType type) noexcept {
    return info(type).size;
}
int subByteBits(DType type) noexcept {
    return info(type).bits;
}

bool isInteger(DType t) noexcept {
    return t != DType::boolean && t != DType::string && !isFloat(t) && t != DType::bf16;
}

// An empty shape counts as one element, a scalar, and a zero dimension gives 0. The product is not
// checked for overflow.
std::int64_t elementCount(std::span<const std::int64_t> shape) noexcept {
    std::int64_t n = 1;
    for (const auto d : shape) n *= d;
    return n;
}

bool shapeWithin(std::span<const std::int64_t> shape, std::int64_t limit) noexcept {
    std::int64_t n = 1;
    for (const auto d : shape) {
        // Dividing the limit avoids forming a product that could overflow. With limit 100, {20, 5}
        // passes, since 20 > 100 / 5 is false, while {50, 3} fails, since 50 > 33.
        if (d < 0 || (d != 0 && n > limit / d)) return false;
        // Zeros are left out of the product, so {0, 50, 3} is still refused at limit 100.
        // Otherwise large dimensions beside a zero could overflow in elementCount.
        if (d != 0) n *= d;
    }
    return true;
}

// Negative dimensions stand for sizes not yet known and are left out, so this can only rule out
// shapes whose known part is already too large.
bool declaredShapeFits(std::span<const std::int64_t> dims) {
    Shape known;
    for (const auto d : dims)
        if (d >= 0) known.push_back(d);
    return shapeWithin(known, kMaxTensorElements);
}

std::string shapeText(std::span<const std::int64_t> shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
    }
    return s + "]";
}

Tensor::Tensor(DType type, Shape shape) : dtype_(type), shape_(std::move(shape)) {
    // Must come first: the element count and the byte size below rely on the bounded product.
    if (!shapeWithin(shape_, kMaxTensorElements))
        throw MLModelError(MLModelError::Kind::parameters,
                           "Tensor shape " + shapeText(shape_) + " is invalid or too large");
    const std::int64_t n = elementCount(shape_);
    count_ = n;
    if (type == DType::string) {
        strings_.resize(static_cast<std::size_t>(n));
        return;
    }
    // From the runtime's buffer pools: operations make tensors of the same sizes on every run, and
    // fresh memory from the system costs a page fault per page each time.
    auto block = recycledBuffer(static_cast<std::size_t>(n * storageSize(type)));
    // Taken before the move on the next line, which empties `block`. The elements are not
    // initialised here, so an operation has to write them before reading.
    data_ = static_cast<const std::byte*>(block.get());
    owner_ = std::move(block);
}

// Wraps existing memory without copying it or checking its extent; `owner` keeps that memory
// alive. The count uses the member shape_, because the parameter has been moved from.
Tensor::Tensor(DType type, Shape shape, std::shared_ptr<const void> owner, const std::byte* data)
    : dtype_(type), shape_(std::move(shape)), count_(elementCount(shape_)), owner_(std::move(owner)),
      data_(data) {}

Tensor Tensor::strings(Shape shape, std::vector<std::string> values) {
    Tensor t;
    t.dtype_ = DType::string;
    t.shape_ = std::move(shape);
    // The count follows the values, and the shape is stored as given.
    t.count_ = static_cast<std::int64_t>(values.size());
    t.strings_ = std::move(values);
    return t;
}

// Leaves count_ as it was, so the new shape must hold the same number of elements.
Tensor Tensor::reshaped(Shape shape) const {
    Tensor t = *this;
    t.shape_ = std::move(shape);
    return t;
}

// `first` counts elements from this tensor's own start, so views of views add up. For fp32 data of
// shape {4, 3}, view({3}, 6) is the third row, 24 bytes in. The range is not checked against the
// storage.
Tensor Tensor::view(Shape shape, std::int64_t first) const {
    Tensor t = reshaped(std::move(shape));
    t.count_ = elementCount(t.shape_);
    t.data_ = data_ + first * storageSize(dtype_);
    return t;
}

// Works like view() but takes over an expiring tensor's state instead of copying it.
Tensor Tensor::intoView(std::span<const std::int64_t> shape, std::int64_t first) && {
    Tensor t = std::move(*this);
    t.shape_.assign(shape.begin(), shape.end());
    t.count_ = elementCount(t.shape_);
    t.data_ += first * storageSize(t.dtype_);
    return t;
}

double Tensor::number(std::int64_t i) const noexcept {
    const std::byte* p = data_ + i * storageSize(dtype_);
    // Copies through memcpy, so the address need not be aligned for the type read.
    auto load = [p](auto v) {
        std::memcpy(&v, p, sizeof(v));
        return v;
    };
    switch (dtype_) {
    case DType::boolean:
        return load(std::uint8_t{}) != 0 ? 1.0 : 0.0;
    case DType::fp16:
        return halfBitsToFloat(load(std::uint16_t{}));
    case DType::bf16:
        // A bf16 is the upper half of a 32-bit float: 0x3FC0 becomes 0x3FC00000, which is 1.5.
        return std::bit_cast<float>(static_cast<std::uint32_t>(load(std::uint16_t{})) << 16);
    case DType::fp32:
        return load(float{});
    case DType::fp64:
        return load(double{});
    case DType::int4:
    case DType::int8:
        return load(std::int8_t{});
    case DType::int16:
        return load(std::int16_t{});
    case DType::int32:
        return load(std::int32_t{});
    case DType::int64:
        // Magnitudes above 2^53 may be rounded; integer() reads int64 directly for that reason.
        return static_cast<double>(load(std::int64_t{}));
    case DType::uint1:
    case DType::uint2:
    case DType::uint3:
    case DType::uint4:
    case DType::uint6:
    case DType::uint8:
        return load(std::uint8_t{});
    case DType::uint16:
        return load(std::uint16_t{});
    case DType::uint32:
        return load(std::uint32_t{});
    case DType::uint64:
        return static_cast<double>(load(std::uint64_t{}));
    case DType::string:
        return 0.0;
    }
    return 0.0;
}

// int32 and int64 bypass double and stay exact. Other types are clamped to the int64 range, with
// fractions dropped and NaN read as 0.
std::int64_t Tensor::integer(std::int64_t i) const noexcept {
    const std::byte* p = data_ + i * storageSize(dtype_);
    switch (dtype_) {
    case DType::int32: {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case DType::int64: {
        std::int64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    case DType::uint64: {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return saturateTo<std::int64_t>(static_cast<double>(v));
    }
    default:
        return saturateTo<std::int64_t>(number(i));
    }
}

// The tensor is const, yet its storage is written, so other tensors sharing that storage see the
// change. Integer types are clamped, and types below a byte are clamped to the range of their
// storage byte, not to their bit width.
void storeNumber(const Tensor& t, std::int64_t i, double v) noexcept {
    std::byte* p = t.mutableBytes() + i * storageSize(t.dtype());
    auto put = [p](auto x) { std::memcpy(p, &x, sizeof(x)); };
    switch (t.dtype()) {
    case DType::boolean:
        put(static_cast<std::uint8_t>(v != 0.0 ? 1 : 0));
        break;
    case DType::fp16:
        put(floatToHalfBits(static_cast<float>(v)));
        break;
    case DType::bf16:
        // Drops the lower 16 bits of the float, which truncates the mantissa instead of rounding
        // it.
        put(static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(static_cast<float>(v)) >> 16));
        break;
    case DType::fp32:
        put(static_cast<float>(v));
        break;
    case DType::fp64:
        put(v);
        break;
    case DType::int4:
    case DType::int8:
        put(saturateTo<std::int8_t>(v));
        break;
    case DType::int16:
        put(saturateTo<std::int16_t>(v));
        break;
    case DType::int32:
        put(saturateTo<std::int32_t>(v));
        break;
    case DType::int64:
        put(saturateTo<std::int64_t>(v));
        break;
    case DType::uint1:
    case DType::uint2:
    case DType::uint3:
    case DType::uint4:
    case DType::uint6:
    case DType::uint8:
        put(saturateTo<std::uint8_t>(v));
        break;
    case DType::uint16:
        put(saturateTo<std::uint16_t>(v));
        break;
    case DType::uint32:
        put(saturateTo<std::uint32_t>(v));
        break;
    case DType::uint64:
        put(saturateTo<std::uint64_t>(v));
        break;
    case DType::string:
        break;
    }
}

} // namespace platform::ml
