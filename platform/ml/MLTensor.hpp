#pragma once

// An immutable shaped tensor of scalars, row-major. Copies share the elements.

#include "platform/ml/Float16.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform::ml {

enum class MLTensorScalarType { float32, float16, int32, int8, boolean };

// The scalar type's name as the platform spells it: "Float", "Float16", "Int32", "Int8", "Bool".
[[nodiscard]] std::string_view scalarTypeName(MLTensorScalarType type) noexcept;

class MLTensor {
public:
    // Throws MLModelError (parameters) when the element count differs from the shape's.
    MLTensor(std::vector<std::int64_t> shape, std::span<const float> scalars);
    MLTensor(std::vector<std::int64_t> shape, std::span<const Float16> scalars);
    MLTensor(std::vector<std::int64_t> shape, std::span<const std::int32_t> scalars);
    MLTensor(std::vector<std::int64_t> shape, std::span<const std::int8_t> scalars);
    MLTensor(std::vector<std::int64_t> shape, std::span<const bool> scalars);

    [[nodiscard]] const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
    [[nodiscard]] MLTensorScalarType scalarType() const noexcept { return type_; }
    [[nodiscard]] std::int64_t scalarCount() const noexcept;

    // The scalars in row-major order; T must be the tensor's own scalar type (float, Float16,
    // int32_t, int8_t, bool), else MLModelError (parameters).
    template <class T>
    [[nodiscard]] std::vector<T> scalars() const;

    // A new multi-array of the same shape and element type (float32, float16, int32, int8).
    // Throws MLModelError (parameters) for a Bool tensor, which multi-arrays cannot hold.
    [[nodiscard]] MLMultiArray multiArray() const;

private:
    std::vector<std::int64_t> shape_;
    MLTensorScalarType type_;
    std::shared_ptr<const std::vector<std::byte>> bytes_;
};

} // namespace platform::ml
