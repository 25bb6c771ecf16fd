#pragma once

// The interpreter's values: a data type of the program text, a shape and contiguous row-major
// elements. Internal to the runtime.
//
// Storage by type: bool and the 8-bit and sub-byte integer types one byte per element (sub-byte
// constants are unpacked when loaded), fp16/bf16/int16/uint16 two bytes, fp32/int32/uint32 four,
// fp64/int64/uint64 eight. Strings are kept apart.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

enum class DType : std::uint8_t {
    boolean,
    string,
    fp16,
    fp32,
    fp64,
    bf16,
    int4,
    int8,
    int16,
    int32,
    int64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    uint8,
    uint16,
    uint32,
    uint64,
};

[[nodiscard]] std::optional<DType> dtypeFromName(std::string_view name) noexcept;
[[nodiscard]] std::string_view dtypeName(DType type) noexcept;
[[nodiscard]] std::int64_t storageSize(DType type) noexcept; // bytes per element in memory
[[nodiscard]] int subByteBits(DType type) noexcept;          // 0 for whole-byte types
[[nodiscard]] inline bool isFloat(DType t) noexcept {
    return t == DType::fp16 || t == DType::fp32 || t == DType::fp64;
}
[[nodiscard]] bool isInteger(DType t) noexcept;

using Shape = std::vector<std::int64_t>;

// Elements a tensor may hold at most; no shape a value may have multiplies past it.
inline constexpr std::int64_t kMaxTensorElements = std::int64_t{1} << 40;

[[nodiscard]] std::int64_t elementCount(std::span<const std::int64_t> shape) noexcept;
// Whether no dimension is negative and the non-zero ones multiply to at most `limit`: then no
// product of some of the dimensions (a count, a stride, an offset) overflows, even for a shape
// whose zero leaves it empty.
[[nodiscard]] bool shapeWithin(std::span<const std::int64_t> shape, std::int64_t limit) noexcept;
// Whether the known sizes of declared dims (-1 where unknown) stay within kMaxTensorElements, as
// those of any value of that type do.
[[nodiscard]] bool declaredShapeFits(std::span<const std::int64_t> dims);
[[nodiscard]] std::string shapeText(std::span<const std::int64_t> shape);

class Tensor {
public:
    Tensor() = default;
    // Zero-filled, owned. Throws MLModelError (parameters) when the size overflows.
    Tensor(DType type, Shape shape);
    // Over memory owned by `owner` (for example a mapped weight file), no copy.
    Tensor(DType type, Shape shape, std::shared_ptr<const void> owner, const std::byte* data);
    static Tensor strings(Shape shape, std::vector<std::string> values);

    [[nodiscard]] DType dtype() const noexcept { return dtype_; }
    [[nodiscard]] const Shape& shape() const noexcept { return shape_; }
    [[nodiscard]] std::int64_t rank() const noexcept { return static_cast<std::int64_t>(shape_.size()); }
    [[nodiscard]] std::int64_t count() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept {
        return !owner_ && strings_.empty() && dtype_ != DType::string;
    }
    [[nodiscard]] std::int64_t byteSize() const noexcept { return count_ * storageSize(dtype_); }
    [[nodiscard]] const std::byte* bytes() const noexcept { return data_; }
    // Writable elements; only for tensors made by the (type, shape) constructor.
    [[nodiscard]] std::byte* mutableBytes() const noexcept { return const_cast<std::byte*>(data_); }

    template <class T>
    [[nodiscard]] const T* as() const noexcept {
        return reinterpret_cast<const T*>(data_);
    }
    template <class T>
    [[nodiscard]] T* mut() const noexcept {
        return reinterpret_cast<T*>(mutableBytes());
    }

    [[nodiscard]] const std::vector<std::string>& stringValues() const noexcept { return strings_; }

    // Element i converted to double / int64 (any numeric or bool type).
    [[nodiscard]] double number(std::int64_t i) const noexcept;
    [[nodiscard]] std::int64_t integer(std::int64_t i) const noexcept;
    // Same elements, another shape (shares storage).
    [[nodiscard]] Tensor reshaped(Shape shape) const;
    // The elements from `first` on, as many as `shape` holds, in that shape (shares storage); the
    // caller keeps them within this tensor's. Not for strings.
    [[nodiscard]] Tensor view(Shape shape, std::int64_t first) const;
    // The same as view(), made of this tensor itself (left empty): nothing is allocated and the
    // storage's owner is not counted again, for a value whose last reader makes the view.
    [[nodiscard]] Tensor intoView(std::span<const std::int64_t> shape, std::int64_t first) &&;

private:
    DType dtype_ = DType::fp32;
    Shape shape_;
    std::int64_t count_ = 0;
    std::shared_ptr<const void> owner_;
    const std::byte* data_ = nullptr;
    std::vector<std::string> strings_;
};

// Stores `value` as element i of a numeric or bool tensor (rounding/saturating as a cast would).
void storeNumber(const Tensor& t, std::int64_t i, double value) noexcept;

} // namespace platform::ml
