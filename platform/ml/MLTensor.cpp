/*
 * Keeps a tensor's scalars as one packed, read-only block of bytes with a type tag beside it. Each
 * constructor copies its input through copyScalars, which first checks the count against the
 * shape; scalars() copies back out if the requested type matches the tag. multiArray() copies the
 * block into a new array of its own. No call changes bytes_ after construction, so copies of a
 * tensor can share it.
 */
#include "platform/ml/MLTensor.hpp"

#include "platform/ml/MLModelError.hpp"
#include "platform/ml/Tensor.hpp"

#include <cstring>
#include <limits>

namespace platform::ml {
namespace {

// Must run before the count is compared with the input, as elementCount gets sizes already known
// to be non-negative and within range.
std::int64_t countOf(const std::vector<std::int64_t>& shape) {
    for (const auto d : shape)
        if (d < 0)
            throw MLModelError(MLModelError::Kind::parameters, "Tensor shape has a negative dimension");
    // The non-zero sizes too: a product that wraps could pass for the number of scalars given.
    if (!shapeWithin(shape, std::numeric_limits<std::int64_t>::max()))
        throw MLModelError(MLModelError::Kind::parameters, "Tensor shape is too large");
    return elementCount(shape);
}

// Bytes per scalar in bytes_. These must equal the sizeof(T) used by copyScalars, or scalarCount()
// would be wrong.
std::int64_t sizeOf(MLTensorScalarType t) {
    switch (t) {
    case MLTensorScalarType::float32:
    case MLTensorScalarType::int32:
        return 4;
    case MLTensorScalarType::float16:
        return 2;
    case MLTensorScalarType::int8:
    case MLTensorScalarType::boolean:
        return 1;
    }
    return 4;
}

template <class T>
std::shared_ptr<const std::vector<std::byte>> copyScalars(const std::vector<std::int64_t>& shape,
                                                          std::span<const T> scalars) {
    // An input that is too short or too long is refused before anything is allocated, so shape {2,
    // 3} takes exactly 6 scalars.
    if (countOf(shape) != static_cast<std::int64_t>(scalars.size()))
        throw MLModelError(MLModelError::Kind::parameters, "Tensor scalars do not match its shape");
    auto bytes = std::make_shared<std::vector<std::byte>>(scalars.size() * sizeof(T));
    // Bools are written one by one as 0 or 1, so the stored form does not depend on how the
    // compiler represents bool.
    if constexpr (std::is_same_v<T, bool>) {
        for (std::size_t i = 0; i < scalars.size(); ++i)
            (*bytes)[i] = std::byte{scalars[i] ? std::uint8_t{1} : std::uint8_t{0}};
    } else if (!scalars.empty()) {
        std::memcpy(bytes->data(), scalars.data(), bytes->size());
    }
    return bytes;
}

// Every T other than the four named falls through to boolean. Only bool does so here, so a new
// scalar type needs its own line or it would be tagged as Bool.
template <class T>
constexpr MLTensorScalarType typeOf() {
    if constexpr (std::is_same_v<T, float>) return MLTensorScalarType::float32;
    if constexpr (std::is_same_v<T, Float16>) return MLTensorScalarType::float16;
    if constexpr (std::is_same_v<T, std::int32_t>) return MLTensorScalarType::int32;
    if constexpr (std::is_same_v<T, std::int8_t>) return MLTensorScalarType::int8;
    return MLTensorScalarType::boolean;
}

} // namespace

std::string_view scalarTypeName(MLTensorScalarType type) noexcept {
    switch (type) {
    case MLTensorScalarType::float32:
        return "Float";
    case MLTensorScalarType::float16:
        return "Float16";
    case MLTensorScalarType::int32:
        return "Int32";
    case MLTensorScalarType::int8:
        return "Int8";
    case MLTensorScalarType::boolean:
        return "Bool";
    }
    return "Float";
}

// copyScalars reads shape_, not the moved-from parameter. This relies on shape_ being declared
// before bytes_ in the class, since members are initialised in declaration order. The same holds
// for the constructors below.
MLTensor::MLTensor(std::vector<std::int64_t> shape, std::span<const float> s)
    : shape_(std::move(shape)), type_(MLTensorScalarType::float32), bytes_(copyScalars(shape_, s)) {}
MLTensor::MLTensor(std::vector<std::int64_t> shape, std::span<const Float16> s)
    : shape_(std::move(shape)), type_(MLTensorScalarType::float16), bytes_(copyScalars(shape_, s)) {}
MLTensor::MLTensor(std::vector<std::int64_t> shape, std::span<const std::int32_t> s)
    : shape_(std::move(shape)), type_(MLTensorScalarType::int32), bytes_(copyScalars(shape_, s)) {}
MLTensor::MLTensor(std::vector<std::int64_t> shape, std::span<const std::int8_t> s)
    : shape_(std::move(shape)), type_(MLTensorScalarType::int8), bytes_(copyScalars(shape_, s)) {}
MLTensor::MLTensor(std::vector<std::int64_t> shape, std::span<const bool> s)
    : shape_(std::move(shape)), type_(MLTensorScalarType::boolean), bytes_(copyScalars(shape_, s)) {}

// Derived from the block's size rather than stored: 24 bytes of float32 are 6 scalars.
std::int64_t MLTensor::scalarCount() const noexcept {
    return static_cast<std::int64_t>(bytes_->size()) / sizeOf(type_);
}

template <class T>
std::vector<T> MLTensor::scalars() const {
    // The types must match exactly; nothing is converted, so an int32 tensor cannot be read as
    // float.
    if (typeOf<T>() != type_)
        throw MLModelError(MLModelError::Kind::parameters,
                           "Tensor of scalar type " + std::string(scalarTypeName(type_)) + " read as " +
                               std::string(scalarTypeName(typeOf<T>())));
    std::vector<T> out(static_cast<std::size_t>(scalarCount()));
    // std::vector<bool> packs its elements and has no plain array to copy into, so each stored
    // byte is turned back into a bool separately.
    if constexpr (std::is_same_v<T, bool>) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = (*bytes_)[i] != std::byte{0};
    } else if (!out.empty()) {
        std::memcpy(out.data(), bytes_->data(), bytes_->size());
    }
    return out;
}

// The body of scalars() is in this source file, so these are the types other files can link
// against, one for each scalar type.
template std::vector<float> MLTensor::scalars<float>() const;
template std::vector<Float16> MLTensor::scalars<Float16>() const;
template std::vector<std::int32_t> MLTensor::scalars<std::int32_t>() const;
template std::vector<std::int8_t> MLTensor::scalars<std::int8_t>() const;
template std::vector<bool> MLTensor::scalars<bool>() const;

// Later writes to the returned array do not reach the tensor, because the array has its own
// storage.
MLMultiArray MLTensor::multiArray() const {
    MLMultiArrayDataType type = MLMultiArrayDataType::float32;
    switch (type_) {
    case MLTensorScalarType::float32:
        type = MLMultiArrayDataType::float32;
        break;
    case MLTensorScalarType::float16:
        type = MLMultiArrayDataType::float16;
        break;
    case MLTensorScalarType::int32:
        type = MLMultiArrayDataType::int32;
        break;
    case MLTensorScalarType::int8:
        type = MLMultiArrayDataType::int8;
        break;
    case MLTensorScalarType::boolean:
        throw MLModelError(MLModelError::Kind::parameters, "A Bool tensor has no multi-array form");
    }
    MLMultiArray array(shape_, type);
    // One block copy is enough because an array built without strides is contiguous row-major,
    // like bytes_, and the types paired above have equal element sizes. The array may be allocated
    // larger than this through rounding; the rest stays zero.
    if (!bytes_->empty()) std::memcpy(array.dataPointer(), bytes_->data(), bytes_->size());
    return array;
}

} // namespace platform::ml
